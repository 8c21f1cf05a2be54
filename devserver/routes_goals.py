"""Goals (with their steps), goal templates, tasks, agents and schedules, kept in memory.
JSON only.

Each object is the JSON object the client sent, plus what the server keeps for it: "id",
"created_at" and "updated_at" (RFC 3339 texts), and a "status" for goals, their steps and
tasks ("enabled" for schedules). A create answers 201 with the stored object, a read or
an action 200 with it, a list or a search 200 with an array, a delete 200 with
{"id", "deleted": true}. An unknown id is 404; a body that is not an object 400.
"""

from __future__ import annotations

import json
from datetime import datetime, timezone

from aiohttp import web

from . import core
from .values import bad_request, conflict, new_id, not_found
from .wire import answer, body, data_route

KINDS = ("goals", "goal_templates", "tasks", "agents", "schedules")
STORE = web.AppKey("goal_store", dict)

# What each kind starts with when the client does not say.
_DEFAULTS = {"goals": {"status": "pending"}, "tasks": {"status": "scheduled"}, "schedules": {"enabled": True}}


def _now() -> str:
    return datetime.now(timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def _parse_time(text, what: str) -> datetime:
    if not isinstance(text, str):
        raise bad_request(f"{what}: expected an ISO 8601 timestamp")
    try:
        moment = datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        raise bad_request(f"{what}: {text!r} is not an ISO 8601 timestamp") from None
    # A time without an offset is read as UTC, so every pair compares.
    return moment if moment.tzinfo else moment.replace(tzinfo=timezone.utc)


def _objects(request: web.Request, kind: str) -> dict:
    return request.app[STORE][kind]


def _one(request: web.Request, kind: str, key: str = "id") -> dict:
    oid = request.match_info[key]
    found = _objects(request, kind).get(oid)
    if found is None:
        raise not_found(f"{kind[:-1].replace('_', ' ')} {oid!r} not found")
    return found


async def _object_body(request: web.Request) -> dict:
    value = await body(request)
    if not isinstance(value, dict):
        raise bad_request("expected a JSON object")
    return value


def _touch(obj: dict, changes: dict) -> dict:
    # The server's own members cannot be overwritten by the client.
    obj.update({k: v for k, v in changes.items() if k not in ("id", "created_at")})
    obj["updated_at"] = _now()
    return obj


def _steps(value) -> list:
    if value is None:
        return []
    if not isinstance(value, list):
        raise bad_request('"steps" must be a list')
    steps = []
    for step in value:
        if isinstance(step, str):
            step = {"description": step}
        if not isinstance(step, dict):
            raise bad_request("a step must be an object or a text")
        steps.append({"status": "pending", **step})
    return steps


# --- the shapes every kind shares ------------------------------------------------


def _create(kind: str):
    @data_route
    async def create(request: web.Request) -> web.Response:
        fields = await _object_body(request)
        stamp = _now()
        obj = {**_DEFAULTS.get(kind, {}), **fields, "id": new_id(), "created_at": stamp, "updated_at": stamp}
        if kind == "goals":
            obj["steps"] = _steps(obj.get("steps"))
        _objects(request, kind)[obj["id"]] = obj
        return answer(request, obj, status=201)
    return create


def _list(kind: str):
    @data_route
    async def list_all(request: web.Request) -> web.Response:
        return answer(request, list(_objects(request, kind).values()))
    return list_all


def _get(kind: str):
    @data_route
    async def get(request: web.Request) -> web.Response:
        return answer(request, _one(request, kind))
    return get


def _update(kind: str):
    @data_route
    async def update(request: web.Request) -> web.Response:
        obj = _one(request, kind)
        changes = await _object_body(request)
        if kind == "goals" and "steps" in changes:
            changes = {**changes, "steps": _steps(changes["steps"])}
        return answer(request, _touch(obj, changes))
    return update


def _delete(kind: str):
    @data_route
    async def delete(request: web.Request) -> web.Response:
        obj = _one(request, kind)
        del _objects(request, kind)[obj["id"]]
        return answer(request, {"id": obj["id"], "deleted": True})
    return delete


def _action(kind: str, status: str, *, takes: str | None = None, needs: tuple[str, ...] = ()):
    """Moves an object to `status`; the body, when the action takes one, is kept under `takes`.
    `needs` lists the statuses the action starts from (any when empty)."""
    @data_route
    async def act(request: web.Request) -> web.Response:
        obj = _one(request, kind)
        if needs and obj.get("status") not in needs:
            raise conflict(f"{kind[:-1]} {obj['id']!r} is {obj.get('status')!r}, not {' or '.join(needs)}")
        changes = {"status": status}
        if takes is not None:
            changes[takes] = await _object_body(request)
        return answer(request, _touch(obj, changes))
    return act


# --- goals: search and steps -------------------------------------------------------


@data_route
async def goal_search(request: web.Request) -> web.Response:
    query = request.query.get("q")
    if query is None:
        raise bad_request('query pair "q" is required')
    wanted = query.casefold()
    # Any text the goal holds may match; the JSON text of the goal is searched.
    found = [g for g in _objects(request, "goals").values()
             if wanted in json.dumps(g, ensure_ascii=False).casefold()]
    return answer(request, found)


def _step(request: web.Request) -> tuple[dict, dict]:
    goal = _one(request, "goals")
    text = request.match_info["index"]
    index = int(text) if text.isdigit() else -1
    if not 0 <= index < len(goal["steps"]):
        raise not_found(f"goal {goal['id']!r} has no step {text}")
    return goal, goal["steps"][index]


def _step_action(status: str, takes: str | None = None):
    @data_route
    async def act(request: web.Request) -> web.Response:
        goal, step = _step(request)
        step["status"] = status
        if takes is not None:
            step[takes] = await _object_body(request)
        changes = {}
        if status == "running" and goal.get("status") in ("pending", "approved"):
            changes["status"] = "in_progress"
        elif status == "completed" and all(s["status"] == "completed" for s in goal["steps"]):
            changes["status"] = "completed"
        return answer(request, _touch(goal, changes))
    return act


# --- tasks and agents ----------------------------------------------------------------


@data_route
async def task_due(request: web.Request) -> web.Response:
    if "now" not in request.query:
        raise bad_request('query pair "now" is required')
    now = _parse_time(request.query["now"], "now")
    due = [t for t in _objects(request, "tasks").values()
           if t.get("status") == "scheduled" and "run_at" in t and _parse_time(t["run_at"], "run_at") <= now]
    return answer(request, due)


@data_route
async def agent_by_name(request: web.Request) -> web.Response:
    name = request.match_info["name"]
    for agent in _objects(request, "agents").values():
        if agent.get("name") == name:
            return answer(request, agent)
    raise not_found(f"no agent named {name!r}")


@data_route
async def agents_by_deployment(request: web.Request) -> web.Response:
    deployment = request.match_info["deployment_id"]
    return answer(request, [a for a in _objects(request, "agents").values() if a.get("deployment_id") == deployment])


def _crud(router, base: str, kind: str, *, before_id=()) -> None:
    """The five routes of a kind; `before_id` are (method, path, handler) routes that
    must be matched before the "{id}" route of the same shape."""
    router.add_post(base, _create(kind))
    router.add_get(base, _list(kind))
    for method, path, handler in before_id:
        router.add_route(method, path, handler)
    router.add_get(base + "/{id}", _get(kind))
    router.add_put(base + "/{id}", _update(kind))
    router.add_delete(base + "/{id}", _delete(kind))


def setup(app: web.Application) -> None:
    app[STORE] = {kind: {} for kind in KINDS}
    core.on_reset(app, lambda: [objects.clear() for objects in app[STORE].values()])
    router = app.router

    goals = "/api/chat/goals"
    _crud(router, goals, "goals", before_id=[("GET", goals + "/search", goal_search)])
    router.add_post(goals + "/{id}/complete", _action("goals", "completed", takes="result"))
    router.add_post(goals + "/{id}/approve", _action("goals", "approved", needs=("pending",)))
    router.add_post(goals + "/{id}/reject", _action("goals", "rejected", takes="rejection", needs=("pending",)))
    steps = goals + "/{id}/steps/{index}"
    router.add_post(steps + "/start", _step_action("running"))
    router.add_post(steps + "/complete", _step_action("completed", takes="result"))
    router.add_post(steps + "/fail", _step_action("failed", takes="error"))

    _crud(router, "/api/chat/goal-templates", "goal_templates")

    tasks = "/api/chat/tasks"
    _crud(router, tasks, "tasks", before_id=[("GET", tasks + "/due", task_due)])
    router.add_post(tasks + "/{id}/start", _action("tasks", "running", needs=("scheduled", "paused")))
    router.add_post(tasks + "/{id}/pause", _action("tasks", "paused", needs=("scheduled", "running")))
    router.add_post(tasks + "/{id}/resume", _action("tasks", "scheduled", takes="resume", needs=("paused",)))
    router.add_post(tasks + "/{id}/succeed", _action("tasks", "succeeded", takes="result"))
    router.add_post(tasks + "/{id}/fail", _action("tasks", "failed", takes="error"))

    agents = "/api/chat/agents"
    _crud(router, agents, "agents")
    router.add_get(agents + "/by-name/{name}", agent_by_name)
    router.add_get(agents + "/by-deployment/{deployment_id}", agents_by_deployment)

    _crud(router, "/api/schedules", "schedules")

