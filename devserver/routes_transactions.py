"""Transaction routes: begin, status, commit, rollback, and savepoints (create, roll back to,
release). JSON only.

Record reads and writes join a transaction through their transaction_id query
pair; datastore describes how staged writes are seen, committed and dropped.
A savepoint remembers how many operations were staged when it was made: rolling
back to it drops the later operations and the later savepoints (it stays);
releasing it forgets it and the later savepoints, keeping the operations.
"""

from __future__ import annotations

from aiohttp import web

from . import datastore
from .values import bad_request
from .wire import answer, body, data, data_route


@data_route
async def begin(request: web.Request) -> web.Response:
    payload = await body(request)
    level = payload.get("isolation_level") if isinstance(payload, dict) else None
    if level not in datastore.ISOLATION_LEVELS:
        raise bad_request(f'"isolation_level" must be one of {", ".join(datastore.ISOLATION_LEVELS)}')
    return answer(request, data(request).begin(level).to_json())


@data_route
async def status(request: web.Request) -> web.Response:
    return answer(request, data(request).transaction(request.match_info["tid"]).to_json())


@data_route
async def commit(request: web.Request) -> web.Response:
    return answer(request, data(request).commit(request.match_info["tid"]).to_json())


@data_route
async def rollback(request: web.Request) -> web.Response:
    return answer(request, data(request).rollback(request.match_info["tid"]).to_json())


@data_route
async def create_savepoint(request: web.Request) -> web.Response:
    payload = await body(request)
    name = payload.get("name") if isinstance(payload, dict) else None
    if not isinstance(name, str) or not name:
        raise bad_request('expected {"name": "<savepoint name>"} with a non-empty name')
    transaction = data(request).active(request.match_info["tid"])
    # A name used again moves the savepoint to now, as in SQL.
    transaction.savepoints = [s for s in transaction.savepoints if s[0] != name]
    transaction.savepoints.append((name, len(transaction.operations)))
    return answer(request, {"transaction_id": transaction.id, "savepoint": name,
                            "operations": len(transaction.operations)}, status=201)


@data_route
async def rollback_to_savepoint(request: web.Request) -> web.Response:
    transaction = data(request).active(request.match_info["tid"])
    index = transaction.savepoint_index(request.match_info["name"])
    name, kept = transaction.savepoints[index]
    del transaction.operations[kept:]
    del transaction.savepoints[index + 1:]
    return answer(request, {"transaction_id": transaction.id, "savepoint": name, "operations": kept})


@data_route
async def release_savepoint(request: web.Request) -> web.Response:
    transaction = data(request).active(request.match_info["tid"])
    index = transaction.savepoint_index(request.match_info["name"])
    name = transaction.savepoints[index][0]
    del transaction.savepoints[index:]
    return answer(request, {"transaction_id": transaction.id, "savepoint": name, "released": True})


def setup(app: web.Application) -> None:
    datastore.setup(app)
    router = app.router
    router.add_post("/api/transactions", begin)
    router.add_get("/api/transactions/{tid}", status)
    router.add_post("/api/transactions/{tid}/commit", commit)
    router.add_post("/api/transactions/{tid}/rollback", rollback)
    router.add_post("/api/transactions/{tid}/savepoints", create_savepoint)
    router.add_post("/api/transactions/{tid}/savepoints/{name}/rollback", rollback_to_savepoint)
    router.add_delete("/api/transactions/{tid}/savepoints/{name}", release_savepoint)
