"""Client's record, read and batch methods end to end against the stand-in server."""

import datetime
import decimal
import json
import re
import urllib.request
import uuid
from urllib.parse import parse_qs

import pytest

from devserver.testing import header
from marlune_client import Client, RateLimitError, SerializationFormat

FORMATS = [pytest.param(SerializationFormat.Json, id="json"), pytest.param(None, id="msgpack")]


def make(devserver, fmt=None, **options):
    return Client.new(devserver.base_url, "key", format=fmt, **options)


def logged(devserver, prefix):
    return devserver.control.requests(prefix)


def query_of(request):
    return {k: v[0] for k, v in parse_qs(request.query or "").items()}


def find_bodies(devserver, collection):
    return [json.loads(r.body) for r in logged(devserver, f"/api/find/{collection}") if r.method == "POST"]


async def begin_transaction(devserver, client):
    token = await client.refresh_token()
    request = urllib.request.Request(
        devserver.base_url + "/api/transactions", method="POST",
        data=json.dumps({"isolation_level": "ReadCommitted"}).encode(),
        headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    with urllib.request.urlopen(request) as answer:
        return json.loads(answer.read())["transaction_id"]


# ---------------------------------------------------------------------------
# Values written by insert and read back by find_by_id

AWARE = datetime.datetime(2024, 1, 2, 3, 4, 5, 123456, tzinfo=datetime.timezone.utc)
ROUND_TRIP = [
    ("str", "héllo", "héllo"),
    ("int", -2**63, -2**63),
    ("float", 1.5, 1.5),
    ("bool", True, True),
    ("decimal", decimal.Decimal("1.50"), "1.50"),
    ("datetime", AWARE, "2024-01-02T03:04:05.123456Z"),
    ("naive datetime", datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05Z"),
    ("uuid", uuid.UUID("f0e1d2c3-b4a5-4697-8877-665544332211"), "f0e1d2c3-b4a5-4697-8877-665544332211"),
    ("bytes", b"\x00\xffab", [0, 255, 97, 98]),
    ("set", {3}, [3]),
    ("nested", {"a": [1, {"b": None, "c": [2.5, "x"]}]}, {"a": [1, {"b": None, "c": [2.5, "x"]}]}),
    ("list", [1, "a", None], [1, "a", None]),
    ("none", None, None),
]


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("value,expected", [pytest.param(v, e, id=n) for n, v, e in ROUND_TRIP])
async def test_values_round_trip_through_insert_and_find_by_id(devserver, fmt, value, expected):
    client = make(devserver, fmt)
    inserted = await client.insert("values", {"v": value, "tag": "t"})
    assert inserted["tag"] == "t" and isinstance(inserted["id"], str)
    found = await client.find_by_id("values", inserted["id"])
    assert found == {"id": inserted["id"], "v": expected, "tag": "t"}
    assert type(found["v"]) is type(expected)


# The record writes go as MessagePack, with a MessagePack answer asked for,
# unless the client was made for JSON; every other request goes as JSON.
FORMAT_CALLS = [
    ("insert", lambda c: c.insert("f", {"id": "a", "n": 1}), True),
    ("update", lambda c: c.update("f", "a", {"n": 2}), True),
    ("upsert", lambda c: c.upsert("f", "b", {"n": 2}, None), True),
    ("update_with_action", lambda c: c.update_with_action("f", "a", "increment", "n", 1), True),
    ("update_with_action_sequence", lambda c: c.update_with_action_sequence("f", "a", [("increment", "n", 1)]), True),
    ("delete", lambda c: c.delete("f", "b"), True),
    ("batch_insert", lambda c: c.batch_insert("f", [{"id": "c"}]), True),
    ("batch_update", lambda c: c.batch_update("f", [("c", {"n": 1})]), True),
    ("batch_delete", lambda c: c.batch_delete("f", ["c"]), True),
    ("find", lambda c: c.find("f", {"filter": {"n": 3}}), False),
    ("find_by_id", lambda c: c.find_by_id("f", "a"), False),
    ("create_collection", lambda c: c.create_collection("g", None), False),
    ("kv_set", lambda c: c.kv_set("k", {"v": 1}, None), False),
]


@pytest.mark.parametrize("fmt", FORMATS)
async def test_only_the_record_writes_go_as_messagepack(devserver, fmt):
    client = make(devserver, fmt)
    await client.refresh_token()
    for name, call, record_write in FORMAT_CALLS:
        devserver.control.clear_log()
        await call(client)
        kind = "application/msgpack" if record_write and fmt is None else "application/json"
        sent = {(header(r, "Content-Type"), header(r, "Accept")) for r in logged(devserver, "/api/")}
        assert sent == {(kind, kind)}, name


# A UUID written as MessagePack is stored as its 16 bytes; the stand-in reads
# them back as the UUID's text, or as the bytes themselves when they are UTF-8.
UUID_READ_BACK = [
    pytest.param(uuid.UUID("12345678-9abc-4def-8123-456789abcdef"), "12345678-9abc-4def-8123-456789abcdef", id="text"),
    pytest.param(uuid.UUID(bytes=b"abcdefghijklmnop"), "abcdefghijklmnop", id="utf-8-bytes"),
]


@pytest.mark.parametrize("value, read", UUID_READ_BACK)
async def test_a_uuid_stored_as_bytes_reads_back_as_the_servers_text_and_no_filter_on_its_text_finds_it(
        devserver, value, read):
    client = make(devserver)
    reply = await client.insert("u", {"id": "a", "k": value})
    assert reply["k"] == (value if read == str(value) else read)
    assert await client.find_by_id("u", "a") == {"id": "a", "k": read}
    assert await client.find_one("u", "k", str(value)) is None
    await client.insert("u", {"id": "b", "k": str(value)})  # the advice: pass str(u)
    assert (await client.find_one("u", "k", str(value)))["id"] == "b"


# ---------------------------------------------------------------------------
# Nesting: the deepest value the client writes (119 levels of dicts and
# lists, the record's own dict counting as the first) is one it reads back
# from every answer that wraps it.

WRITE_LIMIT = 119


def nested_record(levels, **fields):
    """A record nesting `levels` dicts and lists in all."""
    value = None
    for level in range(levels - 1):
        value = [value] if level % 2 else {"k": value}
    return {**fields, "v": value}


@pytest.mark.parametrize("fmt", FORMATS)
async def test_a_record_at_the_nesting_limit_round_trips(devserver, fmt):
    client = make(devserver, fmt)
    record = nested_record(WRITE_LIMIT, id="deep")
    assert await client.insert("n", record) == record
    assert await client.find_by_id("n", "deep") == record
    assert await client.find("n") == [record]
    await client.batch_insert("n", [nested_record(WRITE_LIMIT, id="deep2")])
    assert await client.find_by_id("n", "deep2") == nested_record(WRITE_LIMIT, id="deep2")


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda c, r: c.insert("n", r), id="insert"),
        pytest.param(lambda c, r: c.update("n", "x", r), id="update"),
        pytest.param(lambda c, r: c.upsert("n", "x", r, None), id="upsert"),
        pytest.param(lambda c, r: c.batch_insert("n", [{"id": "a"}, r]), id="batch_insert"),
        pytest.param(lambda c, r: c.batch_update("n", [("x", r)]), id="batch_update"),
        pytest.param(lambda c, r: c.update_with_action("n", "x", "push", "f", [r]), id="action"),
        pytest.param(lambda c, r: c.find("n", r), id="find query"),
        pytest.param(lambda c, r: c.find_one("n", "f", [r]), id="find_one value"),
    ],
)
async def test_values_nested_past_the_limit_raise_at_the_call(devserver, fmt, call):
    too_deep = nested_record(WRITE_LIMIT + 1)
    with pytest.raises(ValueError, match=r"^Value nested more than 119 levels deep"):
        call(make(devserver, fmt), too_deep)
    assert logged(devserver, "/api/") == []


