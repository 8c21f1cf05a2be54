"""Client's stored-function methods (scripts by id, user functions by label)
end to end against the stand-in server."""

import json

import pytest

from marlune_client import Client, RateLimitError

STAGE = {"type": "FindAll", "collection": "people"}
DEF = {"label": "everyone", "name": "Everyone", "functions": [STAGE], "tags": ["a"]}
# DEF as the client writes it: every key the writer always writes, nothing unset.
WRITTEN = {"functions": [STAGE], "label": "everyone", "name": "Everyone", "parameters": {}, "tags": ["a"]}
# What a server may answer for it: timestamps included, which never reach Python.
STORED = {**WRITTEN, "id": "f1", "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-02T00:00:00+02:00"}
RESULT = {"records": [{"n": 1, "s": "x", "list": [None, 1.5]}],
          "stats": {"input_count": 0, "output_count": 1, "execution_time_ms": 3, "stages_executed": 1,
                    "stage_stats": [{"stage": "FindAll", "input_count": 0, "output_count": 1,
                                     "execution_time_ms": 2}]}}
BOOM = {"status": 500, "json": {"code": 500, "message": "boom"}}
BOOM_TEXT = '{"code":500,"message":"boom"}'
H = "a/b c"  # one path segment, whatever it holds
HP = "/api/functions/a%2Fb%20c"


@pytest.fixture
def client(devserver):
    # No retries: a scripted 429 or 503 is answered at once.
    return Client.new(devserver.base_url, "key", should_retry=False)


def function_requests(devserver):
    return devserver.control.requests("/api/functions")


def body_of(request):
    return json.loads(request.body) if request.body else None


# Every method: its call, the request it makes, the answer scripted, what it
# yields, and the context and error text when the server fails it.
CALLS = [
    ("save_function", (DEF,), "POST", "/api/functions", None, WRITTEN,
     {"json": {"status": "success", "id": "f1"}}, "f1", f"Save script failed: API error (500): Server error: {BOOM_TEXT}"),
    ("get_function", (H,), "GET", HP, None, None,
     {"json": STORED}, {**WRITTEN, "id": "f1"}, "Get script failed: API error (500): boom"),
    ("list_functions", (None,), "GET", "/api/functions", None, None,
     {"json": [STORED, STORED]}, [{**WRITTEN, "id": "f1"}] * 2, "List scripts failed: API error (500): boom"),
    ("update_function", (H, DEF), "PUT", HP, None, WRITTEN,
     {"status": 204}, None, f"Update script failed: API error (500): {BOOM_TEXT}"),
    ("delete_function", (H,), "DELETE", HP, None, None,
     {"status": 204}, None, f"Delete script failed: API error (500): {BOOM_TEXT}"),
    ("call_function", (H,), "POST", HP, None, {},
     {"json": RESULT}, RESULT, f"Call script failed: API error (500): Server error: {BOOM_TEXT}"),
    ("save_user_function", (DEF,), "POST", "/api/functions", None, WRITTEN,
     {"status": 201, "json": {"status": "success", "id": "u1"}}, "u1",
     f"Save user function failed: API error (500): Server error: {BOOM_TEXT}"),
    ("get_user_function", (H,), "GET", HP, None, None,
     {"json": STORED}, {**WRITTEN, "id": "f1"}, "Get user function failed: API error (500): boom"),
    ("list_user_functions", (), "GET", "/api/functions", None, None,
     {"json": []}, [], "List user functions failed: API error (500): boom"),
    ("update_user_function", (H, DEF), "PUT", HP, None, WRITTEN,
     {"status": 200}, None, f"Update user function failed: API error (500): {BOOM_TEXT}"),
    ("delete_user_function", (H,), "DELETE", HP, None, None,
     {"status": 200, "json": {"deleted": True}}, None, f"Delete user function failed: API error (500): {BOOM_TEXT}"),
]


def test_every_method_of_the_family_is_in_the_table():
    family = {n for n in dir(Client) if n.endswith(("_function", "_functions"))}
    assert family == {c[0] for c in CALLS}


@pytest.mark.parametrize("name, args, method, path, query, body, answer, result, error", CALLS,
                         ids=[c[0] for c in CALLS])
