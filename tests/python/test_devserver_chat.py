"""The stand-in server's chat routes: sessions, messages, the streamed answer, tools,
compaction, models, completions and embeddings, driven over plain HTTP with aiohttp."""

import asyncio
import json

import aiohttp
import pytest

from devserver import chat_model
from devserver.testing import ControlError
from waiting import eventually


class Api:
    """Requests with a bearer token; streams come back as the list of their HTTP chunks."""

    def __init__(self, session, server, token):
        self.s, self.server, self.token = session, server, token
        self.control = server.control

    def _headers(self, token):
        return {} if token is None else {"Authorization": f"Bearer {self.token if token == 'default' else token}"}

    async def call(self, method, path, body=None, *, token="default", raw=None):
        data = raw if raw is not None else None if body is None else json.dumps(body)
        headers = {**self._headers(token), "Content-Type": "application/json"}
        async with self.s.request(method, self.server.base_url + path, data=data, headers=headers) as r:
            text = await r.text()
            return r.status, r.headers, json.loads(text) if text else None

    async def ok(self, method, path, body=None):
        status, _, value = await self.call(method, path, body)
        assert status == 200, (status, value)
        return value

    async def error(self, method, path, body=None, *, status, **kwargs):
        got, _, value = await self.call(method, path, body, **kwargs)
        assert got == status, (got, value)
        assert value["code"] == status and isinstance(value["message"], str)
        return value

    async def session(self, **fields):
        body = {"collections": [], "llm_provider": "fake", **fields}
        return (await self.ok("POST", "/api/chat", body))["chat_id"]

    async def stream(self, path, body):
        """The HTTP chunks of a 200 text/event-stream answer, as written by the server."""
        async with self.s.post(self.server.base_url + path, json=body, headers=self._headers("default")) as r:
            assert r.status == 200 and r.headers["Content-Type"] == "text/event-stream", r.status
            chunks, pending = [], b""
            async for data, end_of_chunk in r.content.iter_chunks():
                pending += data
                if end_of_chunk and pending:  # the reader may mark one chunk end twice
                    chunks.append(pending)
                    pending = b""
            return chunks + ([pending] if pending else [])


def events(body: bytes) -> list[tuple[str, dict]]:
    """(name, data) of each event of an SSE body written with "\\n" line ends."""
    found = []
    for block in body.decode().split("\n\n"):
        if block:
            name_line, data_line = block.split("\n")
            found.append((name_line.removeprefix("event: "), json.loads(data_line.removeprefix("data: "))))
    return found


@pytest.fixture
async def api(devserver):
    async with aiohttp.ClientSession() as s:
        async with s.post(f"{devserver.base_url}/api/auth/token", json={"api_key": "k"}) as r:
            token = (await r.json())["token"]
        yield Api(s, devserver, token)


# --- sessions ---------------------------------------------------------------------


async def test_session_lifecycle_create_get_update_list_delete(api):
    config = [{"collection_name": "docs", "fields": [{"field_name": "body"}]}]
    created = await api.ok("POST", "/api/chat", {"collections": config, "llm_provider": "p", "system_prompt": "s",
                                                 "max_tokens": -1, "temperature": 0.7})
    chat_id = created["chat_id"]
    assert created == {"chat_id": chat_id, "message_id": "", "responses": [], "context_snippets": [],
                       "execution_time_ms": 0}

    got = await api.ok("GET", f"/api/chat/{chat_id}")
    session = got["session"]
    assert got["message_count"] == 0 and session["message_count"] == 0
    # Every key the client's session record requires, whatever the create left out.
    assert {k: session[k] for k in ("chat_id", "llm_provider", "llm_model", "collections", "system_prompt")} == {
        "chat_id": chat_id, "llm_provider": "p", "llm_model": chat_model.DEFAULT_MODEL, "collections": config,
        "system_prompt": "s"}
    assert isinstance(session["created_at"], str) and isinstance(session["updated_at"], str)

    updated = await api.ok("PUT", f"/api/chat/{chat_id}", {"title": "T", "memory": [1, {"a": None}]})
    assert updated["session"]["title"] == "T" and updated["session"]["memory"] == [1, {"a": None}]
    assert (await api.ok("PUT", f"/api/chat/{chat_id}", {}))["session"]["title"] == "T"

    listed = await api.ok("GET", "/api/chat?")
    assert listed["total"] == listed["returned"] == 1 and listed["sessions"][0]["title"] == "T"

    assert (await api.ok("DELETE", f"/api/chat/{chat_id}"))["deleted"] is True
    await api.error("GET", f"/api/chat/{chat_id}", status=404)
    await api.error("DELETE", f"/api/chat/{chat_id}", status=404)


