#!/usr/bin/env bash
# Set-up on a fresh machine.
#
#   bash tools/setup.sh              the serial OpenBLAS from Debian (when missing
#                                    and when we may install it), then the module
#                                    with its test dependencies into python3
#   bash tools/setup.sh numpy1 DIR   a virtual environment DIR with NumPy 1.26 and
#                                    the module built against it: DIR/bin/python
#   bash tools/setup.sh py27 DIR     NumPy 1.16 for CPython 2.7 ($PY27, default
#                                    the pyenv 2.7.18) and the module built for it
#                                    into DIR; status 3 when 2.7 or its NumPy
#                                    cannot be had
set -euo pipefail
cd "$(dirname "$0")/.."

install_blas() {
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
}

# The suite against NumPy 1.x: SciPy 1.13 is the last to support NumPy 1.26 on
# this Python. The module is built without isolation, so against NumPy 1.26's
# own headers, in a build directory of its own.
setup_numpy1() {
  local dir=$1
  python3 -m venv "$dir"
  "$dir/bin/python" -m pip install -q "numpy==1.26.4" "scipy==1.13.1" pytest hypothesis mpmath \
    "scikit-build-core>=0.10" "cmake>=3.24" ninja "nanobind>=2.0"
  "$dir/bin/python" -m pip install -q --no-build-isolation -C build-dir="$dir/build" ".[test]"
}

# The module for CPython 2.7 with NumPy 1.16, its original host.
setup_py27() {
  local dir=$1
  local py27=${PY27:-$HOME/.pyenv/versions/2.7.18/bin/python}
  if [ ! -x "$py27" ]; then
    echo "CPython 2.7 not found at $py27" >&2
    exit 3
  fi
  if ! "$py27" -c "import numpy" 2>/dev/null; then
    if ! "$py27" -m pip install -q --disable-pip-version-check "numpy==1.16.6" 2>/dev/null; then
      echo "NumPy 1.16 cannot be installed for $py27" >&2
      exit 3
    fi
  fi
  local generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  cmake -S . -B "$dir" "${generator[@]}" -DPython_EXECUTABLE="$py27" >/dev/null
  cmake --build "$dir"
}

case "${1:-}" in
  "")
    install_blas
    PY=${PYTHON:-python3}
    "$PY" -m pip install -q ".[test]"
    ;;
  numpy1)
    install_blas
    setup_numpy1 "${2:?directory}"
    ;;
  py27)
    install_blas
    setup_py27 "${2:?directory}"
    ;;
  *)
    echo "usage: tools/setup.sh [numpy1 DIR | py27 DIR]" >&2
    exit 2
    ;;
esac