async def test_each_method_sends_its_request_and_names_itself_on_failure(devserver, client, name, args, method, path,
                                                                         query, body, answer, result, error):
    devserver.control.script("*", "/api/functions", answer, BOOM, prefix=True)

    got = await getattr(client, name)(*args)
    assert got == result
    if isinstance(result, dict):
        assert list(got) == sorted(got)

    with pytest.raises(RuntimeError) as excinfo:
        await getattr(client, name)(*args)
    assert str(excinfo.value) == error

    sent = function_requests(devserver)
    assert len(sent) == 2
    assert (sent[0].method, sent[0].path, sent[0].query) == (method, path, query)
    assert body_of(sent[0]) == body
    assert sent[1].target == sent[0].target and sent[1].body == sent[0].body


# ---------------------------------------------------------------------------
# Against the stand-in's store


async def test_script_life_cycle(devserver, client):
    await client.insert("people", {"name": "Ada"})
    fid = await client.save_function({**DEF, "description": "all of them", "tags": ["a", "b"]})
    assert isinstance(fid, str) and fid

    fetched = await client.get_function(fid)
    assert fetched == {**WRITTEN, "id": fid, "description": "all of them", "tags": ["a", "b"]}
    assert await client.get_function("everyone") == fetched  # the stand-in also finds it by label
    assert await client.list_functions(None) == [fetched]
    assert await client.list_functions(["b", "z"]) == [fetched]
    assert await client.list_functions(["z"]) == []

    ran = await client.call_function(fid)
    assert [r["name"] for r in ran["records"]] == ["Ada"]
    assert set(ran["stats"]) == {"input_count", "output_count", "execution_time_ms", "stages_executed",
                                 "stage_stats"}
    assert ran["stats"]["stage_stats"][0]["stage"] == "FindAll"

    count = {**DEF, "functions": [STAGE, {"type": "Count", "output_field": "n"}]}
    assert await client.update_function(fid, count) is None
    assert (await client.call_function("everyone", {"limit": 5, "flag": True}))["records"] == [{"n": 1}]

    assert await client.delete_function(fid) is None
    with pytest.raises(RuntimeError, match="^Get script failed: Record not found$"):
        await client.get_function(fid)
    with pytest.raises(RuntimeError, match=r"^Delete script failed: API error \(404\): "):
        await client.delete_function(fid)


async def test_user_function_life_cycle(client):
    uid = await client.save_user_function(DEF)
    assert await client.get_user_function("everyone") == {**WRITTEN, "id": uid}
    assert await client.list_user_functions(tags=["a"]) == [{**WRITTEN, "id": uid}]
    renamed = {**DEF, "name": "All"}
    assert await client.update_user_function("everyone", renamed) is None
    assert (await client.get_user_function("everyone"))["name"] == "All"
    assert await client.delete_user_function("everyone") is None
    assert await client.list_user_functions() == []
    with pytest.raises(RuntimeError, match="^Get user function failed: Record not found$"):
        await client.get_user_function("everyone")


@pytest.mark.parametrize("tags, query", [
    (None, None),
    ([], "tags="),
    (["a", "b"], "tags=a%2Cb"),
    (("x y",), "tags=x+y"),
])
async def test_list_functions_sends_the_tags_joined(devserver, client, tags, query):
    await client.list_functions(tags)
    await client.list_user_functions(tags)
    assert [r.query for r in function_requests(devserver)] == [query, query]


async def test_a_fetched_definition_keeps_only_what_is_set(devserver, client):
    full = {"id": "f9", "label": "l", "name": "n", "description": "d", "version": "1.0",
            "parameters": {"limit": {"required": True, "default": 10, "description": "how many"},
                           "bare": {"name": "ignored"}},
            "functions": [["FindAll", "people"]], "tags": [], "http_method": "GET", "http_path": "/x",
            "created_at": "2026-01-01T00:00:00Z", "unknown": [1]}
    devserver.control.script("GET", "/api/functions/f9", {"json": full})
    got = await client.get_function("f9")
    assert got == {"description": "d", "functions": [STAGE], "http_method": "GET", "http_path": "/x", "id": "f9",
                   "label": "l", "name": "n", "tags": [], "version": "1.0",
                   "parameters": {"bare": {"required": False},
                                  "limit": {"default": 10, "description": "how many", "required": True}}}
    assert list(got) == sorted(got) and list(got["parameters"]) == ["bare", "limit"]


# ---------------------------------------------------------------------------
# Definitions and parameters


