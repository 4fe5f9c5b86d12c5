"""The engine's native check (tests/cpp/engine_check.cpp), built by CMake in a
temporary directory and run: every instance against dense exponentials over
the matrix families, both norms and Krylov dimensions from 1 to beyond n; the
Arnoldi basis orthonormal on Grcar and upwind convection-diffusion; the
hooks, the refusals and eight threads at once; krylom's instance against the
engine's Arnoldi instance bit for bit. Skipped when no CMake or C++ compiler
can be found."""
import subprocess

from test_rowview_native import build_native


def test_engine_instances_against_dense_references(tmp_path):
    exe, env = build_native("engine_check", tmp_path)
    proc = subprocess.run([str(exe)], capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0 and proc.stdout.endswith("all passed\n"), proc.stdout + proc.stderr
    assert "FAIL" not in proc.stdout
