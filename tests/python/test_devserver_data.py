"""The stand-in server's data routes: records, batches, search, collections, key-value
entries and transactions, in JSON and (where the route allows it) MessagePack."""

import http.client
import json
import time
import uuid
from dataclasses import dataclass

import msgpack
import pytest

from devserver import datastore
from devserver.values import DataError


@dataclass
class Reply:
    status: int
    content_type: str
    raw: bytes

    @property
    def value(self):
        if "msgpack" in self.content_type:
            return msgpack.unpackb(self.raw, raw=False)
        return json.loads(self.raw) if self.raw else None


class Api:
    """Requests with a bearer token; `fmt` sets the body encoding and both format headers."""

    def __init__(self, server) -> None:
        self.server = server
        self.token = self.new_token()

    def new_token(self) -> str:
        return self.call("POST", "/api/auth/token", {"api_key": "test-key"}, token=None).value["token"]

    def call(self, method, target, body=None, *, fmt="json", token="default", raw=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=5)
        sent = {}
        if token is not None:
            sent["Authorization"] = f"Bearer {self.token if token == 'default' else token}"
        kind = "application/msgpack" if fmt == "msgpack" else "application/json"
        sent["Content-Type"] = sent["Accept"] = kind
        sent.update(headers or {})
        if raw is None and body is not None:
            raw = msgpack.packb(body, use_bin_type=True) if fmt == "msgpack" else json.dumps(body).encode()
        try:
            conn.request(method, target, raw, sent)
            response = conn.getresponse()
            return Reply(response.status, response.getheader("Content-Type", ""), response.read())
        finally:
            conn.close()

    def ok(self, method, target, body=None, *, status=(200, 201), **kwargs):
        reply = self.call(method, target, body, **kwargs)
        assert reply.status in (status if isinstance(status, tuple) else (status,)), (reply.status, reply.raw)
        return reply.value

    def error(self, method, target, body=None, *, status, **kwargs) -> str:
        reply = self.call(method, target, body, **kwargs)
        assert reply.status == status, (reply.status, reply.raw)
        assert "application/json" in reply.content_type
        value = reply.value
        assert value["code"] == status and isinstance(value["message"], str)
        return value["message"]

    def insert(self, collection, record, **kwargs):
        return self.ok("POST", f"/api/insert/{collection}", record, **kwargs)

    def find(self, collection, query=None, target_query=""):
        return self.ok("POST", f"/api/find/{collection}{target_query}", query if query is not None else {})

    def ids(self, collection, query=None):
        return [r["id"] for r in self.find(collection, query)]


@pytest.fixture
def api(devserver):
    return Api(devserver)


PEOPLE = [
    {"id": "ann", "name": "Ann", "age": 31, "team": "red", "tags": ["a", "b"], "address": {"city": "Oslo"}},
    {"id": "bob", "name": "Bob", "age": 25, "team": "blue", "tags": ["b"]},
    {"id": "cy", "name": "Cy", "age": 40, "team": "red", "active": True},
    {"id": "dee", "name": "Dee", "age": 25.0, "team": "blue", "address": {"city": "Rome"}},
]


@pytest.fixture
def people(api):
    for person in PEOPLE:
        api.insert("people", person)
    return api


# --- records: reads and writes ------------------------------------------------


@pytest.mark.parametrize("fmt", ["json", "msgpack"])
def test_record_round_trip_answers_in_the_announced_format(api, fmt):
    created = api.insert("notes", {"title": "a/b", "n": 1, "nested": {"x": [1, 2.5, None, True]}}, fmt=fmt)
    rid = created["id"]
    uuid.UUID(rid)  # generated ids are UUID texts
    assert created == {"id": rid, "title": "a/b", "n": 1, "nested": {"x": [1, 2.5, None, True]}}

    reply = api.call("PUT", f"/api/update/notes/{rid}", {"n": 2, "extra": "e"}, fmt=fmt)
    assert reply.status == 200 and reply.content_type.startswith(
        "application/msgpack" if fmt == "msgpack" else "application/json")
    assert reply.value == {**created, "n": 2, "extra": "e"}

    assert api.ok("GET", f"/api/find/notes/{rid}") == reply.value  # find always answers JSON
    deleted = api.ok("DELETE", f"/api/delete/notes/{rid}", fmt=fmt)
    assert deleted == reply.value
    api.error("GET", f"/api/find/notes/{rid}", status=404)


def test_msgpack_body_is_read_by_content_type_and_bins_survive(api):
    # A 16-byte bin that is not UTF-8 (a UUID) stays bytes: MessagePack gives it back as bin,
    # JSON as UUID text; a UTF-8 bin becomes text.
    raw_uuid = uuid.UUID("12345678-9abc-def0-8123-456789abcdef").bytes
    body = msgpack.packb({"id": "u1", "key": raw_uuid, "name": b"plain"}, use_bin_type=True)
    reply = api.call("POST", "/api/insert/bins", raw=body, fmt="msgpack")
    assert reply.status == 201 and reply.value == {"id": "u1", "key": raw_uuid, "name": "plain"}
    assert api.ok("GET", "/api/find/bins/u1")["key"] == "12345678-9abc-def0-8123-456789abcdef"
    # JSON answer when the request's Accept names JSON, whatever the body was.
    reply = api.call("POST", "/api/insert/bins", raw=msgpack.packb({"id": "u2"}),
                     headers={"Content-Type": "application/msgpack", "Accept": "application/json"})
    assert reply.content_type.startswith("application/json") and reply.value == {"id": "u2"}


def test_ids_in_paths_are_single_percent_encoded_segments(api):
    api.insert("a%2Fb", {"id": "x y/?"})
    assert api.ok("GET", "/api/find/a%2Fb/x%20y%2F%3F")["id"] == "x y/?"
    assert api.ok("GET", "/api/collections")["collections"] == ["a/b"]


@pytest.mark.parametrize("target, expected", [
    ("?select_fields=name%2Cage", {"id": "ann", "name": "Ann", "age": 31}),
    ("?exclude_fields=tags,address,team", {"id": "ann", "name": "Ann", "age": 31}),
    ("?select_fields=name&exclude_fields=id", {"name": "Ann"}),
    ("?bypass_ripple=false", PEOPLE[0]),
])
def test_find_by_id_query_pairs(people, target, expected):
    assert people.ok("GET", f"/api/find/people/ann{target}") == expected