# ---------------------------------------------------------------------------
# Single-record writes


@pytest.mark.parametrize("fmt", FORMATS)
async def test_the_write_methods_work_in_both_formats(devserver, fmt):
    client = make(devserver, fmt)
    record = await client.insert("people", {"id": "p1", "name": "Ann", "age": 30, "tags": []})
    assert record == {"id": "p1", "name": "Ann", "age": 30, "tags": []}
    assert await client.update("people", "p1", {"age": 31}) == {"id": "p1", "name": "Ann", "age": 31, "tags": []}
    # Left out and None both send the null value: increment by one.
    assert (await client.update_with_action("people", "p1", "increment", "age"))["age"] == 32
    assert (await client.update_with_action("people", "p1", "increment", "age", None))["age"] == 33
    assert (await client.update_with_action("people", "p1", "push", "tags", "x"))["tags"] == ["x"]
    after = await client.update_with_action_sequence(
        "people", "p1", [("decrement", "age", 3), ("push", "tags", decimal.Decimal("2.5")), ("pop", "tags", None)])
    assert after["age"] == 30 and after["tags"] == ["x"]
    assert await client.delete("people", "p1") is None
    assert not await client.exists("people", "p1")
    assert await client.restore_deleted("people", "p1") is True
    assert await client.restore_deleted("people", "p1") is False  # a live record holds the id again
    assert (await client.find_by_id("people", "p1"))["age"] == 30


