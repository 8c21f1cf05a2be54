"""Key-value routes: get, set (with a time to live), delete, find by pattern, clear, the
three batch routes, and links from a key to documents of collections. JSON only.

Expired entries read as missing but stay stored (find lists them with
include_expired) until they are overwritten, deleted or cleared.
"""

from __future__ import annotations

import fnmatch
import time

from aiohttp import web

from . import datastore
from .datastore import KvEntry
from .values import bad_request, expiry, is_number, not_found
from .wire import answer, body, data, data_route


def _live(request: web.Request, key: str) -> KvEntry:
    entry = data(request).kv.get(key)
    if entry is None or not entry.live(time.time()):
        raise not_found(f"key {key!r} not found")
    return entry


def _object(value, what: str) -> dict:
    if not isinstance(value, dict):
        raise bad_request(f"expected {what}")
    return value


def _keys(value) -> list[str]:
    keys = value.get("keys")
    if not isinstance(keys, list) or not all(isinstance(k, str) for k in keys):
        raise bad_request('"keys" must be a list of strings')
    return keys


@data_route
async def kv_get(request: web.Request) -> web.Response:
    return answer(request, {"value": _live(request, request.match_info["key"]).value})


@data_route
async def kv_set(request: web.Request) -> web.Response:
    key = request.match_info["key"]
    payload = _object(await body(request), '{"value": ..., "ttl": "30s"}')
    if "value" not in payload:
        raise bad_request('missing "value"')
    expires_at = None if payload.get("ttl") is None else expiry(payload["ttl"], time.time())
    store = data(request).kv
    old = store.get(key)
    store[key] = KvEntry(payload["value"], expires_at, old.links if old else [])
    return answer(request, {"key": key, "set": True, "expires_at": expires_at})


@data_route
async def kv_delete(request: web.Request) -> web.Response:
    key = request.match_info["key"]
    entry = data(request).kv.pop(key, None)
    return answer(request, {"key": key, "deleted": entry is not None and entry.live(time.time())})


@data_route
async def kv_find(request: web.Request) -> web.Response:
    payload = _object(await body(request, empty={}), '{"pattern": "user:*", "include_expired": false}')
    pattern = payload.get("pattern")
    include_expired = payload.get("include_expired", False)
    if pattern is not None and not isinstance(pattern, str):
        raise bad_request('"pattern" must be a string')
    if not isinstance(include_expired, bool):
        raise bad_request('"include_expired" must be true or false')
    now = time.time()
    found = []
    for key in sorted(data(request).kv):
        entry = data(request).kv[key]
        if pattern is not None and not fnmatch.fnmatchcase(key, pattern):
            continue
        if entry.live(now) or include_expired:
            found.append({"key": key, "value": entry.value, "expires_at": entry.expires_at,
                          "expired": not entry.live(now)})
    return answer(request, found)


@data_route
async def kv_clear(request: web.Request) -> web.Response:
    store = data(request).kv
    count = len(store)
    store.clear()
    return answer(request, {"cleared": count})


@data_route
async def kv_batch_get(request: web.Request) -> web.Response:
    keys = _keys(_object(await body(request), '{"keys": [...]}'))
    now = time.time()
    found = []
    for key in keys:
        entry = data(request).kv.get(key)
        live = entry is not None and entry.live(now)
        found.append({"key": key, "found": live, "value": entry.value if live else None})
    return answer(request, found)


@data_route
async def kv_batch_set(request: web.Request) -> web.Response:
    payload = _object(await body(request), '{"keys": [...], "values": [...], "ttl": seconds}')
    keys = _keys(payload)
    values = payload.get("values")
    if not isinstance(values, list):
        raise bad_request('"values" must be a list')
    if len(values) != len(keys):
        raise bad_request(f'"keys" has {len(keys)} entries but "values" has {len(values)}')
    ttl = payload.get("ttl")
    if ttl is not None and not is_number(ttl):
        raise bad_request('"ttl" must be a number of seconds')
    expires_at = None if ttl is None else expiry(ttl, time.time())
    store = data(request).kv
    for key, value in zip(keys, values):
        old = store.get(key)
        store[key] = KvEntry(value, expires_at, old.links if old else [])
    return answer(request, [[key, True] for key in keys])


@data_route
async def kv_batch_delete(request: web.Request) -> web.Response:
    keys = _keys(_object(await body(request), '{"keys": [...]}'))
    now = time.time()
    store = data(request).kv
    results = []
    for key in keys:
        entry = store.pop(key, None)
        results.append([key, entry is not None and entry.live(now)])
    return answer(request, results)


def _link_target(request: web.Request) -> tuple[str, str, str]:
    return request.match_info["key"], request.match_info["collection"], request.match_info["document_id"]


@data_route
async def kv_get_links(request: web.Request) -> web.Response:
    key = request.match_info["key"]
    entry = _live(request, key)
    return answer(request, {"key": key, "links": [{"collection": c, "document_id": d} for c, d in entry.links]})


@data_route
async def kv_link(request: web.Request) -> web.Response:
    key, collection, document_id = _link_target(request)
    await body(request)  # {} from the client; anything else that is JSON is accepted too
    entry = _live(request, key)
    data(request).store.get(collection, document_id, time.time())  # 404 unless the document exists
    created = (collection, document_id) not in entry.links
    if created:
        entry.links.append((collection, document_id))
    return answer(request, {"key": key, "collection": collection, "document_id": document_id,
                            "linked": True, "created": created})


@data_route
async def kv_unlink(request: web.Request) -> web.Response:
    key, collection, document_id = _link_target(request)
    entry = _live(request, key)
    if (collection, document_id) not in entry.links:
        raise not_found(f"key {key!r} is not linked to {collection}/{document_id}")
    entry.links.remove((collection, document_id))
    return answer(request, {"key": key, "collection": collection, "document_id": document_id,
                            "unlinked": True})


def setup(app: web.Application) -> None:
    datastore.setup(app)
    router = app.router
    # The fixed routes first: they win over the link routes for a key named get, set, ...
    router.add_get("/api/kv/get/{key}", kv_get)
    router.add_post("/api/kv/set/{key}", kv_set)
    router.add_delete("/api/kv/delete/{key}", kv_delete)
    router.add_post("/api/kv/find", kv_find)
    router.add_delete("/api/kv/clear", kv_clear)
    router.add_post("/api/kv/batch/get", kv_batch_get)
    router.add_post("/api/kv/batch/set", kv_batch_set)
    router.add_delete("/api/kv/batch/delete", kv_batch_delete)
    router.add_get("/api/kv/{key}/links", kv_get_links)
    router.add_post("/api/kv/{key}/links/{collection}/{document_id}", kv_link)
    router.add_delete("/api/kv/{key}/links/{collection}/{document_id}", kv_unlink)
