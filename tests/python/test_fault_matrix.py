"""The client against servers that break in every way a network or a server
can: each case ends in its documented error or result within its time-out,
with memory bounded, without a hang, a crash or a lost acknowledged write.

Stalls (no answer, a head and no body, a body shorter than its Content-Length,
a trickled head under the client's own time-out) are in
test_transport_faults.py; a WebSocket dropped under open subscriptions and
chat streams is in test_websocket.py."""

import asyncio
import functools
import os
import resource
import zlib

import pytest

import _marlune_client as native
from devserver.testing import DevServer
from marlune_client import Client, RateLimitError
from rogue_server import MisbehavingServer
from waiting import eventually

# Guards only turn a hang into a failure.
GUARD_SECS = 90
MIB = 1 << 20
# The largest body the client holds, once inflated: 256 MiB.
BODY_CAP = 256 * MIB


SANITIZED = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan"))


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def current_rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


async def no_call_left_running():
    await eventually(lambda: native._testing.bridge_stats()["running_bodies"] == 0,
                     describe=native._testing.bridge_stats)


# ---------------------------------------------------------------------------
# Answers that are not HTTP, or too much of it


@functools.cache
def endless_gzip():
    # Zeros compress about a thousandfold: 300 MiB once inflated, well past the
    # cap, in a few hundred kilobytes on the wire.
    packer = zlib.compressobj(1, zlib.DEFLATED, 31)
    chunk = bytes(MIB)
    return b"".join([packer.compress(chunk) for _ in range(300)] + [packer.flush()])


async def close_mid_head(writer):
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: applic")


async def close_mid_body(writer):
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"id\": \"1\", ")


async def invalid_status_line(writer):
    writer.write(b"HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\n{}")


async def no_status_line(writer):
    writer.write(b"<html>hello</html>\r\n\r\n")


async def megabytes_of_header(writer):
    writer.write(b"HTTP/1.1 200 OK\r\nX-Filler: " + b"a" * (8 * MIB) + b"\r\nContent-Length: 2\r\n\r\n{}")


async def endless_gzip_body(writer):
    bomb = endless_gzip()
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(bomb) + bomb)


BROKEN_ANSWERS = [
    pytest.param(close_mid_head, r"closed in the middle of the response$", 0, id="closed-mid-head"),
    pytest.param(close_mid_body, r"closed in the middle of the response$", 0, id="closed-mid-body"),
    pytest.param(invalid_status_line, r"invalid HTTP response from .*: bad status$", 0, id="invalid-status-line"),
    pytest.param(no_status_line, r"invalid HTTP response from .*: bad version$", 0, id="no-status-line"),
    pytest.param(megabytes_of_header, r"response header from .* is too large$", 64 * MIB, id="megabytes-of-header"),
    pytest.param(endless_gzip_body, r"gzip body exceeds 268435456 bytes once inflated$", BODY_CAP + 64 * MIB,
                 id="gzip-inflating-past-the-cap"),
]


@pytest.mark.parametrize("answer, detail, memory", BROKEN_ANSWERS)
async def test_a_broken_answer_is_an_http_error_sent_once_with_memory_bounded(answer, detail, memory):
    endless_gzip()  # made before the call, not while the client waits for it
    async with MisbehavingServer(answer) as server:
        # Each answer ends by itself; the time-out is only far off.
        client = Client.new(server.url, "key", timeout_secs=60)
        before = current_rss()
        with pytest.raises(RuntimeError, match=r"^Find failed: HTTP request failed: .*" + detail) as caught:
            await asyncio.wait_for(client.find_by_id("people", "1"), GUARD_SECS)
        # Under a sanitizer the figure measures the sanitizer: ThreadSanitizer's
        # shadow memory grows with what the call touches, and AddressSanitizer's
        # quarantine keeps freed memory. The error assertions hold there too.
        if memory and not SANITIZED:
            assert peak_rss() - before < memory, caught.value
        # An HTTP error is final: never retried, never resent on another connection.
        assert server.data_requests == 1
        await no_call_left_running()


async def test_a_trickled_answer_cancelled_by_the_callers_wait_for_closes_its_connection():
    async def one_byte_a_second(writer):
        for byte in b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}":
            writer.write(bytes([byte]))
            await writer.drain()
            await asyncio.sleep(1)

    async with MisbehavingServer(one_byte_a_second) as server:
        client = Client.new(server.url, "key", timeout_secs=60)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.find_by_id("people", "1"), 1.5)
        await no_call_left_running()
        # The cancelled call let go of its socket: the server's next byte fails.
        await eventually(lambda: server.closed_by_client)
        assert server.closed_by_client == 1
        assert server.data_requests == 1