async def test_insert_and_update_send_only_the_options_given(devserver):
    client = make(devserver)
    await client.insert("c", {"id": "a"})
    await client.insert("c", {"id": "b"}, ttl="1h")
    await client.insert("c", {"id": "c"}, bypass_ripple=True, bypass_cache=False)
    await client.update("c", "a", {"x": 1})
    await client.update("c", "a", {"x": 2}, bypass_ripple=False, bypass_cache=True)
    inserts = logged(devserver, "/api/insert/c")
    assert [r.query for r in inserts] == [None, None, "bypass_ripple=true&bypass_cache=false"]
    assert (await client.find_by_id("c", "b"))["ttl"] == "1h"  # the server reads its expiry from the record
    assert [r.query for r in logged(devserver, "/api/update/c")] == [None, "bypass_ripple=false&bypass_cache=true"]


async def test_delete_and_reads_within_a_transaction_use_the_transaction_and_keep_the_flag(devserver):
    client = make(devserver, SerializationFormat.Json)
    await client.insert("t", {"id": "a", "n": 1})
    tx = await begin_transaction(devserver, client)
    await client.insert("t", {"id": "b", "n": 2}, transaction_id=tx)
    assert (await client.find_by_id("t", "b", bypass_ripple=True, transaction_id=tx))["n"] == 2
    assert not await client.exists("t", "b")  # staged only
    assert [r["id"] for r in await client.find("t", bypass_ripple=False, transaction_id=tx)] == ["a", "b"]
    assert await client.delete("t", "a", bypass_ripple=True, transaction_id=tx) is None
    assert await client.exists("t", "a")
    inserted = await client.batch_insert("t", [{"id": "c"}], bypass_ripple=True, transaction_id=tx)
    assert inserted == [{"id": "c"}]
    assert query_of(logged(devserver, "/api/find/t/b")[0]) == {"transaction_id": tx, "bypass_ripple": "true"}
    assert query_of(logged(devserver, "/api/delete/t/a")[0]) == {"transaction_id": tx, "bypass_ripple": "true"}
    batch = logged(devserver, "/api/batch/insert/t")[0]
    assert query_of(batch) == {"transaction_id": tx}
    assert json.loads(batch.body)["inserts"][0]["bypass_ripple"] is True


# ---------------------------------------------------------------------------
# upsert


@pytest.mark.parametrize("fmt", FORMATS)
async def test_upsert_inserts_under_the_id_asked_for_then_updates_it(devserver, fmt):
    client = make(devserver, fmt)
    await client.insert("u", {"id": "other"})  # the collection exists
    created = await client.upsert("u", "k1", {"n": 1}, None)
    assert created == {"id": "k1", "n": 1}
    again = await client.upsert("u", "k1", {"n": 2}, bypass_ripple=True)
    assert again == {"id": "k1", "n": 2}
    assert await client.count_documents("u") == 2  # no duplicate under a fresh id
    updates = logged(devserver, "/api/update/u/k1")
    assert [r.query for r in updates] == [None, "bypass_ripple=true"]
    assert [r.query for r in logged(devserver, "/api/insert/u")] == [None, None]


async def test_upsert_inserts_after_an_api_error_that_says_not_found(devserver):
    client = make(devserver, should_retry=False)
    devserver.control.script("PUT", "/api/update/u/k", {"status": 400, "json": {"code": 400, "message": "Not Found here"}})
    assert await client.upsert("u", "k", {"n": 1}, None) == {"id": "k", "n": 1}


