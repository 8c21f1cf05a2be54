"""Client's collection, schema, search, health, key-value and transaction
methods end to end against the stand-in server."""

import json
import urllib.request

import pytest

from marlune_client import Client, HealthStatus, RateLimitError

UNREACHABLE = "http://127.0.0.1:9"


@pytest.fixture
def client(devserver):
    # No retries: a scripted 429 or 503 is answered at once, with no waiting.
    return Client.new(devserver.base_url, "key", should_retry=False)


def put_records(server, collection, records):
    """Stores records straight through the server's routes, so these tests do
    not depend on the client's record methods."""
    def call(method, path, body, token=None):
        request = urllib.request.Request(server.base_url + path, data=json.dumps(body).encode(), method=method,
                                         headers={"Content-Type": "application/json"})
        if token:
            request.add_header("Authorization", f"Bearer {token}")
        with urllib.request.urlopen(request) as answer:
            return json.loads(answer.read())

    token = call("POST", "/api/auth/token", {"api_key": "setup"})["token"]
    for record in records:
        call("POST", f"/api/insert/{collection}", record, token)


def sent(server, prefix):
    """The JSON bodies of the requests whose path starts with prefix, members
    sent as null left out (the server reads them as absent)."""
    def present(body):
        return {k: v for k, v in body.items() if v is not None} if isinstance(body, dict) else body
    return [present(json.loads(r.body)) if r.body else None for r in server.control.requests(prefix)]


# The deepest value the client writes (119 levels of dicts and lists, the
# value's own dict counting as the first): every answer that wraps it stays
# readable.
WRITE_LIMIT = 119


def nested_value(levels):
    """A dict nesting `levels` dicts and lists in all."""
    value = None
    for level in range(levels - 1):
        value = [value] if level % 2 else {"k": value}
    return {"v": value}


def self_holding():
    value = {}
    value["me"] = value
    return value


# ---------------------------------------------------------------------------
# Collections and schemas


async def test_collection_lifecycle(devserver, client):
    assert await client.list_collections() == []
    assert await client.create_collection("books") is None
    await client.create_collection("_internal", schema=None)
    put_records(devserver, "books", [{"id": "a", "title": "Dune"}, {"id": "b", "title": "Emma"}])

    assert await client.list_collections() == ["_internal", "books"]
    assert await client.list_user_collections() == ["books"]
    assert await client.collection_exists("books") is True
    # Internal collections exist even though the user listing leaves them out.
    assert await client.collection_exists("_internal") is True
    for near_miss in ("Books", " books", "books ", "", "book"):
        assert await client.collection_exists(near_miss) is False, near_miss

    metadata = await client.get_collection("books")
    assert list(metadata) == ["analytics", "collection"]
    assert metadata["analytics"] == {"record_count": 2, "trash_count": 0}

    await client.delete_collection("books")
    assert await client.collection_exists("books") is False
    assert await client.restore_collection("books") == 2
    assert await client.restore_collection("books") == 0
    assert await client.collection_exists("books") is True


async def test_create_collection_without_schema_sends_the_default_schema(devserver, client):
    await client.create_collection("a")
    await client.create_collection("b", None)
    bodies = sent(devserver, "/api/collections/")
    assert [sorted(b) for b in bodies] == [["bypass_ripple", "created_at", "fields", "last_modified", "version"]] * 2
    for body in bodies:
        assert body["fields"] == {} and body["version"] == 1 and body["bypass_ripple"] is True


async def test_create_collection_with_a_schema_and_get_schema(devserver, client):
    schema = {
        "fields": {"title": {"field_type": "String", "required": True}, "year": {"field_type": "Integer"}},
        "version": 3,
        "created_at": "2024-01-01T00:00:00Z",
        "last_modified": "2024-01-02T00:00:00Z",
        "bypass_ripple": False,
    }
    await client.create_collection("books", schema)
    got = await client.get_schema("books")
    assert list(got) == ["bypass_ripple", "created_at", "fields", "last_modified", "version"]
    assert got["version"] == 3
    assert got["fields"]["title"]["field_type"] == "String" and got["fields"]["title"]["required"] is True


