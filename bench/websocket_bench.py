"""find_by_id over the WebSocket beside find_by_id over REST, in one table.

    .venv/bin/python bench/websocket_bench.py            # a few seconds per point
    .venv/bin/python bench/websocket_bench.py --smoke    # a few hundred calls, for CI

The server is a canned-answer server in a process of its own (`--serve`): raw
asyncio protocols that answer the token route and GET /api/find/{c}/{id} with
fixed bytes over keep-alive HTTP/1.1, and "/api/ws" with a JSON Welcome and,
for every request frame, a Success answer carrying the same record under the
request's messageId (found in the frame's bytes, not by parsing the JSON). Its
cost per call is a few microseconds on either transport, so what differs
between the rows is the client's path: a pooled HTTP exchange against one frame
each way on a shared socket matched by message id.

Load: N long-lived coroutines, each awaiting its next call as soon as the
previous one returns (N = 1 and 64). Figures: calls per second, wall time per
call seen by one coroutine, and event-loop thread CPU per call.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import hashlib
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time

import fixture

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
RECORD = json.dumps(fixture.record(1), separators=(",", ":")).encode()
TOKEN = json.dumps({"token": fixture.jwt(), "expires_at": fixture.FAR_EXPIRY}).encode()
MESSAGE_ID = re.compile(rb'"messageId"\s*:\s*"([^"]*)"')


# ---------------------------------------------------------------------------
# The canned-answer server


def http_answer(body: bytes) -> bytes:
    head = f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
    return head.encode() + body


def ws_frame(payload: bytes, opcode: int = 0x1) -> bytes:
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


class Canned(asyncio.Protocol):
    """One connection: HTTP requests until an upgrade, then WebSocket frames."""

    def connection_made(self, transport):
        self.transport = transport
        self.buffer = bytearray()
        self.websocket = False
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def data_received(self, data):
        self.buffer += data
        out = bytearray()
        while (self._frame(out) if self.websocket else self._request(out)):
            pass
        if out:
            self.transport.write(bytes(out))

    def _request(self, out) -> bool:
        end = self.buffer.find(b"\r\n\r\n")
        if end < 0:
            return False
        head = bytes(self.buffer[:end]).decode("latin-1")
        length = 0
        key = None
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            if name == "content-length":
                length = int(value)
            elif name == "sec-websocket-key":
                key = value.strip().encode()
        if len(self.buffer) < end + 4 + length:
            return False
        del self.buffer[:end + 4 + length]
        target = head.split(" ", 2)[1]
        if key is not None:
            accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest()).decode()
            out += (f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode()
            self.websocket = True
            return True
        out += http_answer(TOKEN if target.startswith("/api/auth/token") else RECORD)
        return True

    def _frame(self, out) -> bool:
        if len(self.buffer) < 2:
            return False
        opcode, n = self.buffer[0] & 0x0F, self.buffer[1] & 0x7F
        at = 2
        if n == 126:
            if len(self.buffer) < 4:
                return False
            n, at = struct.unpack_from("!H", self.buffer, 2)[0], 4
        elif n == 127:
            if len(self.buffer) < 10:
                return False
            n, at = struct.unpack_from("!Q", self.buffer, 2)[0], 10
        masked = self.buffer[1] & 0x80
        if len(self.buffer) < at + (4 if masked else 0) + n:
            return False
        if masked:
            mask = self.buffer[at:at + 4]
            at += 4
            key = bytes(mask) * (n // 4 + 1)
            payload = (int.from_bytes(self.buffer[at:at + n], "little") ^
                       int.from_bytes(key[:n], "little")).to_bytes(n, "little")
        else:
            payload = bytes(self.buffer[at:at + n])
        del self.buffer[:at + n]
        if opcode == 0x8:
            out += ws_frame(b"", 0x8)
            return True
        if opcode == 0x9:
            out += ws_frame(payload, 0xA)
            return True
        if b'"Hello"' in payload:
            out += ws_frame(b'{"type":"Welcome","payload":{"format":"json"}}')
            return True
        found = MESSAGE_ID.search(payload)
        mid = found.group(1) if found else b""
        out += ws_frame(b'{"type":"Success","messageId":"' + mid + b'","payload":{"data":' + RECORD +
                        b',"messageId":"' + mid + b'"}}')
        return True


async def serve() -> None:
    loop = asyncio.get_running_loop()
    server = await loop.create_server(Canned, "127.0.0.1", 0, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    # Ends when the parent closes standard input.
    await loop.run_in_executor(None, sys.stdin.read)


# ---------------------------------------------------------------------------
# The load


async def measure(call, concurrency: int, calls: int, duration: float) -> dict:
    for _ in range(concurrency):  # warm-up: every connection opened
        await call()
    await asyncio.gather(*(call() for _ in range(concurrency)))
    done = 0
    latencies = []
    deadline = time.perf_counter() + duration

    async def worker():
        nonlocal done
        while done < calls and time.perf_counter() < deadline:
            done += 1
            started = time.perf_counter()
            await call()
            latencies.append(time.perf_counter() - started)

    cpu, wall = time.thread_time(), time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    wall, cpu = time.perf_counter() - wall, time.thread_time() - cpu
    n = len(latencies)
    return {"calls": n, "calls_per_s": n / wall, "us_per_call": sum(latencies) / n * 1e6,
            "loop_cpu_us_per_call": cpu / n * 1e6}


async def run(port: int, concurrencies: list[int], calls: int, duration: float) -> list[dict]:
    from marlune_client import Client
    base = f"http://127.0.0.1:{port}"
    client = Client.new(base, fixture.API_KEY)
    ws = await client.websocket(f"ws://127.0.0.1:{port}")
    c, i = fixture.COLLECTION, fixture.RECORD_ID
    transports = {"REST find_by_id": lambda: client.find_by_id(c, i),
                  "WebSocket ws_find_by_id": lambda: ws.ws_find_by_id(c, i)}
    rows = []
    for concurrency in concurrencies:
        for name, call in transports.items():
            result = await measure(call, concurrency, calls, duration)
            rows.append({"transport": name, "in_flight": concurrency, **result})
    await ws.close()
    return rows


def table(rows: list[dict]) -> str:
    lines = ["| transport | in flight | calls/s | µs per call | loop CPU µs/call | calls |",
             "|---|---:|---:|---:|---:|---:|"]
    for r in rows:
        lines.append(f"| {r['transport']} | {r['in_flight']} | {r['calls_per_s']:,.0f} | {r['us_per_call']:,.0f} | "
                     f"{r['loop_cpu_us_per_call']:,.1f} | {r['calls']} |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--serve", action="store_true", help="be the canned-answer server (internal)")
    parser.add_argument("--smoke", action="store_true", help="a few hundred calls per point, for CI")
    parser.add_argument("--concurrency", default="1,64")
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--duration", type=float, default=3.0, help="upper bound of one measurement, seconds")
    parser.add_argument("--out", help="also write the table (markdown) to this file")
    args = parser.parse_args()
    if args.serve:
        asyncio.run(serve())
        return 0
    calls, duration = (300, 2.0) if args.smoke else (args.calls, args.duration)
    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        rows = asyncio.run(run(port, [int(n) for n in args.concurrency.split(",")], calls, duration))
    finally:
        server.stdin.close()
        server.wait(timeout=10)
    text = table(rows)
    print(text)
    if args.out:
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "w") as f:
            f.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
