"""The unauthenticated health route, whose answer tests can replace."""

from __future__ import annotations

from aiohttp import web

from . import answers
from . import core

HEALTH_PATH = "/api/health"
DEFAULT_HEALTH = {"status": "ok", "integrity_ok": True}


class Health:
    def __init__(self) -> None:
        self.reset()

    def reset(self) -> None:
        self.answer = answers.parse_answer({"json": DEFAULT_HEALTH})


HEALTH = web.AppKey("health", Health)


async def health(request: web.Request) -> web.StreamResponse:
    return await answers.answer_with(request, request.app[HEALTH].answer, route=None)


def setup(app: web.Application) -> None:
    state = Health()
    app[HEALTH] = state
    core.on_reset(app, state.reset)
    app.router.add_get(HEALTH_PATH, health)
