"""WebSocketClient, its receivers and Client.websocket end to end against the
stand-in server, in both frame formats."""

import asyncio
import datetime
import decimal
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import _marlune_client as native
from marlune_client import ChatStreamReceiver, Client, SubscriptionReceiver, WebSocketClient
from rogue_server import MisbehavingServer
from waiting import eventually

UNREACHABLE_WS = "ws://127.0.0.1:9"


@pytest.fixture
def client(devserver):
    return Client.new(devserver.base_url, "key", should_retry=False)


def ws_url(server):
    return server.base_url.replace("http://", "ws://", 1)


@pytest.fixture(params=["msgpack", "json"])
def frame_format(request, devserver):
    """The format the stand-in agrees to in its Welcome."""
    devserver.control.ws(welcome=request.param)
    return request.param


@pytest.fixture
async def ws(devserver, client, frame_format):
    socket = await client.websocket(ws_url(devserver))
    yield socket
    await socket.close()


def received(server):
    """The messages the server read on its one open connection, Hello left out."""
    (connection,) = server.control.ws_connections()
    return [entry["message"] for entry in connection["received"] if entry["message"].get("type") != "Hello"]


def last_payload(server, kind):
    return [m for m in received(server) if m["type"] == kind][-1]["payload"]


async def drain(receiver, timeout=5.0):
    """Every value up to the end of the stream."""
    values = []
    while (value := await asyncio.wait_for(receiver.recv(), timeout)) is not None:
        values.append(value)
    return values


async def mute_and_capture(server, kind, call):
    """Starts `call()` with `kind` left unanswered; returns its task and the id it was sent under."""
    server.control.ws(mute=[kind])
    task = asyncio.ensure_future(call())
    await eventually(lambda: server.control.ws_connections() and any(
        m["type"] == kind for m in received(server)))
    return task, [m for m in received(server) if m["type"] == kind][-1].get("messageId")


# ---------------------------------------------------------------------------
# Creation


async def test_websocket_connects_lazily_and_reports_creation_errors(devserver, client):
    ws = await client.websocket(UNREACHABLE_WS)
    assert type(ws) is WebSocketClient
    with pytest.raises(RuntimeError, match=r"^WS FindById failed: "):
        await ws.ws_find_by_id("c", "x")

    with pytest.raises(RuntimeError, match=r"^WebSocket connection failed: Invalid URL: "):
        await client.websocket("not a url")

    # Any other scheme is refused at the first call, not at websocket().
    plain = await client.websocket(devserver.base_url)
    with pytest.raises(RuntimeError, match=(
            r"^WS GetCollections failed: WebSocket error: URL scheme is not ws or wss: http$")):
        await plain.ws_list_collections()

    # The token comes first: a refused key is what is reported, whatever the URL.
    devserver.control.auth(refused_keys=["bad"])
    refused = Client.new(devserver.base_url, "bad", should_retry=False)
    with pytest.raises(RuntimeError, match=r"^WebSocket connection failed: (?!Invalid URL)"):
        await refused.websocket("not a url")


@pytest.mark.parametrize("cls", [WebSocketClient, SubscriptionReceiver, ChatStreamReceiver])
def test_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"cannot create '.*{cls.__name__}' instances"):
        cls()


# ---------------------------------------------------------------------------
# Record operations