# ---------------------------------------------------------------------------
# Rate limits and unavailability


async def stored(devserver, client, record_id="r1"):
    await client.insert("people", {"id": record_id})
    devserver.control.clear_log()


def find_requests(devserver):
    return len(devserver.control.requests("/api/find/"))


async def test_a_storm_of_429_with_retry_after_0_is_retried_at_once_by_every_call(devserver):
    client = Client.new(devserver.base_url, "key", max_retries=3)
    await stored(devserver, client)
    calls = 50
    devserver.control.script("GET", "/api/find/", {"status": 429, "headers": {"retry-after": "0"},
                                                   "count": calls * 4}, prefix=True)
    outcomes = await asyncio.wait_for(
        asyncio.gather(*(client.find_by_id("people", "r1") for _ in range(calls)), return_exceptions=True),
        GUARD_SECS)
    assert all(isinstance(o, RateLimitError) and o.args == (0,) for o in outcomes), outcomes[:3]
    assert find_requests(devserver) == calls * 4  # each: the first attempt and three retries
    # The storm over, the same client carries on.
    assert (await client.find_by_id("people", "r1"))["id"] == "r1"


RETRY_AFTER = [
    # header value, the seconds RateLimitError carries (60 when unreadable)
    pytest.param("18446744073709551615", 18446744073709551615, id="huge"),
    pytest.param("-1", 60, id="negative"),
    pytest.param("soon", 60, id="not-a-number"),
    pytest.param("1.5", 60, id="fraction"),
]


async def waits_before_its_second_attempt(devserver, retrying):
    """The retrying call's first attempt reaches the server, then it waits out a
    long delay: nothing more is sent within a second, and cancelling ends it."""
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(retrying.find_by_id("people", "r1"), 1.0)
    assert find_requests(devserver) == 1
    await no_call_left_running()


@pytest.mark.parametrize("value, seconds", RETRY_AFTER)
async def test_an_odd_retry_after_is_read_as_documented_and_never_hurries_a_retry(devserver, value, seconds):
    answer = {"status": 429, "headers": {"retry-after": value}}
    retrying = Client.new(devserver.base_url, "key", max_retries=3)
    single = Client.new(devserver.base_url, "key", max_retries=0)
    await stored(devserver, retrying)

    devserver.control.script("GET", "/api/find/", answer, prefix=True)
    with pytest.raises(RateLimitError) as caught:
        await asyncio.wait_for(single.find_by_id("people", "r1"), GUARD_SECS)
    assert caught.value.args == (seconds,)

    # A retrying call waits its capped minute before the next attempt: nothing
    # more reaches the server in the meantime, and cancelling ends the wait.
    devserver.control.clear_log()
    devserver.control.script("GET", "/api/find/", {**answer, "count": 10}, prefix=True)
    await waits_before_its_second_attempt(devserver, retrying)


async def test_a_storm_of_503_is_final_without_retries_and_waited_out_with_them(devserver):
    single = Client.new(devserver.base_url, "key", max_retries=0)
    retrying = Client.new(devserver.base_url, "key", max_retries=3)
    await stored(devserver, single)
    busy = {"status": 503, "json": {"code": 503, "message": "busy"}, "headers": {"retry-after": "0"}}
    devserver.control.script("GET", "/api/find/", {**busy, "count": 100}, prefix=True)
    outcomes = await asyncio.wait_for(
        asyncio.gather(*(single.find_by_id("people", "r1") for _ in range(40)), return_exceptions=True), GUARD_SECS)
    assert {str(o) for o in outcomes} == {"Find failed: Service unavailable: busy"}
    assert find_requests(devserver) == 40

    # retry-after is not read on a 503: the next attempt is ten seconds away.
    devserver.control.clear_log()
    await waits_before_its_second_attempt(devserver, retrying)


# ---------------------------------------------------------------------------
# Tokens, connections and servers that go away


TOKEN_REFUSALS = [
    # the token route's answer (None: the API key is refused), the text after "Authentication error: "
    pytest.param({"status": 429, "json": {"code": 429, "message": "slow down"}, "headers": {"retry-after": "0"}},
                 'Failed to get token (429 Too Many Requests): {"code":429,"message":"slow down"}', id="429"),
    pytest.param({"status": 503, "json": {"code": 503, "message": "busy"}, "headers": {"retry-after": "0"}},
                 'Failed to get token (503 Service Unavailable): {"code":503,"message":"busy"}', id="503"),
    pytest.param(None, "Failed to get token (401 Unauthorized): invalid API key", id="refused-key"),
]


