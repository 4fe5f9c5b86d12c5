"""expmv: w = exp(t*A) @ v for any square A (sparse, dense, triplets,
LinearOperator or callable), one or several vectors, one time or a monotone
sequence of times, with tol the relative accuracy of w; with a source b the
solution of u' = A u + b(t)."""
from __future__ import annotations

from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np

from .driver import DEFAULT_MAX_STEPS, _expmv
from .phi import with_source
from .records import Info

__all__ = ["expmv"]


def expmv(A: Any, v: Any, t: Union[float, Sequence[float], np.ndarray], *,
          tol: float = 1e-8, m: Optional[int] = None, anorm: Optional[float] = None,
          method: str = "auto", structure: Optional[str] = None, error: str = "relative",
          max_steps: int = DEFAULT_MAX_STEPS, progress: Any = False, trace: bool = False,
          threads: int = 1, b: Any = None) -> Tuple[np.ndarray, Info]:
    """Compute w = exp(t*A) @ v, or with a source b the solution u(t) of
    u' = A u + b(t), u(0) = v.

    Parameters
    ----------
    A : sparse matrix or array, dense array, tuple ``(values, rows, cols, n)``,
        LinearOperator, or callable ``y = A(x)``
        Square matrix of order n; triplets are 0-based, as SciPy's COO format.
        A stored matrix's values are used in place when their dtype fits;
        its offsets and columns are checked once, on private copies.
    v : array_like, shape (n,) or (n, k)
        Start vector, or k start vectors as columns.
    t : float or sequence of float
        Signed time, or a monotone (non-decreasing or non-increasing)
        sequence of times. For a sequence, each result is obtained from the
        previous one by integrating over the interval between the two times
        (the first from 0).
    tol : float, optional
        Relative accuracy of w: the error of w relative to ||w||, whatever
        the size of v and the unit of time. With ``error="absolute"`` the
        local error per unit of time instead, as krylom.krylom takes it.
    m : int, optional
        Krylov dimension of every step, 1 <= m <= n - 1. Default: each
        step's basis ends at the first dimension whose error estimate meets
        tol, up to an m chosen by a cost model that minimises the estimated
        work per unit of time (and fits the memory).
    anorm : float, optional
        Norm estimate of A. Default: the 1-norm of A (estimated by
        scipy.sparse.linalg.onenormest for a LinearOperator).
    method : {"auto", "arnoldi", "lanczos", "dense"}
        Default "auto": the dense exp(tA) @ v for small n, Lanczos for
        Hermitian A and for A = -i H or i H with H Hermitian (detected
        exactly from the stored entries, or declared by `structure`),
        Arnoldi otherwise.
    structure : {"general", "hermitian", "-ih", "+ih"}, optional
        Declares the structure of A instead of testing it.
    error : {"relative", "absolute"}
        The error norm; "absolute" with ``method="arnoldi"`` and a given m
        runs the integrator of krylom.krylom.
    max_steps : int
        Step budget of the whole call; the run goes on past the integrator's
        own step limit until this is spent. Columns that run in lockstep
        (below) share it as they take their steps.
    progress : bool or callable
        True shows a progress bar on standard error for runs longer than
        about a second; a callable ``progress(t_reached, steps)`` is called
        about every 0.05 s (between steps, or between the columns of a long
        step) and may return False to stop the run at ``t_reached``.
    trace : bool
        Record the accepted steps in ``info.steps`` and as trace lines in
        ``info.trace_text``. Nothing is written to standard output.
    threads : int
        Threads of the engine for one product, 1 .. 2**31 - 1, cut to the
        processors this process may use (results do not depend on it).
    b : array_like, optional
        A source: shape (n,) for a constant b, u(t) = exp(tA) v + t phi_1(tA) b
        (the same b for every column of v), shape (n, k) for one constant
        source per column of a v of shape (n, k), or shape (n, q) with v of
        shape (n,) for the polynomial b(t) = sum_j b[:, j] t^j / j!. Computed
        by `phiv` (a stored A, the relative error norm).

    Returns
    -------
    w : ndarray
        float64 when A, v are real, complex128 otherwise. Shape (n,) or
        (n, k) for one time, (len(t), n) or (len(t), n, k) for a sequence.
    info : Info
        Statistics of the run (`Info.describe` says them in words).

    Raises
    ------
    ValueError
        For a matrix that is not square, CSR index arrays that do not
        describe a matrix of its order, values that are not finite in A, v
        or t (or an operator whose products turn not finite during the run),
        a v of the wrong shape, times that are not monotone, m or threads out
        of range, or a tol below what double precision can deliver (the
        message names the smallest tol).
    MemoryError
        When the workspace cannot be had; raised before the run, naming the
        bytes needed.

    TypeError
        For a tol or anorm that is not a real number.

    Warns
    -----
    AccuracyWarning
        When the error estimates sat at the floor of double precision above
        tol (naming the accuracy reached).
    StepLimitWarning
        When the step budget was spent (w is then the result at
        ``info.t_reached``).
    RangeWarning
        When w underflowed to 0 or below the normal doubles, or grew beyond
        the largest double (its entries are then inf, or nan where IEEE
        arithmetic gives it).

    See Also
    --------
    expm_multiply : The same computation with SciPy's signature.
    smallest_tol : The smallest tol double precision delivers.
    Info : What the run reports.

    Notes
    -----
    float32 and complex64 input is computed in double precision and the
    result returned in single precision, as SciPy does; a sparse v is made
    dense. The largest Krylov dimension m comes from a cost model built on a
    priori error bounds of the Krylov approximation of exp(tau*A) v [1]_,
    [2]_; the dimension each step uses, from the a posteriori estimate
    checked as its basis grows. For a stored A, threads=1 and trace off, the
    k columns of v run in lockstep: each product of all of them is one pass
    over A, every column keeps its own step control, and its result has the
    bits of the call on that column alone; a progress callable then gets the
    time every unfinished column has reached.

    References
    ----------
    .. [1] Y. Saad, "Analysis of some Krylov subspace approximations to the
       matrix exponential operator", SIAM J. Numer. Anal. 29 (1992).
    .. [2] M. Hochbruck and C. Lubich, "On Krylov subspace approximations to
       the matrix exponential operator", SIAM J. Numer. Anal. 34 (1997).

    Examples
    --------
    The heat equation u' = A u on a line of 500 points, from u(0) = 1:

    >>> import numpy as np
    >>> import scipy.sparse as sp
    >>> from krylom_tools import expmv
    >>> A = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(500, 500), format="csr")
    >>> v = np.ones(500)
    >>> w, info = expmv(A, v, 1.0, tol=1e-10)
    >>> w.shape, w.dtype
    ((500,), dtype('float64'))
    >>> info.success, info.method
    (True, 'lanczos')
    >>> from scipy.sparse.linalg import expm_multiply
    >>> ref = expm_multiply(A, v)
    >>> bool(np.linalg.norm(w - ref) <= 1e-9 * np.linalg.norm(ref))
    True

    A sequence of times gives one row per time; a callable is taken as A:

    >>> W, info = expmv(lambda x: A @ x, v, [0.5, 1.0, 2.0])
    >>> W.shape, len(info.intervals)
    ((3, 500), 3)
    >>> print(np.round(W[:, 0], 4))
    [0.6737 0.5238 0.3858]
    """
    if b is not None:
        return with_source(A, v, t, b, tol, m, anorm, method, error, max_steps, progress, trace,
                           threads)
    return _expmv(A, v, t, tol, m, anorm, method, structure, error, max_steps, progress, trace,
                  threads, True, True)


