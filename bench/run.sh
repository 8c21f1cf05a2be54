#!/usr/bin/env bash
# The benchmarks in one command: installs what is missing (nginx and wrk from
# Debian, the peer clients and matplotlib into .venv), then runs the loopback
# benchmark and the conversion micro-benchmarks. Figures go to build/bench-results/.
#   bench/run.sh              full run (several minutes)
#   bench/run.sh --smoke      a few hundred calls, ours and aiohttp only, no chart
# Other arguments go to bench/loopback.py (see --help there).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
py="$here/.venv/bin/python"
sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

smoke=0
for a in "$@"; do [ "$a" = --smoke ] && smoke=1; done

missing=()
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
[ "$smoke" = 1 ] || command -v wrk >/dev/null 2>&1 || missing+=(wrk)
if [ ${#missing[@]} -gt 0 ]; then
  # Keep the package from starting its own service (port 80) during the install:
  # the benchmark runs a private nginx, and a failed service start would fail the install.
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | sudo_if_needed tee "$guard" >/dev/null
    sudo_if_needed chmod +x "$guard"
  fi
  sudo_if_needed apt-get update -qq
  # Debian 13 dropped nginx-light: plain nginx serves the same purpose.
  for p in "${missing[@]}"; do
    DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -qq "$p" >/dev/null 2>&1 ||
      { [ "$p" = nginx-light ] && DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -qq nginx >/dev/null; } ||
      echo "could not install $p" >&2
  done
  [ -z "$guard" ] || sudo_if_needed rm -f "$guard"
fi
# The package's own service is not needed: the benchmark runs its own nginx.
export PATH="$PATH:/usr/sbin"

pip_quiet() { "$py" -m pip install -q --disable-pip-version-check "$@" >/dev/null 2>&1; }
"$py" -c 'import orjson, msgpack, aiohttp' 2>/dev/null || pip_quiet orjson msgpack aiohttp
if [ "$smoke" = 0 ]; then
  # A peer that does not install is reported as not available, not fatal.
  for p in pyreqwest rnet matplotlib; do
    "$py" -c "import $p" 2>/dev/null || pip_quiet "$p" || echo "could not install $p" >&2
  done
  "$py" -c 'import marlune_client' 2>/dev/null || "$here/scripts/build-module.sh"
fi

cd "$here/bench"
"$py" loopback.py "$@"
if [ "$smoke" = 0 ]; then
  "$py" convert_bench.py --out "$here/build/bench-results/convert.md"
  "$py" websocket_bench.py --out "$here/build/bench-results/websocket.md"
else
  mkdir -p "$here/build/bench-results/smoke"
  "$py" websocket_bench.py --smoke --out "$here/build/bench-results/smoke/websocket.md"
fi
