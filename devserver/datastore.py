"""The in-memory data behind the data routes: collections of records with their trash,
schemas, field actions, transactions and the key-value store.

All state lives in one `Data` object per application (key DATA), cleared by the
control API's reset. Handlers run on the event loop without awaiting between
reading and changing state, so every request is applied whole.

Transactions stage operations: each is a function of a `Store` that the route
builds once (ids and expiries already fixed), runs against the transaction's
view to produce its answer, and keeps. Reads inside a transaction see the
committed data with the staged operations applied for the length of the read
and then undone. Commit applies them to the committed data and keeps them only
when every one succeeds; rollback drops them. Nothing copies the store: each
change notes its own undo step while one may be needed, and the indexes of a
collection (expiry times, unique values) keep every write's work independent
of how many records are stored.
"""

from __future__ import annotations

import copy
import heapq
import itertools
import json
import re
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Callable, Iterator

from aiohttp import web

from . import core
from .querying import Query
from .values import (ID_FIELD, MISSING, DataError, bad_request, compare, conflict, is_number, new_id,
                     not_found, same)

KEEP = object()  # an update that leaves the record's expiry as it was


def now_text(now: float | None = None) -> str:
    moment = datetime.fromtimestamp(time.time() if now is None else now, timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


# --- schemas --------------------------------------------------------------------

_INDEX_TYPES = ("text", "vector", "btree", "hash")

# Field type names the stand-in checks; any other name is stored and not checked.
_TYPE_CHECKS: dict[str, Callable[[object], bool]] = {
    "string": lambda v: isinstance(v, str),
    "text": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "int": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "float": is_number,
    "double": is_number,
    "number": is_number,
    "boolean": lambda v: isinstance(v, bool),
    "bool": lambda v: isinstance(v, bool),
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "set": lambda v: isinstance(v, list),
    "vector": lambda v: isinstance(v, list) and all(is_number(x) for x in v),
}


def default_schema(now: float) -> dict:
    stamp = now_text(now)
    return {"fields": {}, "version": 1, "created_at": stamp, "last_modified": stamp, "bypass_ripple": False}


def _check_field_schema(name: str, rule) -> dict:
    where = f"schema: field {name!r}"
    if not isinstance(rule, dict):
        raise bad_request(f"{where}: expected an object")
    if not isinstance(rule.get("field_type"), str):
        raise bad_request(f"{where}: field_type must be a string")
    for flag in ("unique", "required"):
        if not isinstance(rule.get(flag, False), bool):
            raise bad_request(f"{where}: {flag} must be true or false")
    if not isinstance(rule.get("enums", []), list):
        raise bad_request(f"{where}: enums must be a list")
    regex = rule.get("regex")
    if regex is not None:
        if not isinstance(regex, str):
            raise bad_request(f"{where}: regex must be a string")
        try:
            re.compile(regex)
        except re.error as exc:
            raise bad_request(f"{where}: bad regex: {exc}") from None
    index = rule.get("index")
    if index is not None and (not isinstance(index, dict) or index.get("type") not in _INDEX_TYPES):
        raise bad_request(f"{where}: index must be an object whose type is one of {', '.join(_INDEX_TYPES)}")
    checked = dict(rule)
    checked.setdefault("unique", False)
    checked.setdefault("required", False)
    return checked


def parse_schema(body, now: float) -> dict:
    """The stored schema of a new collection; the server stamps created_at and last_modified."""
    schema = default_schema(now)
    if body is None:
        return schema
    if not isinstance(body, dict):
        raise bad_request("schema: expected an object")
    fields = body.get("fields")
    if not isinstance(fields, dict):
        raise bad_request('schema: "fields" must be an object of field definitions')
    version = body.get("version", 1)
    if not isinstance(version, int) or isinstance(version, bool) or not 0 <= version < 1 << 32:
        raise bad_request("schema: version must be an unsigned 32-bit integer")
    bypass = body.get("bypass_ripple", False)
    if not isinstance(bypass, bool):
        raise bad_request("schema: bypass_ripple must be true or false")
    schema.update(fields={n: _check_field_schema(n, s) for n, s in fields.items()},
                  version=version, bypass_ripple=bypass)
    return schema


def _check_value(name: str, rule: dict, value) -> None:
    type_check = _TYPE_CHECKS.get(rule["field_type"].lower())
    if type_check is not None and not type_check(value):
        raise bad_request(f"field {name!r}: expected a value of type {rule['field_type']}")
    enums = rule.get("enums") or []
    if enums and not any(same(value, choice) for choice in enums):
        raise bad_request(f"field {name!r}: value is not one of the allowed values")
    for bound, ok in (("min", lambda order: order >= 0), ("max", lambda order: order <= 0)):
        limit = rule.get(bound)
        if limit is None:
            continue
        order = compare(value, limit)
        if order is None or not ok(order):
            raise bad_request(f"field {name!r}: value breaks its {bound} of {limit!r}")
    regex = rule.get("regex")
    if regex is not None and not (isinstance(value, str) and re.search(regex, value)):
        raise bad_request(f"field {name!r}: value does not match {regex!r}")


# --- field actions --------------------------------------------------------------

ACTIONS = ("increment", "decrement", "multiply", "divide", "modulo", "push", "pop", "shift",
           "unshift", "remove", "append", "clear")


def _number(what: str, value):
    if not is_number(value):
        raise bad_request(f"{what}: expected a number, got {value!r}")
    return value


def _list(what: str, value) -> list:
    if not isinstance(value, list):
        raise bad_request(f"{what}: the field does not hold an array")
    return list(value)


def apply_action(record: dict, action: str, name, value) -> None:
    """Changes one field of `record` (a working copy) as the action says."""
    if not isinstance(name, str) or not name:
        raise bad_request("action: the field name must be a non-empty string")
    if name == ID_FIELD:
        raise bad_request("action: the id field cannot be changed")
    current = record.get(name, MISSING)
    where = f"{action} on {name!r}"
    if action in ("increment", "decrement"):
        step = 1 if value is None else _number(where, value)
        base = 0 if current in (MISSING, None) else _number(where, current)
        record[name] = base + step if action == "increment" else base - step
    elif action in ("multiply", "divide", "modulo"):
        operand = _number(where, value)
        base = 0 if current in (MISSING, None) else _number(where, current)
        if action == "multiply":
            record[name] = base * operand
        elif operand == 0:
            raise bad_request(f"{where}: division by zero")
        elif action == "modulo":
            record[name] = base % operand
        elif isinstance(base, int) and isinstance(operand, int) and base % operand == 0:
            record[name] = base // operand
        else:
            record[name] = base / operand
    elif action in ("push", "unshift"):
        items = [] if current is MISSING else _list(where, current)
        items.insert(len(items) if action == "push" else 0, value)
        record[name] = items
    elif action in ("pop", "shift"):
        if current is not MISSING:
            items = _list(where, current)
            if items:
                items.pop(-1 if action == "pop" else 0)
            record[name] = items
    elif action == "remove":
        if current is not MISSING:
            record[name] = [item for item in _list(where, current) if not same(item, value)]
    elif action == "append":
        if current is MISSING:
            current = "" if isinstance(value, str) else []
        if isinstance(current, str):
            if not isinstance(value, str):
                raise bad_request(f"{where}: only text can be appended to text")
            record[name] = current + value
        else:
            items = _list(where, current)
            items.extend(value if isinstance(value, list) else [value])
            record[name] = items
    elif action == "clear":
        if current is not MISSING:
            record[name] = ([] if isinstance(current, list) else "" if isinstance(current, str)
                            else {} if isinstance(current, dict) else 0 if is_number(current) else None)
    else:
        raise bad_request(f"unknown action {action!r}; known: {', '.join(ACTIONS)}")


# --- collections and records ----------------------------------------------------


class Journal:
    """Undo steps for the changes made to one store while somebody may want them taken back
    (a commit that has to apply whole, a transaction's view of the data); off otherwise."""

    def __init__(self) -> None:
        self._steps: list[Callable[[], None]] | None = None

    def start(self) -> None:
        self._steps = []

    def note(self, undo: Callable[[], None]) -> None:
        if self._steps is not None:
            self._steps.append(undo)

    def stop(self) -> None:
        self._steps = None

    def undo(self) -> None:
        """Takes back every change noted since start, newest first, and stops noting."""
        steps, self._steps = self._steps or [], None
        for step in reversed(steps):
            step()


@dataclass
class Entry:
    record: dict
    expires_at: float | None = None
    seq: int = 0  # the record's place in the collection's insertion order

    def live(self, now: float) -> bool:
        return self.expires_at is None or self.expires_at > now


def _bucket(value):
    """A hashable key, equal for any two values that `same` calls equal (it may also join a few
    that are not, which the unique check then tells apart)."""
    if isinstance(value, bool):
        return ("bool", value)
    if is_number(value):
        return ("number", hash(value))  # equal numbers hash alike, 25 and 25.0 included
    if isinstance(value, list):
        return ("list", tuple(_bucket(item) for item in value))
    if isinstance(value, dict):
        return ("dict", frozenset((key, _bucket(item)) for key, item in value.items()))
    return (type(value).__name__, value)


class Collection:
    """Records by id with their trash. Every change goes through put, take, rewrite and the
    trash helpers, which keep two indexes and note how to undo it in the store's journal:
    the expiry times in a heap, so that purging looks only at records that are due, and the
    ids holding each value of a unique field, so that the unique check looks only at those."""

    def __init__(self, name: str, schema: dict, journal: Journal) -> None:
        self.name = name
        self.schema = schema
        self.records: dict[str, Entry] = {}  # in insertion order (see `seq`)
        self.trash: dict[str, Entry] = {}    # deleted records by id
        self._journal = journal
        self._seqs = itertools.count(1)
        self._unordered = False  # an undone removal put a record back out of its place
        self._expiries: list[tuple[float, int, str, Entry]] = []  # heap; stale items are skipped
        self._pushes = itertools.count()
        self._unique: dict[str, dict[object, set[str]]] = {
            field_name: {} for field_name, rule in schema["fields"].items() if rule.get("unique")}

    # indexes

    def _push_expiry(self, rid: str, entry: Entry) -> None:
        if entry.expires_at is None:
            return
        heapq.heappush(self._expiries, (entry.expires_at, next(self._pushes), rid, entry))
        if len(self._expiries) > 2 * len(self.records) + 64:  # mostly stale: rebuild, rarely
            self._expiries = [item for item in self._expiries if self._due_item(item)]
            heapq.heapify(self._expiries)

    def _due_item(self, item: tuple[float, int, str, Entry]) -> bool:
        """Whether a heap item still stands for the expiry of a stored record."""
        expires_at, _, rid, entry = item
        return self.records.get(rid) is entry and entry.expires_at == expires_at

    def _index(self, rid: str, record: dict) -> None:
        for name, buckets in self._unique.items():
            value = record.get(name)
            if value is not None:
                buckets.setdefault(_bucket(value), set()).add(rid)

    def _unindex(self, rid: str, record: dict) -> None:
        for name, buckets in self._unique.items():
            value = record.get(name)
            if value is None:
                continue
            key = _bucket(value)
            holders = buckets.get(key)
            if holders is not None:
                holders.discard(rid)
                if not holders:
                    del buckets[key]

    def _taken(self, name: str, value, rid) -> bool:
        """Whether a stored record other than `rid` holds this value of a unique field."""
        holders = self._unique[name].get(_bucket(value), ())
        return any(other != rid and same(self.records[other].record.get(name), value) for other in holders)

    # changes

    def put(self, entry: Entry, seq: int | None = None) -> None:
        """Stores the entry under its record's id: last in order, or back at `seq` when undoing."""
        rid = entry.record[ID_FIELD]
        if seq is None:
            seq = next(self._seqs)
        elif self.records and seq < self.records[next(reversed(self.records))].seq:
            self._unordered = True
        entry.seq = seq
        self.records[rid] = entry
        self._index(rid, entry.record)
        self._push_expiry(rid, entry)
        self._journal.note(lambda: self.take(rid))

    def take(self, rid: str) -> Entry:
        entry = self.records.pop(rid)
        self._unindex(rid, entry.record)
        seq = entry.seq
        self._journal.note(lambda: self.put(entry, seq))
        return entry

    def rewrite(self, entry: Entry, record: dict, expires_at: float | None) -> None:
        """Replaces a stored record (same id) and its expiry."""
        rid = record[ID_FIELD]
        old_record, old_expiry = entry.record, entry.expires_at
        self._unindex(rid, old_record)
        entry.record, entry.expires_at = record, expires_at
        self._index(rid, record)
        if expires_at != old_expiry:
            self._push_expiry(rid, entry)
        self._journal.note(lambda: self.rewrite(entry, old_record, old_expiry))

    def to_trash(self, rid: str, entry: Entry) -> None:
        """Puts the entry in the trash, replacing an earlier deleted record of that id."""
        if rid in self.trash:
            earlier = self.trash[rid]
            self._journal.note(lambda: self.trash.__setitem__(rid, earlier))
        else:
            self._journal.note(lambda: self.trash.pop(rid))
        self.trash[rid] = entry

    def from_trash(self, rid: str) -> Entry:
        entry = self.trash.pop(rid)
        self._journal.note(lambda: self.to_trash(rid, entry))
        return entry

    # reads

    def purge(self, now: float) -> None:
        """Expired records are gone for good (they do not go to the trash)."""
        heap = self._expiries
        while heap and heap[0][0] <= now:
            item = heapq.heappop(heap)
            if self._due_item(item):
                self.take(item[2])

    def live(self, now: float) -> list[dict]:
        self.purge(now)
        if self._unordered:
            self.records = dict(sorted(self.records.items(), key=lambda pair: pair[1].seq))
            self._unordered = False
        return [entry.record for entry in self.records.values()]

    def entry(self, rid: str, now: float) -> Entry:
        self.purge(now)
        if rid not in self.records:
            raise not_found(f"record {rid!r} not found in collection {self.name!r}")
        return self.records[rid]

    def check(self, record: dict, now: float) -> None:
        """Schema rules for a record about to be stored (required, type, enums, bounds, regex, unique)."""
        self.purge(now)
        for name, rule in self.schema["fields"].items():
            value = record.get(name)
            if value is None:
                if rule.get("required"):
                    raise bad_request(f"field {name!r} is required")
                continue
            _check_value(name, rule, value)
            if rule.get("unique") and self._taken(name, value, record.get(ID_FIELD)):
                raise conflict(f"field {name!r}: value must be unique")

    def with_defaults(self, record: dict) -> dict:
        for name, rule in self.schema["fields"].items():
            if name not in record and rule.get("default") is not None:
                record[name] = copy.deepcopy(rule["default"])
        return record

    def metadata(self, now: float) -> dict:
        self.purge(now)
        return {"collection": copy.deepcopy(self.schema),
                "analytics": {"record_count": len(self.records), "trash_count": len(self.trash)}}


def _batch_failure(index: int, rid, exc: DataError) -> dict:
    return {"index": index, "id": rid, "code": exc.status, "error": exc.message}


class Store:
    """The committed collections. A transaction's operations run on them too: for a view they
    are applied and then undone, for a commit applied for good or, when one fails, undone."""

    def __init__(self) -> None:
        self.collections: dict[str, Collection] = {}
        self.trashed: dict[str, Collection] = {}  # deleted collections by name
        self.journal = Journal()
        # Record changes made since the owner last took them: (collection, event, record).
        # Only changes that stay are published (Data.write, Data.commit); a view's are dropped.
        self.changes: list[tuple[str, str, dict]] = []

    def take_changes(self) -> list[tuple[str, str, dict]]:
        changes, self.changes = self.changes, []
        return changes

    def apply(self, operations: list[Operation], now: float) -> None:
        """Runs the operations in order, all or none: when one fails, the store and its changes
        are left as they were and the error goes on."""
        changes = len(self.changes)
        self.journal.start()
        try:
            for operation in operations:
                operation(self, now)
        except BaseException:
            self.journal.undo()
            del self.changes[changes:]
            raise
        finally:
            self.journal.stop()

    @contextmanager
    def staged(self, operations: list[Operation], now: float) -> Iterator["Store"]:
        """The store as a transaction sees it for the length of the block: its operations
        applied, skipping any that no longer applies (another writer got there first; the
        commit will fail on it). Afterwards everything done in the block is undone."""
        changes, self.changes = self.changes, []
        self.journal.start()
        try:
            for operation in operations:
                try:
                    operation(self, now)
                except DataError:
                    pass
            yield self
        finally:
            self.journal.undo()
            self.changes = changes

    # collections

    def collection(self, name: str) -> Collection:
        if name not in self.collections:
            raise not_found(f"collection {name!r} not found")
        return self.collections[name]

    def collection_for_write(self, name: str, now: float) -> Collection:
        """Inserts create the collection they write to, with an empty schema."""
        if name not in self.collections:
            self.collections[name] = Collection(name, default_schema(now), self.journal)
            self.journal.note(lambda: self.collections.pop(name))
        return self.collections[name]

    def create_collection(self, name: str, schema: dict) -> None:
        if name in self.collections:
            raise conflict(f"collection {name!r} already exists")
        self.collections[name] = Collection(name, schema, self.journal)

    def drop_collection(self, name: str, now: float) -> int:
        """Moves the collection to the trash (replacing an earlier deleted one of that name)."""
        collection = self.collection(name)
        del self.collections[name]
        self.trashed[name] = collection
        collection.purge(now)
        return len(collection.records)

    def restore_collection(self, name: str, now: float) -> int:
        """Brings back a deleted collection with its records, and every record in the
        collection's own trash; answers how many records came back."""
        if name in self.trashed:
            if name in self.collections:
                raise conflict(f"collection {name!r} exists; delete it before restoring the deleted one")
            collection = self.trashed.pop(name)
            self.collections[name] = collection
            collection.purge(now)
            restored = len(collection.records)
        elif name in self.collections:
            collection = self.collections[name]
            restored = 0
        else:
            raise not_found(f"collection {name!r} is neither live nor in the trash")
        for rid in list(collection.trash):
            if rid in collection.records:
                continue
            entry = collection.from_trash(rid)
            if entry.live(now):
                collection.put(entry)
                restored += 1
        return restored

    # records

    def get(self, name: str, rid: str, now: float) -> dict:
        return copy.deepcopy(self.collection(name).entry(rid, now).record)

    def find_all(self, name: str, now: float) -> list[dict]:
        return copy.deepcopy(self.collection(name).live(now))

    def find(self, name: str, query: Query, now: float) -> list[dict]:
        return copy.deepcopy(query.run(self.collection(name).live(now)))

    def insert(self, name: str, record: dict, expires_at: float | None, now: float) -> dict:
        collection = self.collection_for_write(name, now)
        record = collection.with_defaults(copy.deepcopy(record))
        rid = record[ID_FIELD]
        collection.purge(now)
        if rid in collection.records:
            raise conflict(f"record {rid!r} already exists in collection {name!r}")
        collection.check(record, now)
        collection.put(Entry(record, expires_at))
        self.changes.append((name, "insert", copy.deepcopy(record)))
        return copy.deepcopy(record)

    def update(self, name: str, rid: str, fields: dict, expires_at, now: float) -> dict:
        collection = self.collection(name)
        entry = collection.entry(rid, now)
        if fields.get(ID_FIELD, rid) != rid:
            raise bad_request("the id of a record cannot be changed")
        record = {**entry.record, **copy.deepcopy(fields)}
        collection.check(record, now)
        collection.rewrite(entry, record, entry.expires_at if expires_at is KEEP else expires_at)
        self.changes.append((name, "update", copy.deepcopy(record)))
        return copy.deepcopy(record)

    def act(self, name: str, rid: str, actions: list[tuple], now: float) -> dict:
        """Applies (action, field, value) steps in order, all or none."""
        collection = self.collection(name)
        entry = collection.entry(rid, now)
        record = copy.deepcopy(entry.record)
        for action, field_name, value in actions:
            apply_action(record, action, field_name, copy.deepcopy(value))
        collection.check(record, now)
        collection.rewrite(entry, record, entry.expires_at)
        self.changes.append((name, "update", copy.deepcopy(record)))
        return copy.deepcopy(record)

    def delete(self, name: str, rid: str, now: float) -> dict:
        collection = self.collection(name)
        entry = collection.entry(rid, now)
        collection.take(rid)
        collection.to_trash(rid, entry)
        self.changes.append((name, "delete", copy.deepcopy(entry.record)))
        return copy.deepcopy(entry.record)

    def restore_record(self, name: str, rid: str, now: float) -> bool:
        """False when the id is not in the trash or a live record holds it."""
        collection = self.collection(name)
        collection.purge(now)
        if rid not in collection.trash or rid in collection.records:
            return False
        entry = collection.from_trash(rid)
        if not entry.live(now):
            return False
        collection.put(entry)
        return True

    # batches: per-item failures are collected, never raised

    def batch_insert(self, name: str, items: list[tuple[dict, float | None]], now: float) -> dict:
        self.collection_for_write(name, now)
        result: dict = {"successful": [], "failed": []}
        for index, (record, expires_at) in enumerate(items):
            try:
                self.insert(name, record, expires_at, now)
                result["successful"].append(record[ID_FIELD])
            except DataError as exc:
                result["failed"].append(_batch_failure(index, record.get(ID_FIELD), exc))
        return result

    def batch_update(self, name: str, items: list[tuple[str, dict, object]], now: float) -> dict:
        self.collection(name)
        result: dict = {"successful": [], "failed": []}
        for index, (rid, fields, expires_at) in enumerate(items):
            try:
                self.update(name, rid, fields, expires_at, now)
                result["successful"].append(rid)
            except DataError as exc:
                result["failed"].append(_batch_failure(index, rid, exc))
        return result

    def batch_delete(self, name: str, ids: list[str], now: float) -> dict:
        self.collection(name)
        result: dict = {"successful": [], "failed": []}
        for index, rid in enumerate(ids):
            try:
                self.delete(name, rid, now)
                result["successful"].append(rid)
            except DataError as exc:
                result["failed"].append(_batch_failure(index, rid, exc))
        return result


# --- transactions ---------------------------------------------------------------

ISOLATION_LEVELS = ("ReadUncommitted", "ReadCommitted", "RepeatableRead", "Serializable")

Operation = Callable[[Store, float], object]


@dataclass
class Transaction:
    id: str
    isolation_level: str
    created_at: str
    status: str = "active"  # then "committed" or "rolled_back"
    operations: list[Operation] = field(default_factory=list)
    savepoints: list[tuple[str, int]] = field(default_factory=list)  # (name, operations before it)

    def savepoint_index(self, name: str) -> int:
        for index, (saved, _) in enumerate(self.savepoints):
            if saved == name:
                return index
        raise not_found(f"savepoint {name!r} not found in transaction {self.id!r}")

    def to_json(self) -> dict:
        return {"transaction_id": self.id, "state": self.status, "isolation_level": self.isolation_level,
                "created_at": self.created_at, "operations_count": len(self.operations),
                "savepoints": [name for name, _ in self.savepoints]}


# --- key-value store ------------------------------------------------------------


@dataclass
class KvEntry:
    value: object
    expires_at: float | None = None
    links: list[tuple[str, str]] = field(default_factory=list)  # (collection, document id)

    def live(self, now: float) -> bool:
        return self.expires_at is None or self.expires_at > now


# --- change notifications -------------------------------------------------------

Listener = Callable[[str, dict], None]  # (kind, payload); kind "mutation" or "schema_changed"


def mutation_payload(collection: str, event: str, record: dict, now: float | None = None) -> dict:
    return {"collection": collection, "event": event, "record_ids": [record.get(ID_FIELD)],
            "records": [record], "timestamp": now_text(now)}


class Feed:
    """Hands every committed change to the live subscriptions (WebSocket and SSE).

    Listeners run synchronously on the event loop, in the order they joined; each
    queues what it sends, so publishing never waits on a slow subscriber."""

    def __init__(self) -> None:
        self.listeners: list[Listener] = []

    def join(self, listener: Listener) -> None:
        self.listeners.append(listener)

    def leave(self, listener: Listener) -> None:
        if listener in self.listeners:
            self.listeners.remove(listener)

    def publish(self, kind: str, payload: dict) -> None:
        for listener in list(self.listeners):
            listener(kind, payload)


def matches_filter(payload: dict, filter_field: str | None, filter_value: str | None) -> bool:
    """The subscription filter: with a field, some record of the change must hold it, and with
    a value too, hold it as that text (a non-text value compares by its JSON text)."""
    if filter_field is None:
        return True
    records = payload.get("records")
    for record in records if isinstance(records, list) else []:
        if not isinstance(record, dict) or filter_field not in record:
            continue
        value = record[filter_field]
        if filter_value is None:
            return True
        shown = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
        if shown == filter_value:
            return True
    return False


# --- everything -----------------------------------------------------------------


class Data:
    def __init__(self) -> None:
        # Subscriptions outlive a reset: they belong to open connections.
        self.feed = Feed()
        self.reset()

    def publish_changes(self, now: float) -> None:
        for collection, event, record in self.store.take_changes():
            self.feed.publish("mutation", mutation_payload(collection, event, record, now))

    def reset(self) -> None:
        self.store = Store()
        self.transactions: dict[str, Transaction] = {}
        # Expired entries stay (hidden from reads) until overwritten, deleted or cleared,
        # so that a find with include_expired can list them.
        self.kv: dict[str, KvEntry] = {}

    def transaction(self, tid: str) -> Transaction:
        if tid not in self.transactions:
            raise not_found(f"transaction {tid!r} not found")
        return self.transactions[tid]

    def active(self, tid: str) -> Transaction:
        transaction = self.transaction(tid)
        if transaction.status != "active":
            raise conflict(f"transaction {tid!r} is {transaction.status.replace('_', ' ')}")
        return transaction

    def read(self, reader: Callable[[Store, float], object], tid: str | None):
        now = time.time()
        if tid is None:
            return reader(self.store, now)
        with self.store.staged(self.active(tid).operations, now) as view:
            return reader(view, now)

    def write(self, operation: Operation, tid: str | None):
        """Applies the operation now, or stages it in the transaction (answering as its view would)."""
        now = time.time()
        if tid is None:
            try:
                return operation(self.store, now)
            finally:
                self.publish_changes(now)
        transaction = self.active(tid)
        with self.store.staged(transaction.operations, now) as view:
            result = operation(view, now)
        transaction.operations.append(operation)
        return result

    def begin(self, isolation_level: str) -> Transaction:
        transaction = Transaction(new_id(), isolation_level, now_text())
        self.transactions[transaction.id] = transaction
        return transaction

    def commit(self, tid: str) -> Transaction:
        transaction = self.active(tid)
        now = time.time()
        try:
            self.store.apply(transaction.operations, now)
        except DataError as exc:
            transaction.status = "rolled_back"
            raise conflict(f"transaction {tid!r} could not be committed and was rolled back: "
                           f"{exc.message}") from None
        transaction.status = "committed"
        self.publish_changes(now)
        return transaction

    def rollback(self, tid: str) -> Transaction:
        transaction = self.active(tid)
        transaction.operations.clear()
        transaction.savepoints.clear()
        transaction.status = "rolled_back"
        return transaction


DATA = web.AppKey("data", Data)


def setup(app: web.Application) -> Data:
    """Gives the application its data (once, whichever route module asks first)."""
    if DATA not in app:
        app[DATA] = Data()
        core.on_reset(app, app[DATA].reset)
    return app[DATA]