@pytest.mark.parametrize("name, definition, message", [
    ("save_function", {"name": "n", "functions": []}, "Failed to parse script: missing field `label` at line 1 column"),
    ("save_function", {"label": "l", "functions": []}, "Failed to parse script: missing field `name` at line 1 column"),
    ("save_function", {"label": "l", "name": "n"}, "Failed to parse script: missing field `functions` at line 1 column"),
    ("save_function", {"label": 1, "name": "n", "functions": []},
     "Failed to parse script: invalid type: integer `1`, expected a string at line 1 column"),
    ("save_user_function", {"label": "l", "name": "n", "functions": [{"type": "Nope"}]},
     "Failed to parse user function: unknown variant `Nope`, expected one of `FindAll`, "),
    ("update_function", {"label": "l", "name": "n", "functions": [{"type": "Count"}]},
     "Failed to parse script: missing field `output_field` at line 1 column"),
    ("update_user_function", {}, "Failed to parse user function: missing field `label` at line 1 column"),
])
async def test_a_misshapen_definition_fails_when_awaited_and_sends_nothing(devserver, name, definition, message):
    client = Client.new(devserver.base_url, "key")  # no token yet: none may be fetched either
    args = (definition,) if name.startswith("save") else ("f", definition)
    call = getattr(client, name)(*args)  # accepted at the call
    with pytest.raises(RuntimeError) as excinfo:
        await call
    assert str(excinfo.value).startswith(message)
    assert devserver.control.requests() == []


@pytest.mark.parametrize("call, exception, name", [
    (lambda c: c.save_function([DEF]), TypeError, "script"),
    (lambda c: c.save_function(None), TypeError, "script"),
    (lambda c: c.update_function("f", "{}"), TypeError, "data"),
    (lambda c: c.update_function(1, DEF), TypeError, "script_id"),
    (lambda c: c.update_user_function("l", [DEF]), TypeError, "user_function"),
    (lambda c: c.list_functions("a"), TypeError, "tags"),
    (lambda c: c.list_functions([1]), TypeError, "tags"),
    (lambda c: c.list_user_functions("a"), TypeError, "tags"),
    (lambda c: c.call_function("f", []), TypeError, "params"),
    (lambda c: c.call_function(None), TypeError, "script_id_or_label"),
    (lambda c: c.get_user_function(b"l"), TypeError, "label"),
])
async def test_argument_errors_raise_at_the_call(devserver, client, call, exception, name):
    with pytest.raises(exception) as excinfo:
        call(client)
    assert any(name in note for note in getattr(excinfo.value, "__notes__", [])), excinfo.value
    assert devserver.control.requests() == []


async def test_list_functions_must_be_told_its_tags(client):
    with pytest.raises(TypeError, match="tags"):
        client.list_functions()


# Parameters are JSON: their exact digits can go only as a str.
AS_TEXT = r"\(pass float\(value\) for the nearest float, or str\(value\) for its exact digits as text\)$"


@pytest.mark.parametrize("call, exception, message", [
    # No JSON form: refused, never sent as null.
    (lambda c: c.save_function({**DEF, "version": object()}), TypeError, None),
    (lambda c: c.update_user_function("l", {**DEF, 1: "x"}), TypeError, None),
    (lambda c: c.call_function("f", {"when": object()}), TypeError, None),
    (lambda c: c.call_function("f", {1: "x"}), TypeError, None),
    # Beyond 64 bits and held by no float exactly: refused rather than rounded.
    (lambda c: c.save_function({**DEF, "version": 2**64 + 1}), OverflowError, None),
    (lambda c: c.call_function("f", {"n": 2**64 - 1}), OverflowError, AS_TEXT),
    (lambda c: c.call_function("f", {"deep": [{"n": 2**63 + 1}]}), OverflowError, AS_TEXT),
])
async def test_values_that_cannot_be_sent_raise_at_the_call(devserver, client, call, exception, message):
    with pytest.raises(exception, match=message):
        call(client)
    assert devserver.control.requests() == []


async def test_call_function_sends_its_parameters_as_one_object(devserver, client):
    devserver.control.script("POST", "/api/functions/f", {"json": RESULT, "count": 3})
    await client.call_function("f", {"limit": 5, "flag": True, "s": "x", "none": None, "list": [1, [2.5]],
                                     "big": 2**63, "neg": -2**63})
    await client.call_function("f", None)
    await client.call_function(script_id_or_label="f", params={})
    bodies = [body_of(r) for r in function_requests(devserver)]
    assert bodies[0] == {"limit": 5, "flag": True, "s": "x", "none": None, "list": [1, [2.5]],
                         "big": 2.0**63, "neg": -2**63}
    assert type(bodies[0]["limit"]) is int and type(bodies[0]["flag"]) is bool
    assert bodies[1:] == [{}, {}]


