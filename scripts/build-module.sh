#!/usr/bin/env bash
# Builds and installs the extension module.
#   build-module.sh            the module as shipped, into .venv (incremental:
#                              the CMake build folder is kept under build/)
#   build-module.sh --tests    the test build, into .venv: one CMake tree,
#                              build/cpp, holding the module with its test helpers
#                              (_marlune_client._testing) and the C++ tests, with
#                              warnings as errors; run them with
#                              `ctest --test-dir build/cpp` and `.venv/bin/pytest`
# Options for the test build:
#   --python PATH      the interpreter of the virtual environment to install into
#   --build-dir DIR    the CMake build folder (default build/cpp)
#   --no-cpp-tests     the module only (another interpreter's run of the Python tests)
#   --core LIB         link this libmarlune_core.a, built by another tree of this
#                      checkout with the same options, instead of compiling the core
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

python="$here/.venv/bin/python"
tests=0
cpp_tests=ON
build_dir=""
core=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tests) tests=1 ;;
    --python) python="$2"; shift ;;
    --build-dir) build_dir="$2"; shift ;;
    --no-cpp-tests) cpp_tests=OFF ;;
    --core) core="$2"; shift ;;
    *) echo "build-module.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

# A first build takes minutes: the compiler's progress lines ([done/total])
# are shown as they come, the whole output is kept in a log beside the build
# folder, and its end is printed when the build fails.
pip_install() {
  local log="$here/build/$(basename "${build_dir:-$1}").log"
  shift
  mkdir -p "$here/build"
  echo "building the module with $python (whole output in $log)"
  set +e
  "$python" -m pip install -v --disable-pip-version-check --no-build-isolation "$@" "$here" 2>&1 |
    tee "$log" | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] '
  local pip_status="${PIPESTATUS[0]}"
  set -e
  [ "$pip_status" -eq 0 ] && return 0
  tail -n 40 "$log" >&2
  echo "the build failed; its whole output is in $log" >&2
  return 1
}

if [ "$tests" = 0 ]; then
  pip_install module -C "build-dir=${build_dir:-$here/build/{wheel_tag}}"
  exit 0
fi

# scikit-build-core runs CMake's build with CMAKE_BUILD_PARALLEL_LEVEL jobs.
pip_install cpp -C "build-dir=${build_dir:-$here/build/cpp}" \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.MARLUNE_TESTING=ON \
  -C cmake.define.MARLUNE_WERROR=ON \
  -C cmake.define.MARLUNE_BUILD_TESTS="$cpp_tests" \
  -C cmake.define.MARLUNE_PREBUILT_CORE="$core"
