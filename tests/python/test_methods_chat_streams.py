"""Client's streamed methods end to end against the stand-in server: the chat
stream drained through its receiver, and the streamed completions, plain and
with a per-token callback (its order, its thread, its cancellation)."""

import asyncio
import json
import subprocess
import sys
import textwrap
import threading

import pytest

import _marlune_client as native
from marlune_client import ChatStreamReceiver, Client
from waiting import eventually

@pytest.fixture
def client(devserver):
    return Client.new(devserver.base_url, "key")


async def drain(receiver, timeout=5):
    events = []
    while (event := await asyncio.wait_for(receiver.recv(), timeout)) is not None:
        events.append(event)
    return events


async def new_chat(client):
    return (await client.create_chat_session([], "fake"))["chat_id"]


def open_streams(devserver):
    return devserver.control.chat()["streams"]


def sse(*events):
    """A raw event-stream body: (name, data) pairs."""
    return "".join(f"event: {name}\ndata: {json.dumps(data)}\n\n" for name, data in events)


# ---------------------------------------------------------------------------
# chat_message_stream


async def test_a_chat_stream_gives_every_event_then_none(devserver, client):
    chat_id = await new_chat(client)
    receiver = await client.chat_message_stream(chat_id, "hello there", max_iterations=0)
    assert type(receiver) is ChatStreamReceiver
    events = await drain(receiver)
    assert [e["type"] for e in events] == ["chunk"] * 3 + ["end"]
    assert "".join(e["content"] for e in events[:3]) == "Echo: hello there"
    end = events[-1]
    assert end["execution_time_ms"] == 30 and end["context_window"] == 8192
    assert end["token_usage"] == {"prompt_tokens": 2, "completion_tokens": 3, "total_tokens": 5}
    assert await receiver.recv() is None  # and it stays ended
    # The answer was stored like any other.
    assert (await client.get_chat_message(chat_id, end["message_id"]))["content"] == "Echo: hello there"
    sent = devserver.control.requests(f"/api/chat/{chat_id}/messages/stream")
    assert json.loads(sent[0].body) == {"message": "hello there", "max_iterations": 0}


async def test_a_long_chat_stream_waits_for_its_reader(devserver, client):
    """More events than the channel holds: nothing is lost while Python reads slowly."""
    receiver = await client.chat_message_stream(await new_chat(client), "[chunks:300]")
    # The server has written all of it before Python reads one event.
    await eventually(lambda: open_streams(devserver) == [])
    events = await drain(receiver)
    assert [e["content"] for e in events[:-1]] == [f"c{i} " for i in range(300)]
    assert events[-1]["type"] == "end"


async def test_a_chat_stream_carries_tool_calls_and_errors(devserver, client):
    chat_id = await new_chat(client)
    events = await drain(await client.chat_message_stream(chat_id, "[tool:echo] hi"))
    assert events[-1]["type"] == "end" and events[-1]["tool_call_history"][0]["tool_name"] == "echo"

    events = await drain(await client.chat_message_stream(chat_id, "[error:503] hi"))
    assert events == [{"type": "error", "error": "fake model failure", "error_kind": "provider_error",
                       "provider": "fake", "provider_status": 503}]


@pytest.mark.parametrize("body, events", [
    ("", []),
    (sse(("token", {"token": "a"})), [{"type": "chunk", "content": "a"}]),
    (sse(("tool_call", {"event": "tool_call", "tool": "t", "call_id": "k", "args": {"x": 1}})),
     [{"type": "tool_call", "call_id": "k", "tool_name": "t", "arguments": {"x": 1}}]),
], ids=["empty", "no end", "tool call"])
async def test_a_stream_that_just_ends_gives_none_after_its_events(devserver, client, body, events):
    devserver.control.script("POST", "/api/chat/c/messages/stream",
                             {"body": body, "headers": {"Content-Type": "text/event-stream"}})
    assert await drain(await client.chat_message_stream("c", "hi")) == events


