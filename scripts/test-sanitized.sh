#!/usr/bin/env bash
# Runs the whole Python test suite against a module built with AddressSanitizer
# and UndefinedBehaviorSanitizer, or, with --thread, the C++ tests and then the
# Python suite built with ThreadSanitizer.
#   scripts/test-sanitized.sh [pytest arguments]            (default: tests/python)
#   scripts/test-sanitized.sh --thread [pytest arguments]
#
# The module is built in build/py-sanitize (build/py-tsan) and installed into
# .venv-sanitize (.venv-tsan), a virtual environment that sees .venv's packages
# (pytest, aiohttp, ...) behind its own, so the plain module in .venv stays as
# it is. The interpreter is not instrumented: it runs with the sanitizer's
# runtime preloaded, which every process the tests start (forked children,
# interpreters at exit, the stand-in server) inherits. The first report of a
# sanitizer ends the process that makes it, so a report fails its test.
#
# ASan's leak checker is off: the interpreter keeps much of what it allocates
# until the process ends, by design, and reports it all. JOBS caps the build's
# parallel jobs. SANITIZED_CORE=build/cpp-sanitize/libmarlune_core.a links the
# core that `SANITIZE=1 scripts/test.sh` built (same options) instead of
# compiling it again.
#
# --thread first builds the C++ tests with ThreadSanitizer in build/cpp-tsan
# and runs them through CTest (TSAN_TESTS, a CTest regular expression, narrows
# them; TSAN_PYTEST=0 stops after them). What TSan cannot see through is
# suppressed in scripts/tsan.supp, each entry with its reason.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
cd "$here"

mode=address
if [ "${1:-}" = "--thread" ]; then
  mode=thread
  shift
fi

jobs="${JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"
cxx="${CXX:-c++}"

if [ "$mode" = thread ]; then
  venv="$here/.venv-tsan"
  module_build="$here/build/py-tsan"
  # RelWithDebInfo's optimisation and line tables, frames kept for readable
  # reports. The flags go in through CMake's own variables.
  flags="-fsanitize=thread -fno-omit-frame-pointer"
  # GCC warns that TSan does not model a standalone atomic fence; none of ours
  # uses one, and the warning would stop a build with warnings as errors.
  flags="$flags -Wno-tsan"
  link="-fsanitize=thread"
  cmake_flags=(-DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link"
               -DCMAKE_MODULE_LINKER_FLAGS="$link")
  # halt_on_error: the first report ends the process, so it fails its test.
  # die_after_fork=0: a process with threads may fork (the tests start the
  # stand-in server and other interpreters), which TSan refuses by default.
  # detect_deadlocks=0: the lock-order checker stops the process (a failed
  # CHECK, not a report) once one thread holds 64 locks, and the handler that
  # holds every pool's locks across fork() holds one per pool.
  export TSAN_OPTIONS="suppressions=$here/scripts/tsan.supp:halt_on_error=1:die_after_fork=0:detect_deadlocks=0:history_size=4:${TSAN_OPTIONS:-}"

  build="$here/build/cpp-tsan"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMARLUNE_BUILD_TESTS=ON -DMARLUNE_BUILD_MODULE=OFF -DMARLUNE_WERROR=ON "${cmake_flags[@]}" \
    -DPython3_EXECUTABLE="$here/.venv/bin/python" >/dev/null
  cmake --build "$build" -j "$jobs"
  # GCC 12's TSan cannot follow a child that starts threads after a fork of a
  # process with threads: the child's first thread may get an id the parent's
  # threads had, and TSan ends the child ("dup thread"). The tests that fork
  # (the fork tests, and the one that measures memory in a child) run in the
  # plain and ASan builds only.
  ctest --test-dir "$build" --output-on-failure -j "$jobs" ${TSAN_TESTS:+-R "$TSAN_TESTS"} \
    -E 'Fork|AnEndlessBodyIsRefusedAtTheCap'

  [ "${TSAN_PYTEST:-1}" != 0 ] || exit 0
  # The module links the core just built with the same flags.
  cmake_flags+=(-DMARLUNE_PREBUILT_CORE="$build/libmarlune_core.a")
else
  venv="$here/.venv-sanitize"
  module_build="$here/build/py-sanitize"
  cmake_flags=(-DMARLUNE_SANITIZE=ON -DMARLUNE_PREBUILT_CORE="${SANITIZED_CORE:-}")
fi

if [ ! -x "$venv/bin/python" ]; then
  "$here/.venv/bin/python" -m venv "$venv"
fi
site() { "$1" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])'; }
site "$here/.venv/bin/python" > "$(site "$venv/bin/python")/marlune-dev-tools.pth"

defines=()
for flag in "${cmake_flags[@]}"; do defines+=(-C "cmake.define.${flag#-D}"); done
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C "build-dir=$module_build" \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.MARLUNE_TESTING=ON \
  -C cmake.define.MARLUNE_WERROR=ON \
  -C cmake.define.MARLUNE_BUILD_TESTS=OFF \
  "${defines[@]}" \
  "$here"

if [ "$mode" = thread ]; then
  # The runtime has to be in the process from its start: a TSan module loaded
  # into a plain interpreter later would find no runtime to report to.
  LD_PRELOAD="$($cxx -print-file-name=libtsan.so) $($cxx -print-file-name=libstdc++.so.6)"
else
  # The C++ runtime goes in with it: the interpreter does not link it, and ASan
  # must find the real __cxa_throw when it starts, or the first exception thrown
  # in the module (Asio's cancellation) stops the process with a failed CHECK.
  LD_PRELOAD="$($cxx -print-file-name=libasan.so) $($cxx -print-file-name=libstdc++.so.6)"
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:print_summary=1:${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
fi
export LD_PRELOAD

[ $# -gt 0 ] || set -- tests/python
exec "$venv/bin/python" -m pytest -q "$@"
