"""Client's chat session, chat message and completion methods end to end against
the stand-in server: the requests they send, the dicts they answer, their
context texts, and the token and argument rules."""

import json

import pytest

from marlune_client import Client, RateLimitError

@pytest.fixture
def client(devserver):
    return Client.new(devserver.base_url, "key")


def chat_requests(devserver):
    return devserver.control.requests("/api/chat")


def script_chat(devserver, *answers):
    devserver.control.script("*", "/api/chat", *answers, prefix=True)


def body_of(request):
    return json.loads(request.body) if request.body else None


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


# ---------------------------------------------------------------------------
# Every method: its request, its result, its context text

CHAT_REPLY = {"chat_id": "c1", "message_id": "m1", "responses": ["Hi", "there"], "execution_time_ms": 2**64 - 1,
              "context_snippets": [{"collection": "b", "record": {"id": 1}, "score": 0.5, "matched_fields": ["t"]}],
              "token_usage": {"prompt_tokens": 3, "completion_tokens": 4}}
CHAT_DICT = {"chat_id": "c1", "message_id": "m1", "responses": ["Hi", "there"], "execution_time_ms": 2**64 - 1,
             "token_usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": None}}
SESSION_REPLY = {"session": {"chat_id": "c1", "title": "T"}, "message_count": 2, "extra": 1}
SESSION_DICT = {"session": {"chat_id": "c1", "title": "T"}, "message_count": 2}
SESSION = {"chat_id": "c1", "created_at": "2026-01-01T00:00:00Z", "updated_at": "later", "llm_provider": "fake",
           "llm_model": "m", "collections": [], "message_count": 5, "agent_id": "a"}
LIST_REPLY = {"sessions": [SESSION, {**SESSION, "title": "T", "system_prompt": "S"}], "total": 9, "returned": 2}
SESSION_ITEM = {"chat_id": "c1", "created_at": "2026-01-01T00:00:00Z", "updated_at": "later", "llm_provider": "fake",
                "llm_model": "m", "message_count": 5}
LIST_DICT = {"sessions": [SESSION_ITEM, {**SESSION_ITEM, "title": "T", "system_prompt": "S"}], "total": 9,
             "returned": 2}
MESSAGES_REPLY = {"messages": [{"message_id": "m1", "content": "x"}], "total": 1, "skip": 0, "returned": 1}
MESSAGE = {"message_id": "m/1", "role": "user", "content": "x"}
COMPACT_REPLY = {"folded": 3, "kept_recent": 2, "summary_chars": 40, "already_compact": False}
COMPACT_DICT = {"folded": 3, "kept_recent": 2, "summary_chars": 40, "summary_message_id": None,
                "already_compact": False}
COLLECTIONS = [("books", ["title", "author"]), ("notes", [])]
COLLECTIONS_SENT = [{"collection_name": "books", "fields": [{"field_name": "title"}, {"field_name": "author"}]},
                    {"collection_name": "notes", "fields": []}]

C, M = "c/1 x", "m/1"  # ids with a slash and a blank: one path segment each
CP, MP = "c%2F1%20x", "m%2F1"

