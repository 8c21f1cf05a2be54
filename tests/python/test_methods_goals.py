"""Client's goal, goal-step, goal-template, task, agent and schedule methods end
to end against the stand-in server."""

import asyncio
import collections
import datetime
import decimal
import json
import uuid

import pytest

from marlune_client import Client, RateLimitError

UNREACHABLE = "http://127.0.0.1:9"
FAMILY = ("/api/chat/", "/api/schedules")
U64_MAX = 2**64 - 1
DATA = {"b": [1, None], "a": "x y"}


@pytest.fixture
def client(devserver):
    # Retries stay on: none of these methods may use them.
    return Client.new(devserver.base_url, "key")


def family_requests(devserver):
    return [r for prefix in FAMILY for r in devserver.control.requests(prefix)]


def script_family(devserver, *answers):
    for prefix in FAMILY:
        devserver.control.script("*", prefix, *answers, prefix=True)


def body_of(request):
    return json.loads(request.body) if request.body else None


# Every method, the request it makes and the body it sends.
G = "a/b c"  # one segment, whatever it holds
CALLS = [
    ("goal_create", (DATA,), "POST", "/api/chat/goals", None, DATA),
    ("goal_list", (), "GET", "/api/chat/goals", None, None),
    ("goal_get", (G,), "GET", "/api/chat/goals/a%2Fb%20c", None, None),
    ("goal_update", (G, DATA), "PUT", "/api/chat/goals/a%2Fb%20c", None, DATA),
    ("goal_delete", (G,), "DELETE", "/api/chat/goals/a%2Fb%20c", None, None),
    ("goal_search", ("ship & test",), "GET", "/api/chat/goals/search", "q=ship+%26+test", None),
    ("goal_complete", (G, DATA), "POST", "/api/chat/goals/a%2Fb%20c/complete", None, DATA),
    ("goal_approve", (G,), "POST", "/api/chat/goals/a%2Fb%20c/approve", None, None),
    ("goal_reject", (G, DATA), "POST", "/api/chat/goals/a%2Fb%20c/reject", None, DATA),
    ("goal_step_start", ("g", 0), "POST", "/api/chat/goals/g/steps/0/start", None, None),
    ("goal_step_complete", ("g", U64_MAX, DATA), "POST", f"/api/chat/goals/g/steps/{U64_MAX}/complete", None, DATA),
    ("goal_step_fail", ("g", True, DATA), "POST", "/api/chat/goals/g/steps/1/fail", None, DATA),
    ("goal_template_create", (DATA,), "POST", "/api/chat/goal-templates", None, DATA),
    ("goal_template_list", (), "GET", "/api/chat/goal-templates", None, None),
    ("goal_template_get", (G,), "GET", "/api/chat/goal-templates/a%2Fb%20c", None, None),
    ("goal_template_update", (G, DATA), "PUT", "/api/chat/goal-templates/a%2Fb%20c", None, DATA),
    ("goal_template_delete", (G,), "DELETE", "/api/chat/goal-templates/a%2Fb%20c", None, None),
    ("task_create", (DATA,), "POST", "/api/chat/tasks", None, DATA),
    ("task_list", (), "GET", "/api/chat/tasks", None, None),
    ("task_get", ("t",), "GET", "/api/chat/tasks/t", None, None),
    ("task_update", ("t", DATA), "PUT", "/api/chat/tasks/t", None, DATA),
    ("task_delete", ("t",), "DELETE", "/api/chat/tasks/t", None, None),
    ("task_due", ("2026-01-01T00:00:00+02:00",), "GET", "/api/chat/tasks/due", "now=2026-01-01T00%3A00%3A00%2B02%3A00",
     None),
    ("task_start", ("t",), "POST", "/api/chat/tasks/t/start", None, None),
    ("task_succeed", ("t", DATA), "POST", "/api/chat/tasks/t/succeed", None, DATA),
    ("task_fail", ("t", DATA), "POST", "/api/chat/tasks/t/fail", None, DATA),
    ("task_pause", ("t",), "POST", "/api/chat/tasks/t/pause", None, None),
    ("task_resume", ("t", DATA), "POST", "/api/chat/tasks/t/resume", None, DATA),
    ("agent_create", (DATA,), "POST", "/api/chat/agents", None, DATA),
    ("agent_list", (), "GET", "/api/chat/agents", None, None),
    ("agent_get", ("ag",), "GET", "/api/chat/agents/ag", None, None),
    ("agent_get_by_name", ("Ada Lovelace",), "GET", "/api/chat/agents/by-name/Ada%20Lovelace", None, None),
    ("agent_update", ("ag", DATA), "PUT", "/api/chat/agents/ag", None, DATA),
    ("agent_delete", ("ag",), "DELETE", "/api/chat/agents/ag", None, None),
    ("agents_by_deployment", ("dep/1",), "GET", "/api/chat/agents/by-deployment/dep%2F1", None, None),
    ("create_schedule", (DATA,), "POST", "/api/schedules", None, DATA),
    ("list_schedules", (), "GET", "/api/schedules", None, None),
    ("get_schedule", ("s",), "GET", "/api/schedules/s", None, None),
    ("update_schedule", ("s", DATA), "PUT", "/api/schedules/s", None, DATA),
    ("delete_schedule", ("s",), "DELETE", "/api/schedules/s", None, None),
    ("pause_schedule", ("s",), "PUT", "/api/schedules/s", None, {"enabled": False}),
    ("resume_schedule", ("s",), "PUT", "/api/schedules/s", None, {"enabled": True}),
]
DELETES = {"goal_delete", "goal_template_delete", "task_delete", "agent_delete", "delete_schedule"}


