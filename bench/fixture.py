"""The canned-answer server of the loopback benchmark: nginx in a temporary folder.

Every answer is a file written here, so nginx does no work per request beyond
parsing and sendfile. The same bytes are what every client decodes.
"""

from __future__ import annotations

import base64
import grp
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import time

import msgpack

COLLECTION = "bench"
RECORD_ID = "r1"
# Unix seconds in 2100: the client never sees the token expire during a run.
FAR_EXPIRY = 4102444800
API_KEY = "bench-key"


def _b64(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def jwt() -> str:
    header = _b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    payload = _b64(json.dumps({"sub": "bench", "iat": 1700000000, "exp": FAR_EXPIRY}, separators=(",", ":")).encode())
    return f"{header}.{payload}.{_b64(b'not-a-real-signature-32-bytes!!!')}"


def record(i: int) -> dict:
    """Ten fields of the kinds a document usually holds."""
    return {
        "id": f"{i:08d}-5a1e-4c0b-9d2f-6b7e8a9c0d1e",
        "name": f"user {i}",
        "email": f"user{i}@example.com",
        "age": 20 + i % 60,
        "score": (i % 1000) / 7.0,
        "active": i % 2 == 0,
        "city": ("Lyon", "Oslo", "Lima", "Pune")[i % 4],
        "tags": ["alpha", "beta"] if i % 3 else ["gamma"],
        "visits": i * 37,
        "created": "2024-05-06T07:08:09Z",
    }


def insert_body() -> dict:
    """What every client sends to the insert route: the record without its id."""
    body = record(7)
    del body["id"]
    return body


FIND_COUNT = 10_000


def _json(value) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


def nginx_binary() -> str:
    # Debian puts it in /usr/sbin, which a non-root PATH often lacks.
    return shutil.which("nginx") or "/usr/sbin/nginx"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _temp_path_directives(folder: str) -> str:
    # Only the temp paths this nginx was built with: an unknown directive stops it,
    # and an unset one points into /var/lib/nginx.
    built = subprocess.run([nginx_binary(), "-V"], capture_output=True, text=True).stderr
    lines = []
    for kind in re.findall(r"--http-([a-z-]+)-temp-path=", built):
        name = kind.replace("-", "_")
        os.makedirs(os.path.join(folder, "tmp", name), exist_ok=True)
        lines.append(f"  {name}_temp_path {folder}/tmp/{name};")
    return "\n".join(lines)


def _config(folder: str, port: int, workers: int) -> str:
    user = ""
    if os.geteuid() == 0:
        # As root, nginx would hand its workers to "nobody", who cannot read this folder.
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name} {grp.getgrgid(os.getegid()).gr_name};"
    www = os.path.join(folder, "www")
    return f"""{user}
worker_processes {workers};
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
{_temp_path_directives(folder)}
  types {{ application/json json; application/msgpack msgpack; }}
  default_type application/json;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  sendfile on;
  tcp_nodelay on;
  etag off;
  server_tokens off;
  map $http_accept $insert_answer {{
    ~application/msgpack /answers/insert.msgpack;
    default /answers/insert.json;
  }}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    root {www};
    # The static handler refuses POST with 405; the error page turns that into
    # a plain GET of the canned file, answered with 200.
    location = /api/auth/token {{ error_page 405 =200 /answers/token.json; return 405; }}
    location ~ ^/api/find/[^/]+/[^/]+$ {{ try_files /answers/record.json =404; }}
    location ~ ^/api/find/[^/]+$ {{ error_page 405 =200 /answers/find.json; return 405; }}
    location ~ ^/api/insert/[^/]+$ {{ error_page 405 =200 $insert_answer; return 405; }}
    location /answers/ {{ internal; }}
  }}
}}
"""


class Nginx:
    def __init__(self, workers: int = 4):
        self.workers = workers
        self.folder = tempfile.mkdtemp(prefix="marlune-bench-")
        self.port = 0
        self.process: subprocess.Popen | None = None

    def write_answers(self) -> None:
        answers = os.path.join(self.folder, "www", "answers")
        os.makedirs(answers)
        inserted = {"id": record(7)["id"], **insert_body()}
        files = {
            "token.json": _json({"token": jwt(), "expires_at": FAR_EXPIRY}),
            "record.json": _json(record(1)),
            "insert.json": _json(inserted),
            "insert.msgpack": msgpack.packb(inserted),
            "find.json": _json([record(i) for i in range(FIND_COUNT)]),
        }
        for name, data in files.items():
            with open(os.path.join(answers, name), "wb") as f:
                f.write(data)

    def start(self) -> "Nginx":
        self.write_answers()
        for _ in range(5):
            self.port = _free_port()
            conf = os.path.join(self.folder, "nginx.conf")
            with open(conf, "w") as f:
                f.write(_config(self.folder, self.port, self.workers))
            self.process = subprocess.Popen(
                [nginx_binary(), "-p", self.folder, "-e", os.path.join(self.folder, "error.log"), "-c", conf],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.process.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                    return self
                except OSError:
                    time.sleep(0.02)
            self.stop()
        raise RuntimeError("nginx did not start: " + self.error_log())

    def error_log(self) -> str:
        try:
            with open(os.path.join(self.folder, "error.log")) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def close(self) -> None:
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self) -> "Nginx":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()
