"""The native check of the integrator's row-grouped product against zgcoov
(tests/cpp/rowview_check.cpp), built by CMake in a temporary directory and run.
Skipped when no CMake or C++ compiler can be found."""
import os
import shutil
import subprocess
import sys

import pytest

from krylom_tools import _blas

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def find_cmake():
    path = shutil.which("cmake")
    if path:
        return path
    try:  # the cmake package from PyPI, when its script is not on PATH
        import cmake
    except ImportError:
        return None
    path = os.path.join(cmake.CMAKE_BIN_DIR, "cmake")
    return path if os.path.exists(path) else None


def clean_env():
    """The environment without sanitizer runtimes preloaded: the compiler and
    CMake are not what a sanitizer run examines."""
    env = dict(os.environ)
    for key in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        env.pop(key, None)
    return env


def build_native(target, tmp_path):
    """Configures the project in tmp_path, builds `target` and returns the
    program's path and the environment to run it in; skips the calling test
    without CMake or a C++ compiler."""
    cmake = find_cmake()
    if cmake is None:
        pytest.skip("cmake not found")
    if not (os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
            or shutil.which("clang++")):
        pytest.skip("no C++ compiler found")
    build = tmp_path / "build"
    # The programs need no Python module, and link the BLAS the installed
    # package was built with.
    configure = [cmake, "-S", ROOT, "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 "-DPython_EXECUTABLE=" + sys.executable, "-DKRYLOM_ENGINE=OFF"]
    if _blas.BLAS:
        configure.append("-DKRYLOM_BLAS=" + _blas.BLAS)
    ninja = shutil.which("ninja")
    if ninja:
        configure += ["-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + ninja]
    env = clean_env()
    for cmd in (configure, [cmake, "--build", str(build), "--target", target, "-j4"]):
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
        assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return build / target, env


def test_row_view_agrees_with_zgcoov_bit_for_bit(tmp_path):
    exe, env = build_native("rowview_check", tmp_path)
    proc = subprocess.run([str(exe)], capture_output=True, text=True, env=env, timeout=600)
    assert (proc.returncode, proc.stdout) == (0, "row view agrees with zgcoov bit for bit\n"), \
        proc.stdout + proc.stderr
