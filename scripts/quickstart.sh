#!/usr/bin/env bash
# Sets everything up, builds the module and runs the quickstart.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build-module.sh"
"$here/.venv/bin/python" "$here/examples/quickstart.py"
