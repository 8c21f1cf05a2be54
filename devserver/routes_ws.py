"""The WebSocket route "/api/ws": Hello and Welcome, record requests answered from the same
store as the REST routes, subscriptions fed by the store's own changes, chat streamed from a
deterministic fake model, client tools, raw completions.

Frames are written by this module itself (not by aiohttp's writer) so that the control API
can delay them, cut them into several TCP segments and inject raw ones; incoming frames
are read by aiohttp. Every received frame is kept per connection for the control API.
README.md, "WebSocket", documents the messages and the controls.
"""

from __future__ import annotations

import asyncio
import base64
import itertools
import json
import socket
import struct
import time
from dataclasses import dataclass, field

import msgpack
from aiohttp import WSMsgType, web

from . import core, datastore
from .answers import AnswerError
from .chat_model import completion_text, fake_chunks, marker as _marker
from .control import object_body, rejecting_bad_input
from .datastore import KEEP, matches_filter
from .querying import compile_filter, distinct_answer, parse_query
from .routes_auth import check_bearer
from .routes_records import new_record, record_expiry
from .routes_search import run_search
from .values import DataError, bad_request, canonical, from_msgpack, get_path, json_safe, msgpack_safe, MISSING

WELCOME_MODES = ("msgpack", "json", "late", "none")
FRAME_FORMATS = ("negotiated", "text", "binary")

OPCODES = {"text": 0x1, "binary": 0x2, "close": 0x8, "ping": 0x9, "pong": 0xA}


@dataclass
class WsSettings:
    """What the control API changes; applies to connections opened afterwards and, for the
    frame settings, to every frame written from then on."""
    welcome: str = "msgpack"       # msgpack, json, late (msgpack after welcome_delay) or none
    welcome_delay: float = 3.0     # seconds, for "late"
    frame_delay: float = 0.0       # seconds to wait before each frame written
    split_bytes: int = 0           # > 0: each frame written in pieces of this many bytes
    split_pause: float = 0.02      # seconds between two pieces, so each is its own segment
    frame_format: str = "negotiated"  # or "text" (JSON) / "binary" (MessagePack) whatever was agreed
    mute: set[str] = field(default_factory=set)  # request types left unanswered

    def to_json(self) -> dict:
        return {"welcome": self.welcome, "welcome_delay": self.welcome_delay, "frame_delay": self.frame_delay,
                "split_bytes": self.split_bytes, "split_pause": self.split_pause,
                "frame_format": self.frame_format, "mute": sorted(self.mute)}


# --- frames -----------------------------------------------------------------------


def frame_bytes(opcode: int, payload: bytes) -> bytes:
    """One final, unmasked server frame."""
    length = len(payload)
    if length < 126:
        head = struct.pack("!BB", 0x80 | opcode, length)
    elif length < 1 << 16:
        head = struct.pack("!BBH", 0x80 | opcode, 126, length)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, length)
    return head + payload