def test_every_method_of_the_family_is_in_the_table():
    family = {n for n in dir(Client) if n.split("_")[0] in ("goal", "task", "agent", "agents")
              or n.endswith("_schedule") or n == "list_schedules"}
    assert family == {c[0] for c in CALLS}
    assert len(CALLS) == 42


@pytest.mark.parametrize("name, args, method, path, query, body", CALLS, ids=[c[0] for c in CALLS])
async def test_each_method_sends_its_request_and_names_itself_on_failure(devserver, client, name, args, method, path,
                                                                         query, body):
    reply = {"z": 1, "a": [U64_MAX, None]}
    script_family(devserver, {"json": reply}, {"status": 500, "json": {"code": 500, "message": "boom"}})

    # The reply as sent, keys in sorted order, the big integer exact; None for a delete.
    result = await getattr(client, name)(*args)
    if name in DELETES:
        assert result is None
    else:
        assert result == reply and list(result) == ["a", "z"]
        assert type(result["a"][0]) is int

    with pytest.raises(RuntimeError) as excinfo:
        await getattr(client, name)(*args)
    assert str(excinfo.value) == f"{name} failed: API error (500): boom"

    sent = family_requests(devserver)
    assert len(sent) == 2
    assert (sent[0].method, sent[0].path, sent[0].query) == (method, path, query)
    assert body_of(sent[0]) == body
    assert sent[1].target == sent[0].target and sent[1].body == sent[0].body


async def test_keyword_arguments(devserver, client):
    script_family(devserver, {"json": {}, "count": 2})
    await client.goal_step_complete(data={"k": 1}, step_index=3, id="g")
    await client.agents_by_deployment(deployment_id="d")
    sent = family_requests(devserver)
    assert [r.path for r in sent] == ["/api/chat/goals/g/steps/3/complete", "/api/chat/agents/by-deployment/d"]
    assert body_of(sent[0]) == {"k": 1}


# ---------------------------------------------------------------------------
# Each family against the stand-in's store


async def test_goal_life_cycle(client):
    goal = await client.goal_create({"title": "Ship the release", "steps": ["build", "test"]})
    gid = goal["id"]
    assert goal["status"] == "pending"
    assert [s["status"] for s in goal["steps"]] == ["pending", "pending"]

    assert await client.goal_search("RELEASE") == [goal]
    assert await client.goal_search("nothing like it") == []
    assert (await client.goal_approve(gid))["status"] == "approved"
    assert (await client.goal_step_start(gid, 0))["status"] == "in_progress"
    done = await client.goal_step_complete(gid, 0, {"artifact": "v1.tar"})
    assert done["steps"][0] == {"description": "build", "status": "completed", "result": {"artifact": "v1.tar"}}
    failed = await client.goal_step_fail(gid, 1, {"reason": "flaky"})
    assert failed["steps"][1]["status"] == "failed"
    updated = await client.goal_update(gid, {"title": "Ship v1"})
    assert updated["title"] == "Ship v1" and updated["id"] == gid
    assert (await client.goal_complete(gid, {"note": "shipped"}))["result"] == {"note": "shipped"}
    assert (await client.goal_get(gid))["status"] == "completed"

    # A goal that is no longer pending cannot be approved or rejected.
    with pytest.raises(RuntimeError, match=r"^goal_reject failed: API error \(409\): goal .* is 'completed'"):
        await client.goal_reject(gid, {"reason": "late"})
    with pytest.raises(RuntimeError, match=r"^goal_step_start failed: Record not found$"):
        await client.goal_step_start(gid, 2)

    other = await client.goal_create({"title": "Other"})
    assert (await client.goal_reject(other["id"], {"reason": "no"}))["rejection"] == {"reason": "no"}
    assert [g["id"] for g in await client.goal_list()] == [gid, other["id"]]
    assert await client.goal_delete(gid) is None
    with pytest.raises(RuntimeError, match="^goal_get failed: Record not found$"):
        await client.goal_get(gid)