# What a server may send: index members a kind does not have (repeated, too)
# are passed over, and a leap second reads as the start of the next minute.
SERVER_SCHEMA = (
    '{"fields":{'
    '"code":{"field_type":"String","index":{"type":"hash","language":"en","language":"fr","buckets":{"n":[1]}}},'
    '"at":{"field_type":"DateTime","index":["btree","extra"]},'
    '"body":{"field_type":"String","index":{"type":"text","language":"de","hint":1,"hint":2}}},'
    '"version":2,"created_at":"2016-12-31T23:59:60Z","last_modified":"2016-12-31T23:59:60.5+01:00",'
    '"bypass_ripple":false}'
)


async def test_schemas_the_server_may_send_are_read(devserver, client):
    devserver.control.script("GET", "/api/schemas/s", {"body": SERVER_SCHEMA})
    devserver.control.script("GET", "/api/collections/s", {"body": '{"collection":' + SERVER_SCHEMA + "}"})
    for got in (await client.get_schema("s"), (await client.get_collection("s"))["collection"]):
        assert got["fields"]["code"]["index"] == {"type": "hash"}
        assert got["fields"]["at"]["index"] == {"type": "btree"}
        assert got["fields"]["body"]["index"] == {"type": "text", "language": "de"}
        assert got["created_at"] == "2017-01-01T00:00:00Z"
        assert got["last_modified"] == "2016-12-31T23:00:00.500Z"


async def test_create_collection_refuses_an_unreadable_schema_before_sending(devserver, client):
    with pytest.raises(ValueError, match=r"^Failed to parse schema: "):
        client.create_collection("books", {"fields": "not a map"})
    with pytest.raises(TypeError):
        client.create_collection("books", ["not", "a", "dict"])
    assert devserver.control.requests("/api/collections") == []


@pytest.mark.parametrize(
    "call, context",
    [
        (lambda c: c.delete_collection("nope"), "Delete collection failed"),
        (lambda c: c.get_collection("nope"), "Get collection failed"),
        (lambda c: c.get_schema("nope"), "Get schema failed"),
        (lambda c: c.restore_collection("nope"), "Restore collection failed"),
    ],
)
async def test_collection_errors_carry_the_context_text(client, call, context):
    with pytest.raises(RuntimeError) as excinfo:
        await call(client)
    assert type(excinfo.value) is RuntimeError
    assert str(excinfo.value).startswith(context + ": ")
    assert "not found" in str(excinfo.value).lower()


async def test_collection_exists_raises_when_the_listing_fails(devserver, client):
    devserver.control.script("GET", "/api/collections", {"status": 500, "json": {"code": 500, "message": "boom"}})
    with pytest.raises(RuntimeError, match=r"^Collection exists check failed: .*boom"):
        await client.collection_exists("books")
    await client.create_collection("dup")
    with pytest.raises(RuntimeError, match=r"^Create collection failed: "):
        await client.create_collection("dup")


@pytest.mark.parametrize(
    "route, call",
    [
        ("/api/collections", lambda c: c.list_collections()),
        ("/api/collections", lambda c: c.collection_exists("x")),
        ("/api/collections/x", lambda c: c.get_collection("x")),
        ("/api/search/x", lambda c: c.search("x", "q")),
        ("/api/search/x", lambda c: c.text_search("x", "q", 1)),
        ("/api/distinct/x/f", lambda c: c.distinct_values("x", "f")),
        ("/api/kv/set/k", lambda c: c.kv_set("k", {})),
        ("/api/kv/find", lambda c: c.kv_query()),
        ("/api/kv/k/links", lambda c: c.kv_get_links("k")),
        ("/api/transactions", lambda c: c.begin_transaction()),
    ],
)
async def test_a_429_raises_rate_limit_error_with_the_retry_after_seconds(devserver, client, route, call):
    devserver.control.script("*", route, {"status": 429, "headers": {"retry-after": "7"}})
    with pytest.raises(RateLimitError) as excinfo:
        await call(client)
    assert excinfo.value.args == (7,)


# ---------------------------------------------------------------------------
# Search


@pytest.fixture
async def library(devserver, client):
    put_records(devserver, "lib", [
        {"id": "1", "title": "rust and python", "genre": "tech", "embedding": [1.0, 0.0]},
        {"id": "2", "title": "python cookbook", "genre": "tech", "embedding": [0.0, 1.0]},
        {"id": "3", "title": "gardening", "genre": "home", "embedding": [0.7, 0.7]},
    ])
    devserver.control.clear_log()
    return client


