#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ tests through CTest and the
# Python tests through pytest, the latter on a second Python (3.13) as well when
# pyenv or the system has one. SANITIZE=1 builds the C++ tests with ASan + UBSan.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
cd "$here"

# JOBS caps the parallel build and test jobs (a machine shared with other work).
jobs="${JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"

if [ -n "${SANITIZE:-}" ]; then
  # A sanitised module cannot be loaded by a plain interpreter: the C++ tests
  # get a tree of their own, and the module for pytest is built as usual.
  build="$here/build/cpp-sanitize"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMARLUNE_BUILD_TESTS=ON -DMARLUNE_BUILD_MODULE=OFF -DMARLUNE_WERROR=ON -DMARLUNE_SANITIZE=ON \
    -DPython3_EXECUTABLE="$here/.venv/bin/python" >/dev/null
  cmake --build "$build" -j "$jobs"
  "$here/scripts/build-module.sh" --tests --no-cpp-tests
else
  # One tree for the module and the C++ tests: every core file compiles once.
  build="$here/build/cpp"
  "$here/scripts/build-module.sh" --tests
fi
echo "== the C++ tests"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# The fuzz targets need clang to link and the benchmarks a build of their own:
# a syntax check with the same warnings keeps both compiling.
syntax_check() {
  "${CXX:-c++}" -std=c++23 -fsyntax-only -Wall -Wextra -Wno-missing-field-initializers -Werror \
    -I"$here/src" "$1"
}
export -f syntax_check
export here
printf '%s\n' "$here"/fuzz/*.cpp "$here"/bench/*.cpp | xargs -P "$jobs" -I{} bash -c 'syntax_check "$1"' _ {}
echo "fuzz and bench sources: syntax checked"

# The console script keeps the source folder off sys.path, so the installed
# package (with its built module) is the one imported.
echo "== the Python tests on $("$here/.venv/bin/python" -V)"
"$here/.venv/bin/pytest" -q tests/python

# The Python tests again on 3.13 (Debian 13's interpreter) when the machine has
# one and .venv is not already on it: the system's, or pyenv's.
find_python313() {
  # pyenv's shim answers to python3.13 even where it cannot run it: each
  # candidate has to start.
  local candidate
  for candidate in /usr/bin/python3.13 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
    [ -x "$candidate" ] && "$candidate" -c 'import venv, sysconfig' >/dev/null 2>&1 && { echo "$candidate"; return; }
  done
}
venv_minor="$("$here/.venv/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
py313="$(find_python313 || true)"
if [ "$venv_minor" = 3.13 ]; then
  echo "Python 3.13: .venv is on it, the run above covers it"
elif [ -z "$py313" ]; then
  echo "Python 3.13: no interpreter found (neither python3.13 nor pyenv's 3.13), skipping its run"
else
  echo "Python 3.13: $py313"
  [ -x "$here/.venv313/bin/python" ] || "$py313" -m venv "$here/.venv313"
  "$here/.venv313/bin/python" -m pip install -q --disable-pip-version-check -r "$here/requirements-dev.txt"
  # The core does not depend on the interpreter: only the module's own files
  # compile again.
  "$here/scripts/build-module.sh" --tests --no-cpp-tests --python "$here/.venv313/bin/python" \
    --build-dir "$here/build/py313" --core "$here/build/cpp/libmarlune_core.a"
  echo "== the Python tests on $("$here/.venv313/bin/python" -V)"
  "$here/.venv313/bin/pytest" -q tests/python
fi

# A smoke run of the loopback benchmark, so that it keeps working (no figure is
# checked): a few seconds, ours and aiohttp. MARLUNE_BENCH_SMOKE=0 skips it.
if [ "${MARLUNE_BENCH_SMOKE:-1}" != 0 ]; then
  echo "== the benchmark smoke run"
  "$here/bench/run.sh" --smoke
fi
