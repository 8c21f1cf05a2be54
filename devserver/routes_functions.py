"""Stored-function routes: save, list (optionally by tags), get, replace, delete and run.
JSON only.

A function is addressed by its id or its label. Running one supports a small set of
stages over the stand-in's collections: FindAll, Query (filter, limit, skip), Project,
Count and Return; any other stage is refused with 400. The answer carries the records
and run statistics with one entry per stage.
"""

from __future__ import annotations

import time

from aiohttp import web

from . import core, datastore
from .querying import compile_filter, project
from .values import bad_request, new_id, not_found
from .wire import answer, body, data, data_route

FUNCTIONS = web.AppKey("functions", dict)


def _store(request: web.Request) -> dict:
    return request.app[FUNCTIONS]


def _function_body(value) -> dict:
    if not isinstance(value, dict):
        raise bad_request("expected a function object")
    for key in ("label", "name"):
        if not isinstance(value.get(key), str):
            raise bad_request(f'"{key}" must be a string')
    if not isinstance(value.get("functions"), list):
        raise bad_request('"functions" must be a list of stages')
    return value


def _find(request: web.Request) -> tuple[str, dict]:
    handle = request.match_info["handle"]
    functions = _store(request)
    if handle in functions:
        return handle, functions[handle]
    for fid, function in functions.items():
        if function.get("label") == handle:
            return fid, function
    raise not_found(f"function {handle!r} not found")


@data_route
async def save(request: web.Request) -> web.Response:
    function = _function_body(await body(request))
    fid = new_id()
    _store(request)[fid] = {**function, "id": fid}
    return answer(request, {"status": "success", "id": fid})


@data_route
async def list_functions(request: web.Request) -> web.Response:
    wanted = request.query.get("tags")
    tags = None if wanted is None else [t for t in wanted.split(",") if t]
    found = [f for f in _store(request).values()
             if not tags or any(t in f.get("tags", []) for t in tags)]
    return answer(request, found)


@data_route
async def get(request: web.Request) -> web.Response:
    return answer(request, _find(request)[1])


@data_route
async def update(request: web.Request) -> web.Response:
    fid, _ = _find(request)
    _store(request)[fid] = {**_function_body(await body(request)), "id": fid}
    return web.Response(status=204)


@data_route
async def delete(request: web.Request) -> web.Response:
    fid, _ = _find(request)
    del _store(request)[fid]
    return web.Response(status=204)


def _stage(records: list[dict], stage: dict, request: web.Request, now: float) -> tuple[list[dict], bool]:
    """One stage over the records; True as second value ends the run."""
    kind = stage.get("type") if isinstance(stage, dict) else None
    store = data(request).store
    if kind == "FindAll":
        return store.find_all(stage["collection"], now), False
    if kind == "Query":
        chosen = [r for r in store.find_all(stage["collection"], now) if compile_filter(stage.get("filter"))(r)]
        chosen = chosen[stage.get("skip") or 0:]
        if stage.get("limit") is not None:
            chosen = chosen[:stage["limit"]]
        return chosen, False
    if kind == "Project":
        fields = stage.get("fields", [])
        if stage.get("exclude"):
            return [project(r, None, fields) for r in records], False
        return [project(r, fields, None) for r in records], False
    if kind == "Count":
        return [{stage["output_field"]: len(records)}], False
    if kind == "Return":
        # Fields given make the run's one answer record; none leave the records as they are.
        fields = stage.get("fields") or {}
        return ([dict(fields)] if fields else records), True
    raise bad_request(f"stage {kind!r} is not supported by the stand-in server")


@data_route
async def call(request: web.Request) -> web.Response:
    _, function = _find(request)
    params = await body(request, empty={})
    if not isinstance(params, dict):
        raise bad_request("parameters must be an object")
    started = time.monotonic()
    now = time.time()
    records: list[dict] = []
    stage_stats = []
    for stage in function["functions"]:
        before = len(records)
        stage_started = time.monotonic()
        records, done = _stage(records, stage, request, now)
        stage_stats.append({"stage": stage.get("type"), "input_count": before, "output_count": len(records),
                            "execution_time_ms": int((time.monotonic() - stage_started) * 1000)})
        if done:
            break
    stats = {"input_count": len(params), "output_count": len(records),
             "execution_time_ms": int((time.monotonic() - started) * 1000),
             "stages_executed": len(stage_stats), "stage_stats": stage_stats}
    return answer(request, {"records": records, "stats": stats})


def setup(app: web.Application) -> None:
    datastore.setup(app)
    app[FUNCTIONS] = {}
    core.on_reset(app, app[FUNCTIONS].clear)
    router = app.router
    router.add_post("/api/functions", save)
    router.add_get("/api/functions", list_functions)
    router.add_get("/api/functions/{handle}", get)
    router.add_put("/api/functions/{handle}", update)
    router.add_delete("/api/functions/{handle}", delete)
    router.add_post("/api/functions/{handle}", call)