@pytest.mark.parametrize("answer, text", TOKEN_REFUSALS)
async def test_the_token_request_is_never_retried_at_the_first_call_or_a_renewal(devserver, answer, text):
    def refuse_tokens():
        if answer:
            devserver.control.script("POST", "/api/auth/token", {**answer, "count": 10})
        else:
            devserver.control.auth(refused_keys=["key"])

    async def find_fails_after(targets):
        devserver.control.clear_log()
        with pytest.raises(RuntimeError) as caught:
            await asyncio.wait_for(client.find_by_id("people", "r1"), GUARD_SECS)
        assert type(caught.value) is RuntimeError  # never RateLimitError
        assert str(caught.value) == "Find failed: Authentication error: " + text
        assert [r.target for r in devserver.control.requests()] == targets

    client = Client.new(devserver.base_url, "key", max_retries=3)
    refuse_tokens()
    await find_fails_after(["/api/auth/token"])

    devserver.control.reset()
    await stored(devserver, client)
    devserver.control.auth(revoke_tokens=True)
    refuse_tokens()
    await find_fails_after(["/api/find/people/r1", "/api/auth/token"])


async def test_tokens_expiring_and_revoked_mid_run_lose_no_acknowledged_write(devserver):
    client = Client.new(devserver.base_url, "key", max_retries=0)
    # Tokens that live 61 s are within a minute of expiry from the start: every
    # call fetches a fresh one while others use theirs.
    devserver.control.auth(token_lifetime=61)
    written = []
    for round_ in range(5):
        batch = [f"r{round_}-{i}" for i in range(40)]
        inserts = asyncio.gather(*(client.insert("people", {"id": rid}) for rid in batch))
        await asyncio.sleep(0.01)
        devserver.control.auth(revoke_tokens=True)
        answers = await asyncio.wait_for(inserts, GUARD_SECS)
        written += [a["id"] for a in answers]
        # A call refreshes once: the token that a fetch from before this round's
        # revocation may have left in the cache must not meet the next one too.
        await client.refresh_token()
    assert sorted(written) == sorted(f"r{r}-{i}" for r in range(5) for i in range(40))
    found = await client.find_all("people", 1000)
    assert sorted(r["id"] for r in found) == sorted(written)


async def test_writes_cut_off_by_a_dropped_websocket_end_and_every_acknowledged_one_is_stored(devserver):
    client = Client.new(devserver.base_url, "key", should_retry=False)
    ws = await client.websocket(devserver.base_url.replace("http://", "ws://", 1))
    # Answers trickle, 2 s for all: once every insert has reached the server,
    # the drop lands among them.
    devserver.control.ws(frame_delay=0.02)
    await ws.ws_insert("books", {"id": "first"})
    inserts = [asyncio.ensure_future(ws.ws_insert("books", {"id": f"b{i}"})) for i in range(100)]

    def all_received():
        (connection,) = devserver.control.ws_connections()
        return sum((entry["message"] or {}).get("type") == "Insert" for entry in connection["received"]) == 101
    await eventually(all_received)
    devserver.control.ws_drop()
    outcomes = await asyncio.wait_for(asyncio.gather(*inserts, return_exceptions=True), GUARD_SECS)
    acknowledged = {o["id"] for o in outcomes if isinstance(o, dict)}
    failures = {str(o) for o in outcomes if not isinstance(o, dict)}
    assert failures <= {"WS Insert failed: API error (0): Connection closed"}, failures
    assert failures, "the drop landed after every answer: nothing was cut off"

    devserver.control.ws(frame_delay=0)
    stored_ids = {r["id"] for r in await client.find_all("books", 1000)}
    assert acknowledged | {"first"} <= stored_ids
    await ws.close()


async def test_a_restarted_server_is_refused_meanwhile_and_served_again_afterwards(tmp_path):
    with DevServer() as first:
        port, url = first.port, first.base_url
        client = Client.new(url, "key", max_retries=0)
        await client.insert("people", {"id": "before"})
    # Down: a refused connection is an HTTP error and is not retried.
    with pytest.raises(RuntimeError, match=r"^Find failed: HTTP request failed: "):
        await asyncio.wait_for(client.find_by_id("people", "before"), GUARD_SECS)
    with DevServer(extra_args=["--port", str(port)]) as second:
        # A new process: the old token is unknown there (401, fetched again
        # once) and the pooled connection is gone.
        record = await asyncio.wait_for(client.insert("people", {"id": "after"}), GUARD_SECS)
        assert record["id"] == "after"
        assert [r.path for r in second.control.requests("/api/")] == [
            "/api/insert/people", "/api/auth/token", "/api/insert/people"]
