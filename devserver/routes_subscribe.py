"""The collection subscription over Server-Sent Events: "/api/subscribe/{collection}".

Each committed record change of the collection (filtered as the WebSocket
subscriptions are) is sent as an event "mutation", and each schema change
published through the control API as an event "schema_changed". The control
API decides how the events are cut into chunks (to test readers against a
character or a "\\r\\n" split between two chunks), writes raw chunks, and ends
streams. README.md, "Subscriptions over SSE", documents it.
"""

from __future__ import annotations

import asyncio
import itertools
import socket
from dataclasses import dataclass

from aiohttp import web

from . import core, datastore
from .answers import AnswerError, raw_chunks
from .control import object_body, rejecting_bad_input
from .datastore import matches_filter
from .routes_auth import check_bearer
from .values import json_bytes

LINE_ENDINGS = {"lf": b"\n", "crlf": b"\r\n", "cr": b"\r"}
_END = object()


@dataclass
class SseSettings:
    line_ending: str = "lf"      # lf, crlf or cr
    chunk_bytes: int = 0         # > 0: each event written in pieces of this many bytes
    split_utf8: bool = False     # cut each event inside its first multi-byte character
    split_crlf: bool = False     # cut each event between the "\r" and "\n" of its first line end
    chunk_pause: float = 0.02    # seconds between two pieces of one event

    def to_json(self) -> dict:
        return {"line_ending": self.line_ending, "chunk_bytes": self.chunk_bytes, "split_utf8": self.split_utf8,
                "split_crlf": self.split_crlf, "chunk_pause": self.chunk_pause}


def event_bytes(kind: str, payload: dict, line_ending: bytes) -> bytes:
    return b"event: " + kind.encode() + line_ending + b"data: " + json_bytes(payload) + line_ending + line_ending


def cut_points(data: bytes, settings: SseSettings) -> list[int]:
    """Where an event is cut into chunks, by the settings."""
    cuts = set()
    if settings.chunk_bytes > 0:
        cuts.update(range(settings.chunk_bytes, len(data), settings.chunk_bytes))
    if settings.split_utf8:
        lead = next((i for i, b in enumerate(data) if b >= 0xC0), None)
        if lead is not None:
            cuts.add(lead + 1)
    if settings.split_crlf:
        crlf = data.find(b"\r\n")
        if crlf >= 0:
            cuts.add(crlf + 1)
    return sorted(cuts)