async def test_session_list_sorts_skips_and_limits(api):
    ids = [await api.session() for _ in range(3)]
    for chat_id, title in zip(ids, ("b", "c", "a")):
        await api.ok("PUT", f"/api/chat/{chat_id}", {"title": title})
    for query, expected in [("limit=2", ids[:2]), ("skip=1", ids[1:]), ("limit=0", []),
                            ("sort=title", [ids[2], ids[0], ids[1]]),
                            ("sort=title+desc&limit=1&skip=1", [ids[0]]),
                            ("sort=-created_at", ids[::-1])]:
        listed = await api.ok("GET", f"/api/chat?{query}")
        assert [s["chat_id"] for s in listed["sessions"]] == expected, query
        assert listed["total"] == 3 and listed["returned"] == len(expected)


@pytest.mark.parametrize("method, path, body, status", [
    ("POST", "/api/chat", {"collections": []}, 400),                                   # llm_provider missing
    ("POST", "/api/chat", {"collections": [], "llm_provider": "p", "llm_model": None}, 400),  # null is never sent
    ("POST", "/api/chat", {"collections": [{"collection_name": "c"}], "llm_provider": "p"}, 400),
    ("POST", "/api/chat", {"collections": [], "llm_provider": "p", "branch_point_idx": -1}, 400),
    ("PUT", "/api/chat/nope", {}, 404),
    ("GET", "/api/chat?limit=-1", None, 400),
    ("GET", "/api/chat?sort=title+sideways", None, 400),
    ("POST", "/api/chat/branch", {"collections": [], "llm_provider": "p"}, 400),        # parent_id missing
    ("POST", "/api/chat/branch", {"collections": [], "llm_provider": "p", "parent_id": "nope"}, 404),
    ("POST", "/api/chat/merge", {"source_chat_ids": [], "target_chat_id": "nope",
                                 "merge_strategy": "Chronological"}, 404),
])
async def test_session_routes_refuse_bad_requests(api, method, path, body, status):
    await api.error(method, path, body, status=status)


async def test_every_chat_route_needs_a_live_token(api):
    chat_id = await api.session()
    for method, path in [("GET", "/api/chat"), ("GET", f"/api/chat/{chat_id}"), ("POST", f"/api/chat/{chat_id}/messages"),
                         ("POST", f"/api/chat/{chat_id}/messages/stream"), ("GET", "/api/chat/tools"),
                         ("GET", "/api/chat_models"), ("POST", "/api/chat/complete"), ("POST", "/api/embed")]:
        refused = await api.error(method, path, {"message": "m"}, status=401, token="not-issued")
        assert refused["error"] == refused["message"]   # what a chat answer is read by


async def conversation(api, *messages, **fields):
    chat_id = await api.session(**fields)
    for message in messages:
        await api.ok("POST", f"/api/chat/{chat_id}/messages", {"message": message})
    return chat_id


async def contents(api, chat_id):
    return [m["content"] for m in (await api.ok("GET", f"/api/chat/{chat_id}/messages"))["messages"]]