async def test_search_returns_the_whole_response(devserver, library):
    answer = await library.search("lib", "python")
    assert list(answer) == ["execution_time_ms", "results", "total"]
    assert answer["total"] == 2
    assert [list(r) for r in answer["results"]] == [["matched_fields", "record", "score"]] * 2
    assert {r["record"]["id"] for r in answer["results"]} == {"1", "2"}
    # Only the query is sent when every option is left out.
    assert sent(devserver, "/api/search/lib") == [{"query": "python"}]


async def test_search_sends_every_option_given(devserver, library):
    answer = await library.search(
        "lib", "python", language="en", case_sensitive=False, fuzzy=True, min_score=0.1, fields="title",
        weights="title:2", enable_stemming=False, boost_exact=True, max_edit_distance=2, vector=[1, 0],
        vector_field="embedding", vector_metric="cosine", vector_k=3, vector_threshold=0.0, text_weight=0.3,
        vector_weight=0.7, bypass_ripple=True, bypass_cache=False, limit=1, select_fields=("title",),
        exclude_fields=["genre"], filters={"genre": "tech"})
    assert len(answer["results"]) == 1 and answer["results"][0]["record"]["id"] == "1"
    body = sent(devserver, "/api/search/lib")[0]
    assert body["vector"] == [1.0, 0.0] and body["weights"] == "title:2" and body["fields"] == "title"
    assert body["max_edit_distance"] == 2 and body["vector_k"] == 3 and body["limit"] == 1
    assert body["select_fields"] == ["title"] and body["exclude_fields"] == ["genre"]
    assert body["filters"] == {"genre": "tech"} and body["bypass_cache"] is False


async def test_text_and_hybrid_search_return_records_only(devserver, library):
    records = await library.text_search("lib", "python", 5)
    assert sorted(r["id"] for r in records) == ["1", "2"]
    assert all("score" not in r and "matched_fields" not in r for r in records)
    assert sent(devserver, "/api/search/lib") == [{"query": "python", "limit": 5}]

    devserver.control.clear_log()
    records = await library.hybrid_search("lib", "gardening", [0, 1], 5)
    assert records[0]["id"] in {"2", "3"} and "score" not in records[0]
    assert sent(devserver, "/api/search/lib") == [
        {"query": "gardening", "limit": 5, "vector": [0.0, 1.0], "text_weight": 0.5, "vector_weight": 0.5}]

    assert await library.text_search("lib", "nothing-matches", 5) == []
    assert (await library.search("lib", "nothing-matches"))["results"] == []


async def test_distinct_values(devserver, library):
    answer = await library.distinct_values("lib", "genre")
    assert answer == {"collection": "lib", "count": 2, "field": "genre", "values": ["tech", "home"]}
    assert list(answer) == ["collection", "count", "field", "values"]
    filtered = await library.distinct_values("lib", "genre", filter={"id": "3"}, bypass_cache=False)
    assert filtered["values"] == ["home"]
    assert sent(devserver, "/api/distinct/") == [{}, {"filter": {"id": "3"}, "bypass_cache": False}]


@pytest.mark.parametrize(
    "call, context",
    [
        (lambda c: c.search("nope", "q"), "Search failed"),
        (lambda c: c.text_search("nope", "q", 1), "Text search failed"),
        (lambda c: c.hybrid_search("nope", "q", [1.0], 1), "Hybrid search failed"),
        (lambda c: c.distinct_values("nope", "f"), "distinct_values failed"),
    ],
)
async def test_search_errors_carry_the_context_text(client, call, context):
    with pytest.raises(RuntimeError, match="^" + context + ": "):
        await call(client)


