"""Without PETSc, krylom_tools.petsc says what to install."""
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