async def test_branch_keeps_the_parents_first_messages(api):
    parent = await conversation(api, "one", "two", system_prompt="be brief")
    branched = await api.ok("POST", "/api/chat/branch", {"collections": [], "llm_provider": "p", "parent_id": parent,
                                                        "branch_point_idx": 3})
    child = branched["chat_id"]
    assert child != parent
    assert await contents(api, child) == ["one", "Echo: one", "two"]
    assert (await api.ok("GET", f"/api/chat/{child}"))["session"]["parent_id"] == parent
    await api.error("POST", "/api/chat/branch", {"collections": [], "llm_provider": "p", "parent_id": parent,
                                                 "branch_point_idx": 5}, status=400)


@pytest.mark.parametrize("strategy, expected", [
    ("Chronological", ["t", "Echo: t", "a", "Echo: a", "b", "Echo: b"]),
    ("LatestOnly", ["b", "Echo: b", "Echo: a"]),
    ("Interleaved", ["b", "Echo: b", "a", "Echo: a"]),
    ("Summarized", ["b", "Echo: b"]),   # plus one summary message, below
])
async def test_merge_strategies(api, strategy, expected):
    target_first = await conversation(api, "t")
    source = await conversation(api, "a")
    target = await conversation(api, "b")
    if strategy == "Chronological":
        answer = await api.ok("POST", "/api/chat/merge", {"source_chat_ids": [source, target_first],
                                                          "target_chat_id": target, "merge_strategy": strategy})
    else:
        answer = await api.ok("POST", "/api/chat/merge", {"source_chat_ids": [source], "target_chat_id": target,
                                                          "merge_strategy": strategy, "bypass_ripple": True})
    merged = await contents(api, target)
    if strategy == "Summarized":
        assert merged[:2] == expected and merged[2].startswith(f"Summary of 2 messages of chat {source}")
    else:
        assert merged == expected
    assert answer["message_count"] == len(merged) == answer["session"]["message_count"]
    await api.error("POST", "/api/chat/merge", {"source_chat_ids": [source], "target_chat_id": target,
                                                "merge_strategy": "chronological"}, status=400)


# --- messages ----------------------------------------------------------------------


async def test_message_reply_and_page(api):
    chat_id = await api.session()
    reply = await api.ok("POST", f"/api/chat/{chat_id}/messages",
                         {"message": "hello there", "attachments": [{"mime_type": "text/plain", "data": "aGk="}]})
    assert reply == {"chat_id": chat_id, "message_id": "msg-2", "responses": ["Echo: hello there"],
                     "context_snippets": [], "execution_time_ms": 30,
                     "token_usage": {"prompt_tokens": 2, "completion_tokens": 3, "total_tokens": 5}}
    await api.ok("POST", f"/api/chat/{chat_id}/messages", {"message": "again"})

    page = await api.ok("GET", f"/api/chat/{chat_id}/messages?limit=2&skip=1&sort=created_at+desc")
    assert [m["content"] for m in page["messages"]] == ["again", "Echo: hello there"]
    assert (page["total"], page["skip"], page["limit"], page["returned"]) == (4, 1, 2, 2)
    whole = await api.ok("GET", f"/api/chat/{chat_id}/messages")
    assert "limit" not in whole and whole["skip"] == 0
    first = whole["messages"][0]
    assert first["role"] == "user" and first["attachments"] == [{"mime_type": "text/plain", "data": "aGk="}]
    assert (await api.ok("GET", f"/api/chat/{chat_id}"))["message_count"] == 4


