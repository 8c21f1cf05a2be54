"""The transport end to end against servers that misbehave: a stalled answer ends
at the client's time-out, a large answer arrives whole, a write whose
connection dropped is reported, not sent again, and an error body is read in
the charset the server names."""

import asyncio
import base64
import json
import urllib.request

import pytest

from marlune_client import Client
from rogue_server import MisbehavingServer

# Guards only turn a hang into a failure; with timeout_secs=1 every call below
# ends in about a second.
GUARD_SECS = 10


async def never_answer(writer):
    await asyncio.Event().wait()


async def stall_after_head(writer):
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n")
    await asyncio.Event().wait()


async def send_less_than_promised(writer):
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{}")
    await asyncio.Event().wait()


async def trickle_head(writer):
    # Forty-odd bytes, a fifth of a second apart: the answer would be whole after
    # about nine seconds.
    for byte in b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}":
        writer.write(bytes([byte]))
        await asyncio.sleep(0.2)
    await asyncio.Event().wait()


STALLS = [
    pytest.param(never_answer, id="never-answers"),
    pytest.param(stall_after_head, id="stalls-after-head"),
    pytest.param(send_less_than_promised, id="body-shorter-than-its-length"),
    pytest.param(trickle_head, id="trickled-head"),
]


@pytest.mark.parametrize("stall", STALLS)
async def test_a_stalled_answer_ends_at_the_time_out_without_a_retry(stall):
    async with MisbehavingServer(stall) as server:
        client = Client.new(server.url, "key", timeout_secs=1)
        with pytest.raises(RuntimeError) as caught:
            await asyncio.wait_for(client.find_by_id("people", "1"), GUARD_SECS)
        text = str(caught.value)
        assert text.startswith("Find failed: HTTP request failed: "), text
        assert "timed out" in text, text
        assert server.data_requests == 1


async def test_health_of_a_server_that_never_answers_is_false_after_the_time_out():
    async with MisbehavingServer(never_answer) as server:
        client = Client.new(server.url, "key", timeout_secs=1)
        assert await asyncio.wait_for(client.health(), GUARD_SECS) is False


# ---------------------------------------------------------------------------
# Large answers


def insert_directly(server, collection, records):
    """Stores records through the server's own routes, independent of the client."""
    def call(path, body, token=None):
        request = urllib.request.Request(server.base_url + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        if token:
            request.add_header("Authorization", f"Bearer {token}")
        with urllib.request.urlopen(request) as answer:
            return json.loads(answer.read())

    token = call("/api/auth/token", {"api_key": "setup"})["token"]
    for record in records:
        call(f"/api/insert/{collection}", record, token)


async def test_find_all_of_an_answer_over_eight_mebibytes(devserver):
    # About 9 MB of JSON in one answer with a Content-Length.
    records = [{"id": "r%02d" % i, "text": chr(ord("a") + i % 26) * 100_000} for i in range(90)]
    insert_directly(devserver, "big", records)
    client = Client.new(devserver.base_url, "key")
    found = await client.find_all("big", 1000)
    assert sorted((r["id"], r["text"]) for r in found) == [(r["id"], r["text"]) for r in records]


# ---------------------------------------------------------------------------
# Writes


async def test_an_insert_whose_reused_connection_drops_is_reported_and_not_sent_again(devserver):
    client = Client.new(devserver.base_url, "key")
    await client.insert("people", {"id": "a"})
    # The next insert reaches the kept-alive connection, which then closes
    # without an answer: the client cannot know whether the server applied it.
    devserver.control.script("POST", "/api/insert/", {"drop": "close"}, prefix=True)
    with pytest.raises(RuntimeError) as caught:
        await client.insert("people", {"id": "b"})
    assert str(caught.value).startswith("Insert failed: HTTP request failed: "), str(caught.value)
    inserts = devserver.control.requests("/api/insert/")
    assert len(inserts) == 2
    assert inserts[0].connection == inserts[1].connection


# ---------------------------------------------------------------------------
# Error texts in the charset the server names

LATIN1_ERROR = {"status": 400, "headers": {"Content-Type": "text/plain; charset=iso-8859-1"},
                "body_base64": base64.b64encode("café".encode("latin-1")).decode()}


@pytest.mark.parametrize("call, method, path, text", [
    pytest.param(lambda c: c.insert("people", {"a": 1}), "POST", "/api/insert/",
                 "Insert failed: API error (400): café", id="record"),
    pytest.param(lambda c: c.kv_get("k"), "GET", "/api/kv/", "KV get failed: API error (400): café", id="key-value"),
    pytest.param(lambda c: c.delete_chat_session("c"), "DELETE", "/api/chat/",
                 "Delete session failed: API error (400): café", id="status-only"),
    pytest.param(lambda c: c.delete_function("f"), "DELETE", "/api/functions",
                 "Delete script failed: API error (400): café", id="function"),
    pytest.param(lambda c: c.raw_completion_stream("s", "m", None, None, None), "POST", "/api/chat/complete/stream",
                 "raw_completion_stream failed: API error (400): café", id="stream"),
    pytest.param(lambda c: c.embed("t", "m"), "POST", "/api/embed", "Embed failed: API error (400): café",
                 id="embedding"),
    pytest.param(lambda c: c.refresh_token(), "POST", "/api/auth/token",
                 "Token refresh failed: Authentication error: Failed to get token (400 Bad Request): café", id="token"),
])
async def test_an_error_body_is_read_in_the_charset_its_content_type_names(devserver, call, method, path, text):
    client = Client.new(devserver.base_url, "key")
    devserver.control.script(method, path, LATIN1_ERROR, prefix=True)
    with pytest.raises(RuntimeError) as caught:
        await call(client)
    assert str(caught.value) == text


async def test_a_whole_completion_stream_is_read_in_the_charset_its_content_type_names(devserver):
    # The plain form reads the body whole as text; the progress form decodes
    # each piece as UTF-8 by itself, as it arrives.
    body = 'event: token\ndata: {"token":"café"}\n\nevent: done\ndata: {}\n\n'.encode("latin-1")
    devserver.control.script("POST", "/api/chat/complete/stream", {
        "status": 200, "headers": {"Content-Type": "text/event-stream; charset=iso-8859-1"},
        "body_base64": base64.b64encode(body).decode()})
    client = Client.new(devserver.base_url, "key")
    assert await client.raw_completion_stream("s", "m", None, None, None) == {"content": "café"}
