"""The stand-in server's WebSocket route, driven with aiohttp's own client."""

import asyncio
import base64
import json
from types import SimpleNamespace

import aiohttp
import msgpack
import pytest
from aiohttp import web
from aiohttp.test_utils import TestServer

from devserver.app import build_app
from waiting import eventually

HELLO = {"type": "Hello", "payload": {"formats": ["msgpack", "json"]}}


async def token(session, server):
    async with session.post(f"{server.base_url}/api/auth/token", json={"api_key": "k"}) as response:
        return (await response.json())["token"]


class Socket:
    """One connection: sends in the agreed format, reads frames of either kind."""

    def __init__(self, ws, binary):
        self.ws, self.binary = ws, binary

    async def send(self, message):
        if self.binary:
            await self.ws.send_bytes(msgpack.packb(message))
        else:
            await self.ws.send_str(json.dumps(message))

    async def frame(self, timeout=5):
        message = await self.ws.receive(timeout=timeout)
        if message.type == aiohttp.WSMsgType.TEXT:
            return "text", json.loads(message.data)
        if message.type == aiohttp.WSMsgType.BINARY:
            return "binary", msgpack.unpackb(message.data)
        return message.type, None

    async def next(self, timeout=5):
        return (await self.frame(timeout))[1]

    async def request(self, kind, payload, message_id="m1"):
        await self.send({"type": kind, "messageId": message_id, "payload": payload})
        return await self.next()


async def connect(session, server, *, hello=True):
    ws = await session.ws_connect(f"{server.base_url}/api/ws",
                                  headers={"Authorization": f"Bearer {await token(session, server)}"})
    if not hello:
        return Socket(ws, False)
    await ws.send_str(json.dumps(HELLO))
    return ws


async def negotiated(session, server):
    """Connects and reads the Welcome; the socket speaks what it agreed."""
    ws = await connect(session, server)
    welcome = json.loads((await ws.receive(timeout=5)).data)
    return Socket(ws, welcome["payload"]["format"] == "msgpack")


@pytest.fixture
async def session():
    async with aiohttp.ClientSession() as s:
        yield s


# --- Hello and Welcome ------------------------------------------------------------


@pytest.mark.parametrize("mode, welcome, answer_kind", [
    ("msgpack", {"type": "Welcome", "payload": {"format": "msgpack"}}, "binary"),
    ("json", {"type": "Welcome", "payload": {"format": "json"}}, "text"),
    ("none", None, "text"),
    ("late", None, "text"),
])
async def test_welcome_modes_decide_the_answer_frames(devserver, session, mode, welcome, answer_kind):
    devserver.control.call("POST", "/ws", {"welcome": mode, "welcome_delay": 0.3})
    ws = await connect(session, devserver)
    await ws.send_str(json.dumps({"type": "GetCollections", "messageId": "m1", "payload": {}}))
    frames = []
    while len(frames) < (1 if welcome is None and mode != "late" else 2):
        message = await ws.receive(timeout=5)
        frames.append((message.type, message.data))
    if welcome is not None:
        assert frames[0] == (aiohttp.WSMsgType.TEXT, json.dumps(welcome, separators=(",", ":")))
    answer_type, answer = frames[1] if welcome is not None else frames[0]
    assert answer_type == (aiohttp.WSMsgType.BINARY if answer_kind == "binary" else aiohttp.WSMsgType.TEXT)
    decoded = msgpack.unpackb(answer) if answer_kind == "binary" else json.loads(answer)
    assert decoded == {"type": "Success", "messageId": "m1", "payload": {"data": {"collections": []},
                                                                         "messageId": "m1"}}
    if mode == "late":  # the Welcome comes after the answer, still as JSON text
        assert json.loads(frames[1][1])["type"] == "Welcome"
    await ws.close()


async def test_refuses_the_upgrade_without_a_token(devserver, session):
    with pytest.raises(aiohttp.WSServerHandshakeError) as caught:
        await session.ws_connect(f"{devserver.base_url}/api/ws")
    assert caught.value.status == 401


# --- record requests ----------------------------------------------------------------