# (method, args, HTTP method, path, query, body sent, reply, result, context text)
CALLS = [
    ("create_chat_session", (COLLECTIONS, "fake"), "POST", "/api/chat", None,
     {"collections": COLLECTIONS_SENT, "llm_provider": "fake"}, CHAT_REPLY, CHAT_DICT, "Create session failed"),
    ("branch_chat_session", ("p", 0, [], "fake"), "POST", "/api/chat/branch", None,
     {"collections": [], "llm_provider": "fake", "parent_id": "p", "branch_point_idx": 0}, CHAT_REPLY, CHAT_DICT,
     "Branch session failed"),
    ("list_chat_sessions", (5, 0, "created_at desc"), "GET", "/api/chat", "limit=5&skip=0&sort=created_at+desc",
     None, LIST_REPLY, LIST_DICT, "List sessions failed"),
    ("get_chat_session", (C,), "GET", f"/api/chat/{CP}", None, None, SESSION_REPLY, SESSION_DICT,
     "Get session failed"),
    ("update_chat_session", (C,), "PUT", f"/api/chat/{CP}", None, {}, SESSION_REPLY, SESSION_DICT,
     "Update session failed"),
    ("merge_chat_sessions", (["a", "b"], "t", "LatestOnly"), "POST", "/api/chat/merge", None,
     {"source_chat_ids": ["a", "b"], "target_chat_id": "t", "merge_strategy": "LatestOnly"}, SESSION_REPLY,
     SESSION_DICT, "Merge sessions failed"),
    ("delete_chat_session", (C,), "DELETE", f"/api/chat/{CP}", None, None, {"deleted": True}, None,
     "Delete session failed"),
    ("compact_chat", (C,), "POST", f"/api/chat/{CP}/compact", None, {}, COMPACT_REPLY, COMPACT_DICT,
     "Compact chat failed"),
    ("chat_message", (C, "hello"), "POST", f"/api/chat/{CP}/messages", None, {"message": "hello"}, CHAT_REPLY,
     CHAT_DICT, "Chat message failed"),
    ("get_chat_session_messages", (C,), "GET", f"/api/chat/{CP}/messages", None, None, MESSAGES_REPLY,
     {"messages": [{"message_id": "m1", "content": "x"}], "total": 1, "skip": 0, "returned": 1},
     "Get messages failed"),
    ("get_chat_message", (C, M), "GET", f"/api/chat/{CP}/messages/{MP}", None, None, MESSAGE, MESSAGE,
     "Get chat message failed"),
    ("update_chat_message", (C, M, "new"), "PUT", f"/api/chat/{CP}/messages/{MP}", None, {"content": "new"}, MESSAGE,
     None, "Update message failed"),
    ("delete_chat_message", (C, M), "DELETE", f"/api/chat/{CP}/messages/{MP}", None, None, {}, None,
     "Delete message failed"),
    ("regenerate_chat_message", (C, M), "POST", f"/api/chat/{CP}/messages/{MP}/regenerate", None, None, CHAT_REPLY,
     CHAT_DICT, "Regenerate message failed"),
    ("toggle_forgotten_message", (C, M, False), "PATCH", f"/api/chat/{CP}/messages/{MP}/forgotten", None,
     {"forgotten": False}, MESSAGE, None, "Toggle forgotten failed"),
    ("raw_completion", ("sys", "msg"), "POST", "/api/chat/complete", None, {"system_prompt": "sys", "message": "msg"},
     {"content": "done", "model": "x"}, {"content": "done"}, "raw_completion failed"),
]


FAMILY = set("""
    create_chat_session branch_chat_session list_chat_sessions get_chat_session update_chat_session
    merge_chat_sessions delete_chat_session compact_chat chat_message chat_message_stream get_chat_session_messages
    get_chat_message update_chat_message delete_chat_message regenerate_chat_message toggle_forgotten_message
    raw_completion raw_completion_stream raw_completion_stream_with_progress
""".split())
STREAMS = {"chat_message_stream", "raw_completion_stream", "raw_completion_stream_with_progress"}


def test_the_table_covers_the_family_but_its_streams():
    assert FAMILY <= set(dir(Client))
    assert {c[0] for c in CALLS} == FAMILY - STREAMS


@pytest.mark.parametrize("name, args, method, path, query, body, reply, result, context", CALLS,
                         ids=[c[0] for c in CALLS])
async def test_each_method_sends_its_request_and_names_itself_on_failure(devserver, client, name, args, method, path,
                                                                         query, body, reply, result, context):
    failure = {"status": 500, "json": {"code": 500, "message": "boom", "error": "boom"}}
    script_chat(devserver, {"json": reply}, failure)

    got = await getattr(client, name)(*args)
    assert got == result
    if isinstance(result, dict):
        assert list(got) == list(result)  # the documented key order

    with pytest.raises(RuntimeError) as excinfo:
        await getattr(client, name)(*args)
    assert str(excinfo.value) == f"{context}: API error (500): boom"

    sent = chat_requests(devserver)
    assert len(sent) == 2
    assert (sent[0].method, sent[0].path) == (method, path)
    if query is not None:
        assert sent[0].query == query
    assert body_of(sent[0]) == body
    assert sent[1].body == sent[0].body