async def test_record_operations_round_trip(devserver, ws, frame_format):
    inserted = await ws.ws_insert("books", {"id": "a", "title": "Dune", "n": 2**63 - 1, "m": -(2**63),
                                            "u": 2**64 - 1})
    assert inserted["id"] == "a"
    found = await ws.ws_find_by_id("books", "a")
    # Integers travel exactly, at the ends of the 64-bit ranges.
    assert found["n"] == 2**63 - 1 and found["m"] == -(2**63) and found["u"] == 2**64 - 1

    assert (await ws.ws_update("books", "a", {"title": "Dune II"}, bypass_ripple=True))["title"] == "Dune II"
    assert (await ws.ws_update_with_action("books", "a", "increment", "count", 5))["count"] == 5
    batch = await ws.ws_batch_insert("books", [{"id": "b", "title": "Emma"}, {"id": "c", "title": "Ulysses"}])
    assert len(batch["successful"]) == 2
    await ws.ws_batch_update("books", [("b", {"year": 1815}), ("c", {"year": 1922})])
    got = await ws.ws_query("books", filter={"year": {"$gte": 1900}})
    assert [r["id"] for r in got] == ["c"]
    assert [r["id"] for r in await ws.ws_query("books", sort={"id": -1}, limit=2, skip=1)] == ["b", "a"]
    assert sorted(r["id"] for r in await ws.find_all("books")) == ["a", "b", "c"]

    distinct = await ws.ws_distinct_values("books", "year")
    assert sorted(distinct["values"]) == [1815, 1922]
    search = await ws.ws_text_search("books", "emma", fields=["title"], limit=5)
    assert isinstance(search, dict)

    await ws.ws_delete("books", "a", bypass_ripple=False)
    await ws.ws_batch_delete("books", ["b"])
    assert [r["id"] for r in await ws.find_all("books")] == ["c"]

    await ws.ws_create_collection("shelves")
    assert "shelves" in (await ws.ws_list_collections())["collections"]
    assert (await ws.ws_delete_collection("shelves"))["deleted"] is True

    (connection,) = devserver.control.ws_connections()
    assert connection["format"] == frame_format


async def test_overlapping_calls_each_get_their_own_answer(ws):
    await ws.ws_batch_insert("many", [{"id": str(n), "n": n} for n in range(64)])
    found = await asyncio.gather(*(ws.ws_find_by_id("many", str(n)) for n in range(64)))
    assert [r["n"] for r in found] == list(range(64))


async def test_record_payloads_as_sent(devserver, ws):
    await ws.ws_insert("p", {"b": 1, "a": 2})
    await ws.ws_insert("p", {"id": "x"}, bypass_ripple=False)
    await ws.ws_create_collection("q")
    await ws.ws_list_collections()
    await ws.ws_text_search("p", "t")
    await ws.ws_text_search("p", "t", fields=[])
    await ws.ws_text_search("p", "t", limit=5)
    await ws.ws_update_with_action("p", "x", "increment", "f")
    await ws.ws_batch_update("p", [("x", {"k": 1})])

    messages = received(devserver)
    assert list(messages[0]) == ["messageId", "payload", "type"]
    assert messages[0]["messageId"].startswith("msg-")
    payloads = [m["payload"] for m in messages]
    assert list(payloads[0]) == ["collection", "record"] and list(payloads[0]["record"]) == ["a", "b"]
    assert list(payloads[1]) == ["bypass_ripple", "collection", "record"] and payloads[1]["bypass_ripple"] is False
    assert payloads[2] == {"name": "q", "schema": {}}
    assert payloads[3] == {}
    assert [p.get("options") for p in payloads[4:7]] == [None, {"fields": []}, {"limit": 5}]
    assert "value" not in payloads[7]
    assert payloads[8]["updates"] == [["x", {"k": 1}]]
    assert [m["type"] for m in messages] == ["Insert", "Insert", "CreateCollection", "GetCollections", "TextSearch",
                                             "TextSearch", "TextSearch", "UpdateWithAction", "BatchUpdate"]


