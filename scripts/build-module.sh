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

pip_install() { "$python" -m pip install -q --disable-pip-version-check --no-build-isolation "$@" "$here"; }

if [ "$tests" = 0 ]; then
  pip_install -C "build-dir=${build_dir:-$here/build/{wheel_tag}}"
  exit 0
fi

# scikit-build-core runs CMake's build with CMAKE_BUILD_PARALLEL_LEVEL jobs.
pip_install -C "build-dir=${build_dir:-$here/build/cpp}" \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.MARLUNE_TESTING=ON \
  -C cmake.define.MARLUNE_WERROR=ON \
  -C cmake.define.MARLUNE_BUILD_TESTS="$cpp_tests" \
  -C cmake.define.MARLUNE_PREBUILT_CORE="$core"