@pytest.mark.parametrize("query, expected", [
    ({"filter": {"team": "red"}}, ["ann", "cy"]),
    ({"filter": {"age": 25}}, ["bob", "dee"]),  # 25 equals 25.0
    ({"filter": {"age": {"$gt": 30}}}, ["ann", "cy"]),
    ({"filter": {"age": {"$gte": 25, "$lt": 35}}}, ["ann", "bob", "dee"]),
    ({"filter": {"team": {"$ne": "red"}}}, ["bob", "dee"]),
    ({"filter": {"name": {"$in": ["Ann", "Dee", "Zed"]}}}, ["ann", "dee"]),
    ({"filter": {"name": {"$nin": ["Ann", "Dee"]}}}, ["bob", "cy"]),
    ({"filter": {"active": {"$exists": True}}}, ["cy"]),
    ({"filter": {"active": True}}, ["cy"]),
    ({"filter": {"age": True}}, []),  # booleans never equal numbers
    ({"filter": {"tags": {"$contains": "a"}}}, ["ann"]),
    ({"filter": {"address.city": "Rome"}}, ["dee"]),
    ({"filter": {"$or": [{"name": "Bob"}, {"age": {"$gte": 40}}]}}, ["bob", "cy"]),
    ({"filter": {"$not": {"team": "red"}}}, ["bob", "dee"]),
    ({"filter": {"type": "Condition", "content": {"field": "name", "operator": "Eq", "value": "Cy"}},
      "limit": 1}, ["cy"]),
    ({"filter": {"type": "And", "content": [
        {"type": "Condition", "content": {"field": "team", "operator": "Eq", "value": "blue"}},
        {"type": "Not", "content": {"type": "Condition",
                                    "content": {"field": "name", "operator": "StartsWith", "value": "B"}}}]}},
     ["dee"]),
    ({"sort": {"age": -1}}, ["cy", "ann", "bob", "dee"]),
    ({"sort": [["age", 1], ["name", -1]]}, ["dee", "bob", "ann", "cy"]),
    ({"sort": "-name", "skip": 1, "limit": 2}, ["cy", "bob"]),
    ({"sort": {"active": "desc"}}, ["cy", "ann", "bob", "dee"]),  # missing values last going down
    ({"limit": 0}, []),
])
def test_find_filter_sort_skip_limit(people, query, expected):
    assert people.ids("people", query) == expected


def test_find_projections_match_what_the_client_sends(people):
    everything = people.find("people", {"limit": 10, "select_fields": [], "exclude_fields": []})
    assert everything == PEOPLE  # empty lists mean no projection
    assert people.find("people", {"bypass_cache": None, "select_fields": ["_id"], "exclude_fields": None}) == \
        [{"id": p["id"]} for p in PEOPLE]  # the key always comes along with a selection
    assert people.find("people", [{"team": "red"}] + [None] * 5 + [["name"], None, None]) == \
        [{"id": "ann", "name": "Ann"}, {"id": "cy", "name": "Cy"}]  # the nine-element array form


@pytest.mark.parametrize("query", [
    {"limit": -1}, {"limit": 1.5}, {"skip": "2"}, {"select_fields": "name"}, {"bypass_cache": 1},
    {"filter": []}, {"filter": {"age": {"$between": [1, 2]}}}, {"filter": {"$xor": []}},
    {"filter": {"name": {"$in": "Ann"}}}, {"filter": {"name": {"$regex": "("}}},
    {"filter": {"type": "Condition", "content": {"field": "a", "operator": "Like", "value": 1}}},
    {"sort": {"age": 2}}, {"sort": 5}, [None] * 8, "find",
])
def test_find_refuses_malformed_queries(people, query):
    people.error("POST", "/api/find/people", query, status=400)


def test_find_in_unknown_collection_and_bad_bodies(api):
    api.error("POST", "/api/find/nowhere", {}, status=404)
    api.error("GET", "/api/find/nowhere/1", status=404)
    api.error("PUT", "/api/update/nowhere/1", {"a": 1}, status=404)
    api.error("DELETE", "/api/delete/nowhere/1", status=404)
    api.error("POST", "/api/find/nowhere", raw=b"{not json", status=400)
    api.error("POST", "/api/insert/c", raw=b"\xc1", fmt="msgpack", status=400)
    api.error("POST", "/api/insert/c", [1, 2], status=400)
    api.error("POST", "/api/insert/c", raw=msgpack.packb({1: "integer key"}), fmt="msgpack", status=400)
    api.error("GET", "/api/find/nowhere/1?bypass_ripple=yes", status=400)


def test_insert_and_update_rules(api):
    api.insert("c", {"id": "k", "v": 1})
    assert "already exists" in api.error("POST", "/api/insert/c", {"id": "k"}, status=409)
    api.error("POST", "/api/insert/c", {"id": 5}, status=400)
    api.error("POST", "/api/insert/c", {"id": ""}, status=400)
    api.error("PUT", "/api/update/c/k", {"id": "other"}, status=400)
    api.error("PUT", "/api/update/c/missing", {"v": 2}, status=404)  # no upsert: the client falls back
    assert api.ok("PUT", "/api/update/c/k", {"id": "k", "v": None}) == {"id": "k", "v": None}
    assert api.insert("c", {"id": None, "v": 3})["id"] != "k"  # a null id gets a generated one


def test_insert_query_pairs_and_ttl(api):
    # Wide enough that a loaded machine still reads the record before it expires.
    api.insert("t", {"id": "short", "ttl": "500ms"})
    assert api.ok("GET", "/api/find/t/short")["ttl"] == "500ms"  # the field is kept as sent
    api.insert("t", {"id": "long", "ttl": 3600})
    api.ok("POST", "/api/insert/t?bypass_ripple=false&bypass_cache=true", {"id": "q"}, status=201)
    time.sleep(0.55)  # past the expiry
    api.error("GET", "/api/find/t/short", status=404)
    assert api.ids("t") == ["long", "q"]
    api.error("POST", "/api/insert/t", {"ttl": "soon"}, status=400)
    api.error("POST", "/api/insert/t?bypass_cache=1", {}, status=400)