async def test_values_with_no_json_form_are_refused_at_the_call_never_sent(devserver, ws):
    """A tuple, a datetime, a set or a Decimal has no one JSON form: it is
    refused at the call, like any other such value, instead of going out as
    null or as a guess; the caller writes the list or text it means."""
    await ws.ws_insert("v", {"id": "x"})
    await ws.ws_update_with_action("v", "x", "push", "t", [1, "two"])
    await ws.ws_insert("v", {"id": "y", "at": "2024-01-02T03:04:05Z", "tags": [1, 2]})
    payloads = [m["payload"] for m in received(devserver)]
    assert payloads[1]["value"] == [1, "two"]
    assert payloads[2]["record"] == {"id": "y", "at": "2024-01-02T03:04:05Z", "tags": [1, 2]}

    at = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
    for call, kind in [
        (lambda: ws.ws_insert("v", {"bad": object()}), "object"),
        (lambda: ws.ws_insert("v", {"id": "z", "at": at}), "datetime"),
        (lambda: ws.ws_insert("v", {"id": "z", "tags": (1, 2)}), "tuple"),
        (lambda: ws.ws_update_with_action("v", "x", "push", "t", (1, "two")), "tuple"),
        (lambda: ws.ws_update_with_action("v", "x", "push", "t", {1}), "set"),
        (lambda: ws.ws_update_with_action("v", "x", "inc", "n", decimal.Decimal("1.5")), "Decimal"),
    ]:
        with pytest.raises(TypeError, match=f"^Object of type '{kind}' is not JSON serializable: query, filter, "):
            call()
    with pytest.raises(OverflowError):
        ws.ws_insert("v", {"big": 2**64 + 1})
    with pytest.raises(ValueError, match="not JSON compliant"):
        ws.ws_insert("v", {"n": float("nan")})
    assert len(received(devserver)) == 3


async def test_server_errors_carry_the_method_context(ws):
    with pytest.raises(RuntimeError, match=r"^WS Delete failed: API error \(404\): "):
        await ws.ws_delete("books", "missing")
    with pytest.raises(RuntimeError, match=r"^WS FindById failed: API error \(404\): "):
        await ws.ws_find_by_id("books", "missing")
    with pytest.raises(RuntimeError, match=r"^Subscribe failed: API error \(403\): forbidden$"):
        await ws.subscribe("forbidden-things")


@pytest.mark.parametrize("data, expected", [
    ({"x": 1}, []),
    (None, []),
    ([1, {"x": 1}, "s"], [{"x": 1}]),
])
async def test_find_all_keeps_only_readable_records(devserver, ws, data, expected):
    await ws.ws_list_collections()  # connected, so the muted request is the only one
    task, message_id = await mute_and_capture(devserver, "FindAll", lambda: ws.find_all("c"))
    devserver.control.ws_send({"json": {"type": "Success", "messageId": message_id,
                                        "payload": {"data": data}}})
    assert await asyncio.wait_for(task, 5) == expected


# ---------------------------------------------------------------------------
# Subscriptions


async def test_subscriptions_receive_store_changes(devserver, client, ws):
    first = await ws.subscribe("books")
    second = await ws.subscribe("books", filter_field="title")
    other = await ws.subscribe("films")
    assert type(first) is SubscriptionReceiver

    await client.insert("books", {"id": "a", "title": "Dune"})
    for receiver in (first, second):
        note = await asyncio.wait_for(receiver.recv(), 5)
        assert list(note) == ["collection", "event", "record_ids", "timestamp", "records"]
        assert note["collection"] == "books" and note["event"] == "insert" and note["record_ids"] == ["a"]
        assert note["records"][0]["title"] == "Dune"

    devserver.control.notify("mutation", {"collection": "films", "event": "delete", "record_ids": ["f"],
                                          "timestamp": "2026-01-01T00:00:00.000Z"})
    note = await asyncio.wait_for(other.recv(), 5)
    assert list(note) == ["collection", "event", "record_ids", "timestamp"]

    # Unsubscribing ends both local receivers of the collection (after what
    # they hold: the server sent the change once per subscription, and each
    # frame reached both) and tells the server.
    assert await ws.ws_unsubscribe("books") is None
    for receiver in (first, second):
        assert all(n["record_ids"] == ["a"] for n in await drain(receiver))
        assert await receiver.recv() is None
    await eventually(lambda: any(m["type"] == "Unsubscribe" for m in received(devserver)))
    assert await ws.ws_unsubscribe("never-subscribed") is None


async def test_a_notification_right_behind_the_subscribe_answer_is_kept(devserver, ws):
    await ws.ws_list_collections()
    task, message_id = await mute_and_capture(devserver, "Subscribe", lambda: ws.subscribe("books"))
    # Both frames in one write: the notification is read before the caller resumes.
    devserver.control.ws_send(
        {"json": {"type": "Success", "messageId": message_id, "payload": {"data": {}, "messageId": message_id}}},
        {"json": {"type": "MutationNotification", "payload": {
            "collection": "books", "event": "insert", "record_ids": ["a"], "timestamp": "t"}}})
    receiver = await asyncio.wait_for(task, 5)
    assert (await asyncio.wait_for(receiver.recv(), 5))["record_ids"] == ["a"]


