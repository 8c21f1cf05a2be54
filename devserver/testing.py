"""Running the stand-in server from tests: a subprocess wrapper and a small control client.

    with DevServer() as server:
        server.control.script("GET", "/api/health", {"status": 503})
        ...  # point the client at server.base_url
        assert server.control.requests()[0].path == "/api/health"

The control client is synchronous (urllib) so it can be called from any test,
with or without a running event loop.
"""

from __future__ import annotations

import base64
import json
import os
import selectors
import shutil
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

from .log import LoggedRequest

_PACKAGE_PARENT = Path(__file__).resolve().parent.parent


class DevServerError(RuntimeError):
    pass


class ControlError(RuntimeError):
    """The control API refused a request (the server's message is the text)."""


def _logged(entry: dict) -> LoggedRequest:
    return LoggedRequest(
        seq=entry["seq"], time=entry["time"], connection=entry["connection"],
        peer=entry["peer"], method=entry["method"], target=entry["target"],
        version=entry["version"], headers=tuple(tuple(p) for p in entry["headers"]),
        body=base64.b64decode(entry["body"]),
    )


def header(request: LoggedRequest, name: str) -> str | None:
    """The first value of a header of a logged request, matched case-insensitively."""
    return next((v for k, v in request.headers if k.lower() == name.lower()), None)


