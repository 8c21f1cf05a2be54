"""Client's chat tool, model and embedding methods end to end against the
stand-in server."""

import json

import pytest

from devserver import chat_model
from marlune_client import Client, RateLimitError

U64_MAX = 2**64 - 1
BOOM = {"status": 500, "json": {"code": 500, "message": "boom"}}
BOOM_TEXT = '{"code":500,"message":"boom"}'
MODELS = {"openai": ["o1", "o2"], "anthropic": [], "perplexity": ["p"], "gemini": ["g"],
          "providers": {"openai": {"status": "ok", "verified": True}}}


@pytest.fixture
def client(devserver):
    # No retries: a scripted 429 or 503 is answered at once.
    return Client.new(devserver.base_url, "key", should_retry=False)


def body_of(request):
    return json.loads(request.body) if request.body else None


def api_requests(devserver):
    return [r for r in devserver.control.requests("/api/") if r.path != "/api/auth/token"]


# Every method: its call, the request it makes, the answer scripted, what it
# yields, and its error text when the server fails it.
CALLS = [
    ("submit_chat_tool_result", ("c/1", "k", True, {"x": [1]}, "partial"), "POST", "/api/chat/c%2F1/tool-result",
     {"call_id": "k", "success": True, "result": {"x": [1]}, "error": "partial"},
     {"json": {"accepted": True}}, None,
     f"Submit tool result failed: API error (500): tool-result submit failed: {BOOM_TEXT}"),
    ("submit_chat_tool_keepalive", ("c", "k"), "POST", "/api/chat/c/tool-result", {"call_id": "k", "keepalive": True},
     {"status": 204}, None, f"Submit tool keepalive failed: API error (500): tool keepalive failed: {BOOM_TEXT}"),
    ("execute_tool", ("echo", {"b": 1, "a": [U64_MAX]}, "c"), "POST", "/api/chat/tools/execute",
     {"tool": "echo", "params": {"a": [U64_MAX], "b": 1}, "chat_id": "c"},
     {"json": {"success": True, "result": {"z": 1, "a": [U64_MAX]}}}, {"a": [U64_MAX], "z": 1},
     "API error (500): boom"),
    ("get_chat_tools", (), "GET", "/api/chat/tools", None,
     {"json": [{"name": "t", "n": U64_MAX, "parameters": {"b": 1.5, "a": None}}, "odd"]},
     [{"n": U64_MAX, "name": "t", "parameters": {"a": None, "b": 1.5}}, "odd"], "Get chat tools failed: API error (500): boom"),
    ("get_chat_models", (), "GET", "/api/chat_models", None, {"json": MODELS},
     {"openai": ["o1", "o2"], "anthropic": [], "perplexity": ["p"]}, "Get chat models failed: API error (500): boom"),
    ("get_chat_model", ("a/b",), "GET", "/api/chat_models/a%2Fb", None, {"json": ["m1", "m2"]}, ["m1", "m2"],
     "Get chat model failed: API error (500): boom"),
    ("embed", ("hé", "m"), "POST", "/api/embed", {"text": "hé", "model": "m"},
     {"json": {"embeddings": [[1, -0.5], [9.0]], "model": "m", "dimensions": 2}}, [1.0, -0.5],
     f"Embed failed: API error (500): {BOOM_TEXT}"),
    ("embed_batch", (("a", "b"), "m"), "POST", "/api/embed", {"texts": ["a", "b"], "model": "m"},
     {"json": {"embeddings": [[1, -0.5], []], "model": "m", "dimensions": 2}}, [[1.0, -0.5], []],
     f"Embed batch failed: API error (500): {BOOM_TEXT}"),
]


@pytest.mark.parametrize("name, args, method, path, body, answer, result, error", CALLS, ids=[c[0] for c in CALLS])
async def test_each_method_sends_its_request_and_names_itself_on_failure(devserver, client, name, args, method, path,
                                                                         body, answer, result, error):
    devserver.control.script(method, path, answer, BOOM)

    got = await getattr(client, name)(*args)
    assert got == result
    # Key order and number kinds are part of the answer.
    assert json.dumps(got) == json.dumps(result)
    if name.startswith("embed"):
        assert all(type(x) is float for x in (got if name == "embed" else got[0]))

    with pytest.raises(RuntimeError) as excinfo:
        await getattr(client, name)(*args)
    assert str(excinfo.value) == error

    sent = api_requests(devserver)
    assert len(sent) == 2
    assert (sent[0].method, sent[0].path) == (method, path)
    assert body_of(sent[0]) == body
    assert sent[1].target == sent[0].target and sent[1].body == sent[0].body