async def test_unsubscribe_without_a_connection_sends_nothing(devserver, client):
    ws = await client.websocket(ws_url(devserver))
    assert await ws.ws_unsubscribe("books") is None
    assert devserver.control.ws_connections() == []


async def test_a_full_subscription_does_not_stall_another(devserver, ws):
    slow = await ws.subscribe("slow")
    fast = await ws.subscribe("fast")
    for n in range(300):
        devserver.control.notify("mutation", {"collection": "slow", "event": "insert", "record_ids": [str(n)],
                                              "timestamp": "t"})
    devserver.control.notify("mutation", {"collection": "fast", "event": "insert", "record_ids": ["f"],
                                          "timestamp": "t"})
    assert (await asyncio.wait_for(fast.recv(), 5))["record_ids"] == ["f"]
    # The slow one kept what its channel holds, in order; the rest was lost to it alone.
    await ws.ws_unsubscribe("slow")
    kept = await drain(slow)
    assert len(kept) == 256 and [n["record_ids"][0] for n in kept] == [str(n) for n in range(256)]


# ---------------------------------------------------------------------------
# Chat and completions


async def test_chat_stream_yields_chunks_then_end_then_none(ws):
    receiver = await ws.chat_send("c1", "hello there world")
    assert type(receiver) is ChatStreamReceiver
    events = await drain(receiver)
    assert [e["content"] for e in events[:-1]] == ["Echo: ", "hello ", "there ", "world"]
    assert all(list(e) == ["type", "content"] and e["type"] == "chunk" for e in events[:-1])
    end = events[-1]
    assert list(end) == ["type", "message_id", "execution_time_ms", "token_usage", "context_window"]
    assert end["type"] == "end" and end["context_window"] == 8192
    assert await receiver.recv() is None


async def test_chat_stream_error_event(ws):
    events = await drain(await ws.chat_send("c1", "[error:429]"))
    assert events == [{"type": "error", "error": "fake model failure", "error_kind": "rate_limit",
                       "provider": "fake", "provider_status": 429, "retry_after_secs": 1}]
    assert list(events[0]) == ["type", "error", "error_kind", "provider", "provider_status", "retry_after_secs"]


@pytest.mark.parametrize("frame, expected", [
    ({"type": "ChatStreamEnd", "payload": {"chat_id": "cx", "message_id": "m", "execution_time_ms": 3}},
     {"type": "end", "message_id": "m", "execution_time_ms": 3}),
    ({"type": "ChatStreamEnd", "payload": {"chat_id": "cx", "message_id": "m", "execution_time_ms": 3,
                                           "token_usage": None, "tool_call_history": [], "context_window": 9}},
     {"type": "end", "message_id": "m", "execution_time_ms": 3, "tool_call_history": [], "context_window": 9}),
    ({"type": "ChatStreamError", "payload": {"chat_id": "cx", "error": "", "provider_status": 503}},
     {"type": "error", "error": "Unknown error", "provider_status": 503}),
    ({"type": "ClientToolCall", "payload": {"chat_id": "cx", "call_id": "k", "tool_name": "t", "arguments": None}},
     {"type": "tool_call", "call_id": "k", "tool_name": "t", "arguments": None}),
])
async def test_chat_events_as_dicts(devserver, ws, frame, expected):
    devserver.control.ws(mute=["ChatSend"])
    receiver = await ws.chat_send("cx", "m")
    devserver.control.ws_send({"json": frame})
    got = await asyncio.wait_for(receiver.recv(), 5)
    assert got == expected and list(got) == list(expected)


async def test_an_unreadable_end_ends_its_stream_with_an_error(devserver, ws):
    devserver.control.ws(mute=["ChatSend"])
    receiver = await ws.chat_send("cx", "m")
    devserver.control.ws_send({"json": {"type": "ChatStreamEnd", "payload": {"chat_id": "cx", "message_id": 5}}})
    events = await drain(receiver)
    assert [e["type"] for e in events] == ["error"] and events[0]["error"]


