#!/usr/bin/env bash
# Sets everything up, builds the module, starts the stand-in server and runs
# the quickstart against it. The server is stopped on every exit path.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build-module.sh"

cd "$here"
out="$(mktemp)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -f "$out"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "starting the local stand-in server"
"$here/.venv/bin/python" -m devserver --port 0 >"$out" &
server_pid=$!

# The server prints "PORT <n>" once bound (start-up takes a fraction of a second).
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/^PORT \([0-9][0-9]*\)$/\1/p' "$out")"
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "the stand-in server failed to start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "the stand-in server printed no port" >&2; exit 1; }

export MARLUNE_URL="http://127.0.0.1:$port"
export MARLUNE_API_KEY="${MARLUNE_API_KEY:-demo}"
echo "running examples/quickstart.py against $MARLUNE_URL"
"$here/.venv/bin/python" "$here/examples/quickstart.py"