@pytest.mark.parametrize("answer", [
    pytest.param({"status": 503, "json": {"code": 503, "message": "upstream 404 not found"}}, id="unavailable"),
    pytest.param({"status": 500, "json": {"code": 500, "message": "boom"}}, id="server-error"),
    pytest.param({"status": 200, "body": "404 not found"}, id="undecodable"),
])
async def test_upsert_raises_for_errors_that_are_not_the_servers_not_found(devserver, answer):
    client = make(devserver, SerializationFormat.Json, should_retry=False)
    devserver.control.script("PUT", "/api/update/u/k", answer)
    with pytest.raises(RuntimeError, match="^Upsert failed: ") as excinfo:
        await client.upsert("u", "k", {"n": 1}, None)
    assert type(excinfo.value) is RuntimeError
    assert logged(devserver, "/api/insert/") == []


async def test_upsert_reports_a_failing_fallback_insert_with_its_own_context(devserver):
    client = make(devserver, should_retry=False)
    devserver.control.script("POST", "/api/insert/u", {"status": 409, "json": {"code": 409, "message": "taken"}})
    with pytest.raises(RuntimeError, match=r"^Upsert insert failed: API error \(409\): taken$"):
        await client.upsert("u", "k", {"n": 1}, None)


# ---------------------------------------------------------------------------
# Reads


async def test_find_query_and_limit(devserver):
    client = make(devserver)
    for i in range(4):
        await client.insert("f", {"id": f"r{i}", "n": i})
    assert [r["n"] for r in await client.find("f")] == [0, 1, 2, 3]
    assert [r["n"] for r in await client.find("f", None, 2)] == [0, 1]
    assert [r["n"] for r in await client.find("f", {"filter": {"n": {"$gte": 1}}, "limit": 1}, 3)] == [1]
    # A query dict replaces the whole query: the limit argument is ignored,
    # also when the dict sets no limit.
    assert [r["n"] for r in await client.find("f", {"filter": {"n": {"$gte": 1}}}, limit=2)] == [1, 2, 3]
    assert [r["n"] for r in await client.find("f", {}, 1)] == [0, 1, 2, 3]
    assert [r["n"] for r in await client.find("f", {"sort": "-n", "skip": 1, "limit": None}, 1)] == [2, 1, 0]
    bodies = find_bodies(devserver, "f")
    assert [b.get("limit") for b in bodies] == [None, 2, 1, None, None, None]
    assert "filter" not in bodies[0] and "skip" not in bodies[0]


async def test_find_with_an_unreadable_query_raises_and_sends_nothing(devserver):
    client = make(devserver)
    with pytest.raises(RuntimeError, match="^Failed to parse query: "):
        await client.find("f", {"limit": "5"})
    assert logged(devserver, "/api/") == []


async def test_find_one(devserver):
    client = make(devserver)
    await client.insert("o", {"id": "a", "city": "Oslo"})
    await client.insert("o", {"id": "b", "city": "Oslo"})
    assert await client.find_one("o", "city", "Oslo") == {"id": "a", "city": "Oslo"}
    assert await client.find_one("o", "city", "Rome") is None
    body = find_bodies(devserver, "o")[0]
    assert body["limit"] == 1
    assert body["filter"] == {"type": "Condition", "content": {"field": "city", "operator": "Eq", "value": "Oslo"}}


async def test_find_by_id_with_projection(devserver):
    client = make(devserver)
    await client.insert("p", {"id": "a", "x": 1, "y": 2, "z": 3})
    assert await client.find_by_id_with_projection("p", "a", ["x", "y"], ["y"]) == {"id": "a", "x": 1}
    assert await client.find_by_id_with_projection("p", "a") == {"id": "a", "x": 1, "y": 2, "z": 3}


async def test_find_all_reads_through_json_forms(devserver):
    client = make(devserver)
    await client.insert("a", {"id": "1", "when": AWARE, "b": 1, "a": 2})
    assert await client.find_all("a", 5) == [{"a": 2, "b": 1, "id": "1", "when": "2024-01-02T03:04:05.123456Z"}]
    assert await client.find_all("a", 0) == []
    assert [b["limit"] for b in find_bodies(devserver, "a")] == [5, 0]