async def test_goal_templates(client):
    assert await client.goal_template_list() == []
    template = await client.goal_template_create({"name": "release", "steps": ["build"]})
    tid = template["id"]
    assert await client.goal_template_get(tid) == template
    assert (await client.goal_template_update(tid, {"name": "hotfix"}))["name"] == "hotfix"
    assert [t["name"] for t in await client.goal_template_list()] == ["hotfix"]
    assert await client.goal_template_delete(tid) is None
    with pytest.raises(RuntimeError, match="^goal_template_get failed: Record not found$"):
        await client.goal_template_get(tid)


async def test_tasks(client):
    early = await client.task_create({"name": "early", "run_at": "2026-01-01T08:00:00Z"})
    late = await client.task_create({"name": "late", "run_at": "2026-01-01T12:00:00Z"})
    # 09:00 at +02:00 is 07:00 UTC: the offset's "+" must reach the server as a plus.
    assert await client.task_due("2026-01-01T09:00:00+02:00") == []
    assert [t["name"] for t in await client.task_due("2026-01-01T09:00:00+00:00")] == ["early"]
    with pytest.raises(RuntimeError, match=r"^task_due failed: API error \(400\): now: 'tomorrow'"):
        await client.task_due("tomorrow")

    tid = early["id"]
    assert (await client.task_start(tid))["status"] == "running"
    assert (await client.task_pause(tid))["status"] == "paused"
    resumed = await client.task_resume(tid, {"run_at": "2026-01-02T00:00:00Z"})
    assert resumed["status"] == "scheduled" and resumed["resume"] == {"run_at": "2026-01-02T00:00:00Z"}
    with pytest.raises(RuntimeError, match=r"^task_resume failed: API error \(409\): task .* is 'scheduled'"):
        await client.task_resume(tid, {})
    assert (await client.task_succeed(tid, {"output": 1}))["result"] == {"output": 1}
    assert (await client.task_fail(late["id"], {"error": "x"}))["status"] == "failed"
    assert (await client.task_update(late["id"], {"name": "later"}))["name"] == "later"
    assert await client.task_get(late["id"]) == (await client.task_list())[1]
    assert await client.task_delete(tid) is None
    assert [t["name"] for t in await client.task_list()] == ["later"]


async def test_agents(client):
    ada = await client.agent_create({"name": "Ada / planner", "deployment_id": "dep 1"})
    await client.agent_create({"name": "Bob", "deployment_id": "dep 2"})
    assert await client.agent_get_by_name("Ada / planner") == ada
    assert await client.agent_get(ada["id"]) == ada
    assert await client.agents_by_deployment("dep 1") == [ada]
    assert await client.agents_by_deployment("nowhere") == []
    assert (await client.agent_update(ada["id"], {"model": "m"}))["model"] == "m"
    assert len(await client.agent_list()) == 2
    assert await client.agent_delete(ada["id"]) is None
    with pytest.raises(RuntimeError, match="^agent_get_by_name failed: Record not found$"):
        await client.agent_get_by_name("Ada / planner")


async def test_schedules(client):
    schedule = await client.create_schedule({"cron": "0 * * * *", "task": "report"})
    sid = schedule["id"]
    assert schedule["enabled"] is True
    assert (await client.pause_schedule(sid))["enabled"] is False
    assert (await client.get_schedule(sid))["enabled"] is False
    assert (await client.resume_schedule(sid))["enabled"] is True
    assert (await client.update_schedule(sid, {"cron": "*/5 * * * *"}))["cron"] == "*/5 * * * *"
    assert await client.list_schedules() == [await client.get_schedule(sid)]
    assert await client.delete_schedule(sid) is None
    assert await client.list_schedules() == []


