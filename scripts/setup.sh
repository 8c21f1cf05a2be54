#!/usr/bin/env bash
# Prepares a fresh Debian 12 or 13 machine: the system packages the build needs
# (only those missing) and a virtual environment in .venv with the Python tools.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

boost_pkg() {
  # Boost 1.81 or newer: Debian 12 ships it as a versioned package, Debian 13 as the default.
  if apt-cache show libboost1.81-dev >/dev/null 2>&1 && \
     ! dpkg --compare-versions "$(apt-cache policy libboost-dev | awk '/Candidate/ {print $2}')" ge 1.81; then
    echo libboost1.81-dev
  else
    echo libboost-dev
  fi
}

have_boost() {
  [ -f /usr/include/boost/version.hpp ] &&
    [ "$(awk '/#define BOOST_VERSION / {print $3}' /usr/include/boost/version.hpp)" -ge 108100 ]
}

missing=()
need() { dpkg -s "$1" >/dev/null 2>&1 || missing+=("$1"); }
need libssl-dev; need zlib1g-dev; need libgtest-dev; need ninja-build; need g++; need pkg-config
command -v cmake >/dev/null 2>&1 || need cmake
python3 -c 'import ensurepip, venv' >/dev/null 2>&1 || need python3-venv
python3 -c 'import sysconfig, os, sys; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)' || need python3-dev
if ! have_boost || [ ${#missing[@]} -gt 0 ]; then
  sudo_if_needed apt-get update -qq
  have_boost || missing+=("$(boost_pkg)")
  echo "installing system packages: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x "$here/.venv/bin/python" ]; then
  echo "creating the virtual environment .venv"
  python3 -m venv "$here/.venv"
fi
echo "installing the Python tools into .venv (requirements-dev.txt)"
"$here/.venv/bin/python" -m pip install -q --disable-pip-version-check -r "$here/requirements-dev.txt"
