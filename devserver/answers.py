"""Answers given as JSON by tests: parsing, sending, and the queues that script routes.

An answer describes one HTTP response (status, headers, body, gzip, chunked
framing), how long to wait before it, and whether to break the connection
instead. README.md documents the JSON shape.
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import gzip
import http
import json
import socket
import struct
from collections import deque
from dataclasses import dataclass, field

from aiohttp import web
from multidict import CIMultiDict

DROP_MODES = ("close", "reset", "partial")
_BODY_KEYS = ("body", "json", "body_base64", "msgpack")
_ANSWER_KEYS = {
    "status", "reason", "headers", *_BODY_KEYS, "gzip", "chunked",
    "delay_ms", "drop", "partial_bytes", "passthrough",
}
# aiohttp frames the body itself; a test that wants lying framing uses "partial".
_FRAMING_HEADERS = {"content-length", "transfer-encoding"}


class AnswerError(ValueError):
    """A control request described an answer that cannot be sent."""


def raw_chunks(given: list, what: str) -> list[bytes]:
    """The bytes of a control's list of {"text": ...} or {"base64": ...} pieces."""
    chunks = []
    for chunk in given:
        if isinstance(chunk, dict) and isinstance(chunk.get("text"), str):
            chunks.append(chunk["text"].encode("utf-8"))
        elif isinstance(chunk, dict) and isinstance(chunk.get("base64"), str):
            try:
                chunks.append(base64.b64decode(chunk["base64"], validate=True))
            except ValueError:
                raise AnswerError(f"{what}: not valid base64") from None
        else:
            raise AnswerError(f'{what}: each chunk needs "text" or "base64"')
    return chunks


@dataclass
class Answer:
    status: int = 200
    reason: str | None = None
    headers: list[tuple[str, str]] = field(default_factory=list)
    body: bytes = b""
    gzip: bool = False
    chunked: bool = False
    delay_ms: int = 0
    drop: str | None = None
    partial_bytes: int | None = None
    passthrough: bool = False

    def to_json(self) -> dict:
        return {
            "status": self.status,
            "reason": self.reason,
            "headers": [list(pair) for pair in self.headers],
            "body_base64": base64.b64encode(self.body).decode("ascii"),
            "gzip": self.gzip,
            "chunked": self.chunked,
            "delay_ms": self.delay_ms,
            "drop": self.drop,
            "partial_bytes": self.partial_bytes,
            "passthrough": self.passthrough,
        }


def _expect(condition: bool, message: str) -> None:
    if not condition:
        raise AnswerError(message)