def pieces(data: bytes, settings: SseSettings) -> list[bytes]:
    bounds = [0, *cut_points(data, settings), len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


class Stream:
    ids = itertools.count(1)

    def __init__(self, collection: str, filter_field: str | None, filter_value: str | None) -> None:
        self.id = next(Stream.ids)
        self.collection, self.filter_field, self.filter_value = collection, filter_field, filter_value
        self.queue: asyncio.Queue = asyncio.Queue()
        self.sent = 0

    def notify(self, kind: str, payload: dict) -> None:
        if payload.get("collection") != self.collection:
            return
        if kind == "mutation" and not matches_filter(payload, self.filter_field, self.filter_value):
            return
        self.queue.put_nowait(("event", kind, payload))

    def to_json(self) -> dict:
        return {"id": self.id, "collection": self.collection, "filter_field": self.filter_field,
                "filter_value": self.filter_value, "sent": self.sent}


class SseHub:
    def __init__(self) -> None:
        self.settings = SseSettings()
        self.streams: dict[int, Stream] = {}

    def reset(self) -> None:
        """Forgets every stream as it ends it, as the WebSocket hub does its connections."""
        self.settings = SseSettings()
        for stream in self.streams.values():
            stream.queue.put_nowait(_END)
        self.streams.clear()

    def chosen(self, which) -> list[Stream]:
        if which is None:
            return list(self.streams.values())
        if isinstance(which, bool) or not isinstance(which, int) or which not in self.streams:
            raise AnswerError(f"stream: no open stream {which!r}")
        return [self.streams[which]]


SSE_HUB = web.AppKey("sse_hub", SseHub)


async def subscribe(request: web.Request) -> web.StreamResponse:
    refused = check_bearer(request)
    if refused is not None:
        return refused
    hub = request.app[SSE_HUB]
    feed = request.app[datastore.DATA].feed
    stream = Stream(request.match_info["collection"], request.query.get("filter_field"),
                    request.query.get("filter_value"))
    response = web.StreamResponse(status=200, headers={"Content-Type": "text/event-stream",
                                                       "Cache-Control": "no-cache"})
    response.enable_chunked_encoding()
    # In the feed before the head goes out: a change made once the client has
    # the head is always in the stream, whenever this handler runs on.
    hub.streams[stream.id] = stream
    feed.join(stream.notify)
    try:
        await response.prepare(request)
        sock = request.transport.get_extra_info("socket") if request.transport is not None else None
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            item = await stream.queue.get()
            if item is _END:
                break
            settings = hub.settings
            if item[0] == "event":
                _, kind, payload = item
                chunks = pieces(event_bytes(kind, payload, LINE_ENDINGS[settings.line_ending]), settings)
                stream.sent += 1
            else:
                chunks = item[1]
            for index, chunk in enumerate(chunks):
                if index:
                    await asyncio.sleep(settings.chunk_pause)
                await response.write(chunk)
        await response.write_eof()
    except (ConnectionResetError, asyncio.CancelledError):
        pass
    finally:
        feed.leave(stream.notify)
        hub.streams.pop(stream.id, None)
    return response


# --- control --------------------------------------------------------------------


async def read_sse(request: web.Request) -> web.Response:
    hub = request.app[SSE_HUB]
    return web.json_response({"settings": hub.settings.to_json(),
                              "streams": [s.to_json() for s in hub.streams.values()]})


async def change_sse(request: web.Request) -> web.Response:
    described = await object_body(request)
    unknown = set(described) - {"line_ending", "chunk_bytes", "split_utf8", "split_crlf", "chunk_pause"}
    if unknown:
        raise AnswerError(f"unknown keys: {', '.join(sorted(unknown))}")
    settings = request.app[SSE_HUB].settings
    if "line_ending" in described:
        if described["line_ending"] not in LINE_ENDINGS:
            raise AnswerError(f"line_ending: expected one of {', '.join(LINE_ENDINGS)}")
        settings.line_ending = described["line_ending"]
    for key in ("split_utf8", "split_crlf"):
        if key in described:
            if not isinstance(described[key], bool):
                raise AnswerError(f"{key}: expected true or false")
            setattr(settings, key, described[key])
    if "chunk_bytes" in described:
        value = described["chunk_bytes"]
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise AnswerError("chunk_bytes: expected a non-negative integer")
        settings.chunk_bytes = value
    if "chunk_pause" in described:
        value = described["chunk_pause"]
        if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
            raise AnswerError("chunk_pause: expected a non-negative number of seconds")
        settings.chunk_pause = float(value)
    return web.json_response(settings.to_json())


async def send_sse(request: web.Request) -> web.Response:
    described = await object_body(request)
    given = described.get("chunks")
    if not isinstance(given, list) or not given:
        raise AnswerError("chunks: expected a non-empty list")
    chunks = raw_chunks(given, "chunks")
    streams = request.app[SSE_HUB].chosen(described.get("stream"))
    for stream in streams:
        stream.queue.put_nowait(("raw", chunks))
    return web.json_response({"sent": [s.id for s in streams]})


async def end_sse(request: web.Request) -> web.Response:
    described = await object_body(request)
    streams = request.app[SSE_HUB].chosen(described.get("stream"))
    for stream in streams:
        stream.queue.put_nowait(_END)  # after whatever is queued
    return web.json_response({"ended": [s.id for s in streams]})


def setup(app: web.Application) -> None:
    datastore.setup(app)
    hub = SseHub()
    app[SSE_HUB] = hub
    core.on_reset(app, hub.reset)
    app.router.add_get("/api/subscribe/{collection}", subscribe)
    for method, path, handler in (("GET", "", read_sse), ("POST", "", change_sse), ("POST", "/send", send_sse),
                                  ("POST", "/end", end_sse)):
        app.router.add_route(method, "/_control/sse" + path, rejecting_bad_input(handler))