async def test_keyword_arguments_and_every_option(devserver, client):
    script_chat(devserver, {"json": CHAT_REPLY, "count": 3}, {"json": SESSION_REPLY})
    await client.create_chat_session(
        agent_id="ag", temperature=1, max_tokens=-1, bypass_ripple=False, max_context_messages=0,
        system_prompt="be brief", llm_model="m", llm_provider="fake", collections=[])
    await client.branch_chat_session("p", True, COLLECTIONS, "fake", llm_model="m")
    await client.chat_message("c", "hi", bypass_ripple=False, force_summarize=True, max_iterations=0,
                              attachments=[{"mime_type": "image/png", "data": "iVBO", "extra": 1}])
    await client.update_chat_session("c", title="T", max_context_messages=7)
    sent = [body_of(r) for r in chat_requests(devserver)]
    assert sent == [
        {"collections": [], "llm_provider": "fake", "llm_model": "m", "system_prompt": "be brief", "agent_id": "ag",
         "bypass_ripple": False, "max_context_messages": 0, "max_tokens": -1, "temperature": 1.0},
        # A branch carries only its own keys, the branch point even when 0 (True is 1).
        {"collections": COLLECTIONS_SENT, "llm_provider": "fake", "llm_model": "m", "parent_id": "p",
         "branch_point_idx": 1},
        {"message": "hi", "bypass_ripple": False, "force_summarize": True, "max_iterations": 0,
         "attachments": [{"mime_type": "image/png", "data": "iVBO"}]},
        {"max_context_messages": 7, "title": "T"},
    ]
    # The keys go out in the order the server documents.
    assert list(sent[0]) == ["collections", "llm_provider", "llm_model", "system_prompt", "agent_id", "bypass_ripple",
                             "max_context_messages", "max_tokens", "temperature"]


@pytest.mark.parametrize("attachments, sent", [
    (None, None),
    ([], []),
    ([{"data": "d", "mime_type": "text/plain"}] * 2, [{"mime_type": "text/plain", "data": "d"}] * 2),
], ids=["none", "empty", "two"])
async def test_attachments_are_sent_only_when_given(devserver, client, attachments, sent):
    script_chat(devserver, {"json": CHAT_REPLY})
    await client.chat_message("c", "hi", attachments=attachments)
    assert body_of(chat_requests(devserver)[0]).get("attachments", None) == sent


@pytest.mark.parametrize("reply, result", [
    ({k: v for k, v in CHAT_REPLY.items() if k != "token_usage"},
     {k: v for k, v in CHAT_DICT.items() if k != "token_usage"}),
    ({**CHAT_REPLY, "token_usage": None}, {k: v for k, v in CHAT_DICT.items() if k != "token_usage"}),
    ({**CHAT_REPLY, "token_usage": {}},
     {**CHAT_DICT, "token_usage": {"prompt_tokens": None, "completion_tokens": None, "total_tokens": None}}),
], ids=["no usage", "null usage", "empty usage"])
async def test_token_usage_is_there_only_when_sent(devserver, client, reply, result):
    script_chat(devserver, {"json": reply})
    assert await client.regenerate_chat_message("c", "m") == result


@pytest.mark.parametrize("name, args, reply, result", [
    ("get_chat_session", ("c",), {}, {"session": {}, "message_count": 0}),
    ("get_chat_session_messages", ("c", 0), {**MESSAGES_REPLY, "limit": 0},
     {"messages": MESSAGES_REPLY["messages"], "total": 1, "skip": 0, "returned": 1, "limit": 0}),
    ("compact_chat", ("c", 0), {**COMPACT_REPLY, "summary_message_id": "s1", "already_compact": True},
     {**COMPACT_DICT, "summary_message_id": "s1", "already_compact": True}),
], ids=["session missing", "limit sent", "summary id"])
async def test_optional_parts_of_the_replies(devserver, client, name, args, reply, result):
    script_chat(devserver, {"json": reply})
    got = await getattr(client, name)(*args)
    assert got == result and list(got) == list(result)