@pytest.mark.parametrize("page,skip", [(0, 0), (1, 0), (2, 3), (3, 6)])
async def test_paginate_sends_skip_and_limit(devserver, page, skip):
    client = make(devserver)
    await client.batch_insert("pg", [{"id": f"r{i}", "n": i} for i in range(8)])
    got = await client.paginate("pg", page, 3)
    assert [r["n"] for r in got] == list(range(skip, min(skip + 3, 8)))
    body = find_bodies(devserver, "pg")[0]
    assert (body["skip"], body["limit"]) == (skip, 3)


@pytest.mark.parametrize("page,page_size", [(2**64 - 1, 2), (2**32 + 1, 2**32), (3, 2**63)])
def test_paginate_refuses_an_offset_that_would_wrap(devserver, page, page_size):
    client = make(devserver)
    with pytest.raises(OverflowError):
        client.paginate("pg", page, page_size)
    assert logged(devserver, "/api/") == []


async def test_paginate_at_the_largest_offset_is_sent_exactly(devserver):
    client = make(devserver)
    await client.insert("pg", {"id": "r"})
    assert await client.paginate("pg", 2**63, 2) == []
    assert find_bodies(devserver, "pg")[0]["skip"] == 2**64 - 2


async def test_count_documents(devserver):
    client = make(devserver)
    await client.batch_insert("n", [{"id": "a"}, {"id": "b"}])
    assert await client.count_documents("n") == 2
    await client.batch_delete("n", ["a", "b"])
    assert await client.count_documents("n") == 0
    assert find_bodies(devserver, "n")[0]["select_fields"] == ["_id"]


@pytest.mark.parametrize("answer,expected", [
    pytest.param(None, True, id="present"),
    pytest.param({"status": 404, "json": {"code": 404, "message": "gone"}}, False, id="404"),
    pytest.param({"status": 400, "json": {"code": 400, "message": "Collection NOT FOUND"}}, False, id="api-not-found"),
    pytest.param({"status": 409, "json": {"code": 409, "message": "see 404"}}, False, id="api-404"),
    pytest.param({"status": 500, "json": {"code": 500, "message": "boom"}}, RuntimeError, id="500"),
    pytest.param({"status": 503, "json": {"code": 503, "message": "404 not found"}}, RuntimeError, id="unavailable"),
    pytest.param({"status": 200, "body": "404 not found"}, RuntimeError, id="undecodable"),
])
async def test_exists(devserver, answer, expected):
    client = make(devserver, should_retry=False)
    await client.insert("e", {"id": "a"})
    if answer is not None:
        devserver.control.script("GET", "/api/find/e/a", answer)
    if expected is RuntimeError:
        with pytest.raises(RuntimeError, match="^Exists check failed: "):
            await client.exists("e", "a")
    else:
        assert await client.exists("e", "a") is expected


# ---------------------------------------------------------------------------
# Batches


@pytest.mark.parametrize("fmt", FORMATS)
async def test_batches_in_both_formats(devserver, fmt):
    client = make(devserver, fmt)
    inserted = await client.batch_insert("b", [{"id": "a", "n": 1}, {"id": "b", "n": 2}, {"n": 3}])
    assert [r["id"] for r in inserted][:2] == ["a", "b"] and len(inserted) == 3
    assert await client.batch_update("b", [("a", {"n": 10}), ("missing", {"n": 0})]) == [{"id": "a"}]
    assert (await client.find_by_id("b", "a"))["n"] == 10
    assert await client.batch_delete("b", ["a", "missing"], bypass_ripple=False) == 1
    # Entries the server refuses are left out, and nothing raises.
    assert await client.batch_insert("b", [{"id": "b"}]) == []
    assert await client.batch_update("b", [("x", {"n": 1})]) == []
    assert await client.batch_delete("b", ["x", "y"]) == 0
    assert await client.batch_insert("b", []) == []
    assert await client.batch_delete("b", []) == 0


# ---------------------------------------------------------------------------
# Failures from the server


