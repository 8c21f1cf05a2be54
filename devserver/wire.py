"""What every data route shares: the bearer check, error answers, body decoding and
answers in JSON or MessagePack, query pairs.

Bodies of the MessagePack-capable routes (single-record writes and deletes, the
three batch routes) are read as MessagePack when the Content-Type names
msgpack, else as JSON; their answers are MessagePack when the Accept header
names application/msgpack, else JSON. Every other route reads and answers JSON.
Error answers are always JSON {"code": status, "message": text}.
"""

from __future__ import annotations

import functools
import json

from aiohttp import web

from . import core, datastore
from .routes_auth import check_bearer
from .values import DataError, bad_request, from_msgpack, json_bytes, msgpack_safe

MSGPACK = "application/msgpack"


def data_route(handler):
    """Wraps a handler: 401 without a live bearer token, a DataError becomes its error answer."""
    @functools.wraps(handler)
    async def wrapped(request: web.Request) -> web.StreamResponse:
        refused = check_bearer(request)
        if refused is not None:
            return refused
        try:
            return await handler(request)
        except DataError as exc:
            return core.error_response(exc.status, exc.message)
    return wrapped


def data(request: web.Request) -> datastore.Data:
    return request.app[datastore.DATA]


def wants_msgpack(request: web.Request) -> bool:
    return MSGPACK in request.headers.get("Accept", "").lower()


def sent_msgpack(request: web.Request) -> bool:
    return "msgpack" in request.headers.get("Content-Type", "").lower()


async def body(request: web.Request, *, msgpack_ok: bool = False, empty=None):
    """The decoded body; `empty` when there is none."""
    raw = await request.read()
    if not raw.strip():
        return empty
    if msgpack_ok and sent_msgpack(request):
        import msgpack

        try:
            return from_msgpack(msgpack.unpackb(raw, raw=False, strict_map_key=False))
        except (ValueError, TypeError, msgpack.UnpackException) as exc:
            raise bad_request(f"body is not MessagePack: {exc}") from None
    try:
        return json.loads(raw)
    except (ValueError, UnicodeDecodeError) as exc:
        raise bad_request(f"body is not JSON: {exc}") from None


def answer(request: web.Request, value, *, status: int = 200, msgpack_ok: bool = False) -> web.Response:
    if msgpack_ok and wants_msgpack(request):
        import msgpack

        return web.Response(status=status, body=msgpack.packb(msgpack_safe(value), use_bin_type=True),
                            content_type=MSGPACK)
    return web.Response(status=status, body=json_bytes(value), content_type="application/json")


def flag(request: web.Request, name: str) -> bool | None:
    """A query pair that must be "true" or "false" when present."""
    value = request.query.get(name)
    if value is None:
        return None
    if value not in ("true", "false"):
        raise bad_request(f'query pair {name}: expected "true" or "false", got {value!r}')
    return value == "true"


def text(request: web.Request, name: str) -> str | None:
    return request.query.get(name)


def record_body(value, what: str = "body") -> dict:
    if not isinstance(value, dict):
        raise bad_request(f"{what}: expected a record (an object of fields)")
    return value
