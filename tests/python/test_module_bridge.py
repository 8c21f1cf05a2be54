"""The run-time bridge: awaitables bound to the caller's loop, completed on the
loop thread, cancellable, and tidy when loops close."""

import asyncio
import gc
import os
import subprocess
import sys
import threading

import pytest

from marlune_client import Client, RateLimitError
import _marlune_client as native
from waiting import eventually

hooks = native._testing


def quiet():
    stats = hooks.bridge_stats()
    return stats["running_bodies"] == 0 and stats["pending_calls"] == 0


@pytest.fixture(autouse=True)
def no_garbage_of_earlier_tests():
    """quiet() counts every call object alive. A finished call that an earlier
    test left in a reference cycle (a traceback holds the frames that held it)
    is garbage, not a pending call, yet late in a long session only a full
    collection frees it: one is made before each test."""
    gc.collect()


async def settle(condition, guard_secs=20.0):
    """Lets the loop run until condition() holds; the guard only turns a hang into a failure."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + guard_secs
    while not condition():
        assert loop.time() < deadline, f"still not settled: {hooks.bridge_stats()}"
        await hooks.sleep(1, 0)  # also lets the bridge release what closed loops left


@pytest.fixture
async def problems():
    """Collects what the loop's exception handler and sys.unraisablehook would report."""
    seen = []
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _loop, context: seen.append(context))
    previous = sys.unraisablehook
    sys.unraisablehook = seen.append
    yield seen
    sys.unraisablehook = previous


async def test_results_are_made_and_delivered_on_the_loop_thread():
    assert await hooks.result_thread() == threading.get_ident()
    assert await hooks.echo_record({"a": [1, {"b": None}]}) == {"a": [1, {"b": None}]}


async def test_many_calls_in_flight_each_get_their_own_result():
    values = await asyncio.gather(*(hooks.sleep(i % 3, i) for i in range(5000)))
    assert values == list(range(5000))
    await settle(quiet)


async def test_a_burst_of_large_results_is_delivered_whole_over_several_turns():
    # Each result takes the loop thread well over a turn's budget to build, so
    # most of the burst waits for later turns of the loop: none may be lost,
    # duplicated or handed to the wrong caller.
    records = [{"n": i, "items": list(range(i, i + 20_000))} for i in range(24)]
    results = await asyncio.gather(*(hooks.echo_record(r) for r in records))
    assert results == records
    await settle(quiet)


def test_each_call_gets_a_future_of_the_running_loop_made_its_way():
    made = []

    class OwnFutures(asyncio.SelectorEventLoop):
        def create_future(self):
            made.append(super().create_future())
            return made[-1]

    async def calls():
        stock = hooks.sleep(0, 1)
        assert type(stock) is asyncio.Future and stock.get_loop() is asyncio.get_running_loop()
        loop = asyncio.get_running_loop()
        loop.create_future = lambda: made.append(asyncio.Future(loop=loop)) or made[-1]
        patched = hooks.sleep(0, 2)
        assert patched is made[-1]
        return await stock + await patched

    async def own():
        future = hooks.sleep(0, 3)
        assert future is made[-1]
        return await future

    assert asyncio.run(calls()) == 3
    loop = OwnFutures()
    try:
        assert loop.run_until_complete(own()) == 3
    finally:
        loop.close()


def test_a_call_without_a_running_loop_raises_at_once():
    client = Client.new("http://127.0.0.1:9", "key")
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.refresh_token()
    errors = []

    def in_thread():
        try:
            client.clear_token_cache()
        except RuntimeError as error:
            errors.append(error)

    worker = threading.Thread(target=in_thread)
    worker.start()
    worker.join()
    assert len(errors) == 1
    assert hooks.bridge_stats()["running_bodies"] == 0


async def test_a_cancelled_call_stops_its_body_and_delivers_nothing(problems):
    future = hooks.sleep(60_000, 1)
    await asyncio.sleep(0)
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    await settle(quiet)
    assert problems == []