@pytest.mark.parametrize("action, start, value, expected", [
    ("increment", 5, None, 6),
    ("increment", None, 2.5, 2.5),  # a missing field counts as 0
    ("decrement", 5, 2, 3),
    ("multiply", 3, 4, 12),
    ("divide", 12, 4, 3),
    ("divide", 3, 2, 1.5),
    ("modulo", 7, 3, 1),
    ("push", [1], 2, [1, 2]),
    ("push", None, "x", ["x"]),
    ("unshift", [1], 0, [0, 1]),
    ("pop", [1, 2], None, [1]),
    ("shift", [1, 2], None, [2]),
    ("pop", [], None, []),
    ("remove", [1, 2, 1, 3], 1, [2, 3]),
    ("append", "ab", "c", "abc"),
    ("append", [1], [2, 3], [1, 2, 3]),
    ("clear", [1, 2], None, []),
    ("clear", "text", None, ""),
    ("clear", 9, None, 0),
])
@pytest.mark.parametrize("fmt", ["json", "msgpack"])
def test_update_with_action(api, fmt, action, start, value, expected):
    api.insert("acts", {"id": "r", **({} if start is None else {"f": start})})
    body = ["f", value] if fmt == "msgpack" else {"field": "f", "value": value}
    assert api.ok("PUT", f"/api/update/acts/r/action/{action}", body, fmt=fmt) == {"id": "r", "f": expected}


@pytest.mark.parametrize("action, start, value", [
    ("increment", "text", 1), ("divide", 4, 0), ("modulo", 4, 0), ("push", "text", 1),
    ("append", "text", 1), ("explode", 1, 1), ("increment", 1, "2"),
])
def test_update_with_action_refusals_leave_the_record(api, action, start, value):
    api.insert("acts", {"id": "r", "f": start})
    api.error("PUT", f"/api/update/acts/r/action/{action}", {"field": "f", "value": value}, status=400)
    assert api.ok("GET", "/api/find/acts/r") == {"id": "r", "f": start}


def test_update_with_action_sequence(api):
    api.insert("acts", {"id": "r", "n": 1, "tags": []})
    steps = [["increment", "n", 2], ["push", "tags", "a"], ["multiply", "n", 10]]
    assert api.ok("PUT", "/api/update/sequence/acts/r", steps, fmt="msgpack") == \
        {"id": "r", "n": 30, "tags": ["a"]}
    # All or nothing: the failing third step undoes the first two.
    api.error("PUT", "/api/update/sequence/acts/r", [["increment", "n", 1], ["push", "tags", "b"],
                                                      ["divide", "n", 0]], status=400)
    assert api.ok("GET", "/api/find/acts/r") == {"id": "r", "n": 30, "tags": ["a"]}
    assert api.ok("PUT", "/api/update/sequence/acts/r", []) == {"id": "r", "n": 30, "tags": ["a"]}
    api.error("PUT", "/api/update/sequence/acts/r", [["increment", "id", 1]], status=400)
    api.error("PUT", "/api/update/sequence/acts/r", {"increment": "n"}, status=400)
    api.error("PUT", "/api/update/sequence/acts/missing", [], status=404)


def test_deleted_records_go_to_the_trash(people):
    assert people.ok("DELETE", "/api/delete/people/bob?bypass_ripple=true")["name"] == "Bob"
    people.error("DELETE", "/api/delete/people/bob", status=404)
    assert people.ok("POST", "/api/trash/people/bob") == {"restored": True}
    assert people.ok("GET", "/api/find/people/bob") == PEOPLE[1]
    assert people.ok("POST", "/api/trash/people/bob") == {"restored": False}  # no longer in the trash
    people.ok("DELETE", "/api/delete/people/cy")
    people.insert("people", {"id": "cy", "name": "New Cy"})
    assert people.ok("POST", "/api/trash/people/cy") == {"restored": False}  # a live record holds the id
    people.error("POST", "/api/trash/nowhere/cy", status=404)


def test_schema_rules_apply_to_writes(api):
    schema = {"fields": {
        "email": {"field_type": "String", "unique": True, "required": True, "regex": "@"},
        "age": {"field_type": "Integer", "min": 0, "max": 150},
        "role": {"field_type": "String", "enums": ["admin", "user"], "default": "user"},
    }, "version": 1, "created_at": "2024-05-01T12:00:00Z", "last_modified": "2024-05-01T12:00:00Z",
        "bypass_ripple": True}
    api.ok("POST", "/api/collections/users", schema, status=201)
    assert api.insert("users", {"id": "u", "email": "a@x"}) == {"id": "u", "email": "a@x", "role": "user"}
    for record, status in [({"age": 3}, 400), ({"email": "b@x", "age": 151}, 400),
                           ({"email": "b@x", "age": "3"}, 400), ({"email": "bx"}, 400),
                           ({"email": "b@x", "role": "root"}, 400), ({"email": "a@x"}, 409)]:
        api.error("POST", "/api/insert/users", record, status=status)
    api.error("PUT", "/api/update/users/u", {"email": None}, status=400)
    api.error("PUT", "/api/update/users/u/action/increment", {"field": "age", "value": 200}, status=400)


# --- batches ------------------------------------------------------------------


def test_batch_round_trip_in_json(api):
    api.insert("b", {"id": "taken"})
    inserted = api.ok("POST", "/api/batch/insert/b", {"inserts": [
        {"data": {"id": "one", "n": 1}, "bypass_ripple": None},
        {"data": {"id": "taken"}, "bypass_ripple": True},
        {"data": {"n": 3}, "bypass_ripple": False},
    ]})
    assert inserted["successful"][0] == "one" and len(inserted["successful"]) == 2
    assert inserted["failed"] == [{"index": 1, "id": "taken", "code": 409,
                                   "error": "record 'taken' already exists in collection 'b'"}]
    generated = inserted["successful"][1]

    updated = api.ok("PUT", "/api/batch/update/b", {"updates": [
        {"id": "one", "data": {"n": 10}, "bypass_ripple": None},
        {"id": "ghost", "data": {"n": 0}, "bypass_ripple": None},
    ]})
    assert updated["successful"] == ["one"] and [f["id"] for f in updated["failed"]] == ["ghost"]
    assert api.ok("GET", "/api/find/b/one") == {"id": "one", "n": 10}

    deleted = api.ok("DELETE", "/api/batch/delete/b", {"deletes": [
        {"id": "one", "bypass_ripple": None}, {"id": generated, "bypass_ripple": None},
        {"id": "one", "bypass_ripple": None}]})
    assert deleted["successful"] == ["one", generated] and deleted["failed"][0]["code"] == 404
    assert api.ids("b") == ["taken"]