async def test_one_message_get_edit_forget_delete(api):
    chat_id = await conversation(api, "hi")
    path = f"/api/chat/{chat_id}/messages/msg-1"
    assert (await api.ok("GET", path))["content"] == "hi"
    edited = await api.ok("PUT", path, {"content": "hey"})
    assert edited["content"] == "hey" and edited["edited"] is True
    assert (await api.ok("PATCH", path + "/forgotten", {"forgotten": True}))["forgotten"] is True
    assert (await api.ok("GET", path))["forgotten"] is True
    await api.ok("DELETE", path)
    for method, body in [("GET", None), ("PUT", {"content": "x"}), ("DELETE", None)]:
        await api.error(method, path, body, status=404)
    await api.error("PATCH", f"/api/chat/{chat_id}/messages/msg-2/forgotten", {"forgotten": "yes"}, status=400)
    await api.error("PUT", f"/api/chat/{chat_id}/messages/msg-2", {}, status=400)


async def test_regenerate_replaces_the_answer_in_place(api):
    chat_id = await conversation(api, "one", "two")
    for message_id in ("msg-2", "msg-1"):  # the answer itself, or the user message it answered
        answer = await api.ok("POST", f"/api/chat/{chat_id}/messages/{message_id}/regenerate")
        assert answer["responses"] == ["Echo: one"] and answer["message_id"] not in ("msg-1", "msg-2")
        assert await contents(api, chat_id) == ["one", "Echo: one", "two", "Echo: two"]
    await api.error("POST", f"/api/chat/{chat_id}/messages/msg-99/regenerate", status=404)


async def test_context_snippets_come_from_the_sessions_collections(api):
    for record in ({"id": "r1", "body": "red apples"}, {"id": "r2", "body": "green pears"}, {"id": "r3", "x": "red"}):
        async with api.s.post(f"{api.server.base_url}/api/insert/fruit", json=record,
                              headers=api._headers("default")) as r:
            assert r.status == 201
    config = [{"collection_name": "fruit", "fields": [{"field_name": "body"}]},
              {"collection_name": "missing", "fields": []}]
    chat_id = await api.session(collections=config)
    reply = await api.ok("POST", f"/api/chat/{chat_id}/messages", {"message": "any red apples?"})
    assert reply["context_snippets"] == [{"collection": "fruit", "record": {"id": "r1", "body": "red apples"},
                                          "score": round(2 / 3, 6), "matched_fields": ["body"]}]


@pytest.mark.parametrize("marker, status, retry_after", [("[error]", 500, None), ("[error:503]", 503, None),
                                                         ("[error:429]", 429, "1"),
                                                         ("[error:429] [retry_after:0]", 429, "0")])
async def test_model_failures_answer_the_provider_status(api, marker, status, retry_after):
    chat_id = await api.session()
    got, headers, value = await api.call("POST", f"/api/chat/{chat_id}/messages", {"message": f"x {marker}"})
    assert got == status and headers.get("retry-after") == retry_after
    # Read by "error" (the chat answer) and by {"code", "message"} (every other route).
    assert value["error"] == "fake model failure" and value["code"] == status
    assert value["message"] == f"The fake model failed ({status})" and value["provider_status"] == status
    assert (await api.ok("GET", f"/api/chat/{chat_id}"))["message_count"] == 0
    got, headers, value = await api.call("POST", "/api/chat/complete", {"system_prompt": "", "message": marker})
    assert got == status and headers.get("retry-after") == retry_after


@pytest.mark.parametrize("body", [{}, {"message": 1}, {"message": "m", "max_iterations": -1},
                                  {"message": "m", "client_tools": [{"name": "t"}]}, [1]])
async def test_messages_refuse_malformed_bodies(api, body):
    chat_id = await api.session()
    await api.error("POST", f"/api/chat/{chat_id}/messages", body, status=400)
    await api.error("POST", f"/api/chat/{chat_id}/messages/stream", body, status=400)


# --- the streamed answer ---------------------------------------------------------------


