#!/usr/bin/env bash
# Builds and installs the extension module into .venv (incremental: the CMake
# build folder is kept under build/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/.venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$here"
