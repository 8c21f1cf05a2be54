#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ tests through CTest and the
# Python tests through pytest. SANITIZE=1 builds the C++ tests with ASan + UBSan.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"

# JOBS caps the parallel build and test jobs (a machine shared with other work).
jobs="${JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"
build="$here/build/cpp${SANITIZE:+-sanitize}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARLUNE_BUILD_TESTS=ON -DMARLUNE_BUILD_MODULE=OFF \
  -DMARLUNE_SANITIZE="${SANITIZE:+ON}" -DPython3_EXECUTABLE="$here/.venv/bin/python" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

"$here/scripts/build-module.sh"
cd "$here"
# The console script keeps the source folder off sys.path, so the installed
# package (with its built module) is the one imported.
"$here/.venv/bin/pytest" -q tests/python

# A smoke run of the loopback benchmark, so that it keeps working (no figure is
# checked): a few seconds, ours and aiohttp. MARLUNE_BENCH_SMOKE=0 skips it.
if [ "${MARLUNE_BENCH_SMOKE:-1}" != 0 ]; then
  "$here/bench/run.sh" --smoke
fi