async def test_client_tool_call_and_result(devserver, ws):
    assert await ws.register_client_tools("c1", [("lookup", "Looks up", {"type": "object"})]) is None
    receiver = await ws.chat_send("c1", "[tool:lookup] hi", client_tools=[("lookup", "Looks up", {})],
                                  max_iterations=3, confirm_tools=[], exclude_tools=["x"])
    call = await asyncio.wait_for(receiver.recv(), 5)
    assert list(call) == ["type", "call_id", "tool_name", "arguments"]
    assert call["type"] == "tool_call" and call["tool_name"] == "lookup"
    assert await ws.send_tool_result("c1", call["call_id"], True, result={"n": 1}) is None
    events = await drain(receiver)
    assert events[-1]["type"] == "end" and "tool_call_history" in events[-1]

    sent = received(devserver)
    registered = next(m for m in sent if m["type"] == "RegisterClientTools")["payload"]
    assert registered["tools"] == [{"name": "lookup", "description": "Looks up", "parameters": {"type": "object"}}]
    chat = next(m for m in sent if m["type"] == "ChatSend")["payload"]
    assert chat["max_iterations"] == 3 and chat["confirm_tools"] == [] and chat["exclude_tools"] == ["x"]
    assert "bypass_ripple" not in chat
    result = next(m for m in sent if m["type"] == "ClientToolResult")["payload"]
    assert result["success"] is True and result["result"] == {"n": 1}


async def test_a_second_chat_send_of_the_same_chat_takes_over(ws):
    first = await ws.chat_send("c1", "[chunks:50][pause:0.05] a")
    assert (await asyncio.wait_for(first.recv(), 5))["type"] == "chunk"
    second = await ws.chat_send("c1", "b")
    # The first yields what it holds and ends without an end of its own; every
    # later event of the chat, whatever the server sends, goes to the second.
    assert all(e["type"] == "chunk" for e in await drain(first))
    events = await drain(second)
    assert events and events[-1]["type"] in ("end", "error")


async def test_cancel_chat_leaves_the_stream_to_end_by_the_server(ws):
    receiver = await ws.chat_send("c1", "[chunks:100][pause:0.05] x")
    assert (await asyncio.wait_for(receiver.recv(), 5))["type"] == "chunk"  # the server's stream is running
    assert await ws.cancel_chat("c1") is None
    events = await drain(receiver)
    assert events[-1]["type"] == "error" and events[-1]["error_kind"] == "cancelled"


async def test_receivers_take_turns_and_a_cancelled_recv_takes_nothing(ws):
    receiver = await ws.chat_send("c1", "[chunks:3][pause:0.2] x")
    one, two = receiver.recv(), receiver.recv()
    assert [e["content"] for e in await asyncio.gather(one, two)] == ["c0 ", "c1 "]

    # The next event comes 0.2 s on, so the call is cancelled before it, most
    # likely; should the event have reached it first, it is that call's.
    waiting = receiver.recv()
    third = await asyncio.wait_for(receiver.recv(), 5) if waiting.cancel() else waiting.result()
    assert third["content"] == "c2 "


async def test_raw_completion(devserver, ws):
    assert await ws.raw_completion("be brief", "say hi", provider="fake", model="m", max_tokens=2) == {
        "content": "Completion: say"}
    with pytest.raises(RuntimeError, match=r"^WebSocket raw_completion failed: API error \(500\): "):
        await ws.raw_completion("s", "[error]")
    # An answer whose data has no text "content" gives an empty one.
    task, _ = await mute_and_capture(devserver, "RawComplete", lambda: ws.raw_completion("s", "m"))
    devserver.control.ws_send({"json": {"type": "Success", "payload": {"data": {"content": 5}}}})
    assert await asyncio.wait_for(task, 5) == {"content": ""}


