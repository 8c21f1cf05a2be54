"""A process forked while other threads keep starting calls: the child finds
none of the parent's calls in its way (a call half-way onto the run time, a
lock held by a worker, the token cache being refreshed) and can run calls of
its own, on the client it inherited and on a new one."""

import os
import subprocess
import sys
import textwrap

import pytest

# ThreadSanitizer (GCC 12's) ends a child that starts threads after a fork of a
# process with threads: every test here does.
pytestmark = pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the thread sanitizer cannot follow a forked child that starts threads")

FORKS = 600

# Other threads keep calls going while the forks happen; the lock is handed
# over often, so forks land anywhere in the module's work.
CHURN = textwrap.dedent(
    """
    import asyncio, os, signal, sys, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
    import _marlune_client as native
    from marlune_client import Client

    url, forks, in_flight = sys.argv[1], int(sys.argv[2]), 8
    client = Client.new(url, "key", max_retries=0)
    sys.setswitchinterval(1e-5)
    stop = threading.Event()

    def churn():
        async def calls():
            while not stop.is_set():
                await asyncio.gather(*(client.health() for _ in range(4)), client.list_collections(),
                                     client.refresh_token(), *(native._testing.sleep(0, i) for i in range(4)))
        asyncio.run(calls())

    threads = [threading.Thread(target=churn, daemon=True) for _ in range(3)]
    for thread in threads:
        thread.start()
    time.sleep(0.2)
    """
)

SCRIPT = CHURN + textwrap.dedent(
    """
    def child():
        signal.alarm(30)  # a child stuck outside its event loop still ends
        async def calls():
            inherited = await asyncio.wait_for(client.health(), 5)
            # The token cache's lock may have been held by a parent's worker at the fork.
            await asyncio.wait_for(client.list_collections(), 5)
            fresh = Client.new(url, "key", max_retries=0)
            listed = await asyncio.wait_for(fresh.list_collections(), 5)
            return inherited is True and isinstance(listed, list)
        try:
            ok = asyncio.run(calls())
            ok = ok and native._testing.bridge_stats()["running_bodies"] == 0
        except BaseException as error:
            os.write(2, f"{type(error).__name__} {error}\\n".encode())
            os._exit(3)
        os._exit(0 if ok else 2)

    statuses = []
    running = set()
    for _ in range(forks):
        while len(running) >= in_flight:
            pid, status = os.wait()
            running.discard(pid)
            statuses.append(status)
        pid = os.fork()
        if pid == 0:
            child()
        running.add(pid)
    for pid in running:
        statuses.append(os.waitpid(pid, 0)[1])
    stop.set()
    failed = [os.waitstatus_to_exitcode(status) for status in statuses if status != 0]
    print(len(statuses), failed)
    """
)


# Forked inside asyncio.run with calls of the parent's in flight: leaving
# asyncio.run in the child cancels the tasks awaiting them, and that must not
# reach into the parent's run time.
INHERITED_CALLS = CHURN + textwrap.dedent(
    """
    async def waiting(call):
        await call

    def fork_amid_calls():
        async def forking():
            tasks = [asyncio.ensure_future(waiting(native._testing.sleep(60_000, 0))) for _ in range(4)]
            await asyncio.sleep(0)
            pid = os.fork()
            if pid == 0:
                signal.alarm(5)
                raise SystemExit(0)
            for task in tasks:
                task.cancel()
            return pid
        return asyncio.run(forking())

    statuses = []
    for _ in range(forks):
        try:
            pid = fork_amid_calls()
        except SystemExit:
            os._exit(0)
        statuses.append(os.waitpid(pid, 0)[1])
        if statuses[-1] != 0:
            break  # one stuck child tells it all
    stop.set()
    failed = [os.waitstatus_to_exitcode(status) for status in statuses if status != 0]
    print(len(statuses), failed)
    """
)


def run(script, url, forks, cwd):
    out = subprocess.run([sys.executable, "-c", script, url, str(forks)], capture_output=True, text=True, cwd=cwd,
                         timeout=240)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[0] == f"{forks} []", out.stderr[-2000:]


# AddressSanitizer's allocator (the one of GCC 12's runtime) holds no lock
# across fork(): a child forked while one of these threads was inside it can
# wait on that lock for ever, whatever the module does.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator is not fork-safe amid allocating threads")
def test_every_child_forked_amid_calls_runs_calls_of_its_own(tmp_path, devserver):
    run(SCRIPT, devserver.base_url, FORKS, tmp_path)


def test_a_child_leaving_the_loop_of_the_fork_lets_the_parents_calls_be(tmp_path, devserver):
    run(INHERITED_CALLS, devserver.base_url, 100, tmp_path)


# A child that inherited a connected WebSocketClient, with a subscription
# whose recv() the parent was awaiting at the fork: the connection, the
# subscription and the receiver's turn are the parent's. In the child the
# receiver has ended, and the client opens a connection of its own on its
# first call; the parent's connection and subscription are left as they were.
INHERITED_WEBSOCKET = textwrap.dedent(
    """
    import asyncio, os, signal, sys
    from marlune_client import Client

    url = sys.argv[1]
    loop = asyncio.new_event_loop()
    client = Client.new(url, "key", max_retries=0)

    async def connected():
        socket = await client.websocket(url.replace("http://", "ws://", 1))
        await socket.ws_insert("books", {"id": "b"})
        return socket, await socket.subscribe("books")
    ws, subscription = loop.run_until_complete(connected())
    async def waiting():
        return await subscription.recv()
    pending = loop.create_task(waiting())
    loop.run_until_complete(asyncio.sleep(0.2))

    pid = os.fork()
    if pid == 0:
        signal.alarm(30)
        async def child():
            ended = await asyncio.wait_for(subscription.recv(), 5)
            found = await asyncio.wait_for(ws.ws_find_by_id("books", "b"), 10)
            mine = await asyncio.wait_for(ws.subscribe("books"), 10)
            await asyncio.wait_for(client.insert("books", {"id": "c"}), 10)
            note = await asyncio.wait_for(mine.recv(), 10)
            return ended is None and found["id"] == "b" and note["record_ids"] == ["c"]
        try:
            ok = asyncio.run(child())
        except BaseException as error:
            os.write(2, f"child: {type(error).__name__} {error!r}\\n".encode())
            os._exit(3)
        os._exit(0 if ok else 2)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    async def parents_calls():
        note = await asyncio.wait_for(pending, 10)
        found = await asyncio.wait_for(ws.ws_find_by_id("books", "b"), 10)
        return note["record_ids"][0], found["id"]
    print(status, *loop.run_until_complete(parents_calls()))
    """
)


def test_a_child_that_inherited_a_websocket_connects_anew_and_its_receivers_have_ended(tmp_path, devserver):
    out = subprocess.run([sys.executable, "-c", INHERITED_WEBSOCKET, devserver.base_url], capture_output=True,
                         text=True, cwd=tmp_path, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["0", "c", "b"], out.stderr[-2000:]