def test_batch_compact_msgpack_bodies_and_answers(api):
    reply = api.call("POST", "/api/batch/insert/b", raw=msgpack.packb([[[{"id": "a"}, None], [{"id": "b"}, True]]]),
                     fmt="msgpack")
    assert reply.status == 200 and reply.content_type.startswith("application/msgpack")
    assert reply.value == {"successful": ["a", "b"], "failed": []}
    reply = api.call("PUT", "/api/batch/update/b", raw=msgpack.packb([[["a", {"x": 1}, None]]]), fmt="msgpack")
    assert reply.value == {"successful": ["a"], "failed": []}
    # The delete of ids a and b with the flag unset, byte for byte as the client writes it.
    reply = api.call("DELETE", "/api/batch/delete/b", raw=bytes.fromhex("9192 92a161c0 92a162c0"),
                     fmt="msgpack")
    assert reply.value == {"successful": ["a", "b"], "failed": []}
    reply = api.call("DELETE", "/api/batch/delete/b", raw=bytes.fromhex("9190"), fmt="msgpack")
    assert reply.value == {"successful": [], "failed": []}


@pytest.mark.parametrize("method, route, body", [
    ("POST", "insert", {"items": []}),
    ("POST", "insert", {"inserts": {}}),
    ("POST", "insert", [[[{"id": "a"}]]]),  # the compact item needs its flag
    ("POST", "insert", {"inserts": [{"data": [1]}]}),
    ("POST", "insert", {"inserts": [{"data": {}, "bypass_ripple": "yes"}]}),
    ("PUT", "update", {"updates": [{"id": "a"}]}),
    ("PUT", "update", {"updates": [{"id": 7, "data": {}}]}),
    ("DELETE", "delete", {"deletes": [["a", None, None]]}),
    ("DELETE", "delete", []),
])
def test_batch_refuses_malformed_bodies(api, method, route, body):
    api.insert("b", {"id": "a"})
    api.error(method, f"/api/batch/{route}/b", body, status=400)


def test_batch_on_unknown_collection(api):
    api.error("PUT", "/api/batch/update/nowhere", {"updates": []}, status=404)
    api.error("DELETE", "/api/batch/delete/nowhere", {"deletes": []}, status=404)
    assert api.ok("POST", "/api/batch/insert/fresh", {"inserts": []}) == {"successful": [], "failed": []}
    assert api.find("fresh") == []  # batch insert creates the collection like insert does


# --- search and distinct values -------------------------------------------------

DOCS = [
    {"id": "d1", "title": "Red apples", "body": "apples and pears", "embedding": [1.0, 0.0], "kind": "fruit"},
    {"id": "d2", "title": "Green pears", "body": "pears pears pears", "embedding": [0.0, 1.0], "kind": "fruit"},
    {"id": "d3", "title": "Apple pie", "body": "a recipe", "embedding": [0.7, 0.7], "kind": "food"},
    {"id": "d4", "title": "Nothing", "tags": ["apples"], "kind": "misc"},
]


@pytest.fixture
def docs(api):
    for doc in DOCS:
        api.insert("docs", doc)
    return api


def search(api, **query):
    body = {"query": query.pop("query", ""), "bypass_ripple": None, "bypass_cache": None,
            "limit": query.pop("limit", None), **query}
    return api.ok("POST", "/api/search/docs", body)


def hits(answer):
    return [(hit["record"]["id"], round(hit["score"], 3), hit["matched_fields"]) for hit in answer["results"]]


def test_text_search_scores_words_in_string_fields(docs):
    answer = search(docs, query="apples")
    assert list(answer) == ["results", "total", "execution_time_ms"]
    assert hits(answer) == [("d1", 2.0, ["body", "title"]), ("d4", 1.0, ["tags"])]
    assert answer["total"] == 2
    assert hits(search(docs, query="pears", limit=1)) == [("d2", 4.0, ["body", "title"])]
    assert search(docs, query="pears", limit=1)["total"] == 2  # total counts hits before the limit
    assert hits(search(docs, query="pears", fields="title")) == [("d2", 1.0, ["title"])]
    assert hits(search(docs, query="apple pears", weights="title:3", min_score=3)) == \
        [("d2", 6.0, ["body", "title"]), ("d3", 3.0, ["title"])]
    assert hits(search(docs, query="Apple", case_sensitive=True)) == [("d3", 1.0, ["title"])]
    assert hits(search(docs, query="aple", fuzzy=True, max_edit_distance=1, filters={"kind": "food"})) == \
        [("d3", 0.5, ["title"])]
    assert search(docs, query="")["results"] == []


def test_vector_and_hybrid_search(docs):
    vector = search(docs, vector=[1.0, 0.1])
    assert [h[0] for h in hits(vector)] == ["d1", "d3", "d2"]  # cosine; d4 has no vector
    assert hits(vector)[0][2] == ["embedding"]
    assert [h[0] for h in hits(search(docs, vector=[1.0, 0.1], vector_k=1))] == ["d1"]
    assert [h[0] for h in hits(search(docs, vector=[0.0, 1.0], vector_threshold=0.5))] == ["d2", "d3"]
    assert [h[0] for h in hits(search(docs, vector=[0.0, 2.0], vector_metric="dotproduct"))] == ["d2", "d3", "d1"]
    hybrid = search(docs, query="apple", vector=[0.0, 1.0], text_weight=0.5, vector_weight=0.5)
    assert hits(hybrid) == [("d3", 0.854, ["embedding", "title"]), ("d2", 0.5, ["embedding"]),
                            ("d1", 0.0, ["embedding"])]
    projected = search(docs, vector=[1.0, 0.0], limit=1, select_fields=["title"])
    assert projected["results"][0]["record"] == {"id": "d1", "title": "Red apples"}


@pytest.mark.parametrize("body", [
    {}, {"query": 5}, {"query": "x", "limit": -1}, {"query": "x", "vector": [1, None]},
    {"query": "x", "vector_metric": "manhattan"}, {"query": "x", "weights": "title"},
    {"query": "x", "filters": {"a": {"$nope": 1}}}, [],
])
def test_search_refuses_malformed_queries(docs, body):
    docs.error("POST", "/api/search/docs", body, status=400)


