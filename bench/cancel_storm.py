"""A storm of cancelled calls: REST calls waiting on a slow answer, WebSocket
calls waiting on an answer that never comes, and receivers' recv() waiting on
a subscription and a chat stream, all cancelled in rounds of a few hundred at
different points of their lives (before they start, while they run).

Afterwards no call may be left running, no asyncio task may be left, and the
client, its WebSocket and both receivers still work. Prints one JSON line:
the calls cancelled, RSS growth after the first tenth of them (see storm()),
the bodies and tasks left over, and the seconds taken.

    .venv/bin/python bench/cancel_storm.py                # 100,000 calls
    .venv/bin/python bench/cancel_storm.py --calls 3000   # what the tests run

Run it from the repository root (it starts the stand-in server itself), on
the test build of the module (it reads the bridge's counters)."""

import argparse
import asyncio
import json
import os
import sys
import time
from pathlib import Path

sys.path.append(str(Path(__file__).resolve().parents[1]))

import _marlune_client as native  # noqa: E402
from devserver.testing import DevServer  # noqa: E402
from marlune_client import Client  # noqa: E402

ROUND = 600  # calls per round, shared evenly among the kinds


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def stats():
    return native._testing.bridge_stats()


async def settle(guard_secs=30):
    """Waits until every cancelled body has ended; a hang guard, not a timing."""
    deadline = time.monotonic() + guard_secs
    while stats()["running_bodies"] or stats()["pending_calls"]:
        if time.monotonic() > deadline:
            raise AssertionError(f"calls left running after cancellation: {stats()}")
        await asyncio.sleep(0.002)


async def episode(server, client, calls, kinds, first_round):
    """One WebSocket connection's share of the storm: `calls` cancelled calls,
    then a check that everything still works, then close()."""
    control = server.control
    ws = await client.websocket(server.base_url.replace("http://", "ws://", 1))
    subscription = await ws.subscribe("books")
    chat = await ws.chat_send("c1", "[chunks:3][pause:3600] x")
    assert (await chat.recv())["type"] == "chunk"
    # REST finds are answered an hour late; WebSocket finds never.
    control.script("GET", "/api/find/", {"delay_ms": 3_600_000, "passthrough": True, "count": 10**9}, prefix=True)
    control.ws(mute=["FindById"])

    starters = {
        "rest": lambda i: client.find_by_id("books", "b"),
        "websocket": lambda i: ws.ws_find_by_id("books", "b"),
        "receivers": lambda i: (subscription if i % 2 else chat).recv(),
    }
    chosen = [starters[kind] for kind in kinds]

    async def cancel_round(index):
        futures = [start(i) for i in range(ROUND // len(chosen)) for start in chosen]
        # Every other round is cancelled at once, before most bodies start;
        # the others once the calls are under way.
        if index % 2:
            await asyncio.sleep(0.02)
        for future in futures:
            future.cancel()
        results = await asyncio.gather(*futures, return_exceptions=True)
        assert all(isinstance(r, asyncio.CancelledError) for r in results), [r for r in results if not
                                                                            isinstance(r, asyncio.CancelledError)][:3]
        await settle()
        return len(futures)

    cancelled = 0
    while cancelled < calls:
        cancelled += await cancel_round(first_round + cancelled // ROUND)

    # Everything still works: no lock, turn or waiter was left behind.
    control.clear_scripts()
    control.ws(mute=[])
    assert (await asyncio.wait_for(client.find_by_id("books", "b"), 10))["id"] == "b"
    assert (await asyncio.wait_for(ws.ws_find_by_id("books", "b"), 10))["id"] == "b"
    marker = f"after-{first_round}"
    await asyncio.wait_for(ws.ws_insert("books", {"id": marker}), 10)
    event = await asyncio.wait_for(subscription.recv(), 10)
    assert event is not None and marker in json.dumps(event, default=str), event
    await ws.cancel_chat("c1")
    assert (await asyncio.wait_for(chat.recv(), 10))["type"] == "error"
    await ws.close()
    return cancelled


async def storm(server, calls, kinds):
    """A WebSocket request whose caller gave up keeps its entry until its
    answer comes or its connection ends, and this server never answers: each
    connection carries a tenth of the storm and is then closed. Growth is
    measured from the end of the first one, so that it shows what keeps
    growing with the number of calls, not what one connection holds."""
    client = Client.new(server.base_url, "key", max_retries=0)
    await client.insert("books", {"id": "b"})
    share = max(ROUND, calls // 10)
    started = time.monotonic()
    cancelled = await episode(server, client, share, kinds, 0)
    before = rss()
    while cancelled < calls:
        cancelled += await episode(server, client, min(share, calls - cancelled), kinds, cancelled // ROUND)
    growth = rss() - before
    seconds = time.monotonic() - started
    leftover_tasks = len(asyncio.all_tasks()) - 1
    return {"calls": cancelled, "rss_growth_bytes": growth, "running_bodies": stats()["running_bodies"],
            "pending_calls": stats()["pending_calls"], "leftover_tasks": leftover_tasks, "seconds": round(seconds, 1)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--kinds", default="rest,websocket,receivers",
                        help="which calls to cancel, comma-separated (default: all three)")
    args = parser.parse_args()
    with DevServer(extra_args=["--log-limit", "1000"]) as server:
        print(json.dumps(asyncio.run(storm(server, args.calls, args.kinds.split(",")))), flush=True)


if __name__ == "__main__":
    main()