@pytest.mark.parametrize("answer, text", [
    ({"status": 401, "body": "token revoked"}, "API error (401): token revoked"),
    ({"status": 429, "body": "slow", "headers": {"retry-after": "0"}}, "API error (429): slow"),
    ({"status": 404, "json": {"message": "no chat"}}, 'API error (404): {"message":"no chat"}'),
], ids=["401", "429", "404"])
async def test_a_refused_chat_stream_is_final(devserver, client, answer, text):
    devserver.control.script("POST", "/api/chat/c/messages/stream", answer)
    with pytest.raises(RuntimeError) as excinfo:
        await client.chat_message_stream("c", "hi")
    assert type(excinfo.value) is RuntimeError
    assert str(excinfo.value) == f"Chat message stream failed: {text}"
    # No refresh and no retry.
    assert [r.path for r in devserver.control.requests()] == ["/api/auth/token", "/api/chat/c/messages/stream"]


async def test_a_chat_stream_id_is_one_segment_and_attachments_are_read_at_the_call(devserver, client):
    devserver.control.script("POST", "/api/chat/a%2Fb%20c/messages/stream",
                             {"body": "", "headers": {"Content-Type": "text/event-stream"}})
    receiver = await client.chat_message_stream("a/b c", "hi", attachments=[])
    assert await receiver.recv() is None
    sent = devserver.control.requests("/api/chat/a%2Fb%20c/messages/stream")
    assert json.loads(sent[0].body) == {"message": "hi", "attachments": []}


async def test_a_dropped_receiver_stops_its_reader(devserver, client):
    receiver = await client.chat_message_stream(await new_chat(client), "[chunks:400] [pause:0.01]")
    assert (await receiver.recv())["type"] == "chunk"
    assert len(open_streams(devserver)) == 1
    del receiver
    await eventually(lambda: open_streams(devserver) == [])


# ---------------------------------------------------------------------------
# raw_completion_stream


async def test_the_streamed_completion_folds_its_tokens(devserver, client):
    assert await client.raw_completion_stream("sys", "one two", None, None, None) == {"content": "Completion: one two"}
    assert await client.raw_completion_stream("sys", "one two", "fake", "m", 2) == {"content": "Completion: one"}
    sent = [json.loads(r.body) for r in devserver.control.requests("/api/chat/complete/stream")]
    assert sent == [{"system_prompt": "sys", "message": "one two"},
                    {"system_prompt": "sys", "message": "one two", "provider": "fake", "model": "m", "max_tokens": 2}]


@pytest.mark.parametrize("name", ["raw_completion_stream", "raw_completion_stream_with_progress"])
async def test_streamed_completions_never_refresh_or_retry(devserver, client, name):
    args = ("s", "m", print, None, None, None) if name.endswith("progress") else ("s", "m", None, None, None)
    devserver.control.script("POST", "/api/chat/complete/stream", {"status": 401, "body": "expired"})
    with pytest.raises(RuntimeError) as excinfo:
        await getattr(client, name)(*args)
    assert str(excinfo.value) == f"{name} failed: API error (401): expired"
    devserver.control.script("POST", "/api/chat/complete/stream", {"status": 429, "body": "slow"})
    with pytest.raises(RuntimeError, match=rf"^{name} failed: API error \(429\): slow$"):
        await getattr(client, name)(*args)
    assert len(devserver.control.requests("/api/chat/complete/stream")) == 2
    assert len(devserver.control.requests("/api/auth/token")) == 1


async def test_raw_completion_refreshes_an_expired_token_once(devserver, client):
    await client.raw_completion("s", "warm")
    devserver.control.auth(revoke_tokens=True)
    devserver.control.clear_log()
    assert await client.raw_completion("s", "hi", max_tokens=-1) == {"content": "Completion: hi"}
    assert [r.path for r in devserver.control.requests()] == [
        "/api/chat/complete", "/api/auth/token", "/api/chat/complete"]


async def test_an_error_event_fails_the_streamed_completion(client):
    with pytest.raises(RuntimeError, match=r"^raw_completion_stream failed: API error \(500\): fake model failure$"):
        await client.raw_completion_stream("s", "[error:500] x", None, None, None)


# ---------------------------------------------------------------------------
# raw_completion_stream_with_progress


async def test_every_token_reaches_the_callback_in_order_before_the_result(devserver, client):
    seen = []
    loop_thread = threading.get_ident()

    def on_token(token):
        seen.append((token, threading.get_ident()))

    result = await client.raw_completion_stream_with_progress("s", "[chunks:1] " + "w " * 150, on_token, None,
                                                              None, None)
    tokens = [t for t, _ in seen]
    assert "".join(tokens) == result["content"] and len(tokens) > 64  # more than the channel holds
    assert all(thread != loop_thread for _, thread in seen)