async def test_answers_without_an_id_reach_their_own_caller(ws):
    """Both keyless calls at once, the completion first: its answer must not
    complete the registration."""
    completion = asyncio.ensure_future(ws.raw_completion("s", "first"))
    registration = asyncio.ensure_future(ws.register_client_tools("c1", [("t", "d", {})]))
    assert await asyncio.wait_for(completion, 5) == {"content": "Completion: first"}
    assert await asyncio.wait_for(registration, 5) is None


async def test_an_unanswered_keyless_call_holds_the_next_one_only_for_the_time_out(devserver):
    """A registration the server never answers, given up by its caller, keeps
    its turn; the next keyless call fails after the client's time-out without
    being sent, and close() lets keyless calls work again."""
    client = Client.new(devserver.base_url, "key", timeout_secs=1, should_retry=False)
    ws = await client.websocket(ws_url(devserver))
    try:
        registration, _ = await mute_and_capture(
            devserver, "RegisterClientTools", lambda: ws.register_client_tools("c1", []))
        registration.cancel()
        with pytest.raises(RuntimeError, match=(
                r"^WebSocket raw_completion failed: WebSocket error: the previous id-less request "
                r"\(register_client_tools or raw_completion\) is still unanswered; close\(\) resets the connection$")):
            await asyncio.wait_for(ws.raw_completion("s", "m"), 10)
        assert not any(m["type"] == "RawComplete" for m in received(devserver))
        await ws.close()
        assert await asyncio.wait_for(ws.raw_completion("s", "m"), 5) == {"content": "Completion: m"}
    finally:
        await ws.close()


async def test_an_unanswered_upgrade_fails_at_the_clients_time_out():
    """A server that takes the upgrade request and never answers it holds the
    call for the client's time-out, not for the WebSocket layer's own 30 s."""
    async def never_answer(writer):
        await asyncio.sleep(3600)

    async with MisbehavingServer(never_answer) as server:
        client = Client.new(server.url, "key", timeout_secs=1)
        ws = await client.websocket(server.url.replace("http://", "ws://", 1))
        port = server.url.rsplit(":", 1)[1]
        began = time.monotonic()
        with pytest.raises(RuntimeError, match=(
                rf"^WebSocket find_all failed: WebSocket error: opening a WebSocket to 127\.0\.0\.1:{port} "
                r"timed out after 1000 ms$")):
            await asyncio.wait_for(ws.find_all("c"), 20)
        assert time.monotonic() - began < 10  # the time-out's second, far from the layer's 30
        assert server.data_requests == 1  # the upgrade request reached the server


async def test_a_websocket_keeps_its_token_and_once_it_expires_a_reconnect_is_refused(devserver):
    devserver.control.auth(token_lifetime=2)
    client = Client.new(devserver.base_url, "key")
    ws = await client.websocket(ws_url(devserver))
    try:
        assert "collections" in await ws.ws_list_collections()
        await ws.close()
        expiry = max(t["exp"] for t in devserver.control.auth()["tokens"])
        while time.time() <= expiry:
            await asyncio.sleep(0.1)
        await client.list_collections()  # the Client renews its own token
        with pytest.raises(RuntimeError, match=(
                rf"^WS GetCollections failed: WebSocket error: WebSocket handshake with 127\.0\.0\.1:{devserver.port} "
                r"failed: The WebSocket handshake was declined by the remote peer$")):
            await ws.ws_list_collections()
    finally:
        await ws.close()
    fresh = await client.websocket(ws_url(devserver))
    assert "collections" in await fresh.ws_list_collections()
    await fresh.close()


def readme_example(after):
    """The Python block that follows `after` in the README."""
    text = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    start = text.index("```python\n", text.index(after)) + len("```python\n")
    return text[start:text.index("```", start)]


async def test_the_readme_websocket_example_reads_notifications_until_none(devserver, client, capsys):
    code = readme_example("**The WebSocket.**").replace("ws://127.0.0.1:8080", ws_url(devserver))
    namespace = {"client": client}
    exec("async def example():\n" + textwrap.indent(code, "    "), namespace)

    async def writes():
        await eventually(lambda: any(c["subscriptions"] for c in devserver.control.ws_connections()))
        await client.insert("people", {"id": "p1"})
        await client.delete("people", "p1")

    await asyncio.wait_for(asyncio.gather(namespace["example"](), writes()), 10)
    assert capsys.readouterr().out == "insert ['p1']\ndelete ['p1']\n"
    # The example's close() ends the connection at the server too, once its
    # closing handshake has gone through.
    await eventually(lambda: devserver.control.ws_connections() == [])


