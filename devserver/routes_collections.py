"""Collection and schema routes: list, create with a schema, read, delete, restore from the
trash, read the schema. JSON only.

Collections whose name starts with "_" count as internal: the list leaves them
out when asked with exclude_internal=true.
"""

from __future__ import annotations

import time

from aiohttp import web

from . import datastore
from .values import bad_request
from .wire import answer, body, data, data_route

INTERNAL_PREFIX = "_"


@data_route
async def list_collections(request: web.Request) -> web.Response:
    exclude = request.query.get("exclude_internal", "false")
    if exclude not in ("true", "false"):
        raise bad_request(f'query pair exclude_internal: expected "true" or "false", got {exclude!r}')
    names = sorted(data(request).store.collections)
    if exclude == "true":
        names = [n for n in names if not n.startswith(INTERNAL_PREFIX)]
    return answer(request, {"collections": names})


@data_route
async def create_collection(request: web.Request) -> web.Response:
    name = request.match_info["collection"]
    schema = datastore.parse_schema(await body(request), time.time())
    data(request).store.create_collection(name, schema)
    return answer(request, {"collection": name, "created": True}, status=201)


@data_route
async def get_collection(request: web.Request) -> web.Response:
    name = request.match_info["collection"]
    return answer(request, data(request).store.collection(name).metadata(time.time()))


@data_route
async def delete_collection(request: web.Request) -> web.Response:
    name = request.match_info["collection"]
    count = data(request).store.drop_collection(name, time.time())
    return answer(request, {"collection": name, "deleted": True, "records": count})


@data_route
async def restore_collection(request: web.Request) -> web.Response:
    name = request.match_info["collection"]
    restored = data(request).store.restore_collection(name, time.time())
    return answer(request, {"collection": name, "records_restored": restored})


@data_route
async def get_schema(request: web.Request) -> web.Response:
    name = request.match_info["collection"]
    return answer(request, data(request).store.collection(name).schema)


def setup(app: web.Application) -> None:
    datastore.setup(app)
    router = app.router
    router.add_get("/api/collections", list_collections)
    router.add_post("/api/collections/{collection}", create_collection)
    router.add_get("/api/collections/{collection}", get_collection)
    router.add_delete("/api/collections/{collection}", delete_collection)
    router.add_post("/api/trash/{collection}", restore_collection)
    router.add_get("/api/schemas/{collection}", get_schema)