@pytest.mark.parametrize("on_token", [None, 5, lambda token: 1 / 0], ids=["None", "int", "raises"])
async def test_a_callback_that_fails_changes_nothing(client, on_token):
    result = await client.raw_completion_stream_with_progress("s", "a b c", on_token, None, None, None)
    assert result == {"content": "Completion: a b c"}


async def test_a_stream_with_only_its_final_content_calls_nothing(devserver, client):
    devserver.control.script("POST", "/api/chat/complete/stream",
                             {"body": sse(("done", {"content": "whole"})),
                              "headers": {"Content-Type": "text/event-stream"}})
    seen = []
    assert await client.raw_completion_stream_with_progress("s", "m", seen.append, None, None, None) == {
        "content": "whole"}
    assert seen == []


async def test_a_failed_token_fetch_calls_nothing(devserver, client):
    devserver.control.auth(refused_keys=["key"])
    seen = []
    with pytest.raises(RuntimeError, match="^raw_completion_stream_with_progress failed: Authentication error: "):
        await client.raw_completion_stream_with_progress("s", "m", seen.append, None, None, None)
    assert seen == []


@pytest.mark.parametrize("message", ["[pause:0.02] " + "w " * 500, "[stall] " + "w " * 2000],
                         ids=["slow tokens", "fast tokens"])
async def test_cancelling_the_call_stops_the_stream_and_the_callback(devserver, client, message):
    """The completion is read only for a caller: cancelled, it stops at once,
    and no token reaches the callback after cancel() has returned."""
    seen = []
    first = asyncio.Event()
    loop = asyncio.get_running_loop()

    def on_token(token):
        seen.append(token)
        loop.call_soon_threadsafe(first.set)

    call = asyncio.ensure_future(client.raw_completion_stream_with_progress(
        "s", message, on_token, None, None, None))
    await asyncio.wait_for(first.wait(), 5)
    assert [s["route"] for s in open_streams(devserver)] == ["completion"]
    call.cancel()
    count = len(seen)
    with pytest.raises(asyncio.CancelledError):
        await call
    # The server sees its client go long before the stream would end (10 s
    # of slow tokens, or never).
    await eventually(lambda: open_streams(devserver) == [], timeout=8)
    # Tokens are handed over by the call's body: once it has ended, none can
    # come any more.
    await eventually(lambda: native._testing.bridge_stats()["running_bodies"] == 0)
    assert len(seen) == count


async def test_cancelled_calls_leave_no_work_behind(devserver, client):
    calls = [asyncio.ensure_future(client.raw_completion_stream_with_progress(
        "s", "[stall] a b", lambda t: None, None, None, None)) for _ in range(5)]
    await eventually(lambda: len(open_streams(devserver)) == 5)
    for call in calls:
        call.cancel()
    await asyncio.gather(*calls, return_exceptions=True)
    await eventually(lambda: open_streams(devserver) == [])


# The interpreter exits while a daemon thread's loop awaits a progress call
# whose tokens keep coming: the worker that relays them must leave Python alone
# once the interpreter is finalising, and the process must exit normally.
EXIT_WHILE_RELAYING = textwrap.dedent(
    """
    import asyncio, sys, threading, time
    from marlune_client import Client

    client = Client.new(sys.argv[1], "key")
    started = threading.Event()
    seen = []

    def on_token(token):
        seen.append(token)
        started.set()

    async def relay():
        while True:
            await client.raw_completion_stream_with_progress("s", "w " * 400, on_token, None, None, None)

    threading.Thread(target=lambda: asyncio.run(relay()), daemon=True).start()
    started.wait(10)
    time.sleep(float(sys.argv[2]))
    """
)


def test_the_interpreter_exits_normally_while_tokens_are_relayed(tmp_path, devserver):
    failures = []
    for first in range(0, 16, 8):
        children = [subprocess.Popen([sys.executable, "-c", EXIT_WHILE_RELAYING, devserver.base_url,
                                      str(0.002 * i)], cwd=tmp_path, stderr=subprocess.PIPE, text=True)
                    for i in range(first, first + 8)]
        for child in children:
            _, err = child.communicate(timeout=60)
            if child.returncode != 0:
                failures.append((child.returncode, err[-500:]))
    assert failures == []