# ---------------------------------------------------------------------------
# Against the stand-in's tools, models and embeddings


async def test_server_tools(devserver, client):
    tools = await client.get_chat_tools()
    assert [t["name"] for t in tools] == ["echo", "count_records", "find_records", "list_collections"]
    assert all(list(t) == sorted(t) for t in tools)

    assert await client.execute_tool("echo", {"say": ["hi", 1]}) == {"say": ["hi", 1]}
    await client.insert("people", {"name": "Ada"})
    assert await client.execute_tool("count_records", {"collection": "people"}) == {"collection": "people", "count": 1}
    with pytest.raises(RuntimeError, match="^Tool execution failed: "):
        await client.execute_tool("no_such_tool", {})
    with pytest.raises(RuntimeError, match="^Tool execution failed: "):
        await client.execute_tool("count_records", {"collection": "_internal"})
    # Without a chat id the body holds the tool and its params only.
    assert body_of(devserver.control.requests("/api/chat/tools/execute")[0]) == {"tool": "echo",
                                                                                  "params": {"say": ["hi", 1]}}


async def test_server_models(client):
    models = await client.get_chat_models()
    assert list(models) == ["openai", "anthropic", "perplexity"]
    assert models["openai"] == ["openai-fake-small", "openai-fake-large"]
    assert await client.get_chat_model("anthropic") == models["anthropic"]
    with pytest.raises(RuntimeError, match="^Get chat model failed: Record not found$"):
        await client.get_chat_model("gemini/x")


async def test_server_embeddings(client):
    assert await client.embed("hello", "fake-embed") == chat_model.embedding("hello", "fake-embed")
    assert await client.embed_batch(["a", "b"], "fake-embed-3") == [chat_model.embedding("a", "fake-embed-3"),
                                                                    chat_model.embedding("b", "fake-embed-3")]
    with pytest.raises(RuntimeError, match=r"^Embed failed: API error \(500\): "):
        await client.embed("[error]", "fake-embed")


async def test_a_tool_result_for_no_waiting_call(client):
    with pytest.raises(RuntimeError, match=r"^Submit tool result failed: API error \(404\): tool-result submit failed: "):
        await client.submit_chat_tool_result("nochat", "call-9", False, error="gave up")


# ---------------------------------------------------------------------------
# Tool results and keepalives


async def test_a_tool_result_of_none_is_left_out(devserver, client):
    devserver.control.script("POST", "/api/chat/c/tool-result", {"status": 200, "count": 3})
    await client.submit_chat_tool_result("c", "k", False)
    await client.submit_chat_tool_result("c", "k", True, result=[None, 1.5, "x"])
    await client.submit_chat_tool_result(chat_id="c", call_id="k", success=True, result={}, error=None)
    bodies = [body_of(r) for r in api_requests(devserver)]
    assert bodies == [{"call_id": "k", "success": False},
                      {"call_id": "k", "success": True, "result": [None, 1.5, "x"]},
                      {"call_id": "k", "success": True, "result": {}}]


@pytest.mark.parametrize("name, args, failure", [
    ("submit_chat_tool_result", ("c", "k", True), "Submit tool result failed: API error ({}): tool-result submit failed: "),
    ("submit_chat_tool_keepalive", ("c", "k"), "Submit tool keepalive failed: API error ({}): tool keepalive failed: "),
])
async def test_tool_answers_fail_with_their_status_and_at_most_512_bytes(devserver, client, name, args, failure):
    page = "é" * 300  # 600 bytes: the cut falls inside a character and keeps it whole
    devserver.control.script("POST", "/api/chat/c/tool-result",
                             {"status": 500, "body": page},
                             {"status": 429, "headers": {"retry-after": "0"}, "body": "slow"},
                             {"status": 404, "body": "gone"})
    for status, text in [(500, "é" * 256), (429, "slow"), (404, "gone")]:
        with pytest.raises(RuntimeError) as excinfo:
            await getattr(client, name)(*args)
        assert str(excinfo.value) == failure.format(status) + text  # never RateLimitError
    assert len(api_requests(devserver)) == 3


