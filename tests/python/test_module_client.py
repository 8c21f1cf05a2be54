"""Client's token methods end to end against the stand-in server."""

import asyncio
import base64
import json

import pytest

from marlune_client import Client
import _marlune_client as native
from waiting import eventually

hooks = native._testing
TOKEN_ROUTE = "/api/auth/token"


def jwt_payload(token):
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


async def test_refresh_token_fetches_a_new_token_each_time(devserver):
    client = Client.new(devserver.base_url, "the-key")
    first = await client.refresh_token()
    second = await client.refresh_token()
    assert first != second
    assert jwt_payload(first)["sub"] == "devserver"
    requests = devserver.control.requests(TOKEN_ROUTE)
    assert [r.method for r in requests] == ["POST", "POST"]
    assert json.loads(requests[0].body) == {"api_key": "the-key"}


async def test_refresh_token_with_a_refused_key_raises_with_the_context_text(devserver):
    devserver.control.auth(refused_keys=["bad-key"])
    client = Client.new(devserver.base_url, "bad-key")
    with pytest.raises(RuntimeError) as excinfo:
        await client.refresh_token()
    assert type(excinfo.value) is RuntimeError
    message = str(excinfo.value)
    assert message.startswith("Token refresh failed: Authentication error: ")
    assert "401" in message and "invalid API key" in message


async def test_clear_token_cache_sends_nothing_and_never_raises(devserver):
    client = Client.new(devserver.base_url, "key")
    assert await client.clear_token_cache() is None
    assert await Client.new("http://127.0.0.1:9", "key").clear_token_cache() is None
    assert devserver.control.requests(TOKEN_ROUTE) == []


def test_a_call_without_a_running_loop_sends_nothing(devserver):
    client = Client.new(devserver.base_url, "key")
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.refresh_token()
    assert devserver.control.requests() == []


async def test_a_call_never_awaited_still_reaches_the_server(devserver):
    client = Client.new(devserver.base_url, "key")
    client.refresh_token()
    await eventually(lambda: len(devserver.control.requests(TOKEN_ROUTE)) == 1)


async def test_cancelling_a_call_in_flight_abandons_it_and_the_client_stays_usable(devserver):
    devserver.control.script("POST", TOKEN_ROUTE, {"delay_ms": 60_000, "passthrough": True})
    client = Client.new(devserver.base_url, "key")
    future = client.refresh_token()
    await eventually(lambda: len(devserver.control.requests(TOKEN_ROUTE)) == 1)  # the request is at the server
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    await eventually(lambda: hooks.bridge_stats()["running_bodies"] == 0)
    assert jwt_payload(await client.refresh_token())["sub"] == "devserver"


async def test_a_body_outlives_the_python_client_that_started_it(devserver):
    devserver.control.script("POST", TOKEN_ROUTE, {"delay_ms": 200, "passthrough": True})
    future = Client.new(devserver.base_url, "key").refresh_token()  # the Client is dropped at once
    assert jwt_payload(await future)["sub"] == "devserver"