# ---------------------------------------------------------------------------
# Replies and deletes


@pytest.mark.parametrize("answer, result", [
    ({"json": [1, "a"]}, [1, "a"]),
    ({"json": None}, None),
    ({"json": U64_MAX}, U64_MAX),
    ({"json": -2**63}, -2**63),
    ({"json": 1.5}, 1.5),
    ({"status": 201, "json": "made"}, "made"),
], ids=["list", "null", "u64 max", "i64 min", "float", "201"])
async def test_replies_come_back_as_any_json_value(devserver, client, answer, result):
    script_family(devserver, answer)
    got = await client.task_list()
    assert got == result and type(got) is type(result)


@pytest.mark.parametrize("answer", [
    {"status": 204}, {"status": 200}, {"status": 201}, {"status": 202},
    {"status": 200, "json": {"deleted": True}}, {"status": 200, "json": None},
], ids=["204", "200 empty", "201 empty", "202 empty", "200 json", "200 null"])
async def test_a_delete_succeeds_with_or_without_a_body(devserver, client, answer):
    script_family(devserver, {**answer, "count": 5})
    for name in sorted(DELETES):
        assert await getattr(client, name)("x") is None, name


@pytest.mark.parametrize("answer, error", [
    ({"status": 200, "body": "done"}, "Validation error: Failed to parse response: "),
    ({"status": 202, "json": {"queued": True}}, 'API error (202): {"queued":true}'),
    ({"status": 404}, "Record not found"),
], ids=["200 not json", "202 with a body", "404"])
async def test_a_delete_still_fails_on_a_body_that_is_not_json_or_another_status(devserver, client, answer, error):
    script_family(devserver, answer)
    with pytest.raises(RuntimeError) as excinfo:
        await client.agent_delete("x")
    assert str(excinfo.value).startswith("agent_delete failed: " + error)


async def test_other_methods_still_need_a_json_body(devserver, client):
    script_family(devserver, {"status": 204})
    with pytest.raises(RuntimeError, match=r"^pause_schedule failed: API error \(204\): $"):
        await client.pause_schedule("s")
    devserver.control.clear_scripts()
    script_family(devserver, {"status": 200})
    with pytest.raises(RuntimeError, match="^goal_approve failed: Validation error: Failed to parse response: "):
        await client.goal_approve("g")


# ---------------------------------------------------------------------------
# Tokens, rate limits and transport failures


async def test_an_expired_token_is_refreshed_once(devserver, client):
    await client.goal_list()
    devserver.control.auth(revoke_tokens=True)
    devserver.control.clear_log()
    created = await client.goal_create({"title": "after expiry"})
    assert created["title"] == "after expiry"
    paths = [(r.method, r.path) for r in devserver.control.requests()]
    assert paths == [("POST", "/api/chat/goals"), ("POST", "/api/auth/token"), ("POST", "/api/chat/goals")]
    sent = family_requests(devserver)
    assert sent[0].body == sent[1].body

    # Expired again after the refresh: no second refresh.
    devserver.control.clear_log()
    script_family(devserver, {"status": 401, "count": 2})
    with pytest.raises(RuntimeError, match="^goal_get failed: Token expired, please refresh$"):
        await client.goal_get("g")
    assert [r.path for r in devserver.control.requests()] == [
        "/api/chat/goals/g", "/api/auth/token", "/api/chat/goals/g"]


async def test_token_failures_carry_the_context_text(devserver, client):
    # Refused before any request of the method was sent...
    devserver.control.auth(refused_keys=["key"])
    with pytest.raises(RuntimeError, match="^goal_list failed: Authentication error: "):
        await client.goal_list()
    # ...and by the refresh after an expired token: that error is reported, not the expiry.
    devserver.control.auth(refused_keys=[])
    await client.task_list()
    devserver.control.auth(revoke_tokens=True, refused_keys=["key"])
    with pytest.raises(RuntimeError, match="^task_get failed: Authentication error: "):
        await client.task_get("t")
    assert [r.path for r in family_requests(devserver)] == ["/api/chat/tasks", "/api/chat/tasks/t"]


