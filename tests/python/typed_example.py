"""Typed use of the package; test_module_typing checks it with mypy --strict."""

import asyncio
from typing import Any

import _marlune_client
from marlune_client import (
    Client,
    HealthStatus,
    RateLimitError,
    SerializationFormat,
    extract_record_id,
    parse_health_status,
)


async def fresh_token(client: Client) -> str:
    try:
        token: str = await client.refresh_token()
    except RateLimitError as error:
        (seconds,) = error.args
        await asyncio.sleep(seconds)
        token = await client.refresh_token()
    await client.clear_token_cache()
    return token


def summary(health: HealthStatus) -> dict[str, bool | str]:
    detail: Any = health.detail
    assert detail is None or isinstance(detail, dict)
    return health.to_dict()


def main() -> None:
    client = Client.new("http://127.0.0.1:8080", "key", format=SerializationFormat.Json, timeout_secs=5)
    future: asyncio.Future[str] = asyncio.ensure_future(fresh_token(client))
    future.cancel()
    record_id: str | None = extract_record_id({"_id": "x"}, ["key"])
    # The native module under its own name carries the same types.
    same: Client = _marlune_client.Client.new("http://127.0.0.1:8080", "key")
    print(same is client)
    print(record_id, summary(parse_health_status({"status": "ok"})), int(SerializationFormat.MessagePack))
