"""Server-Sent Event bodies of the streamed chat answer and of the completion stream.

One event is "event: NAME", then "data: " and its JSON object, then a blank line.
The control API ("/_control/chat") decides how the bytes are cut into chunks and
paced, and can break the body on purpose: the last line without its line end, a
line far longer than any reader should buffer, a raw body instead of the model's,
streams that stall. README.md, "Chat and language models", documents the settings.
"""

from __future__ import annotations

import asyncio
import base64
import socket
from dataclasses import dataclass, field

from aiohttp import web

from . import core
from .answers import AnswerError, raw_chunks
from .control import object_body, rejecting_bad_input
from .values import json_bytes

LINE_ENDINGS = {"lf": b"\n", "crlf": b"\r\n", "cr": b"\r"}
_LONG_LINE_HEAD = b'data: {"token":"'
_LONG_LINE_TAIL = b'"}'
# How often a waiting stream looks whether its client has gone: aiohttp does not
# cancel a handler whose peer closed, and a stream that waits writes nothing.
_POLL = 0.05


@dataclass
class StreamSettings:
    line_ending: str = "lf"
    chunk_bytes: int = 0             # > 0: a cut every this many bytes of the body
    cuts: list[int] = field(default_factory=list)  # cuts at these byte offsets of the body
    split_utf8: bool = False         # a cut after the first byte of every multi-byte character
    split_crlf: bool = False         # a cut between the "\r" and "\n" of every line end
    chunk_pause: float = 0.02        # seconds between two fragments of one event
    token_pause: float = 0.0         # seconds between two events
    unterminated: bool = False       # the body's last line goes without its line end
    long_line: int = 0               # > 0: after the first token, a token line of this many bytes
    context_window: object = 8192    # the chat end event's value; None leaves the key out
    tool_timeout: float = 30.0       # seconds a client tool call waits for its result or a keepalive
    body_chunks: list[bytes] | None = None  # the body of every stream, instead of the model's

    def to_json(self) -> dict:
        chunks = None if self.body_chunks is None else [base64.b64encode(c).decode() for c in self.body_chunks]
        return {"line_ending": self.line_ending, "chunk_bytes": self.chunk_bytes, "cuts": self.cuts,
                "split_utf8": self.split_utf8, "split_crlf": self.split_crlf, "chunk_pause": self.chunk_pause,
                "token_pause": self.token_pause, "unterminated": self.unterminated, "long_line": self.long_line,
                "context_window": self.context_window, "tool_timeout": self.tool_timeout,
                "body_chunks": chunks}


class StreamHub:
    """The settings and the streams now open; a release ends every stream that waits."""

    def __init__(self) -> None:
        self.settings = StreamSettings()
        self.open: dict[int, str] = {}   # stream number -> route
        self._numbers = iter(range(1, 1 << 62))
        self._release = asyncio.Event()

    def reset(self) -> None:
        """Forgets every stream as it releases it, as the WebSocket hub does its connections."""
        self.settings = StreamSettings()
        self.release()
        self.open.clear()

    def release(self) -> list[int]:
        released = sorted(self.open)
        self._release.set()
        self._release = asyncio.Event()
        return released

    def register(self, route: str) -> int:
        number = next(self._numbers)
        self.open[number] = route
        return number


STREAMS = web.AppKey("chat_streams", StreamHub)


def event_bytes(name: str, payload: dict, line_ending: bytes) -> bytes:
    return b"event: " + name.encode() + line_ending + b"data: " + json_bytes(payload) + line_ending + line_ending


def long_line_bytes(size: int, line_ending: bytes) -> bytes:
    """A token event whose data line is `size` bytes long (at least its bare frame)."""
    filler = b"x" * max(0, size - len(_LONG_LINE_HEAD) - len(_LONG_LINE_TAIL))
    return b"event: token" + line_ending + _LONG_LINE_HEAD + filler + _LONG_LINE_TAIL + line_ending + line_ending