def test_distinct_values(docs):
    assert docs.ok("POST", "/api/distinct/docs/kind", {}) == \
        {"collection": "docs", "field": "kind", "values": ["fruit", "food", "misc"], "count": 3}
    assert docs.ok("POST", "/api/distinct/docs/kind", {"filter": {"title": {"$contains": "p"}},
                                                      "bypass_cache": False})["values"] == ["fruit", "food"]
    assert docs.ok("POST", "/api/distinct/docs/tags", {})["values"] == [["apples"]]
    docs.error("POST", "/api/distinct/nowhere/kind", {}, status=404)
    docs.error("POST", "/api/search/nowhere", {"query": "x"}, status=404)
    docs.error("POST", "/api/distinct/docs/kind", {"filter": 3}, status=400)


# --- collections and schemas ------------------------------------------------------


def test_collection_life_cycle(api):
    schema = {"fields": {"name": {"field_type": "String", "unique": False, "required": True,
                                  "index": {"type": "text", "language": "english"}}},
              "version": 3, "created_at": "2024-05-01T12:00:00Z", "last_modified": "2024-05-01T12:00:00Z",
              "bypass_ripple": True}
    assert api.ok("POST", "/api/collections/cats", schema, status=201) == {"collection": "cats", "created": True}
    api.error("POST", "/api/collections/cats", schema, status=409)
    api.ok("POST", "/api/collections/_system", {"fields": {}}, status=201)

    stored = api.ok("GET", "/api/schemas/cats")
    assert stored["fields"] == schema["fields"] and stored["version"] == 3 and stored["bypass_ripple"] is True
    assert stored["created_at"].endswith("Z") and stored["created_at"] == stored["last_modified"]
    api.insert("cats", {"id": "tom", "name": "Tom"})
    assert api.ok("GET", "/api/collections/cats") == {
        "collection": stored, "analytics": {"record_count": 1, "trash_count": 0}}

    assert api.ok("GET", "/api/collections")["collections"] == ["_system", "cats"]
    assert api.ok("GET", "/api/collections?exclude_internal=true") == {"collections": ["cats"]}

    assert api.ok("DELETE", "/api/collections/cats") == {"collection": "cats", "deleted": True, "records": 1}
    for method, target in [("GET", "/api/collections/cats"), ("GET", "/api/schemas/cats"),
                           ("DELETE", "/api/collections/cats"), ("GET", "/api/find/cats/tom")]:
        api.error(method, target, status=404)
    assert api.ok("POST", "/api/trash/cats") == {"collection": "cats", "records_restored": 1}
    assert api.ok("GET", "/api/find/cats/tom") == {"id": "tom", "name": "Tom"}
    api.error("POST", "/api/trash/dogs", status=404)


def test_restoring_a_live_collection_brings_back_its_deleted_records(people):
    people.ok("DELETE", "/api/delete/people/ann")
    people.ok("DELETE", "/api/delete/people/bob")
    assert people.ok("POST", "/api/trash/people")["records_restored"] == 2
    assert sorted(people.ids("people")) == ["ann", "bob", "cy", "dee"]
    assert people.ok("POST", "/api/trash/people")["records_restored"] == 0
    # A deleted collection cannot come back over a live one of the same name.
    people.ok("DELETE", "/api/collections/people")
    people.insert("people", {"id": "new"})
    people.error("POST", "/api/trash/people", status=409)


@pytest.mark.parametrize("schema", [
    [], {"version": 1}, {"fields": []}, {"fields": {"a": {"unique": True}}},
    {"fields": {"a": {"field_type": "String", "index": {"type": "fulltext"}}}},
    {"fields": {"a": {"field_type": "String", "regex": "("}}}, {"fields": {}, "version": -1},
])
def test_create_collection_refuses_bad_schemas(api, schema):
    api.error("POST", "/api/collections/bad", schema, status=400)
    api.error("GET", "/api/collections/bad", status=404)


def test_list_refuses_a_bad_exclude_flag(api):
    api.error("GET", "/api/collections?exclude_internal=yes", status=400)


# --- key-value store --------------------------------------------------------------


def test_kv_set_get_delete(api):
    for value in [{"a": 1}, [7], "text", 0, False, None]:
        api.ok("POST", "/api/kv/set/k%2F1", {"value": value})
        assert api.ok("GET", "/api/kv/get/k%2F1") == {"value": value}
    api.ok("POST", "/api/kv/set/k%2F1", {"value": 1, "ttl": "1h"})
    assert api.ok("DELETE", "/api/kv/delete/k%2F1") == {"key": "k/1", "deleted": True}
    assert api.ok("DELETE", "/api/kv/delete/k%2F1") == {"key": "k/1", "deleted": False}
    api.error("GET", "/api/kv/get/k%2F1", status=404)
    api.error("POST", "/api/kv/set/k", {"ttl": "1h"}, status=400)
    api.error("POST", "/api/kv/set/k", {"value": 1, "ttl": "later"}, status=400)


def test_kv_expiry_find_and_clear(api):
    # Wide enough that a loaded machine still finds the key before it expires.
    api.ok("POST", "/api/kv/set/user:1", {"value": "a", "ttl": "500ms"})
    api.ok("POST", "/api/kv/set/user:2", {"value": "b"})
    api.ok("POST", "/api/kv/set/other", {"value": "c", "ttl": "0s"})  # zero means no expiry
    found = api.ok("POST", "/api/kv/find", {"pattern": "user:*", "include_expired": False})
    assert [(e["key"], e["value"], e["expired"]) for e in found] == [("user:1", "a", False), ("user:2", "b", False)]
    time.sleep(0.55)  # past the expiry
    api.error("GET", "/api/kv/get/user:1", status=404)
    assert [e["key"] for e in api.ok("POST", "/api/kv/find", {"include_expired": False})] == ["other", "user:2"]
    expired = api.ok("POST", "/api/kv/find", {"pattern": "user:?", "include_expired": True})
    assert [(e["key"], e["expired"]) for e in expired] == [("user:1", True), ("user:2", False)]
    assert api.ok("DELETE", "/api/kv/clear") == {"cleared": 3}
    assert api.ok("POST", "/api/kv/find", {"include_expired": True}) == []
    api.error("POST", "/api/kv/find", {"pattern": 3, "include_expired": False}, status=400)


