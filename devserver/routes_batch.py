"""Batch routes: insert, update and delete many records of one collection.

Bodies, in JSON or compact MessagePack:

    insert  {"inserts": [{"data": record, "bypass_ripple": flag}, ...]}   or  [[[record, flag], ...]]
    update  {"updates": [{"id": id, "data": record, "bypass_ripple": flag}, ...]}  or  [[[id, record, flag], ...]]
    delete  {"deletes": [{"id": id, "bypass_ripple": flag}, ...]}   or  [[[id, flag], ...]]

(a one-field structure in the compact form is a one-element array; maps and
arrays are accepted for the body and for each item alike). The answer is
{"successful": [ids], "failed": [{"index", "id", "code", "error"}, ...]}.
A malformed body is refused whole with 400; an item that cannot be applied
(duplicate id, unknown id, schema rule) lands in "failed" and the others go on.
"""

from __future__ import annotations

from aiohttp import web

from . import datastore
from .datastore import KEEP
from .routes_records import new_record, record_expiry
from .values import bad_request
from .wire import answer, body, data, data_route, record_body, text


def _items(value, key: str) -> list:
    if isinstance(value, dict) and key in value:
        items = value[key]
    elif isinstance(value, list) and len(value) == 1:
        items = value[0]
    else:
        raise bad_request(f'expected {{"{key}": [...]}} or its compact form, a one-element array')
    if not isinstance(items, list):
        raise bad_request(f"{key}: expected a list of items")
    return items


def _fields(item, names: tuple[str, ...], index: int) -> list:
    """An item's fields in order, from a map (bypass_ripple may be left out) or an array of all of them."""
    if isinstance(item, dict):
        missing = [n for n in names if n != "bypass_ripple" and n not in item]
        if missing:
            raise bad_request(f"item {index}: missing {', '.join(missing)}")
        values = [item.get(n) for n in names]
    elif isinstance(item, list) and len(item) == len(names):
        values = list(item)
    else:
        raise bad_request(f"item {index}: expected an object or an array of {len(names)} ({', '.join(names)})")
    if values[-1] is not None and not isinstance(values[-1], bool):
        raise bad_request(f"item {index}: bypass_ripple must be true, false or null")
    return values


def _item_id(value, index: int) -> str:
    if not isinstance(value, str) or not value:
        raise bad_request(f"item {index}: id must be a non-empty string")
    return value


@data_route
async def batch_insert(request: web.Request) -> web.Response:
    name = request.match_info["collection"]
    items = []
    for index, item in enumerate(_items(await body(request, msgpack_ok=True), "inserts")):
        record, _ = _fields(item, ("data", "bypass_ripple"), index)
        items.append(new_record(record, f"item {index}: data"))
    result = data(request).write(lambda store, now: store.batch_insert(name, items, now),
                                 text(request, "transaction_id"))
    return answer(request, result, msgpack_ok=True)


@data_route
async def batch_update(request: web.Request) -> web.Response:
    name = request.match_info["collection"]
    items = []
    for index, item in enumerate(_items(await body(request, msgpack_ok=True), "updates")):
        rid, fields, _ = _fields(item, ("id", "data", "bypass_ripple"), index)
        fields = record_body(fields, f"item {index}: data")
        items.append((_item_id(rid, index), fields, record_expiry(fields, keep=KEEP)))
    result = data(request).write(lambda store, now: store.batch_update(name, items, now),
                                 text(request, "transaction_id"))
    return answer(request, result, msgpack_ok=True)


@data_route
async def batch_delete(request: web.Request) -> web.Response:
    name = request.match_info["collection"]
    ids = []
    for index, item in enumerate(_items(await body(request, msgpack_ok=True), "deletes")):
        rid, _ = _fields(item, ("id", "bypass_ripple"), index)
        ids.append(_item_id(rid, index))
    result = data(request).write(lambda store, now: store.batch_delete(name, ids, now),
                                 text(request, "transaction_id"))
    return answer(request, result, msgpack_ok=True)


def setup(app: web.Application) -> None:
    datastore.setup(app)
    app.router.add_post("/api/batch/insert/{collection}", batch_insert)
    app.router.add_put("/api/batch/update/{collection}", batch_update)
    app.router.add_delete("/api/batch/delete/{collection}", batch_delete)