async def test_cancelling_the_awaiting_task_cancels_the_call(problems):
    task = asyncio.ensure_future(hooks.sleep(60_000, 1))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await settle(quiet)
    assert problems == []


async def test_an_outcome_that_arrives_after_cancellation_is_dropped_quietly(problems):
    futures = [hooks.sleep(0, i) for i in range(200)]
    for future in futures:
        future.cancel()
    await settle(quiet)
    assert all(future.cancelled() for future in futures)
    assert problems == []


async def test_create_task_and_task_groups_refuse_the_future_after_its_request_went(devserver):
    client = Client.new(devserver.base_url, "key")
    with pytest.raises(TypeError, match=r"^a coroutine was expected, got <Future pending"):
        asyncio.create_task(client.insert("refused", {"id": "by-create-task"}))

    # Inside a TaskGroup the TypeError leaves the block wrapped in an
    # ExceptionGroup: `except TypeError` misses it, `except* TypeError` takes it.
    with pytest.raises(ExceptionGroup):
        try:
            async with asyncio.TaskGroup() as group:
                group.create_task(client.insert("refused", {"id": "by-group"}))
        except TypeError:
            pytest.fail("a plain except caught the refusal")
    caught = []
    try:
        async with asyncio.TaskGroup() as group:
            group.create_task(client.insert("refused", {"id": "by-group-caught"}))
    except* TypeError as refusal:
        caught = [type(error) for error in refusal.exceptions]
    assert caught == [TypeError]

    # Each insert had started before its refusal, and is carried out on the
    # run time's own time: until the first one lands there is no collection.
    async def all_stored():
        try:
            ids = sorted(record["id"] for record in await client.find("refused"))
        except RuntimeError as error:
            if str(error) != "Find failed: Record not found":
                raise
            return False
        return ids == ["by-create-task", "by-group", "by-group-caught"]
    await eventually(all_stored)


async def test_a_call_never_awaited_still_completes():
    hooks.sleep(1, 1)  # the bridge keeps the future until the body is done
    await settle(quiet)


LEAK_CHECK = """
import asyncio, os, socket
import _marlune_client as native
from marlune_client import Client
hooks = native._testing

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

async def main():
    listener = socket.socket()  # listens, never accepts: every call hangs until cancelled
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    client = Client.new(f"http://127.0.0.1:{listener.getsockname()[1]}", "key", timeout_secs=3600)

    async def cancelled_batch():
        futures = [client.refresh_token() for _ in range(500)]
        await asyncio.sleep(0.01)
        started = hooks.bridge_stats()["running_bodies"]
        for future in futures:
            future.cancel()
        results = await asyncio.gather(*futures, return_exceptions=True)
        assert all(isinstance(r, asyncio.CancelledError) for r in results)
        deadline = asyncio.get_running_loop().time() + 20  # a hang guard, not a timing
        while hooks.bridge_stats()["running_bodies"] or hooks.bridge_stats()["pending_calls"]:
            assert asyncio.get_running_loop().time() < deadline, hooks.bridge_stats()
            await asyncio.sleep(0.001)
        return started

    for _ in range(4):
        await cancelled_batch()
    before = rss()
    started = [await cancelled_batch() for _ in range(20)]
    print(rss() - before, min(started), len(asyncio.all_tasks()))

asyncio.run(main())
"""


def test_ten_thousand_cancelled_calls_leave_no_body_and_no_memory_behind(tmp_path):
    # A process of its own, with one malloc arena: the worker threads' arenas
    # would otherwise grow for a while and hide a leak in their noise.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    out = subprocess.run([sys.executable, "-c", LEAK_CHECK], capture_output=True, text=True, env=env, cwd=tmp_path,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    growth, least_started, tasks = map(int, out.stdout.split())
    assert least_started == 500  # every body was running (connecting or reading) when cancelled
    assert tasks == 1
    # AddressSanitizer keeps freed memory in quarantine: the figure means nothing there.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert growth < 4 * 1024 * 1024, f"RSS grew by {growth} bytes over 10,000 cancelled calls"


