"""Running the application: bind, announce the port on stdout, serve until told to stop."""

from __future__ import annotations

import asyncio
import os
import signal
import ssl
import sys

from aiohttp import web

from .app import build_app
from .core import Config


def tls_context(cert_file: str, key_file: str) -> ssl.SSLContext:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert_file, key_file)
    return context


def _stop_on_stdin_eof(loop: asyncio.AbstractEventLoop, stop: asyncio.Event) -> None:
    # A parent that dies without killing us closes our stdin; a server left
    # behind by a crashed test run would otherwise hold its port forever.
    fd = sys.stdin.fileno()
    os.set_blocking(fd, False)

    def readable() -> None:
        try:
            data = os.read(fd, 4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            loop.remove_reader(fd)
            stop.set()

    try:
        loop.add_reader(fd, readable)
    except (OSError, ValueError):  # a regular file or /dev/null cannot be watched
        print("devserver: --watch-stdin ignored: stdin cannot be watched", file=sys.stderr)


async def serve(host: str, port: int, config: Config, tls: ssl.SSLContext | None = None,
                watch_stdin: bool = False) -> None:
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    if watch_stdin:
        _stop_on_stdin_eof(loop, stop)

    # Find queries travel in the query string, so request lines may be long.
    runner = web.AppRunner(build_app(config), access_log=None, handle_signals=False,
                           shutdown_timeout=0.5, max_line_size=1 << 20, max_field_size=1 << 16)
    await runner.setup()
    try:
        site = web.TCPSite(runner, host, port, ssl_context=tls, reuse_address=True)
        await site.start()
        bound_port = runner.addresses[0][1]
        sys.stdout.write(f"PORT {bound_port}\n")
        sys.stdout.flush()
        await stop.wait()
    finally:
        await runner.cleanup()