@pytest.mark.parametrize("mode", ["msgpack", "json"])
async def test_record_requests_share_the_rest_store(devserver, session, mode):
    devserver.control.call("POST", "/ws", {"welcome": mode})
    ws = await negotiated(session, devserver)
    inserted = await ws.request("Insert", {"collection": "people", "record": {"id": "p1", "name": "Ada"}})
    assert inserted["payload"]["data"] == {"id": "p1", "name": "Ada"}
    await ws.request("BatchInsert", {"collection": "people", "records": [{"id": "p2", "age": 3}, {"id": "p3"}]})
    await ws.request("BatchUpdate", {"collection": "people", "updates": [["p2", {"age": 4}]]})
    await ws.request("UpdateWithAction", {"collection": "people", "id": "p2", "action": "increment",
                                          "field": "age", "value": 2})
    found = await ws.request("Query", {"collection": "people", "filter": {"age": {"$gt": 5}}})
    assert found["payload"]["data"] == [{"id": "p2", "age": 6}]
    await ws.request("BatchDelete", {"collection": "people", "ids": ["p3"]})
    # The same store as REST: what the socket wrote, a REST find reads.
    async with session.get(f"{devserver.base_url}/api/find/people/p1",
                           headers={"Authorization": f"Bearer {await token(session, devserver)}"}) as response:
        assert await response.json() == {"id": "p1", "name": "Ada"}
    await ws.send({"type": "FindAll", "messageId": "fa", "payload": {"collection": "people"}})
    assert [r["id"] for r in (await ws.next())["payload"]["data"]] == ["p1", "p2"]
    distinct = await ws.request("DistinctValues", {"collection": "people", "field": "name"})
    assert distinct["payload"]["data"]["values"] == ["Ada"]
    missing = await ws.request("FindById", {"collection": "people", "id": "nope"}, message_id="m9")
    assert missing["type"] == "Error" and missing["code"] == 404 and missing["messageId"] == "m9"
    unknown = await ws.request("Frobnicate", {})
    assert (unknown["type"], unknown["code"]) == ("Error", 400)
    created = await ws.request("CreateCollection", {"name": "things", "schema": {}})
    assert created["payload"]["data"] == {"collection": "things", "created": True}
    assert (await ws.request("DeleteCollection", {"name": "things"}))["payload"]["data"]["deleted"] is True
    await ws.ws.close()


# --- subscriptions ------------------------------------------------------------------


async def test_rest_writes_reach_subscribers_through_their_filters(devserver, session):
    ws = await negotiated(session, devserver)
    assert (await ws.request("Subscribe", {"collection": "orders"}))["type"] == "Success"
    await ws.request("Subscribe", {"collection": "orders", "filter_field": "state", "filter_value": "open"})
    headers = {"Authorization": f"Bearer {await token(session, devserver)}"}
    for record in ({"id": "o1", "state": "open"}, {"id": "o2", "state": "shut"}):
        async with session.post(f"{devserver.base_url}/api/insert/orders", json=record, headers=headers) as r:
            assert r.status == 201
    notes = [await ws.next() for _ in range(3)]  # o1 twice (both subscriptions), o2 once
    assert [n["type"] for n in notes] == ["MutationNotification"] * 3
    assert [n["payload"]["record_ids"] for n in notes] == [["o1"], ["o1"], ["o2"]]
    first = notes[0]["payload"]
    assert (first["collection"], first["event"], first["records"]) == ("orders", "insert", [{"id": "o1", "state": "open"}])
    assert isinstance(first["timestamp"], str)

    unsubscribed = await ws.request("Unsubscribe", {"collection": "orders"}, message_id="u1")
    assert unsubscribed["payload"]["data"]["removed"] == 2
    devserver.control.call("POST", "/notify", {"kind": "schema_changed", "payload": {
        "collection": "orders", "version": 2, "primary_key_alias": "order_id"}})
    assert await ws.next() == {"type": "SchemaChanged", "payload": {
        "collection": "orders", "version": 2, "primary_key_alias": "order_id"}}
    forbidden = await ws.request("Subscribe", {"collection": "forbidden_stuff"}, message_id="f1")
    assert (forbidden["code"], forbidden["message"]) == (403, "forbidden")
    await ws.ws.close()


async def test_a_transaction_notifies_on_commit_only(devserver, session):
    ws = await negotiated(session, devserver)
    await ws.request("Subscribe", {"collection": "t"})
    headers = {"Authorization": f"Bearer {await token(session, devserver)}"}
    async with session.post(f"{devserver.base_url}/api/transactions", json={"isolation_level": "ReadCommitted"},
                            headers=headers) as r:
        tid = (await r.json())["transaction_id"]
    async with session.post(f"{devserver.base_url}/api/insert/t?transaction_id={tid}", json={"id": "a"},
                            headers=headers) as r:
        assert r.status == 201
    with pytest.raises(asyncio.TimeoutError):
        await ws.next(timeout=0.3)
    async with session.post(f"{devserver.base_url}/api/transactions/{tid}/commit", headers=headers) as r:
        assert r.status == 200
    assert (await ws.next())["payload"]["record_ids"] == ["a"]
    await ws.ws.close()