def encode_json(value) -> bytes:
    return json.dumps(json_safe(value), ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def encode_msgpack(value) -> bytes:
    return msgpack.packb(msgpack_safe(value), use_bin_type=True)


class Connection:
    """One open socket: its agreed format, its subscriptions and running chats, what it received."""

    ids = itertools.count(1)

    def __init__(self, hub: "WsHub", request: web.Request, ws: web.WebSocketResponse) -> None:
        self.id = next(Connection.ids)
        self.hub = hub
        self.request = request
        self.ws = ws
        self.transport = request.transport
        self.msgpack = False          # the agreed format; JSON until a Welcome says msgpack
        self.hello: dict | None = None
        self.received: list[dict] = []
        self.subscriptions: list[tuple[str, str | None, str | None]] = []
        self.chats: dict[str, asyncio.Task] = {}
        self.tool_results: dict[str, asyncio.Future] = {}
        self.tools: dict[str, list] = {}  # chat id -> registered client tools
        self.tasks: list[asyncio.Task] = []  # other timers of the connection (a late Welcome)
        self.outbox: asyncio.Queue = asyncio.Queue()
        self.writer = asyncio.ensure_future(self._write_loop())
        self.closed = False
        sock = self.transport.get_extra_info("socket") if self.transport is not None else None
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    # Writing: every frame goes through one queue, so delays and split frames keep their order
    # and pushed events never interleave with answers.

    def send(self, message: dict) -> None:
        settings = self.hub.settings
        binary = settings.frame_format == "binary" or (settings.frame_format == "negotiated" and self.msgpack)
        if binary:
            self.send_raw("binary", encode_msgpack(message))
        else:
            self.send_raw("text", encode_json(message))

    def send_raw(self, kind: str, payload: bytes, *, split: int | None = None) -> None:
        if not self.closed:
            self.outbox.put_nowait((OPCODES[kind], payload, split))

    async def _write_loop(self) -> None:
        while True:
            opcode, payload, split = await self.outbox.get()
            settings = self.hub.settings
            if settings.frame_delay > 0:
                await asyncio.sleep(settings.frame_delay)
            if self.transport is None or self.transport.is_closing():
                continue
            data = frame_bytes(opcode, payload)
            size = settings.split_bytes if split is None else split
            if size <= 0:
                self.transport.write(data)
                continue
            for start in range(0, len(data), size):
                if self.transport.is_closing():
                    break
                self.transport.write(data[start:start + size])
                if start + size < len(data):
                    await asyncio.sleep(settings.split_pause)

    def drop(self) -> None:
        """Ends the TCP connection without a closing handshake."""
        self.closed = True
        if self.transport is not None:
            self.transport.abort()

    def shut(self) -> None:
        self.closed = True
        self.writer.cancel()
        for task in [*self.chats.values(), *self.tasks]:
            task.cancel()
        for waiter in self.tool_results.values():
            waiter.cancel()

    def to_json(self) -> dict:
        return {"id": self.id, "format": "msgpack" if self.msgpack else "json", "hello": self.hello,
                "subscriptions": [{"collection": c, "filter_field": f, "filter_value": v}
                                  for c, f, v in self.subscriptions],
                "chats": sorted(self.chats), "received": self.received}

    # Notifications from the store's feed.

    def notify(self, kind: str, payload: dict) -> None:
        if kind == "schema_changed":
            self.send({"type": "SchemaChanged", "payload": payload})
            return
        for collection, filter_field, filter_value in self.subscriptions:
            if collection == payload.get("collection") and matches_filter(payload, filter_field, filter_value):
                # One notification per matching subscription of the connection, as a server
                # that keeps its subscriptions apart would send them.
                self.send({"type": "MutationNotification", "payload": payload})


class WsHub:
    def __init__(self, app: web.Application) -> None:
        self.app = app
        self.settings = WsSettings()
        self.connections: dict[int, Connection] = {}

    def reset(self) -> None:
        """Forgets every connection as it drops it: their handlers end later, and a test that
        starts after a reset must not find an earlier test's connections still listed."""
        self.settings = WsSettings()
        for connection in list(self.connections.values()):
            connection.drop()
        self.connections.clear()

    def chosen(self, which) -> list[Connection]:
        """The connections a control request names: one id, or every open one."""
        if which is None:
            return list(self.connections.values())
        if which not in self.connections:
            raise KeyError(which)
        return [self.connections[which]]


WS_HUB = web.AppKey("ws_hub", WsHub)


# --- the route --------------------------------------------------------------------


async def websocket(request: web.Request) -> web.StreamResponse:
    refused = check_bearer(request)
    if refused is not None:
        return refused
    hub = request.app[WS_HUB]
    data = request.app[datastore.DATA]
    ws = web.WebSocketResponse(compress=False, autoping=True)
    await ws.prepare(request)
    connection = Connection(hub, request, ws)
    hub.connections[connection.id] = connection
    data.feed.join(connection.notify)
    welcome_mode = hub.settings.welcome
    first = True
    try:
        async for message in ws:
            text, entry = _received(message)
            if entry is None:
                continue
            connection.received.append(entry)
            if first:
                first = False
                if _is_hello(entry.get("message")):
                    connection.hello = entry["message"]
                    _welcome(connection, welcome_mode)
                    continue
            await _handle(connection, data, entry.get("message"))
    finally:
        data.feed.leave(connection.notify)
        hub.connections.pop(connection.id, None)
        connection.shut()
    return ws


def _received(message) -> tuple[str | None, dict | None]:
    """The log entry of one incoming data frame, with its decoded message (None if undecodable)."""
    if message.type == WSMsgType.TEXT:
        entry = {"kind": "text", "text": message.data}
        try:
            entry["message"] = json.loads(message.data)
        except ValueError:
            entry["message"] = None
        return message.data, entry
    if message.type == WSMsgType.BINARY:
        entry = {"kind": "binary", "base64": base64.b64encode(message.data).decode()}
        try:
            entry["message"] = from_msgpack(msgpack.unpackb(message.data, raw=False, strict_map_key=False))
        except (ValueError, TypeError, DataError, msgpack.UnpackException):
            entry["message"] = None
        return None, entry
    return None, None


def _is_hello(message) -> bool:
    return isinstance(message, dict) and message.get("type") == "Hello"


def _welcome(connection: Connection, mode: str) -> None:
    formats = (connection.hello.get("payload") or {}).get("formats") or []
    if mode == "none":
        return
    if mode == "json":
        connection.send_raw("text", encode_json({"type": "Welcome", "payload": {"format": "json"}}))
        return
    agreed = "msgpack" if "msgpack" in formats else "json"
    welcome = encode_json({"type": "Welcome", "payload": {"format": agreed}})
    if mode == "late":
        # Sent after the client stopped waiting for it: the client keeps JSON, and so does
        # this connection.
        async def later() -> None:
            await asyncio.sleep(connection.hub.settings.welcome_delay)
            connection.send_raw("text", welcome)
        connection.tasks.append(asyncio.ensure_future(later()))
        return
    connection.send_raw("text", welcome)
    connection.msgpack = agreed == "msgpack"


# --- requests ---------------------------------------------------------------------


def _success(message_id, data_value) -> dict:
    if message_id is None:
        return {"type": "Success", "payload": {"data": data_value}}
    return {"type": "Success", "messageId": message_id, "payload": {"data": data_value, "messageId": message_id}}


def _error(message_id, code: int, text: str) -> dict:
    answer = {"type": "Error", "code": code, "message": text}
    if message_id is not None:
        answer["messageId"] = message_id
    return answer


async def _handle(connection: Connection, data: datastore.Data, message) -> None:
    if not isinstance(message, dict) or not isinstance(message.get("type"), str):
        connection.send(_error(None, 400, "malformed message: expected an object with a \"type\""))
        return
    kind = message["type"]
    message_id = message.get("messageId")
    if kind in connection.hub.settings.mute:
        return
    payload = message.get("payload")
    try:
        if kind in RECORD_REQUESTS:
            result = RECORD_REQUESTS[kind](data, _object(payload))
            connection.send(_success(message_id, result))
        elif kind in ("Subscribe", "Unsubscribe"):
            connection.send(_success(message_id, _subscription(connection, kind, _object(payload))))
        elif kind == "ChatSend":
            _chat_send(connection, _object(payload))
        elif kind == "RegisterClientTools":
            payload = _object(payload)
            tools = payload.get("tools")
            if not isinstance(payload.get("chat_id"), str) or not isinstance(tools, list):
                raise bad_request("RegisterClientTools: expected chat_id (text) and tools (a list)")
            connection.tools[payload["chat_id"]] = tools
            connection.send(_success(None, {"chat_id": payload["chat_id"], "registered": len(tools)}))
        elif kind == "ClientToolResult":
            payload = _object(payload)
            waiter = connection.tool_results.pop(str(payload.get("call_id")), None)
            if waiter is not None and not waiter.done():
                waiter.set_result(payload)
        elif kind == "CancelChat":
            task = connection.chats.pop(str(_object(payload).get("chat_id")), None)
            if task is not None:
                task.cancel()
        elif kind == "RawComplete":
            connection.send(_raw_complete(message))
        else:
            connection.send(_error(message_id, 400, f"unknown message type {kind!r}"))
    except DataError as exc:
        # Answers to requests without an id carry none either.
        connection.send(_error(message_id, exc.status, exc.message))


def _object(value) -> dict:
    if not isinstance(value, dict):
        raise bad_request("payload: expected an object")
    return value


def _text(payload: dict, key: str) -> str:
    value = payload.get(key)
    if not isinstance(value, str):
        raise bad_request(f"{key}: expected text")
    return value


def _write(data: datastore.Data, operation):
    return data.write(operation, None)


def _read(data: datastore.Data, reader):
    return data.read(reader, None)


def _insert(data, p):
    name = _text(p, "collection")
    record, expires_at = new_record(p.get("record"), "record")
    return _write(data, lambda store, now: store.insert(name, record, expires_at, now))


def _query(data, p):
    name = _text(p, "collection")
    query = parse_query({k: p[k] for k in ("filter", "sort", "limit", "skip") if k in p})
    return _read(data, lambda store, now: store.find(name, query, now))


def _find_by_id(data, p):
    name, rid = _text(p, "collection"), _text(p, "id")
    return _read(data, lambda store, now: store.get(name, rid, now))


def _find_all(data, p):
    name = _text(p, "collection")
    return _read(data, lambda store, now: store.find_all(name, now))


def _update(data, p):
    name, rid = _text(p, "collection"), _text(p, "id")
    fields = p.get("record")
    if not isinstance(fields, dict):
        raise bad_request("record: expected an object of fields")
    expires_at = record_expiry(fields, keep=KEEP)
    return _write(data, lambda store, now: store.update(name, rid, fields, expires_at, now))


def _delete(data, p):
    name, rid = _text(p, "collection"), _text(p, "id")
    return _write(data, lambda store, now: store.delete(name, rid, now))


def _list(p: dict, key: str) -> list:
    value = p.get(key)
    if not isinstance(value, list):
        raise bad_request(f"{key}: expected a list")
    return value


def _batch_insert(data, p):
    name = _text(p, "collection")
    items = [new_record(r, f"records[{i}]") for i, r in enumerate(_list(p, "records"))]
    return _write(data, lambda store, now: store.batch_insert(name, items, now))


def _batch_delete(data, p):
    name = _text(p, "collection")
    ids = _list(p, "ids")
    if not all(isinstance(i, str) for i in ids):
        raise bad_request("ids: expected a list of texts")
    return _write(data, lambda store, now: store.batch_delete(name, ids, now))


def _batch_update(data, p):
    name = _text(p, "collection")
    items = []
    for index, pair in enumerate(_list(p, "updates")):
        if not (isinstance(pair, list) and len(pair) == 2 and isinstance(pair[0], str) and isinstance(pair[1], dict)):
            raise bad_request(f"updates[{index}]: expected [id, record]")
        items.append((pair[0], pair[1], record_expiry(pair[1], keep=KEEP)))
    return _write(data, lambda store, now: store.batch_update(name, items, now))


def _text_search(data, p):
    name = _text(p, "collection")
    options = p.get("options") or {}
    query = {"query": _text(p, "query")}
    if isinstance(options.get("fields"), list):
        query["fields"] = ",".join(str(f) for f in options["fields"])
    if options.get("limit") is not None:
        query["limit"] = options["limit"]
    records = _read(data, lambda store, now: store.find_all(name, now))
    return run_search(records, query)


def _distinct_values(data, p):
    name, field_name = _text(p, "collection"), _text(p, "field")
    keep = compile_filter(p.get("filter"))
    records = _read(data, lambda store, now: store.find_all(name, now))
    return distinct_answer(records, name, field_name, keep)


def _update_with_action(data, p):
    name, rid = _text(p, "collection"), _text(p, "id")
    steps = [(_text(p, "action"), _text(p, "field"), p.get("value"))]
    return _write(data, lambda store, now: store.act(name, rid, steps, now))


def _create_collection(data, p):
    name = _text(p, "name")
    schema = datastore.parse_schema(p.get("schema") or None, time.time())
    data.store.create_collection(name, schema)
    return {"collection": name, "created": True}


def _get_collections(data, p):
    return {"collections": sorted(data.store.collections)}


def _delete_collection(data, p):
    name = _text(p, "name")
    return {"collection": name, "deleted": True, "records": data.store.drop_collection(name, time.time())}


RECORD_REQUESTS = {
    "Insert": _insert, "Query": _query, "FindById": _find_by_id, "FindAll": _find_all, "Update": _update,
    "Delete": _delete, "BatchInsert": _batch_insert, "BatchDelete": _batch_delete,
    "BatchUpdate": _batch_update, "TextSearch": _text_search, "DistinctValues": _distinct_values,
    "UpdateWithAction": _update_with_action, "CreateCollection": _create_collection,
    "GetCollections": _get_collections, "DeleteCollection": _delete_collection,
}


def _optional_text(payload: dict, key: str) -> str | None:
    value = payload.get(key)
    if value is not None and not isinstance(value, str):
        raise bad_request(f"{key}: expected text")
    return value


def _subscription(connection: Connection, kind: str, payload: dict) -> dict:
    collection = _text(payload, "collection")
    if collection.startswith("forbidden"):
        raise DataError(403, "forbidden")
    if kind == "Subscribe":
        connection.subscriptions.append(
            (collection, _optional_text(payload, "filter_field"), _optional_text(payload, "filter_value")))
        return {"subscribed": collection}
    before = len(connection.subscriptions)
    connection.subscriptions = [s for s in connection.subscriptions if s[0] != collection]
    return {"unsubscribed": collection, "removed": before - len(connection.subscriptions)}


# --- the fake model (chat_model.py) ---------------------------------------------


def _chat_send(connection: Connection, payload: dict) -> None:
    chat_id, message = _text(payload, "chat_id"), _text(payload, "message")
    earlier = connection.chats.pop(chat_id, None)
    if earlier is not None:
        earlier.cancel()
    task = asyncio.ensure_future(_stream(connection, chat_id, message))
    connection.chats[chat_id] = task
    task.add_done_callback(lambda _: connection.chats.pop(chat_id, None) if connection.chats.get(chat_id) is task
                           else None)


async def _stream(connection: Connection, chat_id: str, message: str) -> None:
    started = time.monotonic()
    history = []
    try:
        tool = _marker(message, "tool")
        if tool:
            call_id = f"call-{connection.id}-{len(connection.received)}"
            waiter = asyncio.get_running_loop().create_future()
            connection.tool_results[call_id] = waiter
            connection.send({"type": "ClientToolCall", "payload": {
                "chat_id": chat_id, "call_id": call_id, "tool_name": tool, "arguments": {"message": message}}})
            result = await waiter
            history.append({"call_id": call_id, "tool_name": tool, "success": bool(result.get("success")),
                            "result": result.get("result"), "error": result.get("error")})
        status = _marker(message, "error")
        if status is not None:
            code = int(status) if status.isdigit() else 500
            error = {"chat_id": chat_id, "error": "fake model failure", "message": f"The fake model failed ({code})",
                     "error_kind": "rate_limit" if code == 429 else "provider_error", "provider": "fake",
                     "provider_status": code}
            if code == 429:
                error["retry_after_secs"] = 1
            connection.send({"type": "ChatStreamError", "payload": error})
            return
        pause = _marker(message, "pause")
        chunks = fake_chunks(message)
        for index, chunk in enumerate(chunks):
            if pause and index:
                await asyncio.sleep(float(pause))
            connection.send({"type": "ChatStreamChunk", "payload": {"chat_id": chat_id, "content": chunk}})
        connection.send({"type": "ChatStreamEnd", "payload": {
            "chat_id": chat_id, "message_id": f"m-{chat_id}-{len(connection.received)}",
            "token_usage": {"prompt_tokens": len(message.split()), "completion_tokens": len(chunks),
                            "total_tokens": len(message.split()) + len(chunks)},
            "tool_call_history": history or None,
            "execution_time_ms": int((time.monotonic() - started) * 1000), "context_window": 8192}})
    except asyncio.CancelledError:
        if not connection.closed:
            connection.send({"type": "ChatStreamError", "payload": {
                "chat_id": chat_id, "error": "cancelled", "message": "Chat cancelled", "error_kind": "cancelled"}})
        raise


def _raw_complete(message: dict) -> dict:
    # Like the other requests without an id, the answer names none.
    text = message.get("message")
    if not isinstance(text, str) or not isinstance(message.get("system_prompt"), str):
        return _error(None, 400, "RawComplete: expected system_prompt and message (text)")
    if _marker(text, "error") is not None:
        return _error(None, 500, "fake model failure")
    return _success(None, {"content": completion_text(text, message.get("max_tokens")),
                           "model": message.get("model") or "fake-model",
                           "provider": message.get("provider") or "fake"})


# --- control --------------------------------------------------------------------


def _number(described: dict, key: str, *, integer: bool = False):
    value = described[key]
    if isinstance(value, bool) or not isinstance(value, int if integer else (int, float)) or value < 0:
        raise AnswerError(f"{key}: expected a non-negative {'integer' if integer else 'number'}")
    return value


async def read_ws(request: web.Request) -> web.Response:
    hub = request.app[WS_HUB]
    return web.json_response({"settings": hub.settings.to_json(),
                              "connections": [c.to_json() for c in hub.connections.values()]})


async def change_ws(request: web.Request) -> web.Response:
    described = await object_body(request)
    known = {"welcome", "welcome_delay", "frame_delay", "split_bytes", "split_pause", "frame_format", "mute"}
    unknown = set(described) - known
    if unknown:
        raise AnswerError(f"unknown keys: {', '.join(sorted(unknown))}")
    settings = request.app[WS_HUB].settings
    if "welcome" in described:
        if described["welcome"] not in WELCOME_MODES:
            raise AnswerError(f"welcome: expected one of {', '.join(WELCOME_MODES)}")
        settings.welcome = described["welcome"]
    if "frame_format" in described:
        if described["frame_format"] not in FRAME_FORMATS:
            raise AnswerError(f"frame_format: expected one of {', '.join(FRAME_FORMATS)}")
        settings.frame_format = described["frame_format"]
    for key in ("welcome_delay", "frame_delay", "split_pause"):
        if key in described:
            setattr(settings, key, float(_number(described, key)))
    if "split_bytes" in described:
        settings.split_bytes = _number(described, "split_bytes", integer=True)
    if "mute" in described:
        mute = described["mute"]
        if not isinstance(mute, list) or not all(isinstance(m, str) for m in mute):
            raise AnswerError("mute: expected a list of message types")
        settings.mute = set(mute)
    return web.json_response(settings.to_json())


def _connections(request: web.Request, described: dict) -> list[Connection]:
    which = described.get("connection")
    if which is not None and (isinstance(which, bool) or not isinstance(which, int)):
        raise AnswerError("connection: expected a connection id")
    try:
        return request.app[WS_HUB].chosen(which)
    except KeyError:
        raise AnswerError(f"connection: no open connection {which}") from None


async def drop_ws(request: web.Request) -> web.Response:
    chosen = _connections(request, await object_body(request))
    for connection in chosen:
        connection.drop()
    return web.json_response({"dropped": [c.id for c in chosen]})


async def close_ws(request: web.Request) -> web.Response:
    described = await object_body(request)
    chosen = _connections(request, described)
    code = described.get("code", 1000)
    if isinstance(code, bool) or not isinstance(code, int):
        raise AnswerError("code: expected a close code")
    for connection in chosen:
        # Whatever is queued goes first, then the closing handshake.
        while not connection.outbox.empty():
            await asyncio.sleep(0.005)
        connection.closed = True
        await connection.ws.close(code=code)
    return web.json_response({"closed": [c.id for c in chosen]})


def _frame(described) -> tuple[str, bytes, int | None]:
    if not isinstance(described, dict):
        raise AnswerError("frames: each frame must be an object")
    split = described.get("split")
    if split is not None and (isinstance(split, bool) or not isinstance(split, int) or split < 1):
        raise AnswerError("split: expected a positive number of bytes")
    if "json" in described:
        return "text", encode_json(described["json"]), split
    if "msgpack" in described:
        return "binary", encode_msgpack(described["msgpack"]), split
    kind = described.get("kind", "text")
    if kind not in OPCODES:
        raise AnswerError(f"kind: expected one of {', '.join(OPCODES)}")
    if "text" in described and isinstance(described["text"], str):
        return kind, described["text"].encode("utf-8"), split
    if "base64" in described and isinstance(described["base64"], str):
        try:
            return kind, base64.b64decode(described["base64"], validate=True), split
        except ValueError:
            raise AnswerError("base64: not valid base64") from None
    raise AnswerError('a frame needs one of "json", "msgpack", "text" or "base64"')


async def send_ws(request: web.Request) -> web.Response:
    described = await object_body(request)
    frames = described.get("frames")
    if not isinstance(frames, list) or not frames:
        raise AnswerError("frames: expected a non-empty list")
    parsed = [_frame(f) for f in frames]
    chosen = _connections(request, described)
    for connection in chosen:
        for kind, payload, split in parsed:
            connection.send_raw(kind, payload, split=split)
    return web.json_response({"sent": [c.id for c in chosen]})


def setup(app: web.Application) -> None:
    datastore.setup(app)
    hub = WsHub(app)
    app[WS_HUB] = hub
    core.on_reset(app, hub.reset)
    app.router.add_get("/api/ws", websocket)
    for method, path, handler in (("GET", "", read_ws), ("POST", "", change_ws), ("POST", "/drop", drop_ws),
                                  ("POST", "/close", close_ws), ("POST", "/send", send_ws)):
        app.router.add_route(method, "/_control/ws" + path, rejecting_bad_input(handler))
