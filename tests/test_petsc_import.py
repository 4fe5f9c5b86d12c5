"""Without PETSc, krylom_tools.petsc says what to install."""
import os
import subprocess
import sys

import pytest

try:
    from petsc4py import PETSc  # noqa: F401
    HAVE_PETSC = True
except (ImportError, ValueError):  # absent, or built for another NumPy
    HAVE_PETSC = False


@pytest.mark.skipif(HAVE_PETSC, reason="petsc4py is installed")
def test_without_petsc_the_import_says_what_to_install():
    with pytest.raises(ImportError, match=r"bash tools/setup.sh petsc.*libpetsc-real-dev"):
        import krylom_tools.petsc  # noqa: F401


@pytest.mark.skipif(HAVE_PETSC, reason="petsc4py is installed")
def test_the_petsc_example_without_petsc_says_what_to_install():
    script = os.path.join(os.path.dirname(__file__), "..", "examples", "heat3d_petsc.py")
    proc = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1 and proc.stdout == ""
    assert len(proc.stderr.splitlines()) == 1
    assert proc.stderr.startswith("heat3d_petsc.py: krylom_tools.petsc needs PETSc with petsc4py")
    assert "bash tools/setup.sh petsc" in proc.stderr
