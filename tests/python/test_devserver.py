"""The local stand-in server: start-up, tokens, health, the request log and scripted answers."""

import base64
import gzip
import http.client
import json
import signal
import ssl
import subprocess
import sys
import time
from pathlib import Path

import pytest

from devserver.routes_auth import Tokens
from devserver.testing import ControlError, DevServer, make_self_signed_cert

ROOT = Path(__file__).resolve().parents[2]


def send(server, method, target, body=None, headers=(), connection=None):
    """One request with exactly the given target and headers; returns (response, body bytes)."""
    conn = connection or http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", f"127.0.0.1:{server.port}")
    for name, value in headers:
        conn.putheader(name, value)
    if body is not None:
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    response = conn.getresponse()
    return response, response.read()


def request_token(server, key="key-1"):
    response, body = send(server, "POST", "/api/auth/token", json.dumps({"api_key": key}).encode(),
                          [("Content-Type", "application/json")])
    return response, body


def jwt_payload(token):
    header_part, payload_part, signature = token.split(".")
    for part in (header_part, payload_part, signature):
        assert part and "=" not in part and "+" not in part and "/" not in part
    return json.loads(base64.urlsafe_b64decode(payload_part + "=" * (-len(payload_part) % 4)))


# --- start-up --------------------------------------------------------------


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_prints_one_port_line_serves_and_ends_cleanly_on_signal(signum):
    process = subprocess.Popen([sys.executable, "-m", "devserver", "--port", "0"], cwd=ROOT,
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        line = process.stdout.readline()
        assert line.startswith(b"PORT ") and line.endswith(b"\n")
        port = int(line.split()[1])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", "/api/health")
        assert conn.getresponse().status == 200
        conn.close()
        process.send_signal(signum)
        assert process.wait(timeout=5) == 0
        assert process.stdout.read() == b""  # nothing after the PORT line
    finally:
        process.kill()
        process.stdout.close()


def test_exits_when_its_parent_closes_stdin():
    server = DevServer().start()
    process = server.process
    process.stdin.close()
    assert process.wait(timeout=5) == 0
    server.stop()


def test_serves_https_with_the_given_certificate(tmp_path):
    try:
        cert, key = make_self_signed_cert(tmp_path)
    except Exception as exc:  # no openssl tool on this machine
        pytest.skip(str(exc))
    with DevServer(tls_cert=cert, tls_key=key) as server:
        assert server.base_url.startswith("https://")
        context = ssl.create_default_context(cafile=str(cert))
        conn = http.client.HTTPSConnection("127.0.0.1", server.port, context=context, timeout=5)
        conn.request("POST", "/api/auth/token", body=b'{"api_key": "k"}')
        response = conn.getresponse()
        assert response.status == 200 and "token" in json.loads(response.read())
        assert [r.path for r in server.control.requests()] == ["/api/auth/token"]


# --- tokens ----------------------------------------------------------------


def test_token_is_jwt_shaped_and_expires_after_the_lifetime(devserver):
    before = int(time.time())
    response, body = request_token(devserver)
    after = int(time.time())
    assert response.status == 200
    token = json.loads(body)["token"]
    assert before + 3600 <= jwt_payload(token)["exp"] <= after + 3600
    assert token in [t["token"] for t in devserver.control.auth()["tokens"]]

    devserver.control.auth(token_lifetime=120)
    _, body = request_token(devserver)
    assert jwt_payload(json.loads(body)["token"])["exp"] <= int(time.time()) + 120


def test_token_lifetime_from_the_command_line():
    with DevServer(token_lifetime=7) as server:
        before = int(time.time())
        _, body = request_token(server)
        assert before + 7 <= jwt_payload(json.loads(body)["token"])["exp"] <= int(time.time()) + 7
        server.control.reset()  # back to the command line's lifetime, not the default
        assert server.control.auth()["token_lifetime"] == 7


def test_refused_key_gets_401_with_a_text_body_while_others_still_pass(devserver):
    devserver.control.auth(refused_keys=["bad"])
    response, body = request_token(devserver, "bad")
    assert (response.status, body) == (401, b"invalid API key")
    assert request_token(devserver, "good")[0].status == 200


@pytest.mark.parametrize("body", [b"not json", b"[]", b"{}", b'{"api_key": 5}', b""])
def test_malformed_token_request_gets_400_error_object(devserver, body):
    response, answer = send(devserver, "POST", "/api/auth/token", body)
    assert response.status == 400
    assert json.loads(answer)["code"] == 400


def test_token_validity_for_authenticated_routes():
    tokens = Tokens(default_lifetime=60)
    live, _ = tokens.issue()
    tokens.lifetime = 0  # expires this very second
    dead, _ = tokens.issue()
    tokens.issued["opaque"] = None  # accepted by a test without an expiry
    assert [tokens.is_valid(t) for t in (live, dead, "opaque", "never-issued")] == [
        True, False, True, False]
    tokens.issued.clear()
    assert not tokens.is_valid(live)


# --- health ----------------------------------------------------------------


def test_health_answers_ok_until_set_otherwise_and_reset_restores_it(devserver):
    response, body = send(devserver, "GET", "/api/health")
    assert response.status == 200 and json.loads(body) == {"status": "ok", "integrity_ok": True}

    devserver.control.set_health(status=503, json={"code": 503, "message": "down"})
    for _ in range(2):  # a setting, not a one-shot script
        response, body = send(devserver, "GET", "/api/health")
        assert response.status == 503 and json.loads(body)["message"] == "down"

    devserver.control.reset()
    assert send(devserver, "GET", "/api/health")[0].status == 200


# --- request log -----------------------------------------------------------


def test_log_keeps_raw_target_headers_in_order_and_body_bytes(devserver):
    body = b"\xff\x00binary"
    send(devserver, "PUT", "/api/find/a%2Fb?x=1+2&y=%20", body,
         [("X-Second", "2"), ("x-first", "one, two"), ("X-Second", "again")])
    [entry] = devserver.control.requests()  # control requests are never logged
    assert (entry.method, entry.target, entry.path, entry.query) == (
        "PUT", "/api/find/a%2Fb?x=1+2&y=%20", "/api/find/a%2Fb", "x=1+2&y=%20")
    assert entry.headers == (
        ("Host", f"127.0.0.1:{devserver.port}"), ("X-Second", "2"), ("x-first", "one, two"),
        ("X-Second", "again"), ("Content-Length", str(len(body))))
    assert entry.body == body
    raw = devserver.control.call("GET", "/log")["requests"][0]
    assert raw["body_text"] is None  # not UTF-8; the base64 form is the whole truth


def test_log_tells_apart_a_missing_and_an_empty_query_and_filters_by_prefix(devserver):
    for target in ("/api/kv/a", "/api/kv/b?", "/api/health"):
        send(devserver, "GET", target)
    kv = devserver.control.requests(prefix="/api/kv/")
    assert [(e.path, e.query) for e in kv] == [("/api/kv/a", None), ("/api/kv/b", "")]
    devserver.control.clear_log()
    assert devserver.control.requests() == []


def test_keep_alive_requests_share_a_connection_id(devserver):
    first = http.client.HTTPConnection("127.0.0.1", devserver.port, timeout=5)
    second = http.client.HTTPConnection("127.0.0.1", devserver.port, timeout=5)
    send(devserver, "GET", "/api/health", connection=first)
    send(devserver, "POST", "/api/auth/token", b'{"api_key": "k"}', connection=first)
    send(devserver, "GET", "/api/health", connection=second)
    ids = [e.connection for e in devserver.control.requests()]
    assert ids[0] == ids[1] != ids[2]
    first.close()
    second.close()


def test_log_limit_keeps_the_newest_and_counts_the_dropped():
    with DevServer(extra_args=["--log-limit", "2"]) as server:
        for name in ("a", "b", "c"):
            send(server, "GET", f"/api/{name}")
        log = server.control.call("GET", "/log")
        assert [e["path"] for e in log["requests"]] == ["/api/b", "/api/c"]
        assert log["dropped"] == 1


def test_unknown_route_is_a_json_404(devserver):
    response, body = send(devserver, "GET", "/api/nothing/here")
    assert response.status == 404 and json.loads(body)["code"] == 404


# --- scripted answers ------------------------------------------------------


def test_scripted_answers_are_used_in_order_count_times_then_the_route_answers(devserver):
    devserver.control.script(
        "GET", "/api/health",
        {"status": 429, "headers": {"retry-after": 2, "x-ratelimit-limit": "100",
                                    "x-ratelimit-remaining": "0", "x-ratelimit-reset": "-5"},
         "count": 2},
        {"status": 503, "json": {"code": 503, "message": "busy"}},
    )
    seen = []
    for _ in range(4):
        response, body = send(devserver, "GET", "/api/health")
        seen.append((response.status, response.getheader("retry-after"), body))
    assert seen[0] == seen[1] == (429, "2", b"")
    assert seen[2] == (503, None, b'{"code":503,"message":"busy"}')
    assert seen[3][0] == 200
    response, _ = send(devserver, "GET", "/api/health")
    assert response.status == 200 and devserver.control.scripts() == []


def test_scripted_headers_keep_order_duplicates_and_an_explicit_content_type(devserver):
    devserver.control.script("GET", "/api/x", {
        "status": 201, "reason": "Made", "body": "{}",
        "headers": [["X-Dup", "1"], ["Content-Type", "application/msgpack"], ["X-Dup", "2"]]})
    response, body = send(devserver, "GET", "/api/x")
    assert (response.status, response.reason, body) == (201, "Made", b"{}")
    assert response.headers.get_all("X-Dup") == ["1", "2"]
    assert response.getheader("Content-Type") == "application/msgpack"


def test_scripted_body_forms(devserver):
    raw = bytes(range(256))
    devserver.control.script(
        "POST", "/api/batch/insert/users",
        {"body_base64": base64.b64encode(raw).decode()},
        {"msgpack": [{"id": "1"}, None]},
        {"json": {"b": 1, "a": [True, None]}},
    )
    bodies = [send(devserver, "POST", "/api/batch/insert/users", b"")[1] for _ in range(3)]
    assert bodies[0] == raw
    assert bodies[1] == b"\x92\x81\xa2id\xa11\xc0"
    assert json.loads(bodies[2]) == {"b": 1, "a": [True, None]}


def test_gzip_and_chunked_answers(devserver):
    payload = json.dumps({"items": list(range(500))}).encode()
    devserver.control.script("GET", "/api/find/users",
                             {"json": json.loads(payload), "gzip": True},
                             {"json": json.loads(payload), "gzip": True, "chunked": True})
    for chunked in (False, True):
        response, body = send(devserver, "GET", "/api/find/users")
        assert response.getheader("Content-Encoding") == "gzip"
        assert (response.getheader("Transfer-Encoding") == "chunked") is chunked
        assert gzip.decompress(body) == json.dumps(json.loads(payload), separators=(",", ":")).encode()


def test_delay_holds_the_answer_and_passthrough_lets_the_route_answer(devserver):
    devserver.control.script("POST", "/api/auth/token", {"delay_ms": 150, "passthrough": True})
    start = time.monotonic()
    response, body = request_token(devserver)
    assert time.monotonic() - start >= 0.15
    assert response.status == 200 and "token" in json.loads(body)


@pytest.mark.parametrize("answer, failure", [
    ({"drop": "close"}, http.client.RemoteDisconnected),
    ({"drop": "reset"}, ConnectionResetError),
    ({"drop": "partial", "body": "0123456789"}, http.client.IncompleteRead),
])
def test_dropped_connections(devserver, answer, failure):
    devserver.control.script("GET", "/api/health", answer)
    with pytest.raises(failure) as caught:
        send(devserver, "GET", "/api/health")
    if failure is http.client.IncompleteRead:  # headers promised 10 bytes, half came
        assert (caught.value.partial, caught.value.expected) == (b"01234", 5)
    assert send(devserver, "GET", "/api/health")[0].status == 200  # the server lives on
    assert len(devserver.control.requests()) == 2  # the dropped request was logged too


def test_partial_answer_can_cut_anywhere_in_the_body(devserver):
    devserver.control.script("GET", "/api/x", {"drop": "partial", "partial_bytes": 0,
                                               "status": 200, "json": {"a": 1}})
    with pytest.raises(http.client.IncompleteRead) as caught:
        send(devserver, "GET", "/api/x")
    assert caught.value.partial == b""


def test_route_precedence_exact_then_longest_prefix_then_any_method(devserver):
    control = devserver.control
    control.script("*", "/api/", {"status": 500}, prefix=True)
    control.script("GET", "/api/find/", {"status": 502}, prefix=True)
    control.script("*", "/api/find/users/1", {"status": 503})
    control.script("GET", "/api/find/users/1", {"status": 504})
    statuses = [send(devserver, method, target)[0].status for method, target in [
        ("GET", "/api/find/users/1?x=1"),  # exact path, named method
        ("GET", "/api/find/users/1"),      # exact path, any method
        ("GET", "/api/find/users/1"),      # longest prefix
        ("GET", "/api/find/users/1"),      # shorter prefix
        ("GET", "/api/find/users/1"),      # every script used up: the route (no token here)
    ]]
    assert statuses == [504, 503, 502, 500, 401]


def test_prefix_matches_the_raw_encoded_path(devserver):
    devserver.control.script("DELETE", "/api/delete/a%2Fb/", {"status": 410}, prefix=True)
    assert send(devserver, "DELETE", "/api/delete/a/b/1")[0].status == 404
    assert send(devserver, "DELETE", "/api/delete/a%2Fb/1")[0].status == 410


@pytest.mark.parametrize("route", [
    {"method": "GET", "path": "/api/x", "answers": [{"stauts": 500}]},
    {"method": "GET", "path": "/api/x", "answers": [{"status": 99}]},
    {"method": "GET", "path": "/api/x", "answers": [{"body": "a", "json": 1}]},
    {"method": "GET", "path": "/api/x", "answers": [{"headers": {"Content-Length": "5"}}]},
    {"method": "GET", "path": "/api/x", "answers": [{"headers": {"X": "a\r\nY: b"}}]},
    {"method": "GET", "path": "/api/x", "answers": [{"drop": "sometimes"}]},
    {"method": "GET", "path": "/api/x", "answers": [{"passthrough": True, "status": 500}]},
    {"method": "GET", "path": "/api/x", "answers": [{"body_base64": "***"}]},
    {"method": "GET", "path": "/api/x", "answers": [{"count": 0}]},
    {"method": "GET", "path": "/api/x?q=1", "answers": [{}]},
    {"method": "GET", "path": "/_control/log", "answers": [{}]},
    {"method": "GET", "path": "api/x", "answers": [{}]},
])
def test_control_rejects_bad_scripts_and_queues_nothing(devserver, route):
    good_then_bad = dict(route, answers=[{"status": 500}, *route["answers"]])
    with pytest.raises(ControlError, match="400"):
        devserver.control.call("POST", "/script", good_then_bad)
    assert devserver.control.scripts() == []


def test_reset_clears_scripts_log_and_auth_settings(devserver):
    control = devserver.control
    control.script("GET", "/api/health", {"status": 500})
    control.auth(token_lifetime=1, refused_keys=["k"])
    request_token(devserver, "other")
    control.reset()
    assert control.scripts() == [] and control.requests() == []
    assert control.auth() == {"token_lifetime": 3600, "refused_keys": [], "tokens": []}
