"""The find language: filters, sort orders, projections and the find body.

README.md (section "Records") describes what is accepted.
Every malformed part raises a 400 DataError naming it.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from typing import Callable

from .values import ID_FIELD, MISSING, bad_request, canonical, compare, get_path, is_number, json_safe, same

Predicate = Callable[[dict], bool]


def _show(value) -> str:
    return json.dumps(json_safe(value))


# --- filters --------------------------------------------------------------------


def _op_eq(actual, operand):
    return actual is not MISSING and same(actual, operand)


def _op_ne(actual, operand):
    return not _op_eq(actual, operand)


def _ordered(test):
    def op(actual, operand):
        if actual is MISSING:
            return False
        order = compare(actual, operand)
        return order is not None and test(order)
    return op


def _op_in(actual, operand):
    return actual is not MISSING and any(same(actual, choice) for choice in operand)


def _op_contains(actual, operand):
    if isinstance(actual, str) and isinstance(operand, str):
        return operand in actual
    if isinstance(actual, list):
        return any(same(item, operand) for item in actual)
    return False


def _text_op(test):
    def op(actual, operand):
        return isinstance(actual, str) and test(actual, operand)
    return op


_OPERATORS = {
    "$eq": _op_eq,
    "$ne": _op_ne,
    "$gt": _ordered(lambda o: o > 0),
    "$gte": _ordered(lambda o: o >= 0),
    "$lt": _ordered(lambda o: o < 0),
    "$lte": _ordered(lambda o: o <= 0),
    "$in": _op_in,
    "$nin": lambda actual, operand: not _op_in(actual, operand),
    "$exists": lambda actual, operand: (actual is not MISSING) == operand,
    "$contains": _op_contains,
    "$startsWith": _text_op(str.startswith),
    "$endsWith": _text_op(str.endswith),
    "$regex": _text_op(lambda text, pattern: pattern.search(text) is not None),
}

# The tagged condition form {"type": "Condition", "content": {"field", "operator", "value"}}.
_TAGGED_OPERATORS = {
    "Eq": "$eq", "Ne": "$ne", "Gt": "$gt", "Gte": "$gte", "Lt": "$lt", "Lte": "$lte",
    "In": "$in", "NotIn": "$nin", "Exists": "$exists", "Contains": "$contains",
    "StartsWith": "$startsWith", "EndsWith": "$endsWith", "Regex": "$regex",
}
_TAGS = {"Condition", "And", "Or", "Not"}


def _operand(operator: str, operand):
    """Checks an operand once, when the filter is read, so a bad one is a 400 and not a miss."""
    if operator in ("$in", "$nin") and not isinstance(operand, list):
        raise bad_request(f"filter: {operator} expects a list, got {_show(operand)}")
    if operator == "$exists" and not isinstance(operand, bool):
        raise bad_request(f"filter: $exists expects true or false, got {_show(operand)}")
    if operator in ("$startsWith", "$endsWith", "$regex") and not isinstance(operand, str):
        raise bad_request(f"filter: {operator} expects a string, got {_show(operand)}")
    if operator in ("$gt", "$gte", "$lt", "$lte") and not (is_number(operand) or isinstance(operand, str)):
        raise bad_request(f"filter: {operator} expects a number or a string, got {_show(operand)}")
    if operator == "$regex":
        try:
            return re.compile(operand)
        except re.error as exc:
            raise bad_request(f"filter: bad $regex {operand!r}: {exc}") from None
    return operand


def _condition(path: str, operator: str, operand) -> Predicate:
    test = _OPERATORS.get(operator)
    if test is None:
        raise bad_request(f"filter: unknown operator {operator!r} on field {path!r}")
    operand = _operand(operator, operand)
    return lambda record: test(get_path(record, path), operand)


def _field_test(path: str, given) -> Predicate:
    if isinstance(given, dict) and given and all(isinstance(k, str) and k.startswith("$") for k in given):
        tests = [_condition(path, op, operand) for op, operand in given.items()]
        return lambda record: all(t(record) for t in tests)
    return _condition(path, "$eq", given)


def _filter_list(given, what: str) -> list[Predicate]:
    if not isinstance(given, list):
        raise bad_request(f"filter: {what} expects a list of filters, got {_show(given)}")
    return [compile_filter(item) for item in given]


def _tagged(given: dict) -> Predicate:
    tag, content = given["type"], given["content"]
    if tag == "And":
        parts = _filter_list(content, "And")
        return lambda record: all(p(record) for p in parts)
    if tag == "Or":
        parts = _filter_list(content, "Or")
        return lambda record: any(p(record) for p in parts)
    if tag == "Not":
        inner = compile_filter(content)
        return lambda record: not inner(record)
    if not isinstance(content, dict) or not isinstance(content.get("field"), str) \
            or not isinstance(content.get("operator"), str):
        raise bad_request('filter: a Condition needs {"field": text, "operator": text, "value": ...}')
    operator = _TAGGED_OPERATORS.get(content["operator"])
    if operator is None:
        raise bad_request(f"filter: unknown operator {content['operator']!r}; known: "
                          + ", ".join(_TAGGED_OPERATORS))
    return _condition(content["field"], operator, content.get("value"))


def compile_filter(given) -> Predicate:
    """A predicate over records; None (no filter) and {} match everything."""
    if given is None:
        return lambda record: True
    if not isinstance(given, dict):
        raise bad_request(f"filter: expected an object, got {_show(given)}")
    if set(given) == {"type", "content"} and isinstance(given["type"], str) and given["type"] in _TAGS:
        return _tagged(given)
    tests: list[Predicate] = []
    for key, value in given.items():
        if key == "$and":
            parts = _filter_list(value, "$and")
            tests.append(lambda r, parts=parts: all(p(r) for p in parts))
        elif key == "$or":
            parts = _filter_list(value, "$or")
            tests.append(lambda r, parts=parts: any(p(r) for p in parts))
        elif key == "$not":
            inner = compile_filter(value)
            tests.append(lambda r, inner=inner: not inner(r))
        elif key.startswith("$"):
            raise bad_request(f"filter: unknown operator {key!r} at the top level")
        else:
            tests.append(_field_test(key, value))
    return lambda record: all(t(record) for t in tests)


# --- sort -----------------------------------------------------------------------

_DIRECTIONS = {"1": False, "-1": True, "asc": False, "ascending": False, "desc": True, "descending": True}


def _direction(value) -> bool:
    """True for descending."""
    key = str(value).lower() if isinstance(value, (str, int)) and not isinstance(value, bool) else None
    if key not in _DIRECTIONS:
        raise bad_request(f"sort: direction must be 1, -1, \"asc\" or \"desc\", got {_show(value)}")
    return _DIRECTIONS[key]


def compile_sort(given) -> list[tuple[str, bool]]:
    """(field path, descending) pairs, most significant first."""
    if given is None:
        return []
    if isinstance(given, str):
        if not given.lstrip("-"):
            raise bad_request("sort: empty field name")
        return [(given[1:], True)] if given.startswith("-") else [(given, False)]
    if isinstance(given, dict):
        return [(name, _direction(direction)) for name, direction in given.items()]
    if isinstance(given, list):
        keys: list[tuple[str, bool]] = []
        for item in given:
            if isinstance(item, list) and len(item) == 2 and isinstance(item[0], str):
                keys.append((item[0], _direction(item[1])))
            elif isinstance(item, (str, dict)):
                keys.extend(compile_sort(item))
            else:
                raise bad_request(f"sort: cannot read {_show(item)}")
        return keys
    raise bad_request(f"sort: expected a field name, an object or a list, got {_show(given)}")


def _sort_key(value):
    # Missing and null first, then booleans, numbers, texts, lists, objects.
    if value is MISSING or value is None:
        return (0, 0)
    if isinstance(value, bool):
        return (1, value)
    if is_number(value):
        return (2, value)
    if isinstance(value, str):
        return (3, value)
    return (4 if isinstance(value, list) else 5, canonical(value))


def sort_records(records: list[dict], keys: list[tuple[str, bool]]) -> list[dict]:
    ordered = list(records)
    for path, descending in reversed(keys):  # stable sorts, least significant first
        present = [r for r in ordered if get_path(r, path) not in (MISSING, None)]
        absent = [r for r in ordered if get_path(r, path) in (MISSING, None)]
        present.sort(key=lambda r: _sort_key(get_path(r, path)), reverse=descending)
        # Missing values sort first going up and last going down.
        ordered = present + absent if descending else absent + present
    return ordered


# --- projections ----------------------------------------------------------------


def project(record: dict, select: list[str] | None, exclude: list[str] | None) -> dict:
    """Top-level projection; a non-empty select list keeps the listed fields and "id"."""
    if select:
        wanted = set(select) | {ID_FIELD}
        record = {k: v for k, v in record.items() if k in wanted}
    if exclude:
        record = {k: v for k, v in record.items() if k not in set(exclude)}
    return record


def distinct_answer(records, name: str, field_name: str, keep: Predicate) -> dict:
    """The distinct values of one field among the records that pass `keep`, first seen first."""
    values, seen = [], set()
    for record in records:
        value = get_path(record, field_name)
        if value is MISSING or not keep(record):
            continue
        key = canonical(value)
        if key not in seen:
            seen.add(key)
            values.append(value)
    return {"collection": name, "field": field_name, "values": values, "count": len(values)}


def names_param(text: str | None) -> list[str] | None:
    """A comma-separated list of field names from a query pair."""
    if text is None:
        return None
    return [name for name in text.split(",") if name]


# --- the find body --------------------------------------------------------------

QUERY_FIELDS = ("filter", "sort", "limit", "skip", "join", "bypass_cache", "select_fields",
                "exclude_fields", "bypass_ripple")


@dataclass
class Query:
    filter: Predicate = field(default=lambda record: True)
    sort: list = field(default_factory=list)
    limit: int | None = None
    skip: int = 0
    select_fields: list[str] | None = None
    exclude_fields: list[str] | None = None

    def run(self, records: list[dict]) -> list[dict]:
        chosen = sort_records([r for r in records if self.filter(r)], self.sort)
        chosen = chosen[self.skip:]
        if self.limit is not None:
            chosen = chosen[:self.limit]
        return [project(r, self.select_fields, self.exclude_fields) for r in chosen]


def _count(name: str, value) -> int | None:
    if value is None:
        return None
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise bad_request(f"{name}: expected a non-negative integer, got {_show(value)}")
    return value


def _names(name: str, value) -> list[str] | None:
    if value is None:
        return None
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise bad_request(f"{name}: expected a list of field names, got {_show(value)}")
    return value


def _flag(name: str, value) -> None:
    if value is not None and not isinstance(value, bool):
        raise bad_request(f"{name}: expected true, false or null, got {_show(value)}")


def parse_query(body) -> Query:
    """The find body: an object with the nine query keys (others ignored), or their 9-element array."""
    if body is None:
        return Query()
    if isinstance(body, list):
        if len(body) != len(QUERY_FIELDS):
            raise bad_request(f"query: an array form needs {len(QUERY_FIELDS)} elements, got {len(body)}")
        body = dict(zip(QUERY_FIELDS, body))
    if not isinstance(body, dict):
        raise bad_request(f"query: expected an object, got {_show(body)}")
    _flag("bypass_cache", body.get("bypass_cache"))
    _flag("bypass_ripple", body.get("bypass_ripple"))
    # "join" is accepted and ignored: the stand-in has no joins.
    return Query(
        filter=compile_filter(body.get("filter")),
        sort=compile_sort(body.get("sort")),
        limit=_count("limit", body.get("limit")),
        skip=_count("skip", body.get("skip")) or 0,
        select_fields=_names("select_fields", body.get("select_fields")),
        exclude_fields=_names("exclude_fields", body.get("exclude_fields")),
    )