@pytest.mark.parametrize(
    "call, exception, name",
    [
        (lambda c: c.search("x", "q", weights={"title": 2}), TypeError, "weights"),
        (lambda c: c.search("x", "q", fields=["title"]), TypeError, "fields"),
        (lambda c: c.search("x", "q", vector="1,2"), TypeError, "vector"),
        (lambda c: c.search("x", "q", select_fields="title"), TypeError, "select_fields"),
        (lambda c: c.search("x", "q", fuzzy=1), TypeError, "fuzzy"),
        (lambda c: c.search("x", "q", vector_k=-1), OverflowError, "vector_k"),
        (lambda c: c.search("x", "q", max_edit_distance=2**32), OverflowError, "max_edit_distance"),
        (lambda c: c.search("x", "q", filters=[1]), TypeError, "filters"),
        (lambda c: c.search("x", None), TypeError, "query"),
        (lambda c: c.hybrid_search("x", "q", "12", 1), TypeError, "query_vector"),
        (lambda c: c.text_search("x", "q", None), TypeError, "limit"),
        (lambda c: c.hybrid_search("x", "q", [1.0], None), TypeError, "limit"),
        (lambda c: c.distinct_values("x", "f", filter="a"), TypeError, "filter"),
        (lambda c: c.distinct_values("x", "f", bypass_cache=0), TypeError, "bypass_cache"),
    ],
)
async def test_search_argument_errors_raise_at_the_call(devserver, client, call, exception, name):
    with pytest.raises(exception) as excinfo:
        call(client)
    assert any(name in note for note in getattr(excinfo.value, "__notes__", [])), excinfo.value
    assert devserver.control.requests("/api/") == []


async def test_filters_that_cannot_be_json_raise_at_the_call(devserver, client):
    with pytest.raises(TypeError):
        client.search("x", "q", filters={"a": object()})
    with pytest.raises(TypeError):
        client.distinct_values("x", "f", filter={1: "non-text key"})
    assert devserver.control.requests("/api/") == []


# ---------------------------------------------------------------------------
# Health


async def test_health_against_live_degraded_failing_and_unreachable_servers(devserver, client):
    assert await client.health() is True
    status = await client.health_status()
    assert isinstance(status, HealthStatus)
    assert (status.status, status.reachable, status.integrity_ok) == ("ok", True, True)

    devserver.control.set_health(json={"status": "degraded", "integrity_ok": False})
    assert await client.health() is True
    assert (await client.health_status()).status == "degraded"

    devserver.control.set_health(status=503, json={"status": "down"})
    assert await client.health() is False
    assert (await client.health_status()).reachable is False

    far = Client.new(UNREACHABLE, "key", should_retry=False, timeout_secs=5)
    assert await far.health() is False
    status = await far.health_status()
    assert (status.status, status.reachable, status.integrity_ok) == ("unknown", False, False)
    # Health sends no token.
    assert devserver.control.requests("/api/auth/token") == []


async def test_health_takes_no_argument(client):
    with pytest.raises(TypeError):
        client.health(1)
    with pytest.raises(TypeError):
        client.health_status(timeout=1)


async def test_operations_against_an_unreachable_server_raise_with_the_context_text():
    far = Client.new(UNREACHABLE, "key", should_retry=False, timeout_secs=5)
    with pytest.raises(RuntimeError, match=r"^List collections failed: "):
        await far.list_collections()
    with pytest.raises(RuntimeError, match=r"^KV get failed: "):
        await far.kv_get("k")


# ---------------------------------------------------------------------------
# Key-value store


async def test_kv_set_get_exists_delete(devserver, client):
    await client.kv_set("user:1", {"name": "Ann", "age": 7, "tags": ["a"], "nested": {"b": 1, "a": None}})
    # The value comes back as compact JSON text, members in key order.
    assert await client.kv_get("user:1") == {"value": '{"age":7,"name":"Ann","nested":{"a":null,"b":1},"tags":["a"]}'}
    assert await client.kv_exists("user:1") is True
    assert await client.kv_delete("user:1") is None
    assert await client.kv_get("user:1") is None
    assert await client.kv_exists("user:1") is False

    await client.kv_set("s", {}, ttl="5m")
    await client.kv_set("t", {}, ttl=None)
    bodies = sent(devserver, "/api/kv/set/")
    assert bodies[-2] == {"value": {}, "ttl": "5m"}
    assert bodies[-1] == {"value": {}}


async def test_kv_get_of_a_null_or_missing_value_is_none(devserver, client):
    devserver.control.script("GET", "/api/kv/get/a", {"json": {"value": None}}, {"json": {}})
    assert await client.kv_get("a") is None
    assert await client.kv_get("a") is None
    devserver.control.script("GET", "/api/kv/get/s", {"json": {"value": "text"}})
    assert await client.kv_get("s") == {"value": '"text"'}


