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
#   bash tools/setup.sh petsc [DIR]  PETSc 3.18 (real and complex), petsc4py and
#                                    Open MPI from Debian, and two interpreters,
#                                    DIR-real/bin/python and DIR-complex/bin/python
#                                    (default DIR build/petsc), with NumPy 1.26,
#                                    the package and its PETSc extension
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

# PETSc and MPI. Debian's petsc4py is built for NumPy 1.x, so the interpreters
# are virtual environments with NumPy 1.26 and Debian's petsc4py directory of
# one PETSc build on their path (a .pth file). The complex one reuses the real
# one's packages and differs only in the petsc4py (and so the PETSc) it finds
# first. The PETSc extension is built once per PETSc build, against it.
PETSC_ROOT=/usr/lib/petscdir/petsc3.18
setup_petsc() {
  local dir=$1
  local real=$dir-real complex=$dir-complex
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if [ ! -d "$PETSC_ROOT/x86_64-linux-gnu-real" ] || [ ! -d "$PETSC_ROOT/x86_64-linux-gnu-complex" ] ||
     ! command -v mpirun >/dev/null 2>&1; then
    if ! command -v apt-get >/dev/null 2>&1; then
      echo "krylom's PETSc extension needs Debian's libpetsc-real-dev, libpetsc-complex-dev," \
           "python3-petsc4py-real, python3-petsc4py-complex and openmpi-bin" >&2
      exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends libpetsc-real-dev libpetsc-complex-dev \
      python3-petsc4py-real python3-petsc4py-complex openmpi-bin >/dev/null
  fi
  # Debian's petsc4py is built for its CPython 3.11: a python3 of another
  # minor version gives way to Debian's own.
  local py=python3
  if ! python3 -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null; then
    $sudo apt-get install -y -qq --no-install-recommends python3-venv python3-dev >/dev/null
    py=/usr/bin/python3
  fi
  [ -x "$real/bin/python" ] || "$py" -m venv "$real"
  "$real/bin/python" -m pip install -q --disable-pip-version-check "numpy==1.26.4" "scipy==1.13.1" \
    pytest hypothesis mpmath "scikit-build-core>=0.10" "cmake>=3.24" ninja nanobind
  "$real/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -C build-dir="$real/build" .
  local site_real
  site_real=$("$real/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  echo "$PETSC_ROOT/x86_64-linux-gnu-real/lib/python3/dist-packages" >"$site_real/krylom-petsc.pth"

  [ -x "$complex/bin/python" ] || "$py" -m venv --without-pip "$complex"
  local site_complex
  site_complex=$("$complex/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  printf '%s\n%s\n' "$PETSC_ROOT/x86_64-linux-gnu-complex/lib/python3/dist-packages" \
    "$(cd "$site_real" && pwd)" >"$site_complex/krylom-petsc.pth"

  # The extension, one per PETSc build, next to the installed package.
  local kind
  for kind in real complex; do
    "$real/bin/cmake" -S src/petsc -B "$dir-ext-$kind" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPETSC_DIR="$PETSC_ROOT/x86_64-linux-gnu-$kind" -DKRYLOM_PETSC_SCALAR="$kind" \
      -DPython_EXECUTABLE="$real/bin/python" -DPython_FIND_VIRTUALENV=ONLY \
      -Dnanobind_DIR="$("$real/bin/python" -m nanobind --cmake_dir)" >/dev/null
    "$real/bin/cmake" --build "$dir-ext-$kind" -j4 >"$dir-ext-$kind/build.log" ||
      { cat "$dir-ext-$kind/build.log" >&2; exit 1; }
    cp "$dir-ext-$kind"/_petsc_"$kind"*.so "$site_real/krylom_tools/"
  done
  "$real/bin/python" -c 'import krylom_tools.petsc'
  "$complex/bin/python" -c 'import krylom_tools.petsc'
  echo "real PETSc:    $(cd "$real" && pwd)/bin/python"
  echo "complex PETSc: $(cd "$complex" && pwd)/bin/python"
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
  petsc)
    install_blas
    setup_petsc "${2:-build/petsc}"
    ;;
  *)
    echo "usage: tools/setup.sh [numpy1 DIR | py27 DIR | petsc [DIR]]" >&2
    exit 2
    ;;
esac
