"""The transport end to end against servers that misbehave: a large answer
arrives whole, and a write whose connection dropped is reported, not sent again."""

import json
import urllib.request

import pytest

from marlune_client import Client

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