async def test_chat_stream_body_is_byte_exact(api):
    chat_id = await api.session()
    chunks = await api.stream(f"/api/chat/{chat_id}/messages/stream", {"message": "hé there"})
    assert chunks == [
        b'event: token\ndata: {"token":"Echo: "}\n\n',
        b'event: token\ndata: {"token":"h\xc3\xa9 "}\n\n',
        b'event: token\ndata: {"token":"there"}\n\n',
        b'event: done\ndata: {"content":"Echo: h\xc3\xa9 there","message_id":"msg-2","execution_time_ms":30,'
        b'"token_usage":{"prompt_tokens":2,"completion_tokens":3,"total_tokens":5},"context_window":8192}\n\n',
    ]
    assert await contents(api, chat_id) == ["hé there", "Echo: hé there"]


async def test_completion_stream_body_is_byte_exact(api):
    body = {"system_prompt": "s", "message": "a b c", "model": "m", "max_tokens": 3}
    chunks = await api.stream("/api/chat/complete/stream", body)
    assert chunks == [
        b'event: token\ndata: {"token":"Completion: "}\n\n',
        b'event: token\ndata: {"token":"a "}\n\n',
        b'event: token\ndata: {"token":"b"}\n\n',
        b'event: done\ndata: {"content":"Completion: a b","model":"m","provider":"fake"}\n\n',
    ]
    assert await api.ok("POST", "/api/chat/complete", body) == {"content": "Completion: a b", "model": "m",
                                                                 "provider": "fake"}


CUT_MESSAGE = "héllo"   # the body: event token "Echo: ", token "héllo", done


def offsets(chunks):
    """Where one chunk ends and the next begins, in bytes of the whole body."""
    ends, total = [], 0
    for chunk in chunks[:-1]:
        total += len(chunk)
        ends.append(total)
    return ends


@pytest.mark.parametrize("settings, check", [
    # Offsets count in the whole body, across events; events stay chunks of their own.
    ({"cuts": [3, 41, 42]}, lambda chunks, events_end: offsets(chunks) == sorted({3, 41, 42} | events_end)),
    ({"chunk_bytes": 5}, lambda chunks, events_end: set(offsets(chunks)) ==
     events_end | set(range(5, len(b"".join(chunks)), 5))),
    # A cut after the first byte of the two-byte character.
    ({"split_utf8": True}, lambda chunks, events_end: [c[-1:] for c in chunks].count(b"\xc3") == 2),
    ({"line_ending": "crlf", "split_crlf": True},
     lambda chunks, events_end: b"".join(chunks).count(b"\r\n") == 9 and all(b"\r\n" not in c for c in chunks)),
    ({"line_ending": "cr"}, lambda chunks, events_end: b"\n" not in b"".join(chunks)
     and b"".join(chunks).count(b"\r\r") == 3),
    ({"unterminated": True}, lambda chunks, events_end: chunks[-1].endswith(b'"context_window":8192}')),
])
async def test_stream_controls_cut_and_shape_the_body(api, settings, check):
    chat_id = await api.session()
    plain = await api.stream(f"/api/chat/{chat_id}/messages/stream", {"message": CUT_MESSAGE})
    api.control.chat(chunk_pause=0.01, **settings)
    chunks = await api.stream(f"/api/chat/{chat_id}/messages/stream", {"message": CUT_MESSAGE})
    assert check(chunks, set(offsets(plain))), chunks
    if not {"line_ending", "unterminated"} & set(settings):
        # Cutting never changes a byte (the second answer's message id is two further on).
        assert b"".join(chunks) == b"".join(plain).replace(b"msg-2", b"msg-4")


async def test_stream_long_line_and_context_window_controls(api):
    size = 4 * 1024 * 1024 + 1
    api.control.chat(long_line=size, context_window=4294967297)
    chat_id = await api.session()
    chunks = await api.stream(f"/api/chat/{chat_id}/messages/stream", {"message": "x"})
    assert chunks[1].startswith(b'event: token\ndata: {"token":"xxx')
    long_data = chunks[1].split(b"\n")[1]
    assert len(long_data) == size and json.loads(long_data[6:])["token"] == "x" * (size - 18)
    assert events(chunks[-1])[0][1]["context_window"] == 4294967297
    api.control.chat(long_line=0, context_window=None)
    chunks = await api.stream(f"/api/chat/{chat_id}/messages/stream", {"message": "x"})
    assert "context_window" not in events(chunks[-1])[0][1]


