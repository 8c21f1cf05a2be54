"""What the application and every route module share: configuration, state keys, helpers."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

from aiohttp import web

from .answers import Scripts
from .log import RequestLog


@dataclass(frozen=True)
class Config:
    token_lifetime: int = 3600
    log_limit: int = 100_000
    max_body: int = 256 * 1024 * 1024


CONFIG = web.AppKey("config", Config)
LOG = web.AppKey("log", RequestLog)
SCRIPTS = web.AppKey("scripts", Scripts)
RESETS = web.AppKey("resets", list)


def on_reset(app: web.Application, reset: Callable[[], None]) -> None:
    """Registers what a route module does when a test resets the server."""
    app[RESETS].append(reset)


def reset(app: web.Application) -> None:
    app[LOG].clear()
    app[SCRIPTS].clear()
    for module_reset in app[RESETS]:
        module_reset()


def error_response(status: int, message: str) -> web.Response:
    """The server's error body, as the client reads it."""
    return web.json_response({"code": status, "message": message}, status=status)