async def test_kv_exists_raises_on_a_server_error(devserver, client):
    devserver.control.script("GET", "/api/kv/get/a", {"status": 500, "json": {"code": 500, "message": "disk"}})
    with pytest.raises(RuntimeError, match=r"^KV exists failed: .*disk"):
        await client.kv_exists("a")


async def test_kv_find_query_and_clear(devserver, client):
    await client.kv_set("user:1", {"n": 1})
    await client.kv_set("user:2", {"n": 2})
    await client.kv_set("other", {"n": 3})
    found = await client.kv_find("user:*")
    assert [e["key"] for e in found] == ["user:1", "user:2"]
    assert found[0]["value"] == {"n": 1}
    assert await client.kv_query("user:*") == found
    assert len(await client.kv_find()) == 3
    bodies = sent(devserver, "/api/kv/find")
    assert bodies[0] == bodies[1] == {"pattern": "user:*", "include_expired": False}
    assert bodies[2] == {"include_expired": False}
    assert await client.kv_clear() is None
    assert await client.kv_query() == []


async def test_kv_batches(devserver, client):
    pairs = await client.kv_batch_set([{"key": "a", "value": {"x": 1}, "extra": "ignored"}, {"key": "b", "value": {}}])
    assert pairs == [("a", True), ("b", True)]
    assert sent(devserver, "/api/kv/batch/set")[-1] == {"keys": ["a", "b"], "values": [{"x": 1}, {}]}
    got = await client.kv_batch_get(("a", "missing"))
    assert len(got) == 2 and got[0]["key"] == "a" and got[0]["found"] is True
    assert await client.kv_batch_delete(["a", "missing"]) == [("a", True), ("missing", False)]
    assert await client.kv_batch_set([]) == []


async def test_kv_batch_set_sends_the_shared_ttl(devserver, client):
    await client.kv_batch_set([{"key": "a", "value": {}, "ttl": 60}, {"key": "b", "value": {}, "ttl": 60}])
    assert sent(devserver, "/api/kv/batch/set")[-1]["ttl"] == 60


async def test_kv_batch_set_returns_the_servers_pairs(devserver, client):
    devserver.control.script("POST", "/api/kv/batch/set", {"json": [["a", True], ["a", False]]})
    assert await client.kv_batch_set([{"key": "a", "value": {}}, {"key": "b", "value": {}}]) == [
        ("a", True), ("a", False)]


@pytest.mark.parametrize(
    "entries, exception, text",
    [
        ([{"key": "a"}], ValueError, "Entry missing 'value' field"),
        ([{"value": {}}], ValueError, "Entry missing 'key' field"),
        ([{"key": "a", "value": 5}], ValueError, "Entry 'value' must be a dict"),
        ([{"key": 1, "value": {}}], TypeError, None),
        ([{"key": "a", "value": {}, "ttl": None}], TypeError, None),
        ([{"key": "a", "value": {}, "ttl": "60"}], TypeError, None),
        ([{"key": "a", "value": {}, "ttl": 2**70}], OverflowError, None),
        ([{"key": "a", "value": {"v": object()}}], ValueError, "Unsupported Python type"),
        ([{"key": "a", "value": nested_value(WRITE_LIMIT + 1)}], ValueError, "nested more than 119 levels deep"),
        # The server applies one TTL to the whole batch: entries that disagree
        # would have keys expire that were meant to last, or the reverse.
        ([{"key": "a", "value": {}}, {"key": "b", "value": {}, "ttl": 60}], ValueError, "same 'ttl'"),
        ([{"key": "a", "value": {}, "ttl": 60}, {"key": "b", "value": {}, "ttl": 5}], ValueError, "same 'ttl'"),
        ([{"key": "a", "value": {}, "ttl": 60}, {"key": "b", "value": {}}], ValueError, "same 'ttl'"),
        ("not a list", TypeError, None),
        ([["key", "a"]], TypeError, None),
    ],
)
async def test_kv_batch_set_refuses_bad_entries_before_sending(devserver, client, entries, exception, text):
    with pytest.raises(exception) as excinfo:
        client.kv_batch_set(entries)
    if text:
        assert text in str(excinfo.value)
    assert devserver.control.requests("/api/") == []