# --- chat, tools, completions ---------------------------------------------------------


async def test_chat_streams_from_the_fake_model(devserver, session):
    ws = await negotiated(session, devserver)
    await ws.send({"type": "ChatSend", "payload": {"chat_id": "c1", "message": "hi there"}})
    events = [await ws.next() for _ in range(4)]
    assert [e["payload"].get("content") for e in events[:3]] == ["Echo: ", "hi ", "there"]
    end = events[3]
    assert end["type"] == "ChatStreamEnd" and end["payload"]["chat_id"] == "c1"
    assert end["payload"]["token_usage"]["completion_tokens"] == 3

    await ws.send({"type": "ChatSend", "payload": {"chat_id": "c2", "message": "use [tool:clock]"}})
    call = await ws.next()
    assert call["type"] == "ClientToolCall" and call["payload"]["tool_name"] == "clock"
    await ws.send({"type": "ClientToolResult", "payload": {"chat_id": "c2", "call_id": call["payload"]["call_id"],
                                                           "success": True, "result": {"now": 5}}})
    while (event := await ws.next())["type"] == "ChatStreamChunk":
        pass
    assert event["payload"]["tool_call_history"][0]["result"] == {"now": 5}

    await ws.send({"type": "ChatSend", "payload": {"chat_id": "c3", "message": "[error:429]"}})
    error = (await ws.next())["payload"]
    assert (error["provider_status"], error["retry_after_secs"], error["error_kind"]) == (429, 1, "rate_limit")

    await ws.send({"type": "ChatSend", "payload": {"chat_id": "c4", "message": "[chunks:3] [pause:5]"}})
    assert (await ws.next())["payload"]["content"] == "c0 "
    await ws.send({"type": "CancelChat", "payload": {"chat_id": "c4"}})
    cancelled = await ws.next()
    assert (cancelled["type"], cancelled["payload"]["error_kind"]) == ("ChatStreamError", "cancelled")
    await ws.ws.close()


async def test_answers_to_requests_without_an_id_name_none(devserver, session):
    ws = await negotiated(session, devserver)
    await ws.send({"type": "RegisterClientTools", "payload": {"chat_id": "c", "tools": []}})
    assert await ws.next() == {"type": "Success", "payload": {"data": {"chat_id": "c", "registered": 0}}}
    await ws.send({"type": "RawComplete", "system_prompt": "s", "message": "two words", "max_tokens": 2})
    assert (await ws.next())["payload"] == {"data": {"content": "Completion: two", "model": "fake-model",
                                                     "provider": "fake"}}
    await ws.send({"type": "RawComplete", "system_prompt": "s", "message": "[error]"})
    assert await ws.next() == {"type": "Error", "code": 500, "message": "fake model failure"}
    await ws.ws.close()


# --- control ------------------------------------------------------------------------


async def test_control_injects_splits_delays_mutes_and_drops(devserver, session):
    control = devserver.control
    ws = await negotiated(session, devserver)
    [connection] = control.call("GET", "/ws")["connections"]
    assert connection["hello"] == HELLO and connection["received"][0]["kind"] == "text"

    control.call("POST", "/ws/send", {"frames": [
        {"json": {"type": "Odd"}}, {"msgpack": {"type": "Odd", "n": 1}},
        {"kind": "text", "text": "not json"}, {"kind": "binary", "base64": base64.b64encode(b"\xc1").decode()}]})
    assert await ws.frame() == ("text", {"type": "Odd"})
    assert await ws.frame() == ("binary", {"type": "Odd", "n": 1})
    assert (await ws.ws.receive(timeout=5)).data == "not json"
    assert (await ws.ws.receive(timeout=5)).data == b"\xc1"

    # A large frame cut into 7-byte pieces still arrives whole.
    control.call("POST", "/ws", {"split_bytes": 7, "split_pause": 0.001, "frame_format": "text"})
    big = await ws.request("Insert", {"collection": "x", "record": {"id": "x1", "text": "é" * 300}})
    assert big["payload"]["data"]["text"] == "é" * 300

    control.call("POST", "/ws", {"split_bytes": 0, "mute": ["FindById"], "frame_delay": 0.2})
    await ws.send({"type": "FindById", "messageId": "quiet", "payload": {"collection": "x", "id": "x1"}})
    with pytest.raises(asyncio.TimeoutError):
        await ws.next(timeout=0.4)
    assert (await ws.request("GetCollections", {}, message_id="late"))["messageId"] == "late"

    control.call("POST", "/ws/drop", {})
    message = await ws.ws.receive(timeout=5)
    assert message.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR, aiohttp.WSMsgType.CLOSE)
    assert control.call("GET", "/ws")["connections"] == []