THREADS_NAMED = textwrap.dedent(
    """
    import asyncio, os, sys
    from marlune_client import Client

    def workers():
        tasks = os.listdir("/proc/self/task")
        return sum(open(f"/proc/self/task/{t}/comm").read().strip() == "marlune-net" for t in tasks)

    async def main(base_url):
        client = Client.new(base_url, "key")
        sockets = [await client.websocket(base_url.replace("http://", "ws://", 1)) for _ in range(8)]
        await asyncio.gather(*(socket.ws_list_collections() for socket in sockets))
        by_address = workers()
        for socket in sockets:
            await socket.close()
        await Client.new(base_url.replace("127.0.0.1", "localhost", 1), "key").list_collections()
        print(by_address, workers())

    asyncio.run(main(sys.argv[1]))
    """
)


def test_openings_to_an_address_start_no_lookup_thread_and_a_name_starts_one(devserver):
    """The run time has the threads it was asked for; only a host name looked
    up adds one, for the lookups of the worker that made it."""
    child = subprocess.run([sys.executable, "-c", THREADS_NAMED, devserver.base_url], capture_output=True,
                           text=True, timeout=60, env={**os.environ, "MARLUNE_RUNTIME_THREADS": "2"})
    assert child.returncode == 0, child.stderr[-500:]
    assert child.stdout.split() == ["2", "3"]


# Openings that time out, and openings cancelled half-way while their
# connection lives on another worker than the call: each child does a few,
# then its server goes away under it. A cancellation forwarded unsafely across
# workers crashed such a process now and then.
OPENINGS_CANCELLED = textwrap.dedent(
    """
    import asyncio
    from marlune_client import Client
    from rogue_server import MisbehavingServer

    async def never_answer(writer):
        await asyncio.sleep(3600)

    async def main():
        for _ in range(3):
            async with MisbehavingServer(never_answer) as server:
                for timeout_secs, wait in ((1, 10), (60, 0.3)):
                    client = Client.new(server.url, "key", timeout_secs=timeout_secs)
                    ws = await client.websocket(server.url.replace("http://", "ws://", 1))
                    try:
                        await asyncio.wait_for(ws.ws_list_collections(), wait)
                    except (asyncio.TimeoutError, RuntimeError):
                        pass
            await asyncio.sleep(0.2)

    asyncio.run(main())
    """
)


def test_cancelled_and_timed_out_openings_never_crash_the_process():
    here = os.path.dirname(os.path.abspath(__file__))
    children = [subprocess.Popen([sys.executable, "-c", OPENINGS_CANCELLED], cwd=here,
                                 stderr=subprocess.PIPE, text=True) for _ in range(4)]
    outcomes = [(child.wait(timeout=60), child.stderr.read()[-500:]) for child in children]
    assert [code for code, _ in outcomes] == [0] * 4, outcomes


async def test_a_cancelled_call_does_not_disturb_later_answers(devserver, ws):
    await ws.ws_list_collections()
    abandoned, _ = await mute_and_capture(devserver, "FindById", lambda: ws.ws_find_by_id("c", "x"))
    abandoned.cancel()
    # Once the cancellation has ended the call's body, the abandoned entry
    # stays, waiting for an answer that never comes; it must not count as the
    # one pending request a keyless answer falls back to.
    await eventually(lambda: native._testing.bridge_stats()["running_bodies"] == 0,
                     describe=native._testing.bridge_stats)
    assert await asyncio.wait_for(ws.raw_completion("s", "m"), 5) == {"content": "Completion: m"}
    devserver.control.ws(mute=[])
    await ws.ws_insert("c", {"id": "x"})
    assert (await asyncio.wait_for(ws.ws_find_by_id("c", "x"), 5))["id"] == "x"