@pytest.mark.parametrize(
    "call, exception, name",
    [
        (lambda c: c.kv_set("k", [1, 2]), TypeError, "value"),
        (lambda c: c.kv_set("k", {}, ttl=5), TypeError, "ttl"),
        (lambda c: c.kv_find(include_expired=None), TypeError, "include_expired"),
        (lambda c: c.kv_batch_get("abc"), TypeError, "keys"),
        (lambda c: c.kv_batch_delete(["a", 1]), TypeError, "keys"),
        (lambda c: c.begin_transaction(None), TypeError, "isolation_level"),
        (lambda c: c.create_savepoint("t"), TypeError, None),
    ],
)
async def test_kv_and_transaction_argument_errors_raise_at_the_call(devserver, client, call, exception, name):
    with pytest.raises(exception) as excinfo:
        call(client)
    if name:
        assert any(name in note for note in getattr(excinfo.value, "__notes__", []))
    assert devserver.control.requests("/api/") == []


async def test_a_kv_value_at_the_nesting_limit_reads_back(devserver, client):
    value = nested_value(WRITE_LIMIT)
    await client.kv_set("deep", value)
    assert json.loads((await client.kv_get("deep"))["value"]) == value
    assert [entry["value"] for entry in await client.kv_find("deep")] == [value]
    assert [entry["value"] for entry in await client.kv_batch_get(["deep"])] == [value]
    assert await client.kv_batch_set([{"key": "deep2", "value": value}]) == [("deep2", True)]
    assert json.loads((await client.kv_get("deep2"))["value"]) == value


@pytest.mark.parametrize("make", [lambda: nested_value(WRITE_LIMIT + 1), lambda: nested_value(10_000), self_holding])
async def test_kv_set_refuses_values_nested_past_the_limit_before_sending(devserver, client, make):
    with pytest.raises(RuntimeError, match=r"^JSON parse error: recursion limit exceeded$"):
        client.kv_set("deep", make())
    assert devserver.control.requests("/api/") == []


@pytest.mark.parametrize(
    "call, context",
    [
        (lambda c: c.kv_delete("missing-key-404"), "KV delete failed"),
        (lambda c: c.kv_get_links("missing-key-404"), "kv_get_links failed"),
        (lambda c: c.kv_link("missing-key-404", "c", "d"), "kv_link failed"),
        (lambda c: c.kv_unlink("missing-key-404", "c", "d"), "kv_unlink failed"),
    ],
)
async def test_kv_errors_carry_the_context_text(devserver, client, call, context):
    devserver.control.script("*", "/api/kv/delete/missing-key-404", {"status": 404, "json": {"code": 404,
                                                                                            "message": "no key"}})
    with pytest.raises(RuntimeError, match="^" + context + ": "):
        await call(client)


async def test_kv_find_errors_read_the_same_for_both_names(devserver, client):
    devserver.control.script("POST", "/api/kv/find", {"status": 500, "json": {"code": 500, "message": "x"}, "count": 2})
    for method in (client.kv_find, client.kv_query):
        with pytest.raises(RuntimeError, match=r"^KV find failed: "):
            await method()


async def test_kv_links(devserver, client):
    put_records(devserver, "docs", [{"id": "d1"}])
    await client.kv_set("k", {"v": 1})
    linked = await client.kv_link("k", "docs", "d1")
    assert linked["linked"] is True and linked["document_id"] == "d1"
    assert (await client.kv_get_links("k"))["links"] == [{"collection": "docs", "document_id": "d1"}]
    assert (await client.kv_unlink("k", "docs", "d1"))["unlinked"] is True
    assert (await client.kv_get_links("k"))["links"] == []
    # Only 200 and 201 are a link's success.
    devserver.control.script("POST", "/api/kv/k/links/docs/d1", {"status": 204})
    with pytest.raises(RuntimeError, match=r"^kv_link failed: "):
        await client.kv_link("k", "docs", "d1")


async def test_kv_link_is_not_retried(devserver):
    client = Client.new(devserver.base_url, "key")  # retries on
    await client.kv_set("k", {})
    devserver.control.clear_log()
    devserver.control.script("GET", "/api/kv/k/links", {"status": 503, "json": {"code": 503, "message": "busy"}})
    with pytest.raises(RuntimeError, match=r"^kv_get_links failed: "):
        await client.kv_get_links("k")
    assert len(devserver.control.requests("/api/kv/k/links")) == 1