async def test_concurrent_calls_each_refresh_an_expired_token(devserver, client):
    await client.agent_list()
    devserver.control.clear_log()
    # Both first requests are refused (whenever each one comes), and nothing merges their refreshes.
    devserver.control.script("POST", "/api/chat/agents", {"status": 401, "delay_ms": 100, "count": 2})
    first, second = await asyncio.gather(client.agent_create({"name": "a"}), client.agent_create({"name": "b"}))
    assert {first["name"], second["name"]} == {"a", "b"}
    assert len(devserver.control.requests("/api/auth/token")) == 2
    assert len(family_requests(devserver)) == 4


async def test_nothing_else_is_repeated(devserver, client):
    script_family(devserver, {"status": 429, "headers": {"retry-after": "7"}})
    with pytest.raises(RateLimitError) as excinfo:
        await client.goal_approve("g")
    assert excinfo.value.args == (7,)

    script_family(devserver, {"status": 503, "json": {"code": 503, "message": "busy"}})
    with pytest.raises(RuntimeError, match="^agent_list failed: Service unavailable: busy$"):
        await client.agent_list()
    assert len(family_requests(devserver)) == 2


async def test_an_unreachable_server_fails_at_once():
    far = Client.new(UNREACHABLE, "key", timeout_secs=5)
    with pytest.raises(RuntimeError, match="^list_schedules failed: HTTP request failed: "):
        await far.list_schedules()


# ---------------------------------------------------------------------------
# Arguments


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


@pytest.mark.parametrize("call, error, name", [
    (lambda c: c.goal_update("g", None), TypeError, "data"),
    (lambda c: c.task_update("t", [1, 2]), TypeError, "data"),
    (lambda c: c.goal_create({1: "a"}), TypeError, None),
    (lambda c: c.goal_get(5), TypeError, "id"),
    (lambda c: c.goal_update(5, None), TypeError, "id"),
    (lambda c: c.goal_step_start("g", -1), OverflowError, "step_index"),
    (lambda c: c.goal_step_start("g", 2**64), OverflowError, "step_index"),
    (lambda c: c.goal_step_start("g", 1.0), TypeError, "step_index"),
    (lambda c: c.task_due(None), TypeError, "now"),
    (lambda c: c.agent_get_by_name(b"ada"), TypeError, "name"),
    (lambda c: c.goal_list("extra"), TypeError, None),
    (lambda c: c.goal_create(), TypeError, None),
], ids=["data None", "data list", "int key", "id int", "id before data", "step -1", "step 2**64", "step float",
        "now None", "name bytes", "argument to goal_list", "missing data"])
async def test_bad_arguments_raise_at_the_call(devserver, client, call, error, name):
    with pytest.raises(error) as excinfo:
        call(client)
    if name is not None:
        assert notes(excinfo) == [f"while processing '{name}'"]
    assert family_requests(devserver) == []


class Opaque:
    pass


@pytest.mark.parametrize("value", [
    Opaque(), object(), 1j, print, datetime.datetime(2026, 1, 2, tzinfo=datetime.timezone.utc), (1, 2), {"x"},
    decimal.Decimal("1.5"), uuid.UUID(int=1),
], ids=["instance", "object", "complex", "function", "datetime", "tuple", "set", "Decimal", "UUID"])
async def test_a_value_with_no_json_form_is_refused_not_sent_as_null(devserver, client, value):
    with pytest.raises(TypeError, match="is not JSON serializable"):
        client.goal_create({"title": "t", "nested": [{"odd": value}]})
    assert family_requests(devserver) == []


async def test_data_is_converted_at_the_call(devserver, client):
    script_family(devserver, {"json": {}, "count": 3})
    data = collections.OrderedDict(z=1, a={"when": "2026-01-02T03:04:05Z", "tags": ["x"]})
    pending = client.task_create(data)
    data["late"] = "not sent"
    await pending
    await client.agent_create(collections.defaultdict(list, k=[]))
    await client.create_schedule({})
    sent = [body_of(r) for r in family_requests(devserver)]
    assert sent == [{"a": {"tags": ["x"], "when": "2026-01-02T03:04:05Z"}, "z": 1}, {"k": []}, {}]
    # Keys written in sorted order.
    assert family_requests(devserver)[0].body.startswith(b'{"a":')
