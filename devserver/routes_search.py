"""Search (text, vector, hybrid) and distinct values; JSON only.

Text scoring, per record: the query's words (runs of letters, digits and "_")
are counted in each searched string field as whole words, lower-cased unless
case_sensitive; each exact occurrence scores 1, each fuzzy one (fuzzy on,
within max_edit_distance, default 1) 0.5; a field's sum is multiplied by its
weight (default 1); boost_exact adds the weight once more for a field whose
whole text equals the query. Vector scoring: the metric (cosine by default,
euclidean as 1 / (1 + distance), dotproduct) between the query vector and the
record's vector field. Hybrid (text and vector both given): text scores are
divided by the best text score, then text_weight * text + vector_weight *
vector (0.5 each by default). README.md has the details.
"""

from __future__ import annotations

import math
import re
import time

from aiohttp import web

from . import datastore
from .querying import compile_filter, distinct_answer, project
from .values import ID_FIELD, MISSING, bad_request, canonical, get_path, is_number
from .wire import answer, body, data, data_route

_WORD = re.compile(r"\w+")
DEFAULT_VECTOR_FIELDS = ("embedding", "vector")


def _optional(query: dict, name: str, check, expected: str):
    value = query.get(name)
    if value is not None and not check(value):
        raise bad_request(f"{name}: expected {expected}")
    return value


