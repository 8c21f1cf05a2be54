"""Client.subscribe_sse and SubscriptionReceiver end to end against the stand-in server."""

import asyncio
import gc
import itertools
import urllib.parse

import pytest

import _marlune_client as native
from devserver.testing import header
from marlune_client import Client, SubscriptionReceiver
from waiting import eventually

hooks = native._testing


@pytest.fixture
def client(devserver):
    return Client.new(devserver.base_url, "key", should_retry=False, schema_cache=True)


def mutation(collection, record_id, records=None):
    payload = {"collection": collection, "event": "insert", "record_ids": [record_id], "timestamp": "t"}
    if records is not None:
        payload["records"] = records
    return payload


async def subscribed(devserver, client, collection, **filters):
    receiver = await client.subscribe_sse(collection, **filters)
    # The route joins the store's feed before its head goes out.
    assert devserver.control.sse_streams()
    return receiver


async def test_a_rest_insert_arrives_as_a_dict_whatever_the_cuts(devserver, client):
    receiver = await subscribed(devserver, client, "people", filter_field="team", filter_value="red & blue")
    [request] = devserver.control.requests("/api/subscribe")
    assert request.target == "/api/subscribe/people?filter_field=team&filter_value=red+%26+blue"
    assert header(request, "Accept") == "text/event-stream"
    assert header(request, "Authorization").startswith("Bearer ")

    # Each event cut between "\r" and "\n" and inside its first non-ASCII character.
    devserver.control.sse(line_ending="crlf", split_crlf=True, split_utf8=True, chunk_pause=0.01)
    await client.insert("people", {"id": "p1", "team": "red & blue", "name": "Zoë"})
    await client.insert("people", {"id": "p2", "team": "green"})  # filtered out by the server
    devserver.control.notify("mutation", mutation("people", "p3", records=[{"team": "red & blue"}]))
    first = await asyncio.wait_for(receiver.recv(), 5)
    assert list(first) == ["collection", "event", "record_ids", "timestamp", "records"]
    assert (first["collection"], first["event"], first["record_ids"]) == ("people", "insert", ["p1"])
    assert first["records"] == [{"id": "p1", "team": "red & blue", "name": "Zoë"}]
    assert (await asyncio.wait_for(receiver.recv(), 5))["record_ids"] == ["p3"]


async def test_schema_changes_reach_the_cache_and_never_the_receiver(devserver, client):
    receiver = await subscribed(devserver, client, "orders")
    for version, alias in ((2, "order_id"), (1, "stale")):
        devserver.control.notify("schema_changed", {"collection": "orders", "version": version,
                                                    "primary_key_alias": alias})
    devserver.control.notify("mutation", mutation("orders", "o1"))
    assert (await asyncio.wait_for(receiver.recv(), 5))["record_ids"] == ["o1"]
    assert hooks.schema_cache_entry(client, "orders") == (2, "order_id")


async def test_the_end_of_the_stream_gives_what_was_queued_then_none(devserver, client):
    receiver = await subscribed(devserver, client, "c")
    for n in range(3):
        devserver.control.notify("mutation", mutation("c", f"r{n}"))
    devserver.control.sse_end()
    got = [await asyncio.wait_for(receiver.recv(), 5) for _ in range(5)]
    # Without records, a notification is a dict of four keys.
    assert got[:3] == [{"collection": "c", "event": "insert", "record_ids": [f"r{n}"], "timestamp": "t"}
                       for n in range(3)]
    assert got[3:] == [None, None]


async def test_a_full_channel_holds_the_stream_back_without_losing_anything(devserver, client):
    receiver = await subscribed(devserver, client, "many")
    total = 300  # past the channel's 256
    for n in range(total):
        devserver.control.notify("mutation", mutation("many", str(n)))
    # All of it is written before Python reads one.
    await eventually(lambda: devserver.control.sse_streams()[0]["sent"] == total)
    got = [(await asyncio.wait_for(receiver.recv(), 5))["record_ids"][0] for _ in range(total)]
    assert got == [str(n) for n in range(total)]


