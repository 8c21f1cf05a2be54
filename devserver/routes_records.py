"""Record routes: find by id, find with a query, insert, update, field actions, delete and
restoring a deleted record from the trash.

Reads and writes that carry transaction_id run inside that transaction (see
datastore). Insert, update, the two action routes and delete speak MessagePack
as well as JSON; find and trash restore speak JSON only.
"""

from __future__ import annotations

import time

from aiohttp import web

from . import datastore
from .datastore import KEEP
from .querying import names_param, parse_query, project
from .values import ID_FIELD, bad_request, expiry, new_id
from .wire import answer, body, data, data_route, flag, record_body, text


def _new_record(record: dict) -> dict:
    """The record with its id: the one given (non-empty text) or a new UUID text, put first."""
    rid = record.get(ID_FIELD)
    if rid is None:
        return {ID_FIELD: new_id(), **{k: v for k, v in record.items() if k != ID_FIELD}}
    if not isinstance(rid, str) or not rid:
        raise bad_request(f'"{ID_FIELD}" must be a non-empty string')
    return record


def record_expiry(record: dict, *, keep=None):
    """When a record carrying a "ttl" field expires; `keep` when it carries none."""
    ttl = record.get("ttl")
    return keep if ttl is None else expiry(ttl, time.time())


def new_record(value, what: str = "body") -> tuple[dict, float | None]:
    record = _new_record(record_body(value, what))
    return record, record_expiry(record)


@data_route
async def find_by_id(request: web.Request) -> web.Response:
    name, rid = request.match_info["collection"], request.match_info["id"]
    flag(request, "bypass_ripple")
    select = names_param(text(request, "select_fields"))
    exclude = names_param(text(request, "exclude_fields"))
    record = data(request).read(lambda store, now: store.get(name, rid, now), text(request, "transaction_id"))
    return answer(request, project(record, select, exclude))


@data_route
async def find(request: web.Request) -> web.Response:
    name = request.match_info["collection"]
    flag(request, "bypass_ripple")
    query = parse_query(await body(request))
    records = data(request).read(lambda store, now: store.find(name, query, now), text(request, "transaction_id"))
    return answer(request, records)


@data_route
async def insert(request: web.Request) -> web.Response:
    name = request.match_info["collection"]
    flag(request, "bypass_ripple")
    flag(request, "bypass_cache")
    record, expires_at = new_record(await body(request, msgpack_ok=True))
    result = data(request).write(lambda store, now: store.insert(name, record, expires_at, now),
                                 text(request, "transaction_id"))
    return answer(request, result, status=201, msgpack_ok=True)


@data_route
async def update(request: web.Request) -> web.Response:
    name, rid = request.match_info["collection"], request.match_info["id"]
    flag(request, "bypass_ripple")
    flag(request, "bypass_cache")
    fields = record_body(await body(request, msgpack_ok=True))
    expires_at = record_expiry(fields, keep=KEEP)
    result = data(request).write(lambda store, now: store.update(name, rid, fields, expires_at, now),
                                 text(request, "transaction_id"))
    return answer(request, result, msgpack_ok=True)


def _action_body(value) -> tuple:
    """{"field": f, "value": v} or, in the compact form, [f, v]."""
    if isinstance(value, dict) and "field" in value:
        return value["field"], value.get("value")
    if isinstance(value, list) and len(value) == 2:
        return value[0], value[1]
    raise bad_request('expected {"field": name, "value": operand} or [name, operand]')


def _sequence_body(value) -> list[tuple]:
    """[[action, field, value], ...]; an entry may also be {"action", "field", "value"}."""
    if not isinstance(value, list):
        raise bad_request("expected a list of [action, field, value] entries")
    steps = []
    for entry in value:
        if isinstance(entry, dict) and "action" in entry and "field" in entry:
            entry = [entry["action"], entry["field"], entry.get("value")]
        if not isinstance(entry, list) or len(entry) != 3 or not isinstance(entry[0], str):
            raise bad_request("each entry must be [action, field, value]")
        steps.append(tuple(entry))
    return steps


@data_route
async def update_with_action(request: web.Request) -> web.Response:
    name, rid, action = (request.match_info[k] for k in ("collection", "id", "action"))
    field_name, value = _action_body(await body(request, msgpack_ok=True))
    result = data(request).write(lambda store, now: store.act(name, rid, [(action, field_name, value)], now),
                                 text(request, "transaction_id"))
    return answer(request, result, msgpack_ok=True)


@data_route
async def update_with_sequence(request: web.Request) -> web.Response:
    name, rid = request.match_info["collection"], request.match_info["id"]
    steps = _sequence_body(await body(request, msgpack_ok=True))
    result = data(request).write(lambda store, now: store.act(name, rid, steps, now),
                                 text(request, "transaction_id"))
    return answer(request, result, msgpack_ok=True)


@data_route
async def delete(request: web.Request) -> web.Response:
    name, rid = request.match_info["collection"], request.match_info["id"]
    flag(request, "bypass_ripple")
    result = data(request).write(lambda store, now: store.delete(name, rid, now),
                                 text(request, "transaction_id"))
    return answer(request, result, msgpack_ok=True)


@data_route
async def restore_record(request: web.Request) -> web.Response:
    name, rid = request.match_info["collection"], request.match_info["id"]
    store = data(request).store
    return answer(request, {"restored": store.restore_record(name, rid, time.time())})


def setup(app: web.Application) -> None:
    datastore.setup(app)
    router = app.router
    router.add_get("/api/find/{collection}/{id}", find_by_id)
    router.add_post("/api/find/{collection}", find)
    router.add_post("/api/insert/{collection}", insert)
    router.add_put("/api/update/sequence/{collection}/{id}", update_with_sequence)
    router.add_put("/api/update/{collection}/{id}/action/{action}", update_with_action)
    router.add_put("/api/update/{collection}/{id}", update)
    router.add_delete("/api/delete/{collection}/{id}", delete)
    router.add_post("/api/trash/{collection}/{id}", restore_record)