def test_kv_batches(api):
    assert api.ok("POST", "/api/kv/batch/set", {"keys": ["a", "b"], "values": [{"n": 1}, {"n": 2}]}) == \
        [["a", True], ["b", True]]
    api.ok("POST", "/api/kv/batch/set", {"keys": ["c"], "values": [{"n": 3}], "ttl": -5})
    assert api.ok("POST", "/api/kv/batch/get", {"keys": ["b", "zz", "c"]}) == [
        {"key": "b", "found": True, "value": {"n": 2}}, {"key": "zz", "found": False, "value": None},
        {"key": "c", "found": True, "value": {"n": 3}}]
    assert api.ok("POST", "/api/kv/batch/get", {"keys": []}) == []
    assert api.ok("DELETE", "/api/kv/batch/delete", {"keys": ["a", "zz"]}) == [["a", True], ["zz", False]]
    api.error("POST", "/api/kv/batch/set", {"keys": ["a", "b"], "values": [{}]}, status=400)
    api.error("POST", "/api/kv/batch/set", {"keys": ["a"], "values": [{}], "ttl": "1h"}, status=400)
    api.error("POST", "/api/kv/batch/get", {"keys": "a"}, status=400)


def test_kv_links(people):
    people.ok("POST", "/api/kv/set/session", {"value": 1})
    link = people.ok("POST", "/api/kv/session/links/people/ann", {})
    assert link == {"key": "session", "collection": "people", "document_id": "ann", "linked": True, "created": True}
    assert people.ok("POST", "/api/kv/session/links/people/ann", {})["created"] is False
    assert people.ok("GET", "/api/kv/session/links") == \
        {"key": "session", "links": [{"collection": "people", "document_id": "ann"}]}
    people.error("POST", "/api/kv/session/links/people/nobody", {}, status=404)
    people.error("POST", "/api/kv/nokey/links/people/ann", {}, status=404)
    assert people.ok("DELETE", "/api/kv/session/links/people/ann")["unlinked"] is True
    people.error("DELETE", "/api/kv/session/links/people/ann", status=404)
    assert people.ok("GET", "/api/kv/session/links")["links"] == []
    people.error("GET", "/api/kv/nokey/links", status=404)


# --- transactions -----------------------------------------------------------------


def begin(api, level="ReadCommitted"):
    answer = api.ok("POST", "/api/transactions", {"isolation_level": level})
    assert answer["state"] == "active"
    return answer["transaction_id"]


def test_transaction_writes_are_seen_inside_and_applied_on_commit(people):
    tid = begin(people)
    inside = f"?transaction_id={tid}"
    people.ok("POST", f"/api/insert/people{inside}", {"id": "eve", "age": 50}, fmt="msgpack")
    people.ok("PUT", f"/api/update/people/ann{inside}&bypass_ripple=true", {"age": 32})
    people.ok("DELETE", f"/api/delete/people/bob{inside}")
    people.ok("POST", f"/api/batch/insert/people{inside}", {"inserts": [{"data": {"id": "fay"}}]})

    assert people.ids("people") == ["ann", "bob", "cy", "dee"]  # nothing visible outside yet
    people.error("GET", "/api/find/people/eve", status=404)
    assert people.ok("GET", f"/api/find/people/eve{inside}")["age"] == 50
    assert people.ok("POST", f"/api/find/people{inside}", {"filter": {"age": {"$gt": 30}}}) == [
        {**PEOPLE[0], "age": 32}, PEOPLE[2], {"id": "eve", "age": 50}]
    assert people.ok("GET", f"/api/transactions/{tid}")["operations_count"] == 4

    assert people.ok("POST", f"/api/transactions/{tid}/commit")["state"] == "committed"
    assert people.ids("people") == ["ann", "cy", "dee", "eve", "fay"]
    assert people.ok("GET", "/api/find/people/ann")["age"] == 32
    assert people.ok("POST", "/api/trash/people/bob") == {"restored": True}  # the staged delete used the trash
    people.error("POST", f"/api/transactions/{tid}/commit", status=409)
    people.error("POST", f"/api/insert/people{inside}", {}, status=409)


def test_rollback_discards_staged_writes(people):
    tid = begin(people, "Serializable")
    people.ok("POST", f"/api/insert/people?transaction_id={tid}", {"id": "eve"})
    people.ok("DELETE", f"/api/batch/delete/people?transaction_id={tid}", {"deletes": [{"id": "ann"}]})
    assert people.ok("POST", f"/api/transactions/{tid}/rollback")["state"] == "rolled_back"
    assert people.ids("people") == ["ann", "bob", "cy", "dee"]
    status = people.ok("GET", f"/api/transactions/{tid}")
    assert status["state"] == "rolled_back" and status["operations_count"] == 0
    people.error("POST", f"/api/transactions/{tid}/rollback", status=409)


def test_savepoints(api):
    tid = begin(api)
    tx = f"/api/transactions/{tid}"
    api.ok("POST", f"/api/insert/s?transaction_id={tid}", {"id": "a"})
    api.ok("POST", f"{tx}/savepoints", {"name": "one/1"})
    api.ok("POST", f"/api/insert/s?transaction_id={tid}", {"id": "b"})
    api.ok("POST", f"{tx}/savepoints", {"name": "two"})
    api.ok("POST", f"/api/insert/s?transaction_id={tid}", {"id": "c"})
    assert api.ok("GET", tx)["savepoints"] == ["one/1", "two"]

    assert api.ok("POST", f"{tx}/savepoints/one%2F1/rollback")["operations"] == 1
    assert api.ok("GET", tx)["savepoints"] == ["one/1"]  # later savepoints go, the target stays
    api.error("POST", f"{tx}/savepoints/two/rollback", status=404)
    api.ok("POST", f"/api/insert/s?transaction_id={tid}", {"id": "d"})
    assert api.ok("DELETE", f"{tx}/savepoints/one%2F1")["released"] is True
    api.error("DELETE", f"{tx}/savepoints/one%2F1", status=404)
    assert api.ok("GET", tx)["operations_count"] == 2  # releasing keeps the operations
    api.ok("POST", f"{tx}/commit")
    assert api.ids("s") == ["a", "d"]
    api.error("POST", f"{tx}/savepoints", {"name": "late"}, status=409)


