#!/usr/bin/env bash
# Set-up on a fresh machine: the serial OpenBLAS from Debian (when missing and
# when we may install it), then the module with its test dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! ls /usr/include/*/openblas-serial/cblas.h /usr/include/openblas/cblas.h >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq libopenblas-serial-dev >/dev/null
  else
    echo "krylom needs OpenBLAS with its CBLAS header (libopenblas-serial-dev)" >&2
    exit 1
  fi
fi

PY=${PYTHON:-python3}
"$PY" -m pip install -q ".[test]"
