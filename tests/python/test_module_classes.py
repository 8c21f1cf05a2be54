"""HealthStatus, RateLimitInfo, SerializationFormat and the module functions."""

import math

import pytest

from marlune_client import (
    HealthStatus,
    SerializationFormat,
    extract_record_id,
    parse_health_status,
)
import _marlune_client as native

hooks = native._testing


# -- HealthStatus and parse_health_status -------------------------------------


def test_parse_health_status_of_a_healthy_answer():
    body = {"status": "ok", "integrity_ok": True, "extra": [1, {"b": 2, "a": 1}]}
    health = parse_health_status(body)
    assert isinstance(health, HealthStatus)
    assert (health.reachable, health.status, health.integrity_ok) == (True, "ok", True)
    assert health.detail == body
    assert health.detail is not health.detail  # a new object on each read
    assert health.to_dict() == {"reachable": True, "status": "ok", "integrity_ok": True}
    assert list(health.to_dict()) == ["reachable", "status", "integrity_ok"]
    assert repr(health) == "HealthStatus(reachable=true, status='ok', integrity_ok=true)"


@pytest.mark.parametrize(
    "body, status, integrity_ok",
    [
        ({"status": ""}, "degraded", False),
        ({"status": 5}, "degraded", False),
        ({}, "degraded", False),
        ({"status": "warn", "integrity": {"healthy": True}}, "warn", True),
        ({"status": "ok", "integrity_ok": "yes"}, "ok", False),
    ],
)
def test_parse_health_status_is_degraded_tolerant(body, status, integrity_ok):
    health = parse_health_status(body)
    assert (health.reachable, health.status, health.integrity_ok) == (True, status, integrity_ok)


def test_parse_health_status_needs_a_dict():
    with pytest.raises(TypeError) as excinfo:
        parse_health_status([("status", "ok")])
    assert excinfo.value.__notes__ == ["while processing 'body'"]


def test_health_status_repr_shows_the_status_unescaped():
    health = parse_health_status({"status": "it's"})
    assert repr(health) == "HealthStatus(reachable=true, status='it's', integrity_ok=false)"


def test_health_status_attributes_are_read_only():
    health = parse_health_status({"status": "ok"})
    for name in ("status", "detail", "reachable", "integrity_ok"):
        with pytest.raises(AttributeError):
            setattr(health, name, None)
    assert HealthStatus.detail.__doc__.startswith("The full parsed /api/health body, or None.")
    assert HealthStatus.__doc__.startswith("A snapshot of an marlune /api/health probe (mirrors the other clients).")


# -- RateLimitInfo ----------------------------------------------------------------


@pytest.mark.parametrize(
    "limit, remaining, near, exceeded",
    [
        (100, 10, True, False),
        (100, 11, False, False),
        (15, 1, True, False),
        (15, 2, False, False),
        (9, 0, True, True),
        (9, 1, False, False),
        (0, 0, True, True),
        (0, 1, False, False),
    ],
)
def test_rate_limit_info_thresholds(limit, remaining, near, exceeded):
    info = hooks.rate_limit_info(limit, remaining, 0)
    assert info.is_near_limit() is near
    assert info.is_exceeded() is exceeded


def test_rate_limit_info_values_and_percentage():
    info = hooks.rate_limit_info(200, 50, -5)
    assert (info.limit, info.remaining, info.reset) == (200, 50, -5)
    assert info.remaining_percentage() == 25.0
    assert repr(info) == "RateLimitInfo(limit=200, remaining=50, reset=-5)"
    assert hooks.rate_limit_info(0, 3, 0).remaining_percentage() == math.inf
    assert math.isnan(hooks.rate_limit_info(0, 0, 0).remaining_percentage())
    assert type(info).limit.__doc__ == "Maximum requests allowed per window"
    with pytest.raises(AttributeError):
        info.limit = 1


# -- SerializationFormat -------------------------------------------------------------


def test_serialization_format_members():
    assert SerializationFormat.Json is SerializationFormat.Json
    assert SerializationFormat.Json is not SerializationFormat.MessagePack
    assert SerializationFormat.Json == SerializationFormat.Json
    assert SerializationFormat.Json != SerializationFormat.MessagePack
    assert (int(SerializationFormat.Json), int(SerializationFormat.MessagePack)) == (0, 1)
    assert repr(SerializationFormat.Json) == "SerializationFormat.Json"
    assert repr(SerializationFormat.MessagePack) == "SerializationFormat.MessagePack"
    assert {SerializationFormat.Json: 1}[SerializationFormat.Json] == 1
    assert SerializationFormat.__doc__ == "Serialization format for client-server communication"


# -- extract_record_id -------------------------------------------------------------------


@pytest.mark.parametrize(
    "record, extra, expected",
    [
        ({"_id": "u", "id": "i"}, None, "i"),
        ({"id": 5, "_id": "u"}, None, "u"),
        ({"key": {"type": "string", "value": "k1"}, "id": "i"}, ["key"], "k1"),
        ({"a": 1, "b": "bee", "id": "i"}, ["a", "b"], "bee"),
        ({"id": None}, [], None),
        ({"id": "i", "other": object()}, None, "i"),
        ([{"id": "x"}], None, None),
        ("id", None, None),
    ],
)
def test_extract_record_id(record, extra, expected):
    assert extract_record_id(record, extra) == expected


def test_extract_record_id_refuses_a_str_as_candidate_list():
    with pytest.raises(TypeError) as excinfo:
        extract_record_id({"id": "x"}, "id")
    assert excinfo.value.__notes__ == ["while processing 'extra_candidates'"]