@pytest.mark.parametrize("reply, error", [
    ({"chat_id": "c"}, "Create session failed: Serialization error: "),
    ({**CHAT_REPLY, "execution_time_ms": -1}, "Create session failed: Serialization error: "),
], ids=["missing fields", "negative time"])
async def test_replies_that_are_not_chat_replies_fail_with_the_context(devserver, client, reply, error):
    script_chat(devserver, {"json": reply})
    with pytest.raises(RuntimeError) as excinfo:
        await client.create_chat_session([], "fake")
    assert str(excinfo.value).startswith(error)


# ---------------------------------------------------------------------------
# The stand-in's sessions and its fake model


async def test_a_session_from_creation_to_deletion(devserver, client):
    await client.insert("books", {"id": "b1", "title": "Dune"})
    created = await client.create_chat_session([("books", ["title"])], "fake", system_prompt="Be brief")
    chat_id = created["chat_id"]
    assert created == {"chat_id": chat_id, "message_id": "", "responses": [], "execution_time_ms": 0}

    answer = await client.chat_message(chat_id, "Tell me about Dune")
    assert answer["responses"] == ["Echo: Tell me about Dune"]
    assert answer["token_usage"] == {"prompt_tokens": 4, "completion_tokens": 5, "total_tokens": 9}

    page = await client.get_chat_session_messages(chat_id)
    assert [m["role"] for m in page["messages"]] == ["user", "assistant"]
    assert (page["total"], page["skip"], page["returned"]) == (2, 0, 2) and "limit" not in page
    user_id, reply_id = (m["message_id"] for m in page["messages"])
    assert (await client.get_chat_message(chat_id, reply_id))["message_id"] == answer["message_id"] == reply_id

    assert await client.update_chat_message(chat_id, user_id, "Tell me about Emma") is None
    regenerated = await client.regenerate_chat_message(chat_id, reply_id)
    assert regenerated["responses"] == ["Echo: Tell me about Emma"]
    assert await client.toggle_forgotten_message(chat_id, user_id, True) is None
    assert (await client.get_chat_message(chat_id, user_id))["forgotten"] is True

    # A branch from the first message only.
    branch = await client.branch_chat_session(chat_id, 1, [], "fake")
    assert (await client.get_chat_session(branch["chat_id"]))["message_count"] == 1

    listed = await client.list_chat_sessions(sort="created_at")
    assert [s["chat_id"] for s in listed["sessions"]] == [chat_id, branch["chat_id"]]
    assert listed["sessions"][0]["system_prompt"] == "Be brief" and "title" not in listed["sessions"][0]
    assert (listed["total"], listed["returned"]) == (2, 2)

    updated = await client.update_chat_session(chat_id, title="Books")
    assert updated["session"]["title"] == "Books" and updated["message_count"] == 2

    merged = await client.merge_chat_sessions([branch["chat_id"]], chat_id, "Chronological")
    assert merged["message_count"] == 3

    await client.chat_message(chat_id, "one more")
    compacted = await client.compact_chat(chat_id, keep_recent=2)
    # Five messages, two of them forgotten (the first and its copy from the branch): one folds.
    assert compacted["folded"] == 1 and compacted["kept_recent"] == 2 and compacted["already_compact"] is False
    assert isinstance(compacted["summary_message_id"], str)
    assert (await client.compact_chat(chat_id, keep_recent=10))["already_compact"] is True

    assert await client.delete_chat_message(chat_id, user_id) is None
    with pytest.raises(RuntimeError, match="^Delete message failed: Record not found$"):
        await client.delete_chat_message(chat_id, user_id)
    assert await client.delete_chat_session(chat_id) is None
    with pytest.raises(RuntimeError, match="^Get session failed: Record not found$"):
        await client.get_chat_session(chat_id)
    with pytest.raises(RuntimeError, match="^Delete session failed: Record not found$"):
        await client.delete_chat_session(chat_id)


async def test_the_models_failure_reaches_chat_message_as_its_error_text(client):
    chat_id = (await client.create_chat_session([], "fake"))["chat_id"]
    with pytest.raises(RuntimeError, match=r"^Chat message failed: API error \(502\): fake model failure$"):
        await client.chat_message(chat_id, "[error:502] hi")


# ---------------------------------------------------------------------------
# The merge strategy, checked before anything is sent