def test_commit_fails_whole_when_a_staged_write_no_longer_applies(api):
    api.insert("c", {"id": "keep"})
    tid = begin(api)
    api.ok("POST", f"/api/insert/c?transaction_id={tid}", {"id": "x"})
    api.ok("PUT", f"/api/update/c/keep?transaction_id={tid}", {"v": 1})
    api.insert("c", {"id": "x", "by": "someone else"})
    assert "rolled back" in api.error("POST", f"/api/transactions/{tid}/commit", status=409)
    assert api.ok("GET", f"/api/transactions/{tid}")["state"] == "rolled_back"
    assert api.ok("GET", "/api/find/c/keep") == {"id": "keep"}  # the update was not applied either


def test_transaction_errors(api):
    api.error("POST", "/api/transactions", {"isolation_level": "Chaos"}, status=400)
    api.error("POST", "/api/transactions", {"isolation_level": ""}, status=400)
    api.error("POST", "/api/transactions", None, status=400)
    for method, target in [("GET", "/api/transactions/nope"), ("POST", "/api/transactions/nope/commit"),
                           ("POST", "/api/transactions/nope/rollback"),
                           ("POST", "/api/transactions/nope/savepoints/s/rollback"),
                           ("DELETE", "/api/transactions/nope/savepoints/s"),
                           ("POST", "/api/find/c?transaction_id=nope")]:
        api.error(method, target, {} if method == "POST" else None, status=404)
    tid = begin(api)
    api.error("POST", f"/api/transactions/{tid}/savepoints", {"name": ""}, status=400)
    api.error("POST", f"/api/insert/c?transaction_id={tid}", {"id": 3}, status=400)
    assert api.ok("GET", f"/api/transactions/{tid}")["operations_count"] == 0  # refused writes are not staged


# --- authentication, control API, reset ------------------------------------------

EVERY_ROUTE = [
    ("GET", "/api/find/c/1", None), ("POST", "/api/find/c", {}), ("POST", "/api/insert/c", {}),
    ("PUT", "/api/update/c/1", {}), ("PUT", "/api/update/c/1/action/increment", {"field": "n"}),
    ("PUT", "/api/update/sequence/c/1", []), ("DELETE", "/api/delete/c/1", None),
    ("POST", "/api/trash/c/1", None), ("POST", "/api/batch/insert/c", {"inserts": []}),
    ("PUT", "/api/batch/update/c", {"updates": []}), ("DELETE", "/api/batch/delete/c", {"deletes": []}),
    ("POST", "/api/search/c", {"query": "x"}), ("POST", "/api/distinct/c/f", {}),
    ("GET", "/api/collections", None), ("GET", "/api/collections/c", None),
    ("POST", "/api/collections/c", {"fields": {}}), ("DELETE", "/api/collections/c", None),
    ("POST", "/api/trash/c", None), ("GET", "/api/schemas/c", None),
    ("GET", "/api/kv/get/k", None), ("POST", "/api/kv/set/k", {"value": 1}), ("DELETE", "/api/kv/delete/k", None),
    ("POST", "/api/kv/find", {"include_expired": False}), ("DELETE", "/api/kv/clear", None),
    ("POST", "/api/kv/batch/get", {"keys": []}), ("POST", "/api/kv/batch/set", {"keys": [], "values": []}),
    ("DELETE", "/api/kv/batch/delete", {"keys": []}), ("GET", "/api/kv/k/links", None),
    ("POST", "/api/kv/k/links/c/1", {}), ("DELETE", "/api/kv/k/links/c/1", None),
    ("POST", "/api/transactions", {"isolation_level": "ReadCommitted"}), ("GET", "/api/transactions/t", None),
    ("POST", "/api/transactions/t/commit", None), ("POST", "/api/transactions/t/rollback", None),
    ("POST", "/api/transactions/t/savepoints", {"name": "s"}),
    ("POST", "/api/transactions/t/savepoints/s/rollback", None), ("DELETE", "/api/transactions/t/savepoints/s", None),
]


def test_every_data_route_needs_a_live_token(api, devserver):
    api.insert("c", {"id": "1"})
    stale = api.token
    for method, target, body in EVERY_ROUTE:
        api.error(method, target, body, token=None, status=401)
        api.error(method, target, body, token="not-issued", status=401)
        api.error(method, target, body, token=stale, headers={"Authorization": f"Basic {stale}"}, status=401)
    devserver.control.auth(revoke_tokens=True)
    for method, target, body in EVERY_ROUTE:
        api.error(method, target, body, token=stale, status=401)
    api.token = api.new_token()
    assert api.ok("GET", "/api/find/c/1") == {"id": "1"}  # a fresh token works, data untouched


def test_expired_token_is_refused(api, devserver):
    devserver.control.auth(token_lifetime=-10)
    expired = api.new_token()
    api.error("POST", "/api/kv/find", {"include_expired": False}, token=expired, status=401)


def test_scripted_answers_pre_empt_data_routes(api, devserver):
    devserver.control.script("POST", "/api/insert/", {"status": 503, "json": {"code": 503, "message": "busy"}},
                             {"status": 429, "headers": {"retry-after": "0"}}, {"delay_ms": 10, "passthrough": True},
                             prefix=True)
    assert api.call("POST", "/api/insert/c", {"id": "x"}).status == 503
    assert api.call("POST", "/api/insert/c", {"id": "x"}).status == 429
    assert api.ok("POST", "/api/insert/c", {"id": "x"}, status=201) == {"id": "x"}
    devserver.control.script("GET", "/api/find/c/x", {"status": 401})
    assert api.call("GET", "/api/find/c/x").status == 401
    assert api.ok("GET", "/api/find/c/x") == {"id": "x"}
    logged = devserver.control.requests(prefix="/api/insert/")
    assert len(logged) == 3 and all(json.loads(r.body) == {"id": "x"} for r in logged)


def test_reset_clears_all_data(api, devserver):
    api.insert("c", {"id": "x"})
    api.ok("POST", "/api/kv/set/k", {"value": 1})
    tid = begin(api)
    devserver.control.reset()
    api.token = api.new_token()
    assert api.ok("GET", "/api/collections") == {"collections": []}
    api.error("GET", "/api/kv/get/k", status=404)
    api.error("GET", f"/api/transactions/{tid}", status=404)


def test_wrong_method_on_a_data_route_is_405(api):
    reply = api.call("GET", "/api/insert/c")
    assert reply.status == 405 and reply.value["code"] == 405


# --- the store's work, counted in process ---------------------------------------
# A write's work must not grow with the collection: these run the store directly,
# with a record table that counts every record handed out when it is walked over
# or copied (deep copies of the store included).