class ControlClient:
    def __init__(self, base_url: str, ssl_context: ssl.SSLContext | None = None) -> None:
        self.base_url = base_url.rstrip("/")
        handlers: list = [urllib.request.ProxyHandler({})]  # never route loopback through a proxy
        if ssl_context is not None:
            handlers.append(urllib.request.HTTPSHandler(context=ssl_context))
        self._opener = urllib.request.build_opener(*handlers)

    def call(self, method: str, route: str, payload: dict | None = None) -> dict:
        data = None if payload is None else json.dumps(payload).encode()
        request = urllib.request.Request(f"{self.base_url}/_control{route}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with self._opener.open(request, timeout=10) as response:
                return json.loads(response.read())
        except urllib.error.HTTPError as exc:
            body = exc.read().decode("utf-8", "replace")
            try:
                message = json.loads(body).get("error", body)
            except ValueError:
                message = body
            raise ControlError(f"{method} /_control{route}: {exc.code}: {message}") from None

    def reset(self) -> None:
        self.call("POST", "/reset")

    def requests(self, prefix: str | None = None) -> list[LoggedRequest]:
        route = "/log" if prefix is None else "/log?" + urllib.parse.urlencode({"prefix": prefix})
        return [_logged(entry) for entry in self.call("GET", route)["requests"]]

    def clear_log(self) -> None:
        self.call("DELETE", "/log")

    def script(self, method: str, path: str, *answers: dict, prefix: bool = False) -> int:
        """Queues answers for a route; returns how many scripted uses are pending there."""
        payload = {"method": method, "path": path, "prefix": prefix, "answers": list(answers)}
        return self.call("POST", "/script", payload)["pending"]

    def scripts(self) -> list[dict]:
        return self.call("GET", "/script")["routes"]

    def clear_scripts(self) -> None:
        self.call("DELETE", "/script")

    def auth(self, **changes) -> dict:
        """token_lifetime=, refused_keys=, revoke_tokens=, accept_tokens=; returns the auth state."""
        return self.call("POST", "/auth", changes) if changes else self.call("GET", "/auth")

    def set_health(self, **answer) -> None:
        self.call("POST", "/health", answer)

    # WebSocket route ("/api/ws") and change notifications

    def ws(self, **settings) -> dict:
        """Changes the WebSocket settings (welcome=, frame_delay=, split_bytes=, ...) and returns them;
        without arguments, {"settings": ..., "connections": [...]}."""
        return self.call("POST", "/ws", settings) if settings else self.call("GET", "/ws")

    def ws_connections(self) -> list[dict]:
        return self.call("GET", "/ws")["connections"]

    def ws_drop(self, connection: int | None = None) -> list[int]:
        return self.call("POST", "/ws/drop", {"connection": connection})["dropped"]

    def ws_close(self, connection: int | None = None, code: int = 1000) -> list[int]:
        return self.call("POST", "/ws/close", {"connection": connection, "code": code})["closed"]

    def ws_send(self, *frames: dict, connection: int | None = None) -> list[int]:
        return self.call("POST", "/ws/send", {"connection": connection, "frames": list(frames)})["sent"]

    # SSE subscriptions ("/api/subscribe/{collection}")

    def sse(self, **settings) -> dict:
        """Changes how events are cut (line_ending=, chunk_bytes=, split_utf8=, split_crlf=,
        chunk_pause=) and returns the settings; without arguments, {"settings", "streams"}."""
        return self.call("POST", "/sse", settings) if settings else self.call("GET", "/sse")

    def sse_streams(self) -> list[dict]:
        return self.call("GET", "/sse")["streams"]

    def sse_send(self, *chunks: bytes | str, stream: int | None = None) -> list[int]:
        """Writes raw chunks to the stream (every open one by default), each its own chunk."""
        described = [{"text": c} if isinstance(c, str) else {"base64": base64.b64encode(c).decode()}
                     for c in chunks]
        return self.call("POST", "/sse/send", {"stream": stream, "chunks": described})["sent"]

    def sse_end(self, stream: int | None = None) -> list[int]:
        return self.call("POST", "/sse/end", {"stream": stream})["ended"]

    # Chat and language models: the SSE bodies of the streamed routes, the model list

    def chat(self, **settings) -> dict:
        """Changes how the chat and completion streams are written (line_ending=, chunk_bytes=, cuts=,
        split_utf8=, split_crlf=, chunk_pause=, token_pause=, unterminated=, long_line=, context_window=,
        tool_timeout=, body_chunks=) and returns the settings; without arguments, {"settings", "streams"}."""
        return self.call("POST", "/chat", settings) if settings else self.call("GET", "/chat")

    def chat_end(self) -> list[int]:
        """Ends every stream that waits (a stall, a client tool call); answers their ids."""
        return self.call("POST", "/chat/end", {})["ended"]

    def models(self, models: dict | None) -> dict:
        """Replaces the answer of the model list (None restores the default one)."""
        return self.call("POST", "/models", {"models": models})["models"]

    def notify(self, kind: str, payload: dict) -> None:
        """Publishes a "mutation" or "schema_changed" change to every subscriber."""
        self.call("POST", "/notify", {"kind": kind, "payload": payload})


class DevServer:
    """Spawns ``python -m devserver`` with this interpreter and waits for its PORT line."""

    def __init__(self, *, host: str = "127.0.0.1", token_lifetime: int | None = None,
                 tls_cert: str | os.PathLike | None = None, tls_key: str | os.PathLike | None = None,
                 extra_args: list[str] | None = None, startup_timeout: float = 10.0) -> None:
        self.host = host
        self._args = ["--host", host, "--port", "0", "--watch-stdin"]
        if token_lifetime is not None:
            self._args += ["--token-lifetime", str(token_lifetime)]
        if tls_cert is not None:
            self._args += ["--tls-cert", str(tls_cert), "--tls-key", str(tls_key)]
        self._args += extra_args or []
        self.tls = tls_cert is not None
        self._startup_timeout = startup_timeout
        self.process: subprocess.Popen | None = None
        self.port: int | None = None

    @property
    def base_url(self) -> str:
        scheme = "https" if self.tls else "http"
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{scheme}://{host}:{self.port}"

    def start(self) -> "DevServer":
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(_PACKAGE_PARENT), env.get("PYTHONPATH")]))
        env["PYTHONUNBUFFERED"] = "1"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "devserver", *self._args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, cwd=_PACKAGE_PARENT,
        )
        try:
            self.port = self._read_port()
        except BaseException:
            self.stop()
            raise
        context = None
        if self.tls:  # a test certificate: the control channel need not verify it
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        self.control = ControlClient(self.base_url, context)
        return self

    def _read_port(self) -> int:
        assert self.process is not None and self.process.stdout is not None
        deadline = time.monotonic() + self._startup_timeout
        line = b""
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while not line.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not selector.select(left):
                    raise DevServerError(f"no PORT line within {self._startup_timeout} s")
                chunk = os.read(self.process.stdout.fileno(), 1)
                if not chunk:
                    code = self.process.wait()
                    raise DevServerError(f"server exited with {code} before its PORT line")
                line += chunk
        word, _, number = line.decode().strip().partition(" ")
        if word != "PORT" or not number.isdigit():
            raise DevServerError(f"unexpected first line {line!r}")
        return int(number)

    def stop(self) -> None:
        process, self.process = self.process, None
        if process is None:
            return
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for stream in (process.stdin, process.stdout):
            if stream is not None:
                stream.close()

    def __enter__(self) -> "DevServer":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()


def make_self_signed_cert(directory: str | os.PathLike) -> tuple[Path, Path]:
    """Writes cert.pem and key.pem for 127.0.0.1 and localhost (needs the openssl tool)."""
    openssl = shutil.which("openssl")
    if openssl is None:
        raise DevServerError("the openssl command is not installed")
    directory = Path(directory)
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(
        [openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True,
    )
    return cert, key