async def test_body_chunks_replace_the_models_answer(api):
    api.control.chat(body_chunks=[{"text": "data: {\"tok"}, {"base64": "ZW4iOiJhIn0="}])
    chat_id = await api.session()
    assert await api.stream(f"/api/chat/{chat_id}/messages/stream", {"message": "m"}) == [
        b'data: {"tok', b'en":"a"}']
    assert await api.stream("/api/chat/complete/stream", {"system_prompt": "", "message": "m"}) == [
        b'data: {"tok', b'en":"a"}']


async def test_stream_markers_chunks_error_and_stall(api):
    chat_id = await api.session()
    body = b"".join(await api.stream(f"/api/chat/{chat_id}/messages/stream", {"message": "[chunks:3]"}))
    assert [data.get("token") for _, data in events(body)] == ["c0 ", "c1 ", "c2 ", None]

    body = b"".join(await api.stream(f"/api/chat/{chat_id}/messages/stream", {"message": "[error:429]"}))
    assert events(body) == [("error", {"error": "fake model failure", "message": "The fake model failed (429)",
                                       "error_kind": "rate_limit", "provider": "fake", "provider_status": 429,
                                       "retry_after_secs": 1})]
    body = b"".join(await api.stream("/api/chat/complete/stream", {"system_prompt": "", "message": "[error]"}))
    assert [(name, data["error"]) for name, data in events(body)] == [("error", "fake model failure")]

    # A stall sends the tokens and then waits until the control API ends the stream.
    stalled = asyncio.ensure_future(api.stream(f"/api/chat/{chat_id}/messages/stream", {"message": "a [stall]"}))
    await eventually(lambda: api.control.chat()["streams"])
    assert not stalled.done()
    assert len(api.control.chat_end()) == 1
    body = b"".join(await asyncio.wait_for(stalled, 5))
    assert [name for name, _ in events(body)] == ["token", "token", "token"]


# --- tools ---------------------------------------------------------------------------


async def read_events(response):
    """Yields (name, data) of each event as it arrives ("\\n" line ends)."""
    buffer = b""
    async for data in response.content.iter_any():
        buffer += data
        while b"\n\n" in buffer:
            block, buffer = buffer.split(b"\n\n", 1)
            yield events(block + b"\n\n")[0]


async def test_client_tool_pauses_the_stream_until_its_result(api):
    # Keepalives 0.4 s apart, each well within the time-out, hold the call
    # open past it (1.6 s in all).
    api.control.chat(tool_timeout=1.0)
    chat_id = await api.session()
    url = f"{api.server.base_url}/api/chat/{chat_id}/messages/stream"
    async with api.s.post(url, json={"message": "weather? [tool:weather]"}, headers=api._headers("default")) as r:
        seen = read_events(r)
        name, call = await seen.__anext__()
        assert (name, call) == ("tool_call", {"event": "tool_call", "tool": "weather", "call_id": "call-1",
                                              "args": {"message": "weather? [tool:weather]"}})
        result_path = f"/api/chat/{chat_id}/tool-result"
        for _ in range(4):
            await asyncio.sleep(0.4)
            assert await api.ok("POST", result_path, {"call_id": "call-1", "keepalive": True}) == {
                "call_id": "call-1", "keepalive": True}
        await api.error("POST", result_path, {"call_id": "call-9", "success": True}, status=404)
        await api.error("POST", result_path, {"call_id": "call-1", "keepalive": False}, status=400)
        await api.ok("POST", result_path, {"call_id": "call-1", "success": True, "result": {"t": 21}})
        rest = [event async for event in seen]
    assert [name for name, _ in rest] == ["token", "token", "token", "done"]
    assert rest[-1][1]["tool_call_history"] == [{"call_id": "call-1", "tool_name": "weather", "success": True,
                                                 "result": {"t": 21}, "error": None}]
    # The call is over: a late result finds nothing waiting.
    await api.error("POST", f"/api/chat/{chat_id}/tool-result", {"call_id": "call-1", "success": True}, status=404)