# ---------------------------------------------------------------------------
# Transactions


async def test_transaction_with_savepoints(devserver, client):
    tx = await client.begin_transaction()
    assert isinstance(tx, str) and len(tx) == 36
    assert sent(devserver, "/api/transactions")[0] == {"isolation_level": "ReadCommitted"}
    status = await client.get_transaction_status(tx)
    assert status.get("state", "active") == "active"
    assert set(status) <= {"state", "operations_count"}
    assert await client.create_savepoint(tx, "sp1") is None
    assert await client.rollback_to_savepoint(tx, "sp1") is None
    assert await client.release_savepoint(tx, "sp1") is None
    assert await client.commit_transaction(tx) is None

    other = await client.begin_transaction("Serializable")
    assert sent(devserver, "/api/transactions")[-1] == {"isolation_level": "Serializable"}
    assert await client.rollback_transaction(other) is None
    with pytest.raises(RuntimeError, match=r"^Commit transaction failed: HTTP request failed: "):
        await client.commit_transaction(other)


@pytest.mark.parametrize(
    "answer, expected",
    [
        ({"state": "active", "operations_count": 4, "isolation_level": "x", "extra": 1},
         {"state": "active", "operations_count": 4}),
        ({"state": "active", "operations_count": -1}, {"state": "active", "operations_count": -1}),
        ({"state": 3, "operations_count": 3.0}, {}),
        ({"state": None, "operations_count": 18446744073709551615}, {}),
        ([1, 2], {}),
        # Other members are never read in their place.
        ({"status": "committed", "operations": 2}, {}),
    ],
)
async def test_transaction_status_keeps_only_state_and_operations_count(devserver, client, answer, expected):
    devserver.control.script("GET", "/api/transactions/t1", {"json": answer})
    got = await client.get_transaction_status("t1")
    assert got == expected and list(got) == list(expected)


async def test_begin_transaction_without_an_id_in_the_answer(devserver, client):
    devserver.control.script("POST", "/api/transactions", {"json": {"status": "active"}})
    with pytest.raises(RuntimeError, match=r"^Begin transaction failed: .*No transaction_id in response"):
        await client.begin_transaction()
    devserver.control.script("POST", "/api/transactions", {"status": 400, "json": {"code": 400, "message": "bad"}})
    with pytest.raises(RuntimeError, match=r"^Begin transaction failed: "):
        await client.begin_transaction("Nonsense")


@pytest.mark.parametrize(
    "call, context",
    [
        (lambda c: c.commit_transaction("t1"), "Commit transaction failed"),
        (lambda c: c.rollback_transaction("t1"), "Rollback transaction failed"),
        (lambda c: c.create_savepoint("t1", "s"), "Create savepoint failed"),
        (lambda c: c.rollback_to_savepoint("t1", "s"), "Rollback to savepoint failed"),
        (lambda c: c.release_savepoint("t1", "s"), "Release savepoint failed"),
        (lambda c: c.get_transaction_status("t1"), "Get transaction status failed"),
    ],
)
async def test_transaction_errors_carry_the_context_text(client, call, context):
    with pytest.raises(RuntimeError, match="^" + context + ": "):
        await call(client)


async def test_transaction_commands_answered_429_raise_runtime_error_after_one_request(devserver):
    client = Client.new(devserver.base_url, "key")  # retries on
    devserver.control.script("POST", "/api/transactions/t1/savepoints", {"status": 429,
                                                                         "headers": {"retry-after": "0"}})
    with pytest.raises(RuntimeError) as excinfo:
        await client.create_savepoint("t1", "s")
    assert type(excinfo.value) is RuntimeError
    assert str(excinfo.value).startswith("Create savepoint failed: HTTP request failed: ")
    assert len(devserver.control.requests("/api/transactions/t1/savepoints")) == 1


async def test_an_expired_token_is_refreshed_once(devserver, client):
    await client.kv_set("k", {"v": 1})
    devserver.control.auth(revoke_tokens=True)
    assert await client.kv_get("k") == {"value": '{"v":1}'}
    assert len(devserver.control.requests("/api/auth/token")) == 2