@pytest.mark.parametrize("strategy", ["latestonly", " Chronological", "", "Latest Only"])
async def test_an_unknown_merge_strategy_fails_when_awaited_and_sends_nothing(devserver, client, strategy):
    pending = client.merge_chat_sessions(["a"], "t", strategy)
    with pytest.raises(RuntimeError) as excinfo:
        await pending
    assert type(excinfo.value) is RuntimeError
    assert str(excinfo.value) == (f"Invalid merge strategy: {strategy}. "
                                  "Valid options: Chronological, Summarized, LatestOnly, Interleaved")
    assert devserver.control.requests() == []  # not even a token request


@pytest.mark.parametrize("strategy", ["Chronological", "Summarized", "LatestOnly", "Interleaved"])
async def test_each_merge_strategy_is_sent_by_its_name(devserver, client, strategy):
    script_chat(devserver, {"json": SESSION_REPLY})
    await client.merge_chat_sessions([], "t", strategy, bypass_ripple=True)
    assert body_of(chat_requests(devserver)[0]) == {"source_chat_ids": [], "target_chat_id": "t",
                                                   "merge_strategy": strategy, "bypass_ripple": True}


# ---------------------------------------------------------------------------
# Tokens and rate limits


async def test_an_expired_token_is_refreshed_once(devserver, client):
    await client.list_chat_sessions()
    devserver.control.auth(revoke_tokens=True)
    devserver.control.clear_log()
    assert await client.list_chat_sessions() == {"sessions": [], "total": 0, "returned": 0}
    assert [r.path for r in devserver.control.requests()] == ["/api/chat", "/api/auth/token", "/api/chat"]

    # Expired again after the refresh: no second refresh.
    devserver.control.clear_log()
    script_chat(devserver, {"status": 401, "count": 2})
    with pytest.raises(RuntimeError, match="^Regenerate message failed: Token expired, please refresh$"):
        await client.regenerate_chat_message("c", "m")
    assert [r.path for r in devserver.control.requests()] == [
        "/api/chat/c/messages/m/regenerate", "/api/auth/token", "/api/chat/c/messages/m/regenerate"]


async def test_chat_message_reports_a_refused_token_without_refreshing(devserver, client):
    script_chat(devserver, {"status": 401, "json": {"error": "token revoked"}})
    with pytest.raises(RuntimeError, match=r"^Chat message failed: API error \(401\): token revoked$"):
        await client.chat_message("c", "hi")
    assert [r.path for r in devserver.control.requests()] == ["/api/auth/token", "/api/chat/c/messages"]


@pytest.mark.parametrize("answer, text", [
    ({"status": 502, "body": "<html>bad gateway</html>"}, "API error (502): chat message failed (502 Bad Gateway)"),
    ({"status": 400, "json": {"message": "no error key"}}, "API error (400): unknown error"),
    ({"status": 429, "json": {"error": "slow down"}, "headers": {"retry-after": "0"}}, "API error (429): slow down"),
], ids=["not json", "json without error", "rate limit"])
async def test_chat_message_failures_are_final(devserver, client, answer, text):
    script_chat(devserver, answer)
    with pytest.raises(RuntimeError) as excinfo:
        await client.chat_message("c", "hi")
    assert str(excinfo.value) == f"Chat message failed: {text}"
    assert len(chat_requests(devserver)) == 1


async def test_a_rate_limit_is_rate_limit_error(devserver):
    client = Client.new(devserver.base_url, "key", should_retry=False)
    script_chat(devserver, {"status": 429, "headers": {"retry-after": "30"}})
    with pytest.raises(RateLimitError) as excinfo:
        await client.regenerate_chat_message("c", "m")
    assert excinfo.value.args == (30,) and str(excinfo.value) == "30"


async def test_a_token_failure_carries_the_context_text(devserver, client):
    devserver.control.auth(refused_keys=["key"])
    with pytest.raises(RuntimeError, match="^Compact chat failed: Authentication error: "):
        await client.compact_chat("c")
    assert chat_requests(devserver) == []


# ---------------------------------------------------------------------------
# Arguments, refused at the call


class Key:
    """A dict key that compares equal to "mime_type" and raises while doing so."""

    def __hash__(self):
        return hash("mime_type")

    def __eq__(self, other):
        raise LookupError("no comparing")