# ---------------------------------------------------------------------------
# execute_tool's own reading of the reply


@pytest.mark.parametrize("answer, outcome", [
    ({"json": {"success": True, "result": {"b": [1], "a": None}}}, {"a": None, "b": [1]}),
    ({"json": {"success": True, "result": U64_MAX}}, U64_MAX),
    ({"json": {"success": True}}, None),
    ({"status": 404, "json": {"code": 404, "message": "no such route"}}, None),
    ({"status": 405}, None),
    ({"json": {"success": "true", "result": 1}}, "Tool execution failed: tool execution failed"),
    ({"json": {"success": False, "error": "collection is internal"}}, "Tool execution failed: collection is internal"),
    ({"json": {"success": False, "error": 3}}, "Tool execution failed: tool execution failed"),
    ({"json": [True]}, "Tool execution failed: tool execution failed"),
    ({"json": None}, "Tool execution failed: tool execution failed"),
    ({"status": 429, "headers": {"retry-after": "7"}}, "Rate limit exceeded. Retry after 7 seconds"),
    ({"status": 500, "json": {"code": 500, "message": "boom"}}, "API error (500): boom"),
    ({"status": 200, "body": "not json"}, "Validation error: Failed to parse response: "),
], ids=["object", "u64", "no result", "404", "405", "success as text", "error text", "error number", "array", "null",
        "429", "500", "not json"])
async def test_execute_tool_reads_the_reply_itself(devserver, client, answer, outcome):
    devserver.control.script("POST", "/api/chat/tools/execute", answer)
    call = client.execute_tool("t", {})
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError) as excinfo:  # no context text, never RateLimitError
            await call
        assert type(excinfo.value) is RuntimeError and str(excinfo.value).startswith(outcome)
    else:
        got = await call
        assert got == outcome and json.dumps(got) == json.dumps(outcome)


# ---------------------------------------------------------------------------
# Embeddings


async def test_embed_without_a_vector_fails_after_one_request(devserver, client):
    devserver.control.script("POST", "/api/embed", {"json": {"embeddings": [], "model": "m", "dimensions": 0},
                                                    "count": 2})
    with pytest.raises(RuntimeError) as excinfo:
        await client.embed("x", "m")
    assert str(excinfo.value) == "Embed failed: API error (500): No embedding returned"
    assert await client.embed_batch([], "m") == []
    assert [body_of(r) for r in api_requests(devserver)] == [{"text": "x", "model": "m"}, {"texts": [], "model": "m"}]


EMBEDDINGS = [
    pytest.param(lambda c: c.embed("hello", "fake-embed"), chat_model.embedding("hello"), id="embed"),
    pytest.param(lambda c: c.embed_batch(["a", "b"], "fake-embed"),
                 [chat_model.embedding("a"), chat_model.embedding("b")], id="embed_batch"),
]


@pytest.mark.parametrize("call, vectors", EMBEDDINGS)
async def test_an_embedding_whose_token_expired_refreshes_it_once_and_is_sent_again(devserver, client, call,
                                                                                     vectors):
    await client.refresh_token()
    devserver.control.auth(revoke_tokens=True)
    devserver.control.clear_log()
    assert await call(client) == vectors
    assert [r.path for r in devserver.control.requests("/api/")] == ["/api/embed", "/api/auth/token", "/api/embed"]


@pytest.mark.parametrize("call, vectors", EMBEDDINGS)
async def test_an_embedding_rate_limited_is_retried_and_then_raises_rate_limit_error(devserver, call, vectors):
    client = Client.new(devserver.base_url, "key", max_retries=1)
    slow = {"status": 429, "headers": {"retry-after": "0"}, "body": "slow down"}
    devserver.control.script("POST", "/api/embed", slow)
    assert await call(client) == vectors
    assert len(api_requests(devserver)) == 2

    devserver.control.script("POST", "/api/embed", {**slow, "count": 2})
    with pytest.raises(RateLimitError) as excinfo:
        await call(client)
    assert excinfo.value.args == (0,)
    assert len(api_requests(devserver)) == 4


