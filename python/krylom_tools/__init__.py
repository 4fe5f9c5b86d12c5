"""krylom_tools: exp(t*A) @ v in one call.

`expmv` computes w = exp(t*A) @ v for a sparse, dense or matrix-free A, one
or several vectors and one time or a sequence of times, to a relative
accuracy tol, and returns w with an `Info` record of the run;
`expm_multiply` takes and returns what scipy.sparse.linalg.expm_multiply
does. `read_mtx` reads Matrix Market files; `load_store` and
`workspace_sizes` serve callers of krylom.krylom; the `krylom` command
(`krylom_tools.cli`) wraps it all.
"""
import os as _os
import sys as _sys


def _build_trees() -> list:
    """The krylom_tools directories of build trees on sys.path, for a source
    tree (PYTHONPATH=build:python), whose compiled modules and _build.py lie
    in the build tree's krylom_tools directory, one without __init__.py. An
    installed package holds them itself (its _build.py beside this file) and
    takes nothing from another directory: another install's extensions
    never stand in for its own."""
    here = _os.path.dirname(_os.path.abspath(__file__))
    if _os.path.exists(_os.path.join(here, "_build.py")):
        return []
    trees = []
    for entry in _sys.path:
        tree = _os.path.join(_os.path.abspath(entry or _os.curdir), __name__)
        if (tree != here and _os.path.isfile(_os.path.join(tree, "_build.py"))
                and not _os.path.exists(_os.path.join(tree, "__init__.py")) and tree not in trees):
            trees.append(tree)
    return trees


__path__ += _build_trees()

from . import _blas  # noqa: E402,F401  (first: the BLAS library before the extensions)
from ._version import __version__  # noqa: E402
from .constants import CAPACITY, STEP_LIMIT  # noqa: E402
from .diagnostics import AccuracyWarning, KrylomWarning, RangeWarning, StepLimitWarning  # noqa: E402
from .driver import smallest_tol  # noqa: E402
from .front import expmv  # noqa: E402
from .expm_multiply import expm_multiply  # noqa: E402
from .matrix import norm1, read_mtx  # noqa: E402
from .phi import phi, phiv  # noqa: E402
from .records import Info, Step  # noqa: E402
from .store import default_m, load_store, workspace_sizes  # noqa: E402


def get_include() -> str:
    """Directory of the C header ``krylom.h``.

    The header declares the C entry points exported by the shared object
    of the ``krylom`` extension module (for instance ``zgpadm`` and
    ``zgesv``), every argument passed by reference.

    Returns
    -------
    str
        The ``include`` directory installed inside ``krylom_tools``, or,
        in a source tree that is not installed, the tree's ``include``
        directory.

    Examples
    --------
    >>> import os
    >>> import krylom_tools
    >>> os.path.exists(os.path.join(krylom_tools.get_include(), "krylom.h"))
    True
    """
    import os

    here = os.path.dirname(os.path.abspath(__file__))
    installed = os.path.join(here, "include")
    if os.path.exists(os.path.join(installed, "krylom.h")):
        return installed
    return os.path.join(os.path.dirname(os.path.dirname(here)), "include")


__all__ = ["AccuracyWarning", "CAPACITY", "STEP_LIMIT", "Info", "KrylomError", "KrylomWarning", "RangeWarning",
           "Step", "StepLimitWarning", "__version__", "default_m", "expm_multiply",
           "expmv", "get_include", "load_store", "norm1", "phi", "phiv", "read_mtx", "smallest_tol", "workspace_sizes"]


def __getattr__(name: str):
    # KrylomError is the krylom module's own class: looked up (and the
    # module imported) only when asked for
    if name == "KrylomError":
        from . import errors

        return errors.KrylomError
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
