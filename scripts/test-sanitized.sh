#!/usr/bin/env bash
# Runs the whole Python test suite against a module built with AddressSanitizer
# and UndefinedBehaviorSanitizer.
#   scripts/test-sanitized.sh [pytest arguments]   (default: tests/python)
#
# The module is built in build/py-sanitize and installed into .venv-sanitize,
# a virtual environment that sees .venv's packages (pytest, aiohttp, ...) behind
# its own, so the plain module in .venv stays as it is. The interpreter is not
# instrumented: it runs with the ASan runtime preloaded, which every process the
# tests start (forked children, interpreters at exit, the stand-in server)
# inherits. The first report of either sanitizer ends the process that makes
# it, so a report fails its test.
#
# ASan's leak checker is off: the interpreter keeps much of what it allocates
# until the process ends, by design, and reports it all. JOBS caps the build's
# parallel jobs. SANITIZED_CORE=build/cpp-sanitize/libmarlune_core.a links the
# core that `SANITIZE=1 scripts/test.sh` built (same options) instead of
# compiling it again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
cd "$here"

venv="$here/.venv-sanitize"
if [ ! -x "$venv/bin/python" ]; then
  "$here/.venv/bin/python" -m venv "$venv"
fi
site() { "$1" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])'; }
site "$here/.venv/bin/python" > "$(site "$venv/bin/python")/marlune-dev-tools.pth"

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-${JOBS:-$(nproc)}}"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C "build-dir=$here/build/py-sanitize" \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.MARLUNE_TESTING=ON \
  -C cmake.define.MARLUNE_WERROR=ON \
  -C cmake.define.MARLUNE_SANITIZE=ON \
  -C cmake.define.MARLUNE_BUILD_TESTS=OFF \
  -C cmake.define.MARLUNE_PREBUILT_CORE="${SANITIZED_CORE:-}" \
  "$here"

# The C++ runtime goes in with it: the interpreter does not link it, and ASan
# must find the real __cxa_throw when it starts, or the first exception thrown
# in the module (Asio's cancellation) stops the process with a failed CHECK.
LD_PRELOAD="$(${CXX:-c++} -print-file-name=libasan.so) $(${CXX:-c++} -print-file-name=libstdc++.so.6)"
export LD_PRELOAD
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:print_summary=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

[ $# -gt 0 ] || set -- tests/python
exec "$venv/bin/python" -m pytest -q "$@"