# ---------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize("call, exception, name", [
    (lambda c: c.submit_chat_tool_result("c", "k", 1), TypeError, "success"),
    (lambda c: c.submit_chat_tool_result("c", None, True), TypeError, "call_id"),
    (lambda c: c.submit_chat_tool_result("c", "k", True, error=1), TypeError, "error"),
    (lambda c: c.submit_chat_tool_keepalive("c"), TypeError, "call_id"),
    (lambda c: c.execute_tool("t", [("a", 1)]), TypeError, "params"),
    (lambda c: c.execute_tool("t", None), TypeError, "params"),
    (lambda c: c.execute_tool("t", {}, chat_id=5), TypeError, "chat_id"),
    (lambda c: c.get_chat_model(None), TypeError, "provider_name"),
    (lambda c: c.embed("x", None), TypeError, "model"),
    (lambda c: c.embed_batch("ab", "m"), TypeError, "texts"),
    (lambda c: c.embed_batch(["a", 1], "m"), TypeError, "texts"),
])
async def test_argument_errors_raise_at_the_call(devserver, client, call, exception, name):
    with pytest.raises(exception) as excinfo:
        call(client)
    notes = getattr(excinfo.value, "__notes__", [])
    assert any(name in note for note in notes) or name in str(excinfo.value), excinfo.value
    assert devserver.control.requests() == []


@pytest.mark.parametrize("call", [
    # No JSON form: refused at the call, never sent as null.
    lambda c: c.submit_chat_tool_result("c", "k", True, result=object()),
    lambda c: c.submit_chat_tool_result("c", "k", True, result={1: "x"}),
    lambda c: c.execute_tool("t", {"when": object()}),
    lambda c: c.execute_tool("t", {2: "x"}),
    # Methods without parameters refuse any argument.
    lambda c: c.get_chat_tools(1),
    lambda c: c.get_chat_models(provider="x"),
])
async def test_values_that_cannot_be_sent_raise_type_error_at_the_call(devserver, client, call):
    with pytest.raises(TypeError):
        call(client)
    assert devserver.control.requests() == []


# ---------------------------------------------------------------------------
# Tokens and rate limits


@pytest.mark.parametrize("call, path", [
    (lambda c: c.get_chat_tools(), "/api/chat/tools"),
    (lambda c: c.get_chat_models(), "/api/chat_models"),
    (lambda c: c.execute_tool("echo", {"a": 1}), "/api/chat/tools/execute"),
    (lambda c: c.submit_chat_tool_keepalive("c", "k"), "/api/chat/c/tool-result"),
])
async def test_an_expired_token_is_refreshed_once(devserver, client, call, path):
    await client.refresh_token()
    devserver.control.clear_log()
    devserver.control.script("*", path, {"status": 401}, {"status": 200, "json": {"success": True, "result": 1}}
                             if "execute" in path else {"status": 200, "json": MODELS if "models" in path else []})
    await call(client)
    assert [r.path for r in devserver.control.requests()] == [path, "/api/auth/token", path]


async def test_a_second_expired_token_is_final(devserver, client):
    devserver.control.script("POST", "/api/chat/c/tool-result", {"status": 401, "count": 2})
    with pytest.raises(RuntimeError) as excinfo:
        await client.submit_chat_tool_result("c", "k", True)
    assert str(excinfo.value) == "Submit tool result failed: Token expired, please refresh"
    assert len(devserver.control.requests("/api/auth/token")) == 2  # the first token and one refresh


@pytest.mark.parametrize("call, path", [
    (lambda c: c.get_chat_tools(), "/api/chat/tools"),
    (lambda c: c.get_chat_models(), "/api/chat_models"),
    (lambda c: c.get_chat_model("openai"), "/api/chat_models/openai"),
])
async def test_reads_raise_rate_limit_error(devserver, client, call, path):
    devserver.control.script("GET", path, {"status": 429, "headers": {"retry-after": "7"}})
    with pytest.raises(RateLimitError) as excinfo:
        await call(client)
    assert excinfo.value.args == (7,)
