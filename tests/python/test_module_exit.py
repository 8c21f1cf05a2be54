"""Interpreter exit while a daemon thread's event loop is inside the module,
or while the main thread's calls of every kind are still in flight.

At exit Python ends a daemon thread that wants the interpreter lock back by
unwinding its stack (a forced unwind from pthread_exit). The unwind goes
through whatever module frames the thread is in (a call being started, a
completion being delivered): the process must still exit normally."""

import subprocess
import sys
import textwrap

import pytest

RUNS = 40
BATCH = 8

# A tiny switch interval makes the daemon thread give the lock up in the middle
# of the module's calls into asyncio, which is where the exit catches it.
CHURN = textwrap.dedent(
    """
    import asyncio, sys, threading, time
    import _marlune_client as native
    from marlune_client import Client

    hooks = native._testing
    client = Client.new(sys.argv[1], "key", max_retries=0) if len(sys.argv) > 1 else None
    sys.setswitchinterval(1e-6)
    started = threading.Event()

    async def churn():
        started.set()
        while True:
            calls = [hooks.sleep(0, i) for i in range(16)]
            if client is not None:
                calls += [client.health() for _ in range(4)]
            await asyncio.gather(*calls)

    threading.Thread(target=lambda: asyncio.run(churn()), daemon=True).start()
    started.wait()
    time.sleep(0.02)
    """
)


def run_many(args, cwd):
    failures = []
    for first in range(0, RUNS, BATCH):
        children = [
            subprocess.Popen([sys.executable, "-c", CHURN, *args], cwd=cwd, stderr=subprocess.PIPE, text=True)
            for _ in range(first, min(first + BATCH, RUNS))
        ]
        for child in children:
            _, err = child.communicate(timeout=60)
            if child.returncode != 0:
                failures.append((child.returncode, err[-500:]))
    return failures


def test_exit_with_a_daemon_loop_starting_and_completing_calls(tmp_path):
    assert run_many([], tmp_path) == []


def test_exit_with_a_daemon_loop_waiting_on_the_server(tmp_path, devserver):
    assert run_many([devserver.base_url], tmp_path) == []


# The main thread leaves with every kind of call in flight: REST calls waiting
# on a slow answer, WebSocket calls waiting on an answer that never comes, and
# receivers waiting on a subscription and a chat stream.
IN_FLIGHT = textwrap.dedent(
    """
    import asyncio, os, sys
    from marlune_client import Client

    url, how = sys.argv[1], sys.argv[2]

    async def start_everything():
        client = Client.new(url, "key", max_retries=0)
        ws = await client.websocket(url.replace("http://", "ws://", 1))
        subscription = await ws.subscribe("books")
        chat = await ws.chat_send("c1", "[chunks:3][pause:3600] x")
        calls = [client.find_by_id("books", "b") for _ in range(20)]
        calls += [ws.ws_find_by_id("books", "b") for _ in range(20)]
        calls += [subscription.recv(), chat.recv(), chat.recv()]
        await asyncio.sleep(0.2)  # every call is out and waiting
        return calls

    if how == "exit-inside-the-loop":
        async def main():
            calls = await start_everything()
            sys.exit(0)
        asyncio.run(main())
    else:  # the loop is left as it is, running calls and all
        loop = asyncio.new_event_loop()
        calls = loop.run_until_complete(start_everything())
    """
)


@pytest.mark.parametrize("how", ["exit-inside-the-loop", "loop-left-open"])
def test_exit_with_rest_websocket_and_receiver_calls_in_flight(tmp_path, devserver, how):
    devserver.control.script("GET", "/api/find/", {"delay_ms": 60_000, "passthrough": True, "count": 100},
                             prefix=True)
    devserver.control.ws(mute=["FindById"])
    children = [subprocess.Popen([sys.executable, "-c", IN_FLIGHT, devserver.base_url, how], cwd=tmp_path,
                                 stderr=subprocess.PIPE, text=True) for _ in range(BATCH)]
    failures = []
    for child in children:
        _, err = child.communicate(timeout=60)
        if child.returncode != 0:
            failures.append((child.returncode, err[-500:]))
    assert failures == []