def _is_int(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _parse_headers(described) -> list[tuple[str, str]]:
    if described is None:
        return []
    if isinstance(described, dict):
        pairs = list(described.items())
    elif isinstance(described, list):
        _expect(all(isinstance(p, list) and len(p) == 2 for p in described),
                "headers: a list must hold [name, value] pairs")
        pairs = [tuple(p) for p in described]
    else:
        raise AnswerError("headers: expected an object or a list of [name, value] pairs")
    headers = []
    for name, value in pairs:
        _expect(isinstance(name, str) and name != "", "headers: names must be non-empty strings")
        _expect(isinstance(value, (str, int, float)) and not isinstance(value, bool),
                f"headers: value of {name!r} must be a string or a number")
        value = str(value)
        _expect(not any(c in name + value for c in "\r\n\0"),
                f"headers: {name!r} holds a line break or NUL")
        headers.append((name, value))
    return headers


def _parse_body(described: dict) -> tuple[bytes, str | None]:
    """The body bytes and the content type that goes with them by default."""
    given = [key for key in _BODY_KEYS if key in described]
    _expect(len(given) <= 1, f"give at most one of {', '.join(_BODY_KEYS)}")
    if not given:
        return b"", None
    key = given[0]
    value = described[key]
    if key == "body":
        _expect(isinstance(value, str), "body: expected a string")
        return value.encode("utf-8"), "text/plain; charset=utf-8"
    if key == "json":
        return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8"), "application/json"
    if key == "msgpack":
        import msgpack  # only the routes that speak MessagePack pay for the import

        return msgpack.packb(value, use_bin_type=True), "application/msgpack"
    _expect(isinstance(value, str), "body_base64: expected a string")
    try:
        return base64.b64decode(value, validate=True), "application/octet-stream"
    except binascii.Error as exc:
        raise AnswerError(f"body_base64: {exc}") from None


def parse_answer(described) -> Answer:
    _expect(isinstance(described, dict), "an answer must be a JSON object")
    unknown = set(described) - _ANSWER_KEYS
    _expect(not unknown, f"unknown answer keys: {', '.join(sorted(unknown))}")

    status = described.get("status", 200)
    _expect(_is_int(status) and 100 <= status <= 999, "status: expected an integer from 100 to 999")
    reason = described.get("reason")
    _expect(reason is None or (isinstance(reason, str) and not any(c in reason for c in "\r\n")),
            "reason: expected a one-line string")
    delay_ms = described.get("delay_ms", 0)
    _expect(_is_int(delay_ms) and delay_ms >= 0, "delay_ms: expected a non-negative integer")
    for flag in ("gzip", "chunked", "passthrough"):
        _expect(isinstance(described.get(flag, False), bool), f"{flag}: expected true or false")
    drop = described.get("drop")
    _expect(drop is None or drop in DROP_MODES, f"drop: expected one of {', '.join(DROP_MODES)}")
    partial_bytes = described.get("partial_bytes")
    _expect(partial_bytes is None or (_is_int(partial_bytes) and partial_bytes >= 0),
            "partial_bytes: expected a non-negative integer")
    _expect(partial_bytes is None or drop == "partial", 'partial_bytes: only with "drop": "partial"')

    headers = _parse_headers(described.get("headers"))
    framing = {name.lower() for name, _ in headers} & _FRAMING_HEADERS
    _expect(not framing or drop == "partial",
            f"{', '.join(sorted(framing))}: set by the server, except with \"drop\": \"partial\"")
    _expect(not (drop == "partial" and described.get("chunked")), 'chunked: not with "drop": "partial"')
    body, content_type = _parse_body(described)
    if content_type and not any(name.lower() == "content-type" for name, _ in headers):
        headers.append(("Content-Type", content_type))
    passthrough = described.get("passthrough", False)
    shaped = {"status", "reason", "headers", "gzip", "chunked", "drop", "partial_bytes", *_BODY_KEYS}
    _expect(not (passthrough and shaped & set(described)),
            "passthrough: the route shapes the answer; only delay_ms may go with it")

    return Answer(status=status, reason=reason, headers=headers, body=body,
                  gzip=described.get("gzip", False), chunked=described.get("chunked", False),
                  delay_ms=delay_ms, drop=drop, partial_bytes=partial_bytes,
                  passthrough=passthrough)


def _encoded_body(answer: Answer) -> tuple[bytes, list[tuple[str, str]]]:
    headers = list(answer.headers)
    if not answer.gzip:
        return answer.body, headers
    if not any(name.lower() == "content-encoding" for name, _ in headers):
        headers.append(("Content-Encoding", "gzip"))
    return gzip.compress(answer.body, mtime=0), headers


def _reason(status: int, given: str | None) -> str:
    if given is not None:
        return given
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


async def send(request: web.BaseRequest, answer: Answer) -> web.StreamResponse:
    """Sends a scripted answer whose drop mode is not set."""
    body, headers = _encoded_body(answer)
    reason = _reason(answer.status, answer.reason)
    if not answer.chunked:
        return web.Response(status=answer.status, reason=reason,
                            headers=CIMultiDict(headers), body=body or None)
    response = web.StreamResponse(status=answer.status, reason=reason, headers=CIMultiDict(headers))
    response.enable_chunked_encoding()
    await response.prepare(request)
    if body:
        await response.write(body)
    await response.write_eof()
    return response


def drop(request: web.BaseRequest, answer: Answer) -> web.StreamResponse:
    """Breaks the connection as the answer says.

    Returns a response for aiohttp to discard: writing it to the closed
    transport fails with a connection error, which aiohttp takes as the peer
    having gone and ends the connection quietly.
    """
    transport = request.transport
    if transport is not None:
        if answer.drop == "reset":
            sock = transport.get_extra_info("socket")
            if sock is not None:
                # Zero linger makes close() send RST instead of FIN.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            transport.abort()
        elif answer.drop == "partial":
            transport.write(_partial_bytes(answer))
            transport.close()
        else:
            transport.close()
    return web.Response(status=answer.status)


def _partial_bytes(answer: Answer) -> bytes:
    body, headers = _encoded_body(answer)
    if not any(name.lower() == "content-length" for name, _ in headers):
        headers.append(("Content-Length", str(len(body))))
    cut = answer.partial_bytes if answer.partial_bytes is not None else len(body) // 2
    head = f"HTTP/1.1 {answer.status} {_reason(answer.status, answer.reason)}\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
    return head.encode("latin-1") + body[:cut]


async def answer_with(request: web.BaseRequest, answer: Answer, route) -> web.StreamResponse:
    """Waits, then drops, passes to the route, or sends the scripted answer."""
    if answer.delay_ms:
        await asyncio.sleep(answer.delay_ms / 1000)
    if answer.drop:
        return drop(request, answer)
    if answer.passthrough:
        return await route(request)
    return await send(request, answer)


@dataclass
class _Rule:
    method: str
    path: str
    prefix: bool
    queue: deque = field(default_factory=deque)  # of [Answer, uses left]

    def matches(self, method: str, path: str) -> bool:
        if self.method not in ("*", method):
            return False
        return path.startswith(self.path) if self.prefix else path == self.path

    def precedence(self) -> tuple:
        # Exact paths before prefixes, longer prefixes first, named methods before "*".
        return (self.prefix, -len(self.path), self.method == "*")

    def to_json(self) -> dict:
        return {
            "method": self.method,
            "path": self.path,
            "prefix": self.prefix,
            "answers": [dict(answer.to_json(), count=left) for answer, left in self.queue],
        }


class Scripts:
    """Queues of scripted answers per method and path (exact or prefix)."""

    def __init__(self) -> None:
        self._rules: list[_Rule] = []

    def add(self, method: str, path: str, prefix: bool, answers: list[tuple[Answer, int]]) -> int:
        method = method.upper()
        rule = next((r for r in self._rules
                     if (r.method, r.path, r.prefix) == (method, path, prefix)), None)
        if rule is None:
            rule = _Rule(method, path, prefix)
            self._rules.append(rule)
        rule.queue.extend([answer, count] for answer, count in answers)
        return sum(left for _, left in rule.queue)

    def take(self, method: str, path: str) -> Answer | None:
        candidates = [r for r in self._rules if r.queue and r.matches(method, path)]
        if not candidates:
            return None
        rule = min(candidates, key=_Rule.precedence)
        slot = rule.queue[0]
        slot[1] -= 1
        if slot[1] == 0:
            rule.queue.popleft()
        if not rule.queue:
            self._rules.remove(rule)
        return slot[0]

    def clear(self) -> None:
        self._rules.clear()

    def to_json(self) -> list[dict]:
        return [rule.to_json() for rule in self._rules]