def cut_offsets(data: bytes, start: int, settings: StreamSettings) -> list[int]:
    """Where the stretch of the body at [start, start + len(data)) is cut, relative to its start."""
    end = start + len(data)
    cuts = {c - start for c in settings.cuts if start < c < end}
    if settings.chunk_bytes > 0:
        first = (start // settings.chunk_bytes + 1) * settings.chunk_bytes
        cuts.update(c - start for c in range(first, end, settings.chunk_bytes))
    if settings.split_utf8:
        cuts.update(i + 1 for i, b in enumerate(data) if b >= 0xC0 and i + 1 < len(data))
    if settings.split_crlf:
        cuts.update(i + 1 for i in range(len(data) - 1) if data[i:i + 2] == b"\r\n")
    return sorted(cuts)


class EventStream:
    """One streamed answer: a 200 text/event-stream body, written event by event."""

    def __init__(self, request: web.Request, route: str) -> None:
        self.request = request
        self.hub = request.app[STREAMS]
        self.settings = self.hub.settings
        self.line_ending = LINE_ENDINGS[self.settings.line_ending]
        self.response = web.StreamResponse(status=200, headers={"Content-Type": "text/event-stream",
                                                                "Cache-Control": "no-cache"})
        self.route = route
        self.number = 0
        self.offset = 0
        self.events = 0
        self.tokens = 0

    async def open(self) -> "EventStream":
        self.response.enable_chunked_encoding()
        await self.response.prepare(self.request)
        sock = self.request.transport.get_extra_info("socket") if self.request.transport is not None else None
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.number = self.hub.register(self.route)
        return self

    @property
    def gone(self) -> bool:
        transport = self.request.transport
        return transport is None or transport.is_closing()

    async def _write(self, data: bytes) -> None:
        if self.events and self.settings.token_pause:
            await asyncio.sleep(self.settings.token_pause)
        self.events += 1
        bounds = [0, *cut_offsets(data, self.offset, self.settings), len(data)]
        for index, (a, b) in enumerate(zip(bounds, bounds[1:])):
            if index and self.settings.chunk_pause:
                await asyncio.sleep(self.settings.chunk_pause)
            await self.response.write(data[a:b])
        self.offset += len(data)

    async def send(self, name: str, payload: dict, *, last: bool = False) -> None:
        data = event_bytes(name, payload, self.line_ending)
        if last and self.settings.unterminated:
            data = data[:-2 * len(self.line_ending)]
        await self._write(data)
        self.tokens += name == "token"
        if name == "token" and self.tokens == 1 and self.settings.long_line > 0:
            await self._write(long_line_bytes(self.settings.long_line, self.line_ending))

    async def send_raw_body(self) -> bool:
        """Writes the body the settings give in place of the model's; False when they give none."""
        if self.settings.body_chunks is None:
            return False
        for index, chunk in enumerate(self.settings.body_chunks):
            if index and self.settings.token_pause:
                await asyncio.sleep(self.settings.token_pause)
            await self.response.write(chunk)
        return True

    async def wait(self, done: asyncio.Future | None, timeout: float | None) -> str:
        """Waits for `done`, the timeout, the client going away or a release by the control API:
        answers "done", "timeout", "gone" or "released"."""
        release = self.hub._release
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while True:
            if done is not None and done.done():
                return "done"
            if release.is_set():
                return "released"
            if self.gone:
                return "gone"
            if deadline is not None and loop.time() >= deadline:
                return "timeout"
            step = _POLL if deadline is None else max(0.0, min(_POLL, deadline - loop.time()))
            waiters = [asyncio.ensure_future(release.wait())]
            if done is not None:
                waiters.append(done)
            finished, _ = await asyncio.wait(waiters, timeout=step, return_when=asyncio.FIRST_COMPLETED)
            waiters[0].cancel()

    async def close(self) -> None:
        self.hub.open.pop(self.number, None)
        try:
            await self.response.write_eof()
        except (ConnectionResetError, RuntimeError):
            pass


async def run(request: web.Request, route: str, body) -> web.StreamResponse:
    """Opens the stream, lets `body(stream)` write the model's events, ends the body."""
    stream = await EventStream(request, route).open()
    try:
        if not await stream.send_raw_body():
            await body(stream)
    except (ConnectionResetError, asyncio.CancelledError):
        pass
    finally:
        await stream.close()
    return stream.response


# --- control --------------------------------------------------------------------


def _non_negative(described: dict, key: str, *, integer: bool):
    value = described[key]
    kinds = int if integer else (int, float)
    if isinstance(value, bool) or not isinstance(value, kinds) or value < 0:
        raise AnswerError(f"{key}: expected a non-negative {'integer' if integer else 'number'}")
    return value


def _chunks(given) -> list[bytes]:
    if not isinstance(given, list):
        raise AnswerError('body_chunks: expected a list of {"text": ...} or {"base64": ...}, or null')
    return raw_chunks(given, "body_chunks")


def apply_settings(settings: StreamSettings, described: dict) -> None:
    """Checks every key first, so that a refused request changes nothing."""
    known = set(StreamSettings.__dataclass_fields__)
    unknown = set(described) - known
    if unknown:
        raise AnswerError(f"unknown keys: {', '.join(sorted(unknown))}")
    changes: dict = {}
    if "line_ending" in described:
        if described["line_ending"] not in LINE_ENDINGS:
            raise AnswerError(f"line_ending: expected one of {', '.join(LINE_ENDINGS)}")
        changes["line_ending"] = described["line_ending"]
    for key in ("split_utf8", "split_crlf", "unterminated"):
        if key in described:
            if not isinstance(described[key], bool):
                raise AnswerError(f"{key}: expected true or false")
            changes[key] = described[key]
    for key in ("chunk_bytes", "long_line"):
        if key in described:
            changes[key] = _non_negative(described, key, integer=True)
    for key in ("chunk_pause", "token_pause", "tool_timeout"):
        if key in described:
            changes[key] = float(_non_negative(described, key, integer=False))
    if "cuts" in described:
        cuts = described["cuts"]
        if not isinstance(cuts, list) or not all(isinstance(c, int) and not isinstance(c, bool) and c > 0
                                                 for c in cuts):
            raise AnswerError("cuts: expected a list of positive byte offsets")
        changes["cuts"] = sorted(set(cuts))
    if "context_window" in described:
        value = described["context_window"]
        if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float))):
            raise AnswerError("context_window: expected a number or null")
        changes["context_window"] = value
    if "body_chunks" in described:
        given = described["body_chunks"]
        changes["body_chunks"] = None if given is None else _chunks(given)
    for key, value in changes.items():
        setattr(settings, key, value)


async def read_chat(request: web.Request) -> web.Response:
    hub = request.app[STREAMS]
    return web.json_response({"settings": hub.settings.to_json(),
                              "streams": [{"id": n, "route": r} for n, r in sorted(hub.open.items())]})


async def change_chat(request: web.Request) -> web.Response:
    hub = request.app[STREAMS]
    apply_settings(hub.settings, await object_body(request))
    return web.json_response(hub.settings.to_json())


async def end_chat(request: web.Request) -> web.Response:
    await object_body(request)
    return web.json_response({"ended": request.app[STREAMS].release()})


def setup(app: web.Application) -> StreamHub:
    """Gives the application its stream hub and control routes (once, whichever module asks first)."""
    if STREAMS not in app:
        hub = StreamHub()
        app[STREAMS] = hub
        core.on_reset(app, hub.reset)
        for method, path, handler in (("GET", "", read_chat), ("POST", "", change_chat),
                                      ("POST", "/end", end_chat)):
            app.router.add_route(method, "/_control/chat" + path, rejecting_bad_input(handler))
    return app[STREAMS]
