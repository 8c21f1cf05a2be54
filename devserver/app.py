"""The aiohttp application: shared state, the front door every request passes, route modules."""

from __future__ import annotations

from aiohttp import web

from . import (answers, control, routes_auth, routes_batch, routes_collections, routes_functions, routes_health,
               routes_kv, routes_records, routes_search, routes_subscribe, routes_transactions, routes_ws)
from . import routes_chat, routes_goals, routes_models
from .core import CONFIG, LOG, RESETS, SCRIPTS, Config, error_response
from .log import RequestLog

# Each route module offers setup(app) to add its routes and state. Later modules
# (chat, SSE, ...) join this tuple.
ROUTE_MODULES = (routes_auth, routes_health, routes_records, routes_batch, routes_search,
                 routes_collections, routes_kv, routes_transactions, routes_functions, routes_ws,
                 routes_subscribe, routes_goals, routes_chat, routes_models)

CONTROL_PREFIX = "/_control"


def _is_control(raw_target: str) -> bool:
    path = raw_target.partition("?")[0]
    return path == CONTROL_PREFIX or path.startswith(CONTROL_PREFIX + "/")


@web.middleware
async def _front_door(request: web.Request, handler) -> web.StreamResponse:
    """Logs the request, then lets a scripted answer pre-empt the route."""
    if _is_control(request.raw_path):
        return await _json_errors(request, handler)
    entry = await request.app[LOG].record(request)
    scripted = request.app[SCRIPTS].take(request.method, entry.path)

    async def route(req: web.Request) -> web.StreamResponse:
        return await _json_errors(req, handler)

    if scripted is None:
        return await route(request)
    return await answers.answer_with(request, scripted, route)


async def _json_errors(request: web.Request, handler) -> web.StreamResponse:
    # The client reads error bodies as {"code", "message"}; aiohttp's own 404 and
    # 405 pages would be plain text.
    try:
        return await handler(request)
    except web.HTTPException as exc:
        if exc.status < 400:
            raise
        response = error_response(exc.status, f"{exc.reason}: {request.method} {request.raw_path}")
        if "Allow" in exc.headers:
            response.headers["Allow"] = exc.headers["Allow"]
        return response


def build_app(config: Config = Config()) -> web.Application:
    app = web.Application(middlewares=[_front_door], client_max_size=config.max_body)
    app[CONFIG] = config
    app[LOG] = RequestLog(config.log_limit)
    app[SCRIPTS] = answers.Scripts()
    app[RESETS] = []
    control.setup(app)
    for module in ROUTE_MODULES:
        module.setup(app)
    return app
