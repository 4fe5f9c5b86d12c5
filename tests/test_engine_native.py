"""The engine's native check (tests/cpp/engine_check.cpp), built by CMake in a
temporary directory and run: every instance against dense exponentials over
the matrix families, both norms and Krylov dimensions from 1 to beyond n; the
hooks, the refusals and eight threads at once; krylom's instance against the
engine's Arnoldi instance bit for bit. Skipped when no CMake or C++ compiler
can be found."""
import os
import shutil
import subprocess
import sys

import pytest

from test_rowview_native import ROOT, clean_env, find_cmake


def test_engine_instances_against_dense_references(tmp_path):
    cmake = find_cmake()
    if cmake is None:
        pytest.skip("cmake not found")
    if not (os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
            or shutil.which("clang++")):
        pytest.skip("no C++ compiler found")
    build = tmp_path / "build"
    configure = [cmake, "-S", ROOT, "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 "-DPython_EXECUTABLE=" + sys.executable]
    ninja = shutil.which("ninja")
    if ninja:
        configure += ["-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + ninja]
    env = clean_env()
    for cmd in (configure, [cmake, "--build", str(build), "--target", "engine_check", "-j4"]):
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
        assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    proc = subprocess.run([str(build / "engine_check")], capture_output=True, text=True, env=env,
                          timeout=600)
    assert proc.returncode == 0 and proc.stdout.endswith("all passed\n"), proc.stdout + proc.stderr
    assert "FAIL" not in proc.stdout