def test_two_loops_in_two_threads_each_get_their_own_results():
    outcomes = {}

    def run(tag):
        async def main():
            values = await asyncio.gather(*(hooks.sleep(1, tag * 10_000 + i) for i in range(300)))
            threads = {await hooks.result_thread() for _ in range(20)}
            return values, threads

        outcomes[tag] = (asyncio.run(main()), threading.get_ident())

    workers = [threading.Thread(target=run, args=(tag,)) for tag in (1, 2)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for tag in (1, 2):
        (values, threads), ident = outcomes[tag]
        assert values == [tag * 10_000 + i for i in range(300)]
        assert threads == {ident}


def test_a_closed_loop_drops_its_pending_results_quietly():
    async def leave_calls_running():
        for i in range(50):
            hooks.sleep(20, i)

    asyncio.run(leave_calls_running())  # the loop closes with the bodies still running

    async def next_loop():
        await settle(quiet)
        return hooks.bridge_stats()["loops"]

    # Only loops still open keep a completion queue (this one, and the test
    # session's own if it has one).
    assert asyncio.run(next_loop()) <= 2


ERRORS = [
    ("http", "boom", 0, "HTTP request failed: boom"),
    ("api", "bad input", 422, "API error (422): bad input"),
    ("token_expired", "", 0, "Token expired, please refresh"),
    ("invalid_url", "empty host", 0, "Invalid URL: empty host"),
    ("serialization", "eof", 0, "Serialization error: eof"),
    ("websocket", "closed", 0, "WebSocket error: closed"),
    ("connection", "refused", 0, "Connection error: refused"),
    ("timeout", "", 0, "Operation timed out"),
    ("service_unavailable", "busy", 0, "Service unavailable: busy"),
    ("invalid_config", "no key", 0, "Invalid configuration: no key"),
    ("not_found", "", 0, "Record not found"),
    ("validation", "bad", 0, "Validation error: bad"),
    ("auth", "denied", 0, "Authentication error: denied"),
    ("tool_execution", "crash", 0, "Tool execution failed: crash"),
]


@pytest.mark.parametrize("kind, text, number, shown", ERRORS)
async def test_client_errors_raise_runtime_error_with_the_context_text(kind, text, number, shown):
    with pytest.raises(RuntimeError) as excinfo:
        await hooks.fail_with(kind, text, number, "Insert failed")
    assert type(excinfo.value) is RuntimeError
    assert excinfo.value.args == (f"Insert failed: {shown}",)


@pytest.mark.parametrize("seconds", [0, 30, 2**64 - 1])
async def test_rate_limit_errors_raise_rate_limit_error_with_the_seconds_only(seconds):
    with pytest.raises(RateLimitError) as excinfo:
        await hooks.fail_with("rate_limit", "", seconds, "Insert failed")
    assert type(excinfo.value) is native.RateLimitError
    assert excinfo.value.args == (seconds,)
    assert str(excinfo.value) == str(seconds)


def test_the_bridge_works_under_uvloop():
    uvloop = pytest.importorskip("uvloop")

    async def main():
        assert await hooks.result_thread() == threading.get_ident()
        assert await asyncio.gather(*(hooks.sleep(0, i) for i in range(1000))) == list(range(1000))
        future = hooks.sleep(60_000, 1)
        await asyncio.sleep(0)
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        with pytest.raises(RateLimitError):
            await hooks.fail_with("rate_limit", "", 5, "x")
        client = Client.new("http://127.0.0.1:9", "key", should_retry=False)
        with pytest.raises(RuntimeError, match="^Token refresh failed: "):
            await client.refresh_token()
        await settle(quiet)

    # asyncio.Runner would do, but only from Python 3.11 on.
    loop = uvloop.new_event_loop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