@pytest.mark.parametrize("call, error, message, name", [
    (lambda c: c.create_chat_session("books", "fake"), TypeError, None, "collections"),
    (lambda c: c.create_chat_session([["books", ["t"]]], "fake"), TypeError, None, "collections"),
    (lambda c: c.create_chat_session([("books", ["t"], 1)], "fake"), ValueError, None, "collections"),
    (lambda c: c.create_chat_session([("books", "title")], "fake"), TypeError, None, "collections"),
    (lambda c: c.create_chat_session([], "fake", temperature="hot"), TypeError, None, "temperature"),
    (lambda c: c.create_chat_session([], "fake", temperature=float("nan")), ValueError, None, "temperature"),
    (lambda c: c.create_chat_session([], "fake", temperature=1e39), OverflowError, None, "temperature"),
    (lambda c: c.create_chat_session([], "fake", max_tokens=2**31), OverflowError, None, "max_tokens"),
    (lambda c: c.create_chat_session([], None), TypeError, None, "llm_provider"),
    (lambda c: c.branch_chat_session("p", -1, [], "fake"), OverflowError, None, "branch_point_idx"),
    (lambda c: c.merge_chat_sessions("ab", "t", "LatestOnly"), TypeError, None, "source_chat_ids"),
    (lambda c: c.chat_message("c", "m", max_iterations=-1), OverflowError, None, "max_iterations"),
    (lambda c: c.chat_message("c", "m", max_iterations=2**32), OverflowError, None, "max_iterations"),
    (lambda c: c.chat_message("c", "m", bypass_ripple=1), TypeError, None, "bypass_ripple"),
    (lambda c: c.chat_message(1, 2), TypeError, None, "chat_id"),
    (lambda c: c.toggle_forgotten_message("c", "m", 0), TypeError, None, "forgotten"),
    (lambda c: c.list_chat_sessions(limit=-1), OverflowError, None, "limit"),
    (lambda c: c.raw_completion_stream("s", "m"), TypeError, None, None),
    (lambda c: c.raw_completion("s", "m", max_tokens=1.5), TypeError, None, "max_tokens"),
    (lambda c: c.delete_chat_session(), TypeError, None, None),
    # The attachments are read after every other argument.
    (lambda c: c.chat_message("c", "m", attachments=({"mime_type": "a", "data": "d"},)), ValueError,
     "^attachments must be a list of dicts$", None),
    (lambda c: c.chat_message("c", "m", attachments="x"), ValueError, "^attachments must be a list of dicts$", None),
    (lambda c: c.chat_message_stream("c", "m", attachments=[("a", "d")]), ValueError,
     "^each attachment must be a dict$", None),
    (lambda c: c.chat_message("c", "m", attachments=[{}]), ValueError, "^attachment missing 'mime_type'$", None),
    (lambda c: c.chat_message("c", "m", attachments=[{"mime_type": "a"}]), ValueError,
     "^attachment missing 'data'$", None),
    (lambda c: c.chat_message("c", "m", attachments=[{"mime_type": 1}]), TypeError, "'int' object", None),
    (lambda c: c.chat_message("c", "m", attachments=[{"mime_type": "a", "data": b"d"}]), TypeError, "'bytes' object",
     None),
    (lambda c: c.chat_message("c", "m", attachments=[{Key(): 1}]), LookupError, "no comparing", None),
], ids=lambda v: None)
async def test_bad_arguments_raise_at_the_call(devserver, client, call, error, message, name):
    with pytest.raises(error, match=message) as excinfo:
        call(client)
    assert notes(excinfo) == ([f"while processing '{name}'"] if name else [])
    assert devserver.control.requests() == []


async def test_integer_arguments_take_their_whole_range_and_index(devserver, client):
    class Index:
        def __index__(self):
            return 3

    script_chat(devserver, {"json": CHAT_REPLY, "count": 2})
    await client.branch_chat_session("p", Index(), [], "fake")
    await client.chat_message("c", "m", max_iterations=2**32 - 1)
    sent = [body_of(r) for r in chat_requests(devserver)]
    assert sent[0]["branch_point_idx"] == 3 and sent[1]["max_iterations"] == 2**32 - 1
