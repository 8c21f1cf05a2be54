"""Large find answers are read only a few at a time ahead of the event loop: while the
loop is busy the others wait in their sockets, and every call still completes, or ends
as cancelled, once the loop takes the answers read before them."""

import asyncio
import time

import pytest

from _marlune_client import _testing
from marlune_client import Client, SerializationFormat
from waiting import eventually

HOUR_MS = 3_600_000


def poll(holds, guard=10.0):
    """Blocks the loop thread until `holds()`; False after `guard` seconds (a hang)."""
    ends = time.monotonic() + guard
    while not holds():
        if time.monotonic() > ends:
            return False
        time.sleep(0.005)
    return True


@pytest.fixture
def one_answer_ahead():
    """Answers of 4 KiB or more count; the second one waits for the first to be let go."""
    old = _testing.read_budget(4096, 8192, HOUR_MS)
    yield
    _testing.read_budget(*old)


async def test_large_finds_wait_for_the_loop_and_all_complete(devserver, one_answer_ahead):
    client = Client.new(devserver.base_url, "key", format=SerializationFormat.Json)
    for n in range(8):
        await client.insert("big", {"n": n, "text": "x" * 1000})
    expected = await client.find("big")
    waited = _testing.read_budget_stats()["waited"]

    calls = [client.find("big") for _ in range(12)]
    # The loop thread is held here: one answer is read, the other eleven wait.
    assert poll(lambda: _testing.read_budget_stats()["waiting"] == 11), _testing.read_budget_stats()
    calls[-1].cancel()
    results = await asyncio.wait_for(asyncio.gather(*calls[:-1]), 30)
    assert results == [expected] * 11
    assert calls[-1].cancelled()

    def let_go():
        stats = _testing.read_budget_stats()
        return stats if stats["held"] == 0 and stats["waiting"] == 0 else None
    stats = await eventually(let_go, describe=_testing.read_budget_stats)
    assert stats == {"held": 0, "waiting": 0, "waited": stats["waited"]}
    assert stats["waited"] - waited >= 10
    assert await client.find("big") == expected