class Walks(dict):
    visits = 0

    def _walked(self, view):
        self.visits += len(self)
        return view

    def __iter__(self):
        return iter(self._walked(dict.keys(self)))

    def keys(self):
        return self._walked(dict.keys(self))

    def values(self):
        return self._walked(dict.values(self))

    def items(self):
        return self._walked(dict.items(self))


UNIQUE = {"fields": {"email": {"field_type": "String", "unique": True},
                     "badge": {"field_type": "Any", "unique": True}}}


def counted_store(now, n=400):
    """`n` records r0.. with unique emails and badges; the even ones expire at now + 60, the odd
    ones at now + 6000. Answers the data and the collection, whose table now counts walks."""
    data = datastore.Data()
    data.store.create_collection("u", datastore.parse_schema(UNIQUE, now))
    items = [({"id": f"r{i}", "email": f"{i}@x", "badge": i}, now + (6000 if i % 2 else 60)) for i in range(n)]
    assert not data.write(lambda s, t: s.batch_insert("u", items, now), None)["failed"]
    collection = data.store.collections["u"]
    collection.records = Walks(collection.records)
    return data, collection


def test_writes_visit_no_stored_record_for_expiry_and_unique_checks():
    now = time.time()
    data, collection = counted_store(now)
    store, later = data.store, now + 100  # the even records have expired
    result = store.batch_insert("u", [
        ({"id": "a", "email": "0@x"}, None),           # r0 expired: its value is free again
        ({"id": "b", "email": "1@x"}, None),           # r1 lives: taken
        ({"id": "c", "badge": 3.0}, None),             # equal by value to r3's 3
        ({"id": "d", "badge": True}, None),            # true is not 1
        ({"id": "e", "badge": {"k": [1, 2.0]}}, None),
        ({"id": "f", "badge": {"k": [1.0, 2]}}, None),
        ({"id": "r5", "email": "new@x"}, None),        # the id lives
        ({"id": "r6", "email": "new@x"}, None),        # the id expired
    ], later)
    assert result["successful"] == ["a", "d", "e", "r6"]
    assert [(f["id"], f["code"]) for f in result["failed"]] == [("b", 409), ("c", 409), ("f", 409), ("r5", 409)]
    assert store.update("u", "r1", {"badge": 1.0, "n": 1}, datastore.KEEP, later)["badge"] == 1.0  # its own value
    with pytest.raises(DataError, match="must be unique"):
        store.update("u", "r1", {"email": "3@x"}, datastore.KEEP, later)
    store.update("u", "r3", {"email": "moved@x"}, datastore.KEEP, later)
    store.insert("u", {"id": "g", "email": "3@x"}, None, later)  # freed by the update
    store.update("u", "r7", {}, now + 10000, later)               # a later expiry
    store.update("u", "r9", {}, now + 200, later)                 # an earlier one
    store.get("u", "r11", now + 150)
    assert collection.records.visits == 0
    assert len(collection.records) == 200 + 5
    with pytest.raises(DataError):
        store.get("u", "r9", now + 200)
    assert store.get("u", "r7", now + 8000) == {"id": "r7", "email": "7@x", "badge": 7}
    assert [r["id"] for r in store.find_all("u", now + 8000)] == ["r7", "a", "d", "e", "r6", "g"]


def stage(data, tid, *operations):
    for operation in operations:
        data.write(operation, tid)


def test_transactions_neither_copy_nor_walk_the_store():
    now = time.time()
    data, collection = counted_store(now)
    published = []
    data.feed.join(lambda kind, payload: published.append((payload["event"], payload["record_ids"])))
    tid = data.begin("ReadCommitted").id

    def insert_new(s, t):
        return s.insert("u", {"id": "new", "email": "1@x"}, None, t)

    with pytest.raises(DataError, match="must be unique"):
        data.write(insert_new, tid)  # r1 holds the value
    stage(data, tid, lambda s, t: s.update("u", "r1", {"email": "one@x"}, datastore.KEEP, t),
          insert_new,
          lambda s, t: s.delete("u", "r3", t))
    assert len(data.transaction(tid).operations) == 3  # the refused insert was not staged
    assert data.read(lambda s, t: s.get("u", "new", t), tid) == {"id": "new", "email": "1@x"}
    with pytest.raises(DataError):
        data.read(lambda s, t: s.get("u", "r3", t), tid)
    assert data.read(lambda s, t: s.get("u", "r1", t), None)["email"] == "1@x"  # nothing leaked out
    assert data.read(lambda s, t: s.get("u", "r3", t), None)["id"] == "r3"
    assert published == []
    data.commit(tid)
    assert collection.records.visits == 0
    assert published == [("update", ["r1"]), ("insert", ["new"]), ("delete", ["r3"])]
    assert data.store.get("u", "new", now) == {"id": "new", "email": "1@x"}
    assert data.store.restore_record("u", "r3", now)


def test_a_failed_commit_leaves_the_store_as_it_was_without_copying_it():
    now = time.time()
    data, collection = counted_store(now, 40)
    store = data.store
    before = [r["id"] for r in store.find_all("u", now)]
    collection.records.visits = 0
    published = []
    data.feed.join(lambda kind, payload: published.append(payload["record_ids"]))
    tid = data.begin("Serializable").id
    stage(data, tid, lambda s, t: s.delete("u", "r6", t),
          lambda s, t: s.delete("u", "r8", t),
          lambda s, t: s.update("u", "r2", {"email": "moved@x"}, now + 500, t),
          lambda s, t: s.insert("v", {"id": "x"}, None, t),
          lambda s, t: s.insert("u", {"id": "late"}, None, t))
    data.write(lambda s, t: s.insert("u", {"id": "late"}, None, t), None)  # another writer takes the id first
    with pytest.raises(DataError, match="rolled back"):
        data.commit(tid)
    assert collection.records.visits == 0
    assert published == [["late"]]
    assert [r["id"] for r in store.find_all("u", now)] == before + ["late"]  # r6 and r8 back in place
    assert not store.restore_record("u", "r6", now)  # never went to the trash
    assert "v" not in store.collections
    store.insert("u", {"id": "h", "email": "moved@x"}, None, now)  # the staged value is free
    with pytest.raises(DataError, match="must be unique"):
        store.insert("u", {"id": "i", "email": "2@x"}, None, now)
    with pytest.raises(DataError):
        store.get("u", "r2", now + 61)  # its own expiry again