@pytest.mark.parametrize("call,context", [
    (lambda c: c.insert("x", {"n": 1}), "Insert failed"),
    (lambda c: c.update("x", "a", {"n": 1}), "Update failed"),
    (lambda c: c.delete("x", "a"), "Delete failed"),
    (lambda c: c.update_with_action("x", "a", "increment", "n"), "Action failed"),
    (lambda c: c.update_with_action_sequence("x", "a", []), "Action sequence failed"),
    (lambda c: c.restore_deleted("x", "a"), "Restore deleted failed"),
    (lambda c: c.find_by_id("x", "a"), "Find failed"),
    (lambda c: c.find_by_id_with_projection("x", "a"), "Find failed"),
    (lambda c: c.find("x"), "Find failed"),
    (lambda c: c.find_one("x", "f", 1), "Find one failed"),
    (lambda c: c.find_all("x", 1), "Find all failed"),
    (lambda c: c.paginate("x", 1, 1), "Paginate failed"),
    (lambda c: c.count_documents("x"), "Count documents failed"),
    (lambda c: c.batch_insert("x", [{}]), "Batch insert failed"),
    (lambda c: c.batch_update("x", [("a", {})]), "Batch update failed"),
    (lambda c: c.batch_delete("x", ["a"]), "Batch delete failed"),
])
@pytest.mark.parametrize("fmt", FORMATS)
async def test_failures_carry_the_method_context(devserver, fmt, call, context):
    client = make(devserver, fmt, max_retries=0)
    await client.refresh_token()  # the scripts below are for the operation's own route
    devserver.control.script("*", "/api/", {"status": 404, "json": {"code": 404, "message": "no"}}, prefix=True)
    with pytest.raises(RuntimeError) as excinfo:
        await call(client)
    assert str(excinfo.value) == f"{context}: Record not found"
    devserver.control.script("*", "/api/", {"status": 429, "headers": {"retry-after": "7"}}, prefix=True)
    with pytest.raises(RateLimitError) as excinfo:
        await call(client)
    assert excinfo.value.args == (7,)


async def test_one_expired_token_is_refreshed_once(devserver):
    client = make(devserver)
    await client.insert("r", {"id": "a"})
    devserver.control.auth(revoke_tokens=True)
    assert await client.batch_update("r", [("a", {"n": 1})]) == [{"id": "a"}]
    assert len(logged(devserver, "/api/batch/update/r")) == 2
    assert len(logged(devserver, "/api/auth/token")) == 2


# ---------------------------------------------------------------------------
# Argument errors: raised at the call, before anything is sent


@pytest.mark.parametrize("call,error,match", [
    (lambda c: c.insert("c", [("a", 1)]), TypeError, "record"),
    (lambda c: c.insert("c", {"a": object()}), ValueError, "Unsupported Python type"),
    (lambda c: c.insert("c", {"a": 10**400}), ValueError, "Unsupported Python type: 'int'"),
    (lambda c: c.insert("c", {"a": ["\ud800"]}), ValueError, "Unsupported Python type: 'str'"),
    (lambda c: c.insert("c", {"a": 1}, bypass_ripple=1), TypeError, "bypass_ripple"),
    (lambda c: c.upsert("c", "id", {}), TypeError, "bypass_ripple"),
    (lambda c: c.update("c", "id", {1: 2}), TypeError, ""),
    (lambda c: c.update_with_action("c", "id", "push", "f", object()), ValueError, "Unsupported Python type"),
    (lambda c: c.update_with_action_sequence("c", "id", [["push", "f", 1]]), TypeError, "actions"),
    (lambda c: c.update_with_action_sequence("c", "id", [("push", "f")]), ValueError, "length"),
    (lambda c: c.update_with_action_sequence("c", "id", [("push", "f", 1), ("push", "f", object())]),
     ValueError, "Unsupported"),
    (lambda c: c.find("c", [1]), TypeError, "query"),
    (lambda c: c.find("c", None, -1), OverflowError, "limit"),
    (lambda c: c.find("c", {"filter": {"a": object()}}), TypeError, ""),
    (lambda c: c.find_one("c", "f", object()), TypeError, ""),
    (lambda c: c.find_all("c", None), TypeError, "limit"),
    (lambda c: c.find_all("c"), TypeError, "limit"),
    (lambda c: c.paginate("c", -1, 1), OverflowError, "page"),
    (lambda c: c.find_by_id_with_projection("c", "id", "ab"), TypeError, "select_fields"),
    (lambda c: c.batch_insert("c", [{}, {}, "x", {"a": object()}]), TypeError, "records"),
    (lambda c: c.batch_update("c", [("a", {"b": object()})]), ValueError, "Unsupported"),
    (lambda c: c.batch_update("c", [["a", {}]]), TypeError, "updates"),
    (lambda c: c.batch_delete("c", "ab"), TypeError, "ids"),
])
def test_bad_arguments_raise_at_the_call(devserver, call, error, match):
    client = make(devserver)
    with pytest.raises(error) as excinfo:
        call(client)
    text = str(excinfo.value) + " ".join(getattr(excinfo.value, "__notes__", []))
    assert match in text
    assert logged(devserver, "/api/") == []