def _is_count(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _is_names(value) -> bool:
    return isinstance(value, list) and all(isinstance(v, str) for v in value)


def _weights(text: str | None) -> dict[str, float]:
    weights = {}
    for part in (text or "").split(","):
        if not part.strip():
            continue
        name, colon, number = part.rpartition(":")
        try:
            if not colon or not name.strip():
                raise ValueError
            weights[name.strip()] = float(number)
        except ValueError:
            raise bad_request(f'weights: expected "field:weight,field2:weight2", got {text!r}') from None
    return weights


def _edit_distance(a: str, b: str, limit: int) -> int:
    if abs(len(a) - len(b)) > limit:
        return limit + 1
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


class _TextScorer:
    def __init__(self, query: dict) -> None:
        self.case_sensitive = bool(query.get("case_sensitive"))
        self.text = query["query"] if self.case_sensitive else query["query"].lower()
        self.terms = _WORD.findall(self.text)
        fields = query.get("fields")
        self.fields = [f.strip() for f in fields.split(",") if f.strip()] if fields else None
        self.weights = _weights(query.get("weights"))
        self.fuzzy = bool(query.get("fuzzy"))
        edit = query.get("max_edit_distance")
        self.max_edit = 1 if edit is None else edit
        self.boost_exact = bool(query.get("boost_exact"))

    def _searched(self, record: dict) -> list[tuple[str, str]]:
        names = self.fields if self.fields is not None else [k for k in record if k != ID_FIELD]
        found = []
        for name in names:
            value = get_path(record, name)
            if isinstance(value, str):
                found.append((name, value))
            elif isinstance(value, list):
                joined = " ".join(v for v in value if isinstance(v, str))
                if joined:
                    found.append((name, joined))
        return found

    def _count(self, term: str, words: list[str]) -> float:
        total = 0.0
        for word in words:
            if word == term:
                total += 1
            elif self.fuzzy and _edit_distance(term, word, self.max_edit) <= self.max_edit:
                total += 0.5
        return total

    def score(self, record: dict) -> tuple[float, list[str]]:
        score, matched = 0.0, []
        for name, value in self._searched(record):
            text = value if self.case_sensitive else value.lower()
            words = _WORD.findall(text)
            weight = self.weights.get(name, 1.0)
            field_score = weight * sum(self._count(term, words) for term in self.terms)
            if self.boost_exact and field_score > 0 and text.strip() == self.text.strip():
                field_score += weight
            if field_score > 0:
                score += field_score
                matched.append(name)
        return score, matched


def _similarity(metric: str, a: list[float], b: list[float]) -> float | None:
    if metric == "cosine":
        norms = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
        return sum(x * y for x, y in zip(a, b)) / norms if norms else None
    if metric == "euclidean":
        return 1 / (1 + math.dist(a, b))
    return sum(x * y for x, y in zip(a, b))


_METRICS = {"cosine": "cosine", "euclidean": "euclidean", "dotproduct": "dotproduct", "dot": "dotproduct",
            "dot_product": "dotproduct"}


def _vector_of(record: dict, field: str | None, length: int) -> tuple[str, list] | None:
    for name in [field] if field else DEFAULT_VECTOR_FIELDS:
        value = get_path(record, name)
        if isinstance(value, list) and len(value) == length and all(is_number(x) for x in value):
            return name, value
    return None


def _parse_search(query) -> dict:
    if not isinstance(query, dict):
        raise bad_request("expected a search query object")
    if not isinstance(query.get("query"), str):
        raise bad_request('"query" must be a string')
    for name in ("case_sensitive", "fuzzy", "enable_stemming", "boost_exact", "bypass_ripple", "bypass_cache"):
        _optional(query, name, lambda v: isinstance(v, bool), "true, false or null")
    for name in ("language", "fields", "weights", "vector_field", "vector_metric"):
        _optional(query, name, lambda v: isinstance(v, str), "a string")
    for name in ("limit", "vector_k", "max_edit_distance"):
        _optional(query, name, _is_count, "a non-negative integer")
    for name in ("min_score", "vector_threshold", "text_weight", "vector_weight"):
        _optional(query, name, is_number, "a number")
    for name in ("select_fields", "exclude_fields"):
        _optional(query, name, _is_names, "a list of field names")
    _optional(query, "vector", lambda v: isinstance(v, list) and all(is_number(x) for x in v),
              "a list of numbers")
    metric = query.get("vector_metric") or "cosine"
    if metric.lower() not in _METRICS:
        raise bad_request(f"vector_metric: expected cosine, euclidean or dotproduct, got {metric!r}")
    return query


def run_search(records: list[dict], query: dict) -> dict:
    started = time.monotonic()
    keep = compile_filter(query.get("filters"))
    records = [r for r in records if keep(r)]
    scorer = _TextScorer(query)
    vector = query.get("vector")
    use_text = bool(scorer.terms)
    use_vector = vector is not None and len(vector) > 0
    metric = _METRICS[(query.get("vector_metric") or "cosine").lower()]

    text_hits = {}
    if use_text:
        for position, record in enumerate(records):
            score, matched = scorer.score(record)
            if score > 0:
                text_hits[position] = (score, matched)
    vector_hits = {}
    if use_vector:
        threshold = query.get("vector_threshold")
        for position, record in enumerate(records):
            found = _vector_of(record, query.get("vector_field"), len(vector))
            if found is None:
                continue
            similarity = _similarity(metric, vector, found[1])
            if similarity is None or (threshold is not None and similarity < threshold):
                continue
            vector_hits[position] = (similarity, [found[0]])
        if query.get("vector_k") is not None:
            best = sorted(vector_hits, key=lambda p: -vector_hits[p][0])[:query["vector_k"]]
            vector_hits = {p: vector_hits[p] for p in best}

    if use_text and use_vector:
        best_text = max((s for s, _ in text_hits.values()), default=0.0) or 1.0
        text_weight = 0.5 if query.get("text_weight") is None else query["text_weight"]
        vector_weight = 0.5 if query.get("vector_weight") is None else query["vector_weight"]
        hits = {}
        for position in set(text_hits) | set(vector_hits):
            text_score, text_fields = text_hits.get(position, (0.0, []))
            vector_score, vector_fields = vector_hits.get(position, (0.0, []))
            hits[position] = (text_weight * text_score / best_text + vector_weight * vector_score,
                              text_fields + vector_fields)
    else:
        hits = text_hits if use_text else vector_hits

    min_score = query.get("min_score")
    ranked = sorted((p for p in hits if min_score is None or hits[p][0] >= min_score),
                    key=lambda p: (-hits[p][0], p))
    total = len(ranked)
    if query.get("limit") is not None:
        ranked = ranked[:query["limit"]]
    results = [{"record": project(records[p], query.get("select_fields"), query.get("exclude_fields")),
                "score": hits[p][0], "matched_fields": sorted(hits[p][1])} for p in ranked]
    return {"results": results, "total": total,
            "execution_time_ms": int((time.monotonic() - started) * 1000)}


@data_route
async def search(request: web.Request) -> web.Response:
    name = request.match_info["collection"]
    query = _parse_search(await body(request))
    records = data(request).read(lambda store, now: store.find_all(name, now), None)
    return answer(request, run_search(records, query))


def _distinct_query(value) -> dict:
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise bad_request("expected an object with filter, bypass_ripple, bypass_cache")
    for name in ("bypass_ripple", "bypass_cache"):
        _optional(value, name, lambda v: isinstance(v, bool), "true, false or null")
    return value


@data_route
async def distinct_values(request: web.Request) -> web.Response:
    name, field = request.match_info["collection"], request.match_info["field"]
    query = _distinct_query(await body(request))
    keep = compile_filter(query.get("filter"))
    records = data(request).read(lambda store, now: store.find_all(name, now), None)
    return answer(request, distinct_answer(records, name, field, keep))


def setup(app: web.Application) -> None:
    datastore.setup(app)
    app.router.add_post("/api/search/{collection}", search)
    app.router.add_post("/api/distinct/{collection}/{field}", distinct_values)