async def test_client_tool_without_result_times_out(api):
    api.control.chat(tool_timeout=0.2)
    chat_id = await api.session()
    body = b"".join(await api.stream(f"/api/chat/{chat_id}/messages/stream", {"message": "[tool:slow]"}))
    assert [name for name, _ in events(body)] == ["tool_call", "error"]
    assert events(body)[1][1]["error_kind"] == "tool_timeout"


async def test_reset_ends_a_stream_that_waits_for_its_tool(api):
    chat_id = await api.session()
    url = f"{api.server.base_url}/api/chat/{chat_id}/messages/stream"
    async with api.s.post(url, json={"message": "[tool:t]"}, headers=api._headers("default")) as r:
        seen = read_events(r)
        assert (await seen.__anext__())[0] == "tool_call"
        api.control.reset()
        assert [event async for event in seen] == []
    assert api.control.chat()["streams"] == []


async def test_server_tool_runs_in_place_of_a_tool_call(api):
    chat_id = await api.session()
    body = b"".join(await api.stream(f"/api/chat/{chat_id}/messages/stream", {"message": "[tool:echo]"}))
    found = events(body)
    assert "tool_call" not in [name for name, _ in found]
    assert found[-1][1]["tool_call_history"] == [{"call_id": "call-1", "tool_name": "echo", "success": True,
                                                  "result": {"message": "[tool:echo]"}, "error": None}]


async def test_tool_list_and_execute(api):
    tools = await api.ok("GET", "/api/chat/tools")
    assert {t["name"] for t in tools} >= {"echo", "count_records", "find_records", "list_collections"}
    assert all(set(t) == {"name", "description", "parameters"} for t in tools)
    async with api.s.post(f"{api.server.base_url}/api/insert/c", json={"id": "1", "n": 1},
                          headers=api._headers("default")) as r:
        assert r.status == 201
    chat_id = await api.session()
    for body, answer in [
        ({"tool": "echo", "params": [1, None]}, {"success": True, "result": [1, None]}),
        ({"tool": "count_records", "params": {"collection": "c"}, "chat_id": chat_id},
         {"success": True, "result": {"collection": "c", "count": 1}}),
        ({"tool": "find_records", "params": {"collection": "c", "filter": {"n": 2}}},
         {"success": True, "result": {"collection": "c", "records": []}}),
        ({"tool": "count_records", "params": {"collection": "_system"}},
         {"success": False, "error": "collection '_system' is internal"}),
        ({"tool": "count_records", "params": {"collection": "none"}},
         {"success": False, "error": "collection 'none' not found"}),
        ({"tool": "nope", "params": {}}, {"success": False, "error": "unknown tool 'nope'"}),
        ({"tool": "echo", "params": {}, "chat_id": "gone"},
         {"success": False, "error": "chat session 'gone' not found"}),
    ]:
        assert await api.ok("POST", "/api/chat/tools/execute", body) == answer, body
    await api.error("POST", "/api/chat/tools/execute", {"tool": "echo"}, status=400)


# --- compaction ----------------------------------------------------------------------


