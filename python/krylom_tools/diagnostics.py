"""The warning classes of krylom_tools.

All are RuntimeWarning subclasses, so a filter on RuntimeWarning still
catches them; a filter on the class catches exactly the package's own.
"""

__all__ = ["AccuracyWarning", "KrylomWarning", "RangeWarning", "StepLimitWarning"]


class KrylomWarning(RuntimeWarning):
    """Base class of the warnings krylom_tools gives.

    Examples
    --------
    A filter on a class catches the package's own warnings of that class:

    >>> import warnings
    >>> import numpy as np, scipy.sparse as sp
    >>> from krylom_tools import StepLimitWarning, expmv
    >>> A = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(400, 400)) * 1e3
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always", StepLimitWarning)
    ...     w, info = expmv(A, np.ones(400), 1.0, max_steps=2)
    >>> [c.category.__name__ for c in caught], info.success
    (['StepLimitWarning'], False)
    >>> issubclass(StepLimitWarning, RuntimeWarning)
    True
    """


class AccuracyWarning(KrylomWarning):
    """w was computed, but not to the accuracy asked for: the message names
    the accuracy the run can vouch for.

    Examples
    --------
    A tol just above the floor of double precision, with a small Krylov
    space whose estimates sit at that floor:

    >>> import warnings
    >>> import numpy as np, scipy.sparse as sp
    >>> from krylom_tools import AccuracyWarning, expmv, smallest_tol
    >>> A = sp.diags(-np.logspace(0, 2, 300), format="csr")
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always", AccuracyWarning)
    ...     w, info = expmv(A, np.ones(300), 1.0, m=4, tol=1.001 * smallest_tol(100.0, 1.0))
    >>> [c.category.__name__ for c in caught], info.at_floor, info.success
    (['AccuracyWarning'], True, False)
    """


class StepLimitWarning(KrylomWarning):
    """The step budget (max_steps) was spent before the end time: w is the
    result at the time reached.

    Examples
    --------
    >>> import warnings
    >>> import numpy as np, scipy.sparse as sp
    >>> from krylom_tools import StepLimitWarning, expmv
    >>> A = sp.diags(1j * np.linspace(-100, 100, 100), format="csr")
    >>> with warnings.catch_warnings():
    ...     warnings.simplefilter("ignore", StepLimitWarning)
    ...     w, info = expmv(A, np.ones(100), 10.0, m=5, max_steps=100)
    >>> info.step_limit, bool(0 < info.t_reached < 10)
    (True, True)
    """


class RangeWarning(KrylomWarning):
    """w left the range of double precision: it underflowed to zero or grew
    beyond the largest double (IEEE results, as NumPy gives them).

    Examples
    --------
    >>> from krylom_tools import KrylomWarning, RangeWarning
    >>> issubclass(RangeWarning, KrylomWarning) and issubclass(RangeWarning, RuntimeWarning)
    True
    """
