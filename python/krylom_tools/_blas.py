"""The BLAS library of the extensions, loaded before them.

The default build links the OpenBLAS of the package scipy-openblas32, a
threaded build that starts a pool of as many threads as the machine has when
it is loaded, unless OPENBLAS_NUM_THREADS says otherwise. The extensions
compute serially and start no threads: loaded here first, with
OPENBLAS_NUM_THREADS=1 for the moment of loading unless the caller has set it,
the library starts none, and the extensions find it already loaded. A build
on the system's OpenBLAS (KRYLOM_BLAS=system) loads nothing here.
"""
import os

try:
    from ._build import BLAS
except ImportError:  # a source tree without a build
    BLAS = None


def _load() -> None:
    if BLAS != "scipy-openblas":
        return
    chosen = "OPENBLAS_NUM_THREADS" in os.environ
    if not chosen:
        os.environ["OPENBLAS_NUM_THREADS"] = "1"
    try:
        import scipy_openblas32  # noqa: F401  (loads the library)
    except ImportError:
        pass  # the extensions' own rpath then finds it, or their import says what is missing
    finally:
        if not chosen:
            del os.environ["OPENBLAS_NUM_THREADS"]


_load()
