"""Stored values: the error the data routes raise, conversions to and from the wire, comparisons.

Records are kept as decoded JSON-like Python values (dict, list, str, int, float,
bool, None). A MessagePack body may add bytes (a bin that is not UTF-8, such as a
16-byte UUID); those stay bytes in memory, go back out as bin in MessagePack and
as UUID text (16 bytes) or a list of byte values in JSON.
"""

from __future__ import annotations

import json
import math
import re
import uuid


class DataError(Exception):
    """A request the data routes refuse: answered with {"code": status, "message": message}."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def bad_request(message: str) -> DataError:
    return DataError(400, message)


def not_found(message: str) -> DataError:
    return DataError(404, message)


def conflict(message: str) -> DataError:
    return DataError(409, message)


class _Missing:
    def __repr__(self) -> str:
        return "MISSING"


MISSING = _Missing()

ID_FIELD = "id"


def new_id() -> str:
    return str(uuid.uuid4())


def is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


# --- wire forms ---------------------------------------------------------------


def json_safe(value):
    """The value as json.dumps can write it: non-finite floats become null, bytes UUID text or a list."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, bytes):
        return str(uuid.UUID(bytes=value)) if len(value) == 16 else list(value)
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    return value


def json_bytes(value) -> bytes:
    return json.dumps(json_safe(value), ensure_ascii=False, separators=(",", ":"),
                      allow_nan=False).encode("utf-8")


_INT64_MIN, _UINT64_MAX = -(1 << 63), (1 << 64) - 1


def msgpack_safe(value):
    """The value as msgpack can write it: integers outside 64 bits become floats."""
    if isinstance(value, int) and not isinstance(value, bool) and not _INT64_MIN <= value <= _UINT64_MAX:
        return float(value)
    if isinstance(value, dict):
        return {k: msgpack_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [msgpack_safe(v) for v in value]
    return value


def from_msgpack(value):
    """A decoded MessagePack value in stored form: UTF-8 bins become text, map keys must be text."""
    import msgpack

    if isinstance(value, bytes):
        try:
            return value.decode("utf-8")
        except UnicodeDecodeError:
            return value
    if isinstance(value, dict):
        converted = {}
        for key, item in value.items():
            key = from_msgpack(key) if isinstance(key, bytes) else key
            if not isinstance(key, str):
                raise bad_request(f"map keys must be text, got {type(key).__name__}")
            converted[key] = from_msgpack(item)
        return converted
    if isinstance(value, (list, tuple)):
        return [from_msgpack(v) for v in value]
    if isinstance(value, msgpack.ExtType):
        raise bad_request(f"MessagePack extension type {value.code} is not supported")
    return value


# --- comparisons ----------------------------------------------------------------


def same(a, b) -> bool:
    """Value equality as the filter language sees it: 1 equals 1.0, but true never equals 1."""
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if is_number(a) and is_number(b):
        return a == b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def compare(a, b) -> int | None:
    """-1, 0 or 1 for two numbers or two texts; None when they cannot be ordered."""
    if is_number(a) and is_number(b) or isinstance(a, str) and isinstance(b, str):
        return (a > b) - (a < b)
    return None


def canonical(value) -> str:
    """A text equal for values that `same` calls equal (integral floats count as integers)."""
    def normal(v):
        if isinstance(v, float) and math.isfinite(v) and v.is_integer():
            return int(v)
        if isinstance(v, dict):
            return {k: normal(x) for k, x in v.items()}
        if isinstance(v, list):
            return [normal(x) for x in v]
        return v

    return json.dumps(json_safe(normal(value)), sort_keys=True, separators=(",", ":"))


def get_path(record: dict, path: str):
    """The value of a field, with "a.b" reaching into nested objects; MISSING when absent."""
    if path in record:
        return record[path]
    value = record
    for part in path.split("."):
        if not isinstance(value, dict) or part not in value:
            return MISSING
        value = value[part]
    return value


# --- durations ------------------------------------------------------------------

_DURATION = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*(ms|s|m|h|d)?\s*$")
_UNIT_SECONDS = {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400, None: 1}


def duration_seconds(value, what: str = "ttl") -> float:
    """Seconds from a duration text ("500ms", "30s", "5m", "1h", "1d", "30") or a number of seconds."""
    if is_number(value):
        return float(value)
    if isinstance(value, str):
        match = _DURATION.match(value)
        if match:
            return float(match.group(1)) * _UNIT_SECONDS[match.group(2)]
    raise bad_request(f'{what}: expected a duration such as "500ms", "30s", "5m", "1h" or "1d", '
                      f"or a number of seconds; got {json.dumps(json_safe(value))}")


def expiry(value, now: float, what: str = "ttl") -> float | None:
    """The Unix time at which something with this time to live expires; None for zero or less."""
    seconds = duration_seconds(value, what)
    return now + seconds if seconds > 0 else None
