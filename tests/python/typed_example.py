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


async def stored_function_run(client: Client, definition: dict[str, Any]) -> int:
    function_id: str = await client.save_function(definition)
    listed: list[dict[str, Any]] = await client.list_functions(None)
    run: dict[str, Any] = await client.call_function(function_id, {"limit": 5})
    vectors: list[list[float]] = await client.embed_batch(["a", "b"], "m")
    models: dict[str, list[str]] = await client.get_chat_models()
    await client.submit_chat_tool_result("chat", "call-1", True, result={"ok": True})
    return len(listed) + len(run["records"]) + len(vectors) + len(models)


def main() -> None:
    client = Client.new("http://127.0.0.1:8080", "key", format=SerializationFormat.Json, timeout_secs=5)
    future: asyncio.Future[str] = asyncio.ensure_future(fresh_token(client))
    future.cancel()
    record_id: str | None = extract_record_id({"_id": "x"}, ["key"])
    # The native module under its own name carries the same types.
    same: Client = _marlune_client.Client.new("http://127.0.0.1:8080", "key")
    print(same is client)
    print(record_id, summary(parse_health_status({"status": "ok"})), int(SerializationFormat.MessagePack))