@pytest.mark.parametrize("segment", ["", ".", ".."])
async def test_an_empty_or_dot_segment_is_refused_at_the_await_and_never_sent(devserver, segment):
    client = make(devserver)
    call = client.find_by_id("people", segment)  # accepted at the call
    with pytest.raises(RuntimeError, match=f'^Find failed: Invalid URL: path segment "{re.escape(segment)}" refused: '):
        await call
    assert logged(devserver, "/api/find") == []


def test_signatures():
    assert Client.upsert.__text_signature__ == "($self, collection, id, record, bypass_ripple)"
    assert Client.insert.__text_signature__ == (
        "($self, collection, record, ttl=None, bypass_ripple=None, transaction_id=None, bypass_cache=None)")
    assert Client.update_with_action.__text_signature__ == "($self, collection, id, action, field, value=None)"


# ---------------------------------------------------------------------------
# Large answers

async def test_a_large_find_keeps_every_field_and_leaves_the_collector_as_it_was(devserver):
    import gc

    client = make(devserver)
    # Field names repeat across records (their str objects are shared); a few are unique.
    records = [{"id": f"r{i}", "n": i, "tag": f"t{i % 7}", f"only_{i}": i * 2} for i in range(600)]
    await client.batch_insert("big", records)
    assert gc.isenabled()
    found = {r["id"]: r for r in await client.find("big", {"limit": 1000})}
    assert gc.isenabled()
    assert len(found) == 600
    for i in (0, 1, 299, 599):
        assert found[f"r{i}"] == {"id": f"r{i}", "n": i, "tag": f"t{i % 7}", f"only_{i}": i * 2}
    gc.disable()
    try:
        await client.find("big", {"limit": 5})
        assert not gc.isenabled()
    finally:
        gc.enable()


# The find answer is turned into dicts in one pass; find_one still reads records
# first. Both must agree on values and on every error text.
ANSWERS = [
    ('[{"a":1,"b":2,"a":3}]', None),
    ([{"n": 18446744073709551615, "m": -9223372036854775808, "f": 2.5, "s": "é", "z": None, "t": True}], None),
    ([{"deep": {"x": [1, {"y": []}]}}], None),
    ("[1]", "invalid type: integer `1`, expected a map at line 1 column 2"),
    ("{}", "invalid type: map, expected a sequence at line 1 column 1"),
    ('[{"a":1}] x', "trailing characters at line 1 column 11"),
    ('[{"a":1}', "EOF while parsing a list at line 1 column 8"),
]


@pytest.mark.parametrize("answer, error", ANSWERS)
async def test_find_reads_answers_like_the_record_reader(devserver, answer, error):
    client = make(devserver, SerializationFormat.Json)
    body = {"body": answer} if isinstance(answer, str) else {"json": answer}
    devserver.control.script("POST", "/api/find/c", {**body, "count": 2})
    outcomes = []
    for call, context in ((client.find("c"), "Find failed"), (client.find_one("c", "a", 1), "Find one failed")):
        try:
            got = await call
            outcomes.append(got[0] if isinstance(got, list) else got)
        except RuntimeError as e:
            assert str(e).startswith(context + ": ")
            outcomes.append(str(e)[len(context) + 2:])
    assert outcomes[0] == outcomes[1]
    if error is None:
        assert list(outcomes[0]) == list(outcomes[1])  # the same key order too
    else:
        assert outcomes[0].startswith("Validation error: Failed to parse response: Serialization error: " + error)