async def test_compaction_folds_older_messages_into_a_summary(api):
    chat_id = await conversation(api, "one", "two", "three", max_context_messages=4)
    assert await api.ok("POST", f"/api/chat/{chat_id}/compact", {"keep_recent": 6}) == {
        "folded": 0, "kept_recent": 6, "summary_chars": 0, "summary_message_id": None, "already_compact": True}

    answer = await api.ok("POST", f"/api/chat/{chat_id}/compact", {})   # keeps max_context_messages
    assert (answer["folded"], answer["kept_recent"], answer["already_compact"]) == (2, 4, False)
    messages = (await api.ok("GET", f"/api/chat/{chat_id}/messages"))["messages"]
    summary = messages[2]
    assert summary["message_id"] == answer["summary_message_id"] and summary["role"] == "summary"
    assert len(summary["content"]) == answer["summary_chars"]
    assert [m["forgotten"] for m in messages] == [True, True, False, False, False, False, False]

    answer = await api.ok("POST", f"/api/chat/{chat_id}/compact", {"keep_recent": 0})
    assert (answer["folded"], answer["kept_recent"]) == (5, 0)
    await api.error("POST", "/api/chat/nope/compact", {}, status=404)
    await api.error("POST", f"/api/chat/{chat_id}/compact", {"keep_recent": None}, status=400)


# --- models, completions, embeddings --------------------------------------------------


async def test_models_and_one_providers_models(api):
    models = await api.ok("GET", "/api/chat_models")
    assert set(models) == {"openai", "anthropic", "perplexity", "gemini", "providers"}
    assert models["providers"]["openai"] == {"status": "ok", "verified": True, "http_status": 200, "model_count": 2}
    assert await api.ok("GET", "/api/chat_models/openai") == models["openai"]
    await api.error("GET", "/api/chat_models/nope", status=404)
    await api.error("GET", "/api/chat_models/providers", status=404)

    api.control.models({"openai": ["a/b"], "anthropic": [], "perplexity": []})
    assert await api.ok("GET", "/api/chat_models") == {"openai": ["a/b"], "anthropic": [], "perplexity": []}
    assert await api.ok("GET", "/api/chat_models/openai") == ["a/b"]
    api.control.reset()
    api.token = (await api.ok("POST", "/api/auth/token", {"api_key": "k"}))["token"]
    assert await api.ok("GET", "/api/chat_models") == models


@pytest.mark.parametrize("body, status", [({"message": "m"}, 400), ({"system_prompt": "s"}, 400),
                                          ({"system_prompt": "s", "message": "m", "max_tokens": 1.5}, 400)])
async def test_completions_refuse_malformed_requests(api, body, status):
    await api.error("POST", "/api/chat/complete", body, status=status)
    await api.error("POST", "/api/chat/complete/stream", body, status=status)


async def test_embeddings_are_deterministic_per_model_and_text(api):
    one = await api.ok("POST", "/api/embed", {"text": "hi", "model": "m"})
    assert one == {"embeddings": [chat_model.embedding("hi", "m")], "model": "m", "dimensions": 8}
    assert all(-1 <= x <= 1 for x in one["embeddings"][0])
    batch = await api.ok("POST", "/api/embed", {"texts": ["hi", "ho"], "model": "m-20"})
    assert batch["dimensions"] == 20 and [len(v) for v in batch["embeddings"]] == [20, 20]
    assert batch["embeddings"][0] != batch["embeddings"][1]
    assert batch["embeddings"][0][:8] != one["embeddings"][0]   # the model counts too
    assert (await api.ok("POST", "/api/embed", {"texts": []}))["embeddings"] == []
    assert (await api.ok("POST", "/api/embed", {"text": "hi"}))["model"] == chat_model.EMBED_MODEL
    for body in ({}, {"text": "a", "texts": ["b"]}, {"texts": "a"}):
        await api.error("POST", "/api/embed", body, status=400)
    await api.error("POST", "/api/embed", {"texts": ["ok", "[error:503]"]}, status=503)


async def test_control_refuses_bad_stream_settings(api):
    for settings in ({"cuts": [0]}, {"line_ending": "crcr"}, {"chunk_bytes": -1}, {"unterminated": 1},
                     {"context_window": "8"}, {"body_chunks": [{"hex": "00"}]}, {"nope": 1}):
        with pytest.raises(ControlError, match="400"):
            api.control.chat(**settings)
    assert api.control.chat()["settings"]["cuts"] == []