async def test_control_refuses_bad_settings(devserver):
    from devserver.testing import ControlError

    for bad in ({"welcome": "maybe"}, {"frame_format": "xml"}, {"split_bytes": -1}, {"colour": 1}):
        with pytest.raises(ControlError):
            devserver.control.call("POST", "/ws", bad)
    with pytest.raises(ControlError):
        devserver.control.call("POST", "/ws/send", {"frames": [{"kind": "nope", "text": "x"}]})


# --- the SSE subscription route -------------------------------------------------------


async def read_chunks(response, until):
    """The body's chunks as they arrive, until `until(bytes so far)` holds."""
    got, chunks = b"", []
    while not until(got):
        chunk, _ = await asyncio.wait_for(response.content.readchunk(), 5)
        if not chunk:
            break
        chunks.append(chunk)
        got += chunk
    return got, chunks


async def test_sse_route_sends_filtered_changes_cut_as_the_control_says(devserver, session):
    control = devserver.control
    headers = {"Authorization": f"Bearer {await token(session, devserver)}"}
    url = f"{devserver.base_url}/api/subscribe/people?filter_field=team&filter_value=red"
    async with session.get(url, headers=headers) as response:
        assert response.status == 200 and response.headers["Content-Type"] == "text/event-stream"
        await eventually(control.sse_streams)
        control.sse(line_ending="crlf", split_crlf=True, split_utf8=True, chunk_pause=0.05)
        for record in ({"id": "a", "team": "blue"}, {"id": "b", "team": "red", "name": "Zoë"}):
            async with session.post(f"{devserver.base_url}/api/insert/people", json=record, headers=headers):
                pass
        control.notify("schema_changed", {"collection": "people", "version": 3, "primary_key_alias": "id"})
        control.notify("schema_changed", {"collection": "other", "version": 1, "primary_key_alias": "id"})
        got, chunks = await read_chunks(response, lambda b: b.count(b"\r\n\r\n") >= 2)
        first, second = got.split(b"\r\n\r\n")[:2]
        assert first.startswith(b"event: mutation\r\ndata: {") and "Zoë".encode() in first
        assert second == b'event: schema_changed\r\ndata: {"collection":"people","version":3,"primary_key_alias":"id"}'
        # The cuts: after the first "\r" and inside the "ë".
        assert chunks[0] == b"event: mutation\r" and chunks[1].startswith(b"\n")
        assert any(c.endswith(b"\xc3") for c in chunks)

        control.sse_send("event: x\n", b"data: \xe2", b"\x82\xac\n\n")
        got, _ = await read_chunks(response, lambda b: b.endswith(b"\n\n"))
        assert got == "event: x\ndata: €\n\n".encode()
        assert control.sse_end() and await response.content.read() == b""
    async with session.get(url) as refused:
        assert refused.status == 401


async def test_sse_route_delivers_a_change_made_as_soon_as_the_head_is_out(monkeypatch, session):
    # An in-process server whose event-stream route is held up right after its head has
    # gone out: the client sees the head and writes at once, before the route goes on.
    prepare = web.StreamResponse.prepare

    async def prepare_then_pause(self, request):
        writer = await prepare(self, request)
        if self.content_type == "text/event-stream":
            await asyncio.sleep(0.2)
        return writer

    monkeypatch.setattr(web.StreamResponse, "prepare", prepare_then_pause)
    async with TestServer(build_app()) as server:
        base = str(server.make_url("")).rstrip("/")
        headers = {"Authorization": f"Bearer {await token(session, SimpleNamespace(base_url=base))}"}
        async with session.get(f"{base}/api/subscribe/c", headers=headers) as response:
            async with session.post(f"{base}/api/insert/c", json={"id": "a"}, headers=headers) as inserted:
                assert inserted.status == 201
            got, _ = await read_chunks(response, lambda b: b.endswith(b"\n\n"))
            assert got.startswith(b'event: mutation\ndata: {"collection":"c","event":"insert","record_ids":["a"]')
            async with session.post(f"{base}/_control/sse/end", json={}):
                pass
            assert await response.content.read() == b""
