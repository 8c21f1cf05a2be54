"""python -m devserver [--host H] [--port P] [--token-lifetime S] [--tls-cert F --tls-key F]"""

from __future__ import annotations

import argparse
import asyncio
import sys

from .core import Config
from .server import serve, tls_context


def _arguments(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m devserver",
                                     description="Local stand-in for the Marlune server.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--token-lifetime", type=int, default=3600, metavar="SECONDS",
                        help='lifetime of issued tokens ("exp" = now + this)')
    parser.add_argument("--tls-cert", metavar="FILE", help="PEM certificate chain; serves HTTPS")
    parser.add_argument("--tls-key", metavar="FILE", help="PEM private key of --tls-cert")
    parser.add_argument("--log-limit", type=int, default=100_000, metavar="N",
                        help="requests kept in the log; older ones are dropped")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="exit when standard input reaches end of file")
    args = parser.parse_args(argv)
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key go together")
    if args.log_limit < 1:
        parser.error("--log-limit must be at least 1")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be from 0 to 65535")
    return args


def main(argv: list[str] | None = None) -> int:
    args = _arguments(sys.argv[1:] if argv is None else argv)
    tls = tls_context(args.tls_cert, args.tls_key) if args.tls_cert else None
    config = Config(token_lifetime=args.token_lifetime, log_limit=args.log_limit)
    try:
        asyncio.run(serve(args.host, args.port, config, tls, watch_stdin=args.watch_stdin))
    except OSError as exc:  # typically the port is taken
        print(f"devserver: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
