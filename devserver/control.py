"""The control API under /_control/: tests script answers and read the request log.

JSON in, JSON out; these requests are never logged and never scripted.
README.md documents every route.
"""

from __future__ import annotations

import json

from aiohttp import web

from . import core
from .answers import AnswerError, parse_answer
from .datastore import DATA
from .routes_auth import TOKENS
from .routes_health import HEALTH


def _ok(payload: dict | None = None) -> web.Response:
    return web.json_response(payload if payload is not None else {"ok": True})


def _bad(message: str) -> web.Response:
    return web.json_response({"error": message}, status=400)


async def object_body(request: web.Request) -> dict:
    raw = await request.read()
    try:
        value = json.loads(raw) if raw.strip() else {}
    except (ValueError, UnicodeDecodeError) as exc:
        raise AnswerError(f"body is not JSON: {exc}") from None
    if not isinstance(value, dict):
        raise AnswerError("body must be a JSON object")
    return value


def rejecting_bad_input(handler):
    async def wrapped(request: web.Request) -> web.StreamResponse:
        try:
            return await handler(request)
        except AnswerError as exc:
            return _bad(str(exc))
    return wrapped


async def reset(request: web.Request) -> web.Response:
    core.reset(request.app)
    return _ok()


async def read_log(request: web.Request) -> web.Response:
    log = request.app[core.LOG]
    entries = log.entries(request.query.get("prefix"))
    return _ok({"requests": [e.to_json() for e in entries], "dropped": log.dropped})


async def clear_log(request: web.Request) -> web.Response:
    request.app[core.LOG].clear()
    return _ok()


def _scripted(described) -> tuple:
    if not isinstance(described, dict):
        raise AnswerError("an answer must be a JSON object")
    described = dict(described)
    count = described.pop("count", 1)
    if not isinstance(count, int) or isinstance(count, bool) or count < 1:
        raise AnswerError("count: expected a positive integer")
    return parse_answer(described), count


async def add_script(request: web.Request) -> web.Response:
    described = await object_body(request)
    unknown = set(described) - {"method", "path", "prefix", "answers", "answer"}
    if unknown:
        raise AnswerError(f"unknown keys: {', '.join(sorted(unknown))}")
    method = described.get("method", "*")
    path = described.get("path")
    prefix = described.get("prefix", False)
    if not isinstance(method, str) or not method:
        raise AnswerError('method: expected a method name or "*"')
    if not isinstance(path, str) or not path.startswith("/"):
        raise AnswerError('path: expected a string starting with "/"')
    if path.partition("?")[0] != path:
        raise AnswerError("path: the query is not part of a route")
    if path == "/_control" or path.startswith("/_control/"):
        raise AnswerError("path: the control API cannot be scripted")
    if not isinstance(prefix, bool):
        raise AnswerError("prefix: expected true or false")
    if ("answers" in described) == ("answer" in described):
        raise AnswerError('give exactly one of "answers" (a list) and "answer" (an object)')
    given = described["answers"] if "answers" in described else [described["answer"]]
    if not isinstance(given, list) or not given:
        raise AnswerError("answers: expected a non-empty list")
    queued = [_scripted(answer) for answer in given]  # all or nothing
    pending = request.app[core.SCRIPTS].add(method, path, prefix, queued)
    return _ok({"pending": pending})


async def read_scripts(request: web.Request) -> web.Response:
    return _ok({"routes": request.app[core.SCRIPTS].to_json()})


async def clear_scripts(request: web.Request) -> web.Response:
    request.app[core.SCRIPTS].clear()
    return _ok()


async def read_auth(request: web.Request) -> web.Response:
    return _ok(request.app[TOKENS].to_json())


async def change_auth(request: web.Request) -> web.Response:
    described = await object_body(request)
    unknown = set(described) - {"token_lifetime", "refused_keys", "revoke_tokens", "accept_tokens"}
    if unknown:
        raise AnswerError(f"unknown keys: {', '.join(sorted(unknown))}")
    lifetime = described.get("token_lifetime")
    if lifetime is not None and (not isinstance(lifetime, int) or isinstance(lifetime, bool)):
        raise AnswerError("token_lifetime: expected an integer number of seconds")
    for key in ("refused_keys", "accept_tokens"):
        value = described.get(key, [])
        if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
            raise AnswerError(f"{key}: expected a list of strings")
    if not isinstance(described.get("revoke_tokens", False), bool):
        raise AnswerError("revoke_tokens: expected true or false")

    tokens = request.app[TOKENS]
    if lifetime is not None:
        tokens.lifetime = lifetime
    if "refused_keys" in described:
        tokens.refused_keys = set(described["refused_keys"])
    if described.get("revoke_tokens"):
        tokens.issued.clear()
    for token in described.get("accept_tokens", []):
        tokens.issued[token] = None
    return _ok(tokens.to_json())


async def notify(request: web.Request) -> web.Response:
    """Publishes a change as the store would: to WebSocket subscribers and SSE streams alike."""
    described = await object_body(request)
    kind, payload = described.get("kind"), described.get("payload")
    if kind not in ("mutation", "schema_changed"):
        raise AnswerError('kind: expected "mutation" or "schema_changed"')
    if not isinstance(payload, dict):
        raise AnswerError("payload: expected an object")
    request.app[DATA].feed.publish(kind, payload)
    return _ok()


async def read_health(request: web.Request) -> web.Response:
    return _ok(request.app[HEALTH].answer.to_json())


async def set_health(request: web.Request) -> web.Response:
    answer = parse_answer(await object_body(request))
    if answer.passthrough:
        raise AnswerError("passthrough: the health route has nothing to pass to")
    request.app[HEALTH].answer = answer
    return _ok(answer.to_json())


def setup(app: web.Application) -> None:
    routes = (
        ("POST", "/reset", reset),
        ("GET", "/log", read_log),
        ("DELETE", "/log", clear_log),
        ("POST", "/script", add_script),
        ("GET", "/script", read_scripts),
        ("DELETE", "/script", clear_scripts),
        ("GET", "/auth", read_auth),
        ("POST", "/auth", change_auth),
        ("GET", "/health", read_health),
        ("POST", "/health", set_health),
        ("POST", "/notify", notify),
    )
    for method, path, handler in routes:
        app.router.add_route(method, "/_control" + path, rejecting_bad_input(handler))