async def test_send_tool_result_never_connects(devserver, client):
    ws = await client.websocket(ws_url(devserver))
    with pytest.raises(RuntimeError, match=r"^Send tool result failed: WebSocket error: Not connected$"):
        await ws.send_tool_result("c", "k", False, error="boom")
    assert devserver.control.ws_connections() == []


# ---------------------------------------------------------------------------
# Losing the connection, closing, reconnecting


async def test_a_dropped_socket_ends_waiters_and_streams_and_the_next_call_reconnects(devserver, ws):
    chat = await ws.chat_send("c1", "[chunks:100][pause:0.05] x")
    subscription = await ws.subscribe("books")
    devserver.control.ws(mute=["FindById"])
    pending = asyncio.ensure_future(ws.ws_find_by_id("books", "a"))
    await eventually(lambda: any(m["type"] == "FindById" for m in received(devserver)))
    devserver.control.ws_drop()

    with pytest.raises(RuntimeError, match=r"^WS FindById failed: API error \(0\): Connection closed$"):
        await asyncio.wait_for(pending, 5)
    events = await drain(chat)
    assert events[-1] == {"type": "error", "error": "Connection closed"}
    assert await drain(subscription) == []

    devserver.control.ws(mute=[])
    await ws.ws_insert("books", {"id": "a"})
    assert (await ws.ws_find_by_id("books", "a"))["id"] == "a"
    # The dropped connection leaves the server's list once its handler ends.
    await eventually(lambda: len(devserver.control.ws_connections()) == 1)


async def test_close_ends_everything_and_the_client_stays_usable(devserver, client, frame_format):
    ws = await client.websocket(ws_url(devserver))
    assert await ws.close() is None  # never connected: nothing sent
    assert devserver.control.ws_connections() == []

    subscription = await ws.subscribe("books")
    chat = await ws.chat_send("c1", "[chunks:100][pause:0.05] x")
    devserver.control.ws(mute=["Subscribe", "RegisterClientTools"])
    pending = asyncio.ensure_future(ws.subscribe("films"))
    registration = asyncio.ensure_future(ws.register_client_tools("c1", []))
    await eventually(lambda: sum(m["type"] in ("Subscribe", "RegisterClientTools")
                                 for m in received(devserver)) == 3)

    assert await ws.close() is None
    with pytest.raises(RuntimeError, match=r"^Subscribe failed: WebSocket error: Response channel closed$"):
        await asyncio.wait_for(pending, 5)
    # The keyless waiter is released by close() itself.
    with pytest.raises(RuntimeError, match=r"^Register tools failed: WebSocket error: Response channel closed$"):
        await asyncio.wait_for(registration, 5)
    assert await drain(subscription) == []
    assert all(e["type"] == "chunk" for e in await drain(chat))

    devserver.control.ws(mute=[])
    assert "collections" in await ws.ws_list_collections()
    await ws.close()


@pytest.mark.parametrize("welcome", ["late", "none"])
async def test_without_a_timely_welcome_json_stays_in_force(devserver, client, welcome):
    devserver.control.ws(welcome=welcome, welcome_delay=2.5)
    ws = await client.websocket(ws_url(devserver))
    try:
        await ws.ws_insert("books", {"id": "a"})
        assert (await ws.ws_find_by_id("books", "a"))["id"] == "a"
        (connection,) = devserver.control.ws_connections()
        assert connection["format"] == "json"
        assert {entry["kind"] for entry in connection["received"]} == {"text"}
        if welcome == "late":
            # A Welcome that comes once the client has stopped waiting changes
            # nothing. It goes out before the answer below, so it has been read.
            devserver.control.ws_send({"json": {"type": "Welcome", "payload": {"format": "msgpack"}}})
            assert (await ws.ws_find_by_id("books", "a"))["id"] == "a"
    finally:
        await ws.close()


async def test_frames_split_across_segments(devserver, ws):
    devserver.control.ws(split_bytes=5, split_pause=0.001)
    await ws.ws_insert("books", {"id": "a", "text": "x" * 200})
    assert (await ws.ws_find_by_id("books", "a"))["text"] == "x" * 200
    events = await drain(await ws.chat_send("c1", "split me"))
    assert events[-1]["type"] == "end"
