"""The request log: every request exactly as it reached the server."""

from __future__ import annotations

import base64
import itertools
import time
import weakref
from collections import deque
from dataclasses import dataclass

from aiohttp import web


@dataclass(frozen=True)
class LoggedRequest:
    seq: int
    time: float
    connection: int
    peer: str
    method: str
    target: str
    version: str
    headers: tuple[tuple[str, str], ...]
    body: bytes

    @property
    def path(self) -> str:
        return self.target.partition("?")[0]

    @property
    def query(self) -> str | None:
        path, mark, query = self.target.partition("?")
        return query if mark else None

    def to_json(self) -> dict:
        try:
            body_text = self.body.decode("utf-8")
        except UnicodeDecodeError:
            body_text = None
        return {
            "seq": self.seq,
            "time": self.time,
            "connection": self.connection,
            "peer": self.peer,
            "method": self.method,
            "target": self.target,
            "path": self.path,
            "query": self.query,
            "version": self.version,
            "headers": [list(pair) for pair in self.headers],
            "body": base64.b64encode(self.body).decode("ascii"),
            "body_text": body_text,
        }


class ConnectionIds:
    """Numbers each TCP (or TLS) connection once, so tests can see reuse.

    Keyed weakly on the transport: a number is never handed out twice, even when
    the operating system reuses a closed connection's peer port.
    """

    def __init__(self) -> None:
        self._ids: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
        self._next = itertools.count(1)

    def of(self, request: web.BaseRequest) -> int:
        transport = request.transport
        if transport is None:  # the peer is already gone
            return 0
        number = self._ids.get(transport)
        if number is None:
            number = next(self._next)
            self._ids[transport] = number
        return number


def _latin1(raw: bytes) -> str:
    # One code point per byte: lossless, whatever the client sent.
    return raw.decode("latin-1")


class RequestLog:
    """Bounded log; the oldest entries go first once the limit is reached."""

    def __init__(self, limit: int) -> None:
        self._entries: deque[LoggedRequest] = deque(maxlen=limit)
        self._seq = itertools.count(1)
        self._dropped = 0
        self.connections = ConnectionIds()

    async def record(self, request: web.BaseRequest) -> LoggedRequest:
        body = await request.read()
        peer = request.transport.get_extra_info("peername") if request.transport else None
        version = request.version
        entry = LoggedRequest(
            seq=next(self._seq),
            time=time.time(),
            connection=self.connections.of(request),
            peer=f"{peer[0]}:{peer[1]}" if peer else "",
            method=request.method,
            target=request.raw_path,
            version=f"HTTP/{version.major}.{version.minor}",
            headers=tuple((_latin1(k), _latin1(v)) for k, v in request.raw_headers),
            body=body,
        )
        if len(self._entries) == self._entries.maxlen:
            self._dropped += 1
        self._entries.append(entry)
        return entry

    def entries(self, prefix: str | None = None) -> list[LoggedRequest]:
        return [e for e in self._entries if prefix is None or e.path.startswith(prefix)]

    @property
    def dropped(self) -> int:
        return self._dropped

    def clear(self) -> None:
        self._entries.clear()
        self._dropped = 0