# ---------------------------------------------------------------------------
# Run results


async def test_run_times_beyond_64_bits_reach_python_exactly(devserver, client):
    stats = {"input_count": 2**64 - 1, "output_count": 0, "execution_time_ms": 2**64, "stages_executed": 2,
             "stage_stats": [{"stage": "A", "input_count": 0, "output_count": 0, "execution_time_ms": 2**128 - 1},
                             {"stage": "B", "input_count": 0, "output_count": 0, "execution_time_ms": 0}]}
    devserver.control.script("POST", "/api/functions/f", {"json": {"records": [], "stats": stats}})
    got = await client.call_function("f")
    assert got == {"records": [], "stats": stats}
    assert list(got["stats"]) == sorted(stats) and list(got["stats"]["stage_stats"][0]) == sorted(stats["stage_stats"][0])
    assert type(got["stats"]["execution_time_ms"]) is int


@pytest.mark.parametrize("answer, error", [
    ({"json": {"records": [], "stats": {"input_count": 0}}},
     "Call script failed: API error (500): Failed to parse response: missing field `output_count`"),
    ({"json": {"records": [], "stats": {**RESULT["stats"], "execution_time_ms": 2**128}}},
     "Call script failed: API error (500): Failed to parse response: number out of range"),
    ({"status": 200}, "Call script failed: API error (200): Empty response from server"),
])
async def test_unreadable_run_results(devserver, client, answer, error):
    devserver.control.script("POST", "/api/functions/f", answer)
    with pytest.raises(RuntimeError) as excinfo:
        await client.call_function("f")
    assert str(excinfo.value).startswith(error)


@pytest.mark.parametrize("name", ["save_function", "save_user_function"])
async def test_a_save_the_server_does_not_call_a_success(devserver, client, name):
    devserver.control.script("POST", "/api/functions", {"json": {"status": "queued", "id": "x"}})
    what = "script" if name == "save_function" else "user function"
    context = "Save script failed" if name == "save_function" else "Save user function failed"
    with pytest.raises(RuntimeError) as excinfo:
        await getattr(client, name)(DEF)
    assert str(excinfo.value) == f"{context}: API error (500): Failed to save {what}: status=queued"


# ---------------------------------------------------------------------------
# Tokens and rate limits


async def test_reads_refresh_an_expired_token_once(devserver, client):
    await client.list_functions(None)
    devserver.control.auth(revoke_tokens=True)
    devserver.control.clear_log()
    assert await client.list_user_functions() == []
    assert [r.path for r in devserver.control.requests()] == ["/api/functions", "/api/auth/token", "/api/functions"]

    devserver.control.clear_log()
    devserver.control.script("GET", "/api/functions/f", {"status": 401, "count": 2})
    with pytest.raises(RuntimeError, match="^Get script failed: Token expired, please refresh$"):
        await client.get_function("f")
    assert [r.path for r in devserver.control.requests()] == [
        "/api/functions/f", "/api/auth/token", "/api/functions/f"]


@pytest.mark.parametrize("call, context", [
    (lambda c: c.delete_function("f"), "Delete script failed"),
    (lambda c: c.update_user_function("f", DEF), "Update user function failed"),
    (lambda c: c.save_function(DEF), "Save script failed"),
    (lambda c: c.call_function("f"), "Call script failed"),
])
async def test_writes_and_runs_never_refresh_nor_repeat(devserver, client, call, context):
    await client.list_functions(None)
    devserver.control.clear_log()
    devserver.control.script("*", "/api/functions", {"status": 401, "body": "expired"},
                             {"status": 429, "headers": {"retry-after": "0"}, "body": "slow"}, prefix=True)
    with pytest.raises(RuntimeError, match=f"^{context}: API error \\(401\\): "):
        await call(client)
    with pytest.raises(RuntimeError, match=f"^{context}: API error \\(429\\): "):
        await call(client)
    assert len(devserver.control.requests()) == 2  # no token request, no repeat


async def test_reads_raise_rate_limit_error(devserver, client):
    devserver.control.script("GET", "/api/functions", {"status": 429, "headers": {"retry-after": "7"}})
    with pytest.raises(RateLimitError) as excinfo:
        await client.list_functions(None)
    assert excinfo.value.args == (7,)