async def test_recv_calls_take_turns_and_a_cancelled_one_takes_nothing(devserver, client):
    receiver = await subscribed(devserver, client, "c")
    waiting = asyncio.ensure_future(receiver.recv())
    await asyncio.sleep(0)  # the task makes its call
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    # The cancellation may reach the wait only after a value came: that value
    # still goes to the next call.
    devserver.control.notify("mutation", mutation("c", "r0"))
    first, second = receiver.recv(), receiver.recv()
    devserver.control.notify("mutation", mutation("c", "r1"))
    got = [(await asyncio.wait_for(f, 5))["record_ids"][0] for f in (first, second)]
    assert sorted(got) == ["r0", "r1"]


async def test_dropping_the_receiver_ends_the_stream_at_the_next_notification(devserver, client):
    receiver = await subscribed(devserver, client, "c")
    del receiver
    gc.collect()
    # The reader notices at its next notification and closes the connection;
    # the server notices when a later write fails.
    numbers = itertools.count()

    def stream_gone():
        if not devserver.control.sse_streams():
            return True
        devserver.control.notify("mutation", mutation("c", str(next(numbers))))
        return False
    await eventually(stream_gone)


@pytest.mark.parametrize("collection, message", [
    ("gone", "SSE subscribe failed: API error (404): SSE subscribe failed: 404 Not Found"),
    # The transport's own text follows.
    ("dropped", "SSE subscribe failed: API error (0): SSE connection failed: "),
    ("..", 'SSE subscribe failed: API error (0): Invalid SSE URL: path segment ".." refused: a dot segment '
           "would be folded into the path and change the route"),
    ("", 'SSE subscribe failed: API error (0): Invalid SSE URL: path segment "" refused: an empty segment can '
         "be merged with its neighbour and change the route"),
])
async def test_failures_raise_with_the_context_text(devserver, client, collection, message):
    devserver.control.script("GET", "/api/subscribe/gone", {"status": 404})
    devserver.control.script("GET", "/api/subscribe/dropped", {"drop": "close"})
    with pytest.raises(RuntimeError) as caught:
        await client.subscribe_sse(collection)
    assert str(caught.value) == message if collection != "dropped" else str(caught.value).startswith(message)
    # A refused name is refused before anything is sent.
    assert bool(devserver.control.requests("/api/subscribe")) == (collection in ("gone", "dropped"))


async def test_names_travel_as_one_segment_below_the_base_path(devserver):
    client = Client.new(devserver.base_url + "/", "key")
    devserver.control.script("GET", "/api/subscribe/", {"status": 404}, prefix=True)
    with pytest.raises(RuntimeError):
        await client.subscribe_sse("a/b?c#d")
    [request] = devserver.control.requests("/api/subscribe")
    assert request.target == "/api/subscribe/" + urllib.parse.quote("a/b?c#d", safe="")


def test_arguments_and_the_class():
    client = Client.new("http://127.0.0.1:9", "key")
    with pytest.raises(TypeError):
        client.subscribe_sse(1)
    with pytest.raises(TypeError):
        client.subscribe_sse("c", filter_value=2)
    with pytest.raises(TypeError):
        SubscriptionReceiver()
    assert SubscriptionReceiver.recv.__doc__.startswith(
        "Receive the next mutation notification. Returns None when the subscription ends.")
    assert Client.subscribe_sse.__doc__ == ("Subscribe to collection mutations via SSE (Server-Sent Events).\n"
                                            "Returns a receiver that yields mutation notification dicts.")


async def test_cancelling_the_subscription_while_it_connects_stops_it(devserver, client):
    # Answered only after a minute, past the guard below: the body ends only if the cancellation stops it.
    devserver.control.script("GET", "/api/subscribe/slow", {"delay_ms": 60_000, "status": 200})
    pending = asyncio.ensure_future(client.subscribe_sse("slow"))
    await eventually(lambda: devserver.control.requests("/api/subscribe"))
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    await eventually(lambda: hooks.bridge_stats()["running_bodies"] == 0)
