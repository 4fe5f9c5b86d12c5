#!/usr/bin/env bash
# Set-up on a fresh machine.
#
#   bash tools/setup.sh              a virtual environment .venv (or $KRYLOM_VENV)
#                                    made with python3 (or $PYTHON), and the package
#                                    with its test dependencies in it: .venv/bin/python.
#                                    Its BLAS comes from PyPI (scipy-openblas32): no
#                                    root needed, except on a Debian Python without
#                                    its venv module or headers (python3-venv,
#                                    python3-dev), installed then with apt-get
#   bash tools/setup.sh numpy1 DIR   a virtual environment DIR with NumPy 1.26 and
#                                    the module built against it: DIR/bin/python
#   bash tools/setup.sh py27 DIR     NumPy 1.16 for CPython 2.7 ($PY27, default
#                                    the pyenv 2.7.18) and the krylom module built
#                                    for it into DIR, on the system's serial OpenBLAS
#                                    (installed with apt-get when missing); status 3
#                                    when 2.7 or its NumPy cannot be had
#   bash tools/setup.sh petsc [DIR]  PETSc 3.18 (real and complex), petsc4py and
#                                    Open MPI from Debian, and two interpreters,
#                                    DIR-real/bin/python and DIR-complex/bin/python
#                                    (default DIR build/petsc), with NumPy 1.26,
#                                    the package and its PETSc extension, on the
#                                    system's serial OpenBLAS
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_install() {
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "krylom's set-up needs: $*" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# The system's OpenBLAS, found as the build finds it (cmake/blas.cmake with
# KRYLOM_BLAS=system); Debian's serial build is installed when it is not.
install_blas() {
  local probe
  probe=$(mktemp -d)
  if ! cmake -S cmake/blas_probe -B "$probe" -DKRYLOM_BLAS=system >/dev/null 2>&1; then
    apt_install libopenblas-serial-dev
  fi
  rm -rf "$probe"
}

# A virtual environment: works alike for an externally managed (Debian) and a
# pyenv or self-built Python. Debian splits the venv module and the C headers
# off its python3 package.
make_venv() {
  local py=$1 dir=$2
  [ -x "$dir/bin/python" ] && return 0
  local need=()
  "$py" -c 'import ensurepip, venv' 2>/dev/null || need+=(python3-venv)
  [ -f "$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h" ] || need+=(python3-dev)
  if [ "${#need[@]}" -gt 0 ]; then
    if [ "$py" = /usr/bin/python3 ] || [ "$(command -v "$py")" = /usr/bin/python3 ]; then
      apt_install "${need[@]}"
    else
      echo "$py lacks its venv module or its C headers (${need[*]})" >&2
      exit 1
    fi
  fi
  rm -rf "$dir"
  "$py" -m venv "$dir"
  "$dir/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
}

# The suite against NumPy 1.x: SciPy 1.13 is the last to support NumPy 1.26 on
# this Python. The module is built without isolation, so against NumPy 1.26's
# own headers, in a build directory of its own.
setup_numpy1() {
  local dir=$1
  make_venv python3 "$dir"
  "$dir/bin/python" -m pip install -q "numpy==1.26.4" "scipy==1.13.1" pytest hypothesis mpmath \
    "scikit-build-core>=0.11" "cmake>=3.24" ninja "nanobind>=2.0" scipy-openblas32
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
  cmake -S . -B "$dir" "${generator[@]}" -DPython_EXECUTABLE="$py27" -DKRYLOM_BLAS=system \
    -DKRYLOM_ENGINE=OFF >/dev/null
  cmake --build "$dir"
}

# PETSc and MPI. Debian's petsc4py is built for NumPy 1.x, so the interpreters
# are virtual environments with NumPy 1.26 and Debian's petsc4py directory of
# one PETSc build on their path (a .pth file). The complex one reuses the real
# one's packages and differs only in the petsc4py (and so the PETSc) it finds
# first. The PETSc extension is built once per PETSc build, against it.
PETSC_ROOT=/usr/lib/petscdir/petsc3.18
setup_petsc() {
  local dir=$1
  local real=$dir-real complex=$dir-complex
  if [ ! -d "$PETSC_ROOT/x86_64-linux-gnu-real" ] || [ ! -d "$PETSC_ROOT/x86_64-linux-gnu-complex" ] ||
     ! command -v mpirun >/dev/null 2>&1; then
    apt_install libpetsc-real-dev libpetsc-complex-dev python3-petsc4py-real python3-petsc4py-complex \
      openmpi-bin
  fi
  # Debian's petsc4py is built for its CPython 3.11: a python3 of another
  # minor version gives way to Debian's own.
  local py=python3
  if ! python3 -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null; then
    apt_install python3-venv python3-dev
    py=/usr/bin/python3
  fi
  [ -x "$real/bin/python" ] || "$py" -m venv "$real"
  "$real/bin/python" -m pip install -q --disable-pip-version-check "numpy==1.26.4" "scipy==1.13.1" \
    pytest hypothesis mpmath "scikit-build-core>=0.11" "cmake>=3.24" ninja nanobind
  # The package with its two PETSc extensions, one per PETSc build, on the
  # BLAS Debian's PETSc is built with.
  "$real/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -C build-dir="$real/build" -C cmake.define.KRYLOM_BLAS=system \
    -C cmake.define.KRYLOM_PETSC_REAL_DIR="$PETSC_ROOT/x86_64-linux-gnu-real" \
    -C cmake.define.KRYLOM_PETSC_COMPLEX_DIR="$PETSC_ROOT/x86_64-linux-gnu-complex" .
  local site_real
  site_real=$("$real/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  echo "$PETSC_ROOT/x86_64-linux-gnu-real/lib/python3/dist-packages" >"$site_real/krylom-petsc.pth"

  [ -x "$complex/bin/python" ] || "$py" -m venv --without-pip "$complex"
  local site_complex
  site_complex=$("$complex/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  printf '%s\n%s\n' "$PETSC_ROOT/x86_64-linux-gnu-complex/lib/python3/dist-packages" \
    "$(cd "$site_real" && pwd)" >"$site_complex/krylom-petsc.pth"
  "$real/bin/python" -c 'import krylom_tools.petsc'
  "$complex/bin/python" -c 'import krylom_tools.petsc'
  echo "real PETSc:    $(cd "$real" && pwd)/bin/python"
  echo "complex PETSc: $(cd "$complex" && pwd)/bin/python"
}

case "${1:-}" in
  "")
    venv=${KRYLOM_VENV:-.venv}
    make_venv "${PYTHON:-python3}" "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check ".[test]"
    ;;
  numpy1)
    setup_numpy1 "${2:?directory}"
    ;;
  py27)
    install_blas
    setup_py27 "${2:?directory}"
    ;;
  petsc)
    install_blas
    setup_petsc "${2:-build/petsc}"
    ;;
  *)
    echo "usage: tools/setup.sh [numpy1 DIR | py27 DIR | petsc [DIR]]" >&2
    exit 2
    ;;
esac
