"""expm_multiply with the signature, shapes and dtypes of
scipy.sparse.linalg.expm_multiply, computed by expmv."""
from __future__ import annotations

import math
import numbers
import warnings
from typing import Any, Dict, Optional

import numpy as np
import scipy.sparse as sp

from .driver import DEFAULT_MAX_STEPS, _expmv, real_number, result_dtype, smallest_tol
from .matrix import Csr, as_csr, check_csr_sizes, csr_norm1, is_matrix_free, operator_norm1, as_operator
from .matrix import _engine_arrays, _index_type, _inspected
from .diagnostics import AccuracyWarning
from .records import ROUNDING, Info

__all__ = ["expm_multiply"]


def _trace_estimate(A: Any, n: int, probes: int = 8) -> complex:
    """Hutchinson's estimate of trace(A) from Rademacher probe vectors (the
    exact trace for n <= probes)."""
    if n <= probes:
        return complex(sum(A.matvec(e)[i] for i, e in enumerate(np.eye(n))))
    rng = np.random.default_rng(1234)
    total = 0.0 + 0.0j
    for _ in range(probes):
        z = rng.choice([-1.0, 1.0], n)
        total += np.vdot(z, np.asarray(A.matvec(z)).ravel())
    return total / probes


def _shifted_operator(A: Any, mu: complex) -> Any:
    """The LinearOperator A - mu*I."""
    from scipy.sparse.linalg import LinearOperator, aslinearoperator

    B = aslinearoperator(A)
    dtype = np.result_type(_dtype_of(B), np.asarray(mu).dtype)
    return LinearOperator(B.shape, dtype=dtype,
                          matvec=lambda x: B.matvec(x) - mu * np.asarray(x).reshape(-1),
                          rmatvec=lambda x: B.rmatvec(x) - np.conj(mu) * np.asarray(x).reshape(-1))


def _dtype_of(A: Any) -> np.dtype:
    dtype = getattr(A, "dtype", None)
    if dtype is None:
        return np.dtype(np.float64)
    return np.dtype(dtype)


_SHIFT_LIMIT = 511 * math.log(2.0)


def _identity_times(n: int, mu: Any) -> sp.csr_matrix:
    """mu * sp.identity(n, format="csr"), its arrays made directly."""
    index = _index_type(n)
    return sp.csr_matrix((np.full(n, mu), np.arange(n, dtype=index), np.arange(n + 1, dtype=index)),
                         shape=(n, n))


def _minus_identity(a: Csr, mu: Any) -> Csr:
    """a - mu*I by SciPy's subtraction, as as_csr takes it, without as_csr's
    copies of the index arrays: they are made here and held by nobody else."""
    S = (a.scipy() - _identity_times(a.n, mu)).tocsr()
    indptr, indices, data = _engine_arrays(S, a.n, private=True)
    check_csr_sizes(indptr, indices, len(data), a.n)
    return _inspected(indptr, indices, data, a.n)


def _run(A: Any, B: np.ndarray, times: Any, tol: Optional[float], norm_a: float, span: float,
         anorm: Optional[float], options: Dict[str, Any], range_warning: bool) -> np.ndarray:
    """expmv's w of the (shifted) problem. With tol None the smallest tol
    double precision delivers is the aim, so reaching it is no news: no
    AccuracyWarning. No warning filters are touched (they are not
    thread-safe); expmv is told which warnings to leave out."""
    floor_warning = tol is not None
    if tol is None:
        tol = 2.0 * smallest_tol(norm_a, span)
    kw = _options(options)
    w, info = _expmv(A, B, times, tol, kw["m"], anorm, kw["method"], kw["structure"], kw["error"],
                     kw["max_steps"], kw["progress"], kw["trace"], kw["threads"], floor_warning,
                     range_warning)
    return w, info


#: Without tol a run aims at the floor, and an accuracy at about ROUNDING
#: times it is no news; one held this many times above that is.
_FAR_ABOVE_FLOOR = 1e3


def _warn_far_above_floor(info: Info) -> None:
    if info.at_floor and info.accuracy > _FAR_ABOVE_FLOOR * ROUNDING * info.floor:
        warnings.warn("expm_multiply: accuracy reached %.2g relative to ||w||, far above what double "
                      "precision delivers for this problem (about %.2g): the error estimates sat "
                      "at their floor step after step (w decays or grows strongly, or A is far "
                      "from normal)" % (info.accuracy, ROUNDING * info.floor), AccuracyWarning,
                      stacklevel=3)


def _outside_range(w: np.ndarray, several: bool) -> bool:
    """w has an entry that is not finite, or a result below the normal doubles."""
    if w.ndim == 1 and w.dtype.kind == "f" and w.size:
        # one real result: its largest |entry| by argmax (a nan where there is one)
        size = np.abs(w)
        large = size.item(size.argmax())
        return not (math.isfinite(large) and large >= 2.2250738585072014e-308)
    if not np.all(np.isfinite(w)):
        return True
    big = np.max(np.abs(w), axis=1 if several else 0)
    return bool(np.any(big < 2.2250738585072014e-308))


def expm_multiply(A: Any, B: Any, start: Optional[float] = None, stop: Optional[float] = None,
                  num: Optional[int] = None, endpoint: Optional[bool] = None,
                  traceA: Optional[complex] = None, *, tol: Optional[float] = None,
                  **options: Any) -> np.ndarray:
    """The action of the matrix exponential of A on B, as
    scipy.sparse.linalg.expm_multiply computes it.

    Parameters
    ----------
    A : sparse matrix or array, dense array, or LinearOperator, shape (n, n)
    B : array_like or sparse, shape (n,) or (n, k)
    start, stop, num, endpoint
        The times, as numpy.linspace(start, stop, num, endpoint) takes them
        (start defaults to 0). With none of them given, the single result
        exp(A) @ B.
    traceA : scalar, optional
        Trace of A. The run takes exp(t*A) B = exp(t*mu) exp(t*(A - mu*I)) B
        with mu = traceA / n when that shift lowers the 1-norm; for a
        LinearOperator without traceA the trace is estimated (with a
        UserWarning, as SciPy does).
    tol : float, optional
        Relative accuracy of the result. None: the full accuracy double
        precision delivers for this problem (`krylom_tools.smallest_tol`).
    **options
        Passed on to `expmv` (m, method, structure, max_steps, progress).

    Returns
    -------
    ndarray or sparse matrix
        exp(A) @ B of B's shape for a single time; for times, an array whose
        first axis runs over them. The dtypes are SciPy's: for a single time
        single precision (float32, complex64) when A and B are, else double;
        for times numpy.result_type(A.dtype, B.dtype, float). A sparse B
        gives a sparse result for a single time (of B's class for CSR, CSC,
        BSR and DOK, else CSR), a dense array for times.

    Raises
    ------
    ValueError
        For an A that is not square, a B of the wrong shape, fewer than two
        times, or what `expmv` refuses.
    TypeError
        For a traceA or tol that is not a number, or an unknown keyword.

    Warns
    -----
    AccuracyWarning
        As `expmv` for a given tol. Without tol, only where the accuracy
        reached is held far (1000 times) above what double precision
        delivers for this problem.

    See Also
    --------
    expmv : The same computation with its statistics and more options.
    scipy.sparse.linalg.expm_multiply : The signature this function keeps.

    Examples
    --------
    >>> import numpy as np
    >>> import scipy.sparse as sp
    >>> from krylom_tools import expm_multiply
    >>> A = sp.csc_matrix(np.array([[1.0, 0.0], [0.0, 2.0]]))
    >>> B = np.array([1.0, 1.0])
    >>> print(np.round(expm_multiply(A, B), 6))
    [2.718282 7.389056]
    >>> print(np.round(expm_multiply(A, B, start=1, stop=2, num=3, endpoint=True), 6))
    [[ 2.718282  7.389056]
     [ 4.481689 20.085537]
     [ 7.389056 54.59815 ]]
    >>> expm_multiply(A, B.astype(np.float32)).dtype
    dtype('float64')
    >>> expm_multiply(A.astype(np.float32), B.astype(np.float32)).dtype
    dtype('float32')
    """
    operator = is_matrix_free(A)
    if len(getattr(A, "shape", ())) != 2 or A.shape[0] != A.shape[1]:
        raise ValueError("expected A to be like a square matrix")
    n = int(A.shape[0])
    sparse_type = type(B) if sp.issparse(B) else None
    sparse_format = B.format if sparse_type is not None else None
    if sparse_type is not None:
        B = B.toarray()
    B = np.asarray(B)
    if B.ndim not in (1, 2):
        raise ValueError("expected B to be like a matrix or a vector")
    if B.shape[0] != n:
        raise ValueError("shapes of matrices A %s and B %s are incompatible" % (A.shape, B.shape))
    if traceA is not None:
        if isinstance(traceA, (bool, np.bool_)) or not (
                isinstance(traceA, numbers.Number)
                or (isinstance(traceA, np.ndarray) and traceA.ndim == 0 and traceA.dtype.kind in "iufc")):
            raise TypeError("traceA must be a number (the trace of A), got %r" % (traceA,))
    if tol is not None:
        tol = real_number("tol", tol)

    single = all(arg is None for arg in (start, stop, num, endpoint))
    # SciPy's dtypes: a single time keeps single precision, a time grid is
    # at least float64
    out_dtype = (result_dtype([_dtype_of(A), B.dtype], np.result_type(_dtype_of(A), B.dtype).kind == "c")
                 if single else np.result_type(_dtype_of(A), B.dtype, float))

    if single:
        times: Any = 1.0
    else:
        kwargs: dict = {}
        if num is not None:
            kwargs["num"] = num
        if endpoint is not None:
            kwargs["endpoint"] = endpoint
        if stop is None:
            raise ValueError("stop is required with start, num or endpoint")
        times = np.linspace(0.0 if start is None else start, stop, **kwargs)
        if len(times) < 2:
            raise ValueError("at least two time points are required")

    # the shift by mu = trace / n, where it lowers the norm
    if operator:
        op = as_operator(A)
        if traceA is None:
            warnings.warn("Trace of LinearOperator not available, it will be estimated. "
                          "Provide `traceA` to ensure performance.", UserWarning, stacklevel=2)
            traceA = _trace_estimate(A, n)
        norm_a = operator_norm1(op)
    else:
        csr = as_csr(A)
        if traceA is None:
            traceA = csr.diagonal().sum()  # SciPy's diagonal(), found with the matrix's check
        norm_a = csr_norm1(csr)
    mu = complex(traceA) / n  # traceA is a number: checked with the other arguments
    if _dtype_of(A).kind != "c" and B.dtype.kind != "c":
        mu = complex(mu.real)  # a real problem stays real
    if mu.imag == 0.0:
        mu = mu.real
    t_arr = np.atleast_1d(np.asarray(times, dtype=np.float64))
    span = float(np.abs(np.diff(np.concatenate([[0.0], t_arr]))).sum())
    shifted: Any = A if operator else csr
    # The shifted problem is the given one times exp(-t mu): past
    # |t Re mu| = 354 (2**511) its w could leave the double range where the
    # given one does not; the shift is then left out.
    if (mu != 0.0 and math.isfinite(abs(mu))
            and float(np.max(np.abs(t_arr))) * abs(complex(mu).real) <= _SHIFT_LIMIT):
        if operator:
            candidate = _shifted_operator(A, mu)
            norm_s = operator_norm1(as_operator(candidate))
        else:
            candidate = _minus_identity(csr, mu)
            norm_s = csr_norm1(candidate)
        if norm_s < norm_a:
            shifted, norm_a = candidate, norm_s
        else:
            mu = 0.0
    else:
        mu = 0.0

    anorm = norm_a if norm_a > 0 else None
    w = None
    if mu != 0.0:
        # a shifted w outside the double range is no result: no warning yet
        w, info = _run(shifted, B, times, tol, norm_a, span, anorm, options, False)
        if _outside_range(w, np.ndim(times) != 0):
            # the shifted w left the double range: the problem as given
            shifted, mu, w = (A if operator else csr), 0.0, None
            norm_a = operator_norm1(op) if operator else csr_norm1(csr)
            anorm = norm_a if norm_a > 0 else None
    if w is None:
        w, info = _run(shifted, B, times, tol, norm_a, span, anorm, options, True)
    if tol is None:
        _warn_far_above_floor(info)
    if mu != 0.0:
        factors = np.exp(t_arr * mu)
        if np.ndim(times) == 0:
            w = w * factors[0]
        else:
            w = w * factors.reshape((-1,) + (1,) * (w.ndim - 1))
    w = np.asarray(w).astype(out_dtype, copy=False)
    if sparse_type is not None and single:
        # SciPy's sums of sparse B keep CSR, CSC, BSR and DOK, and give CSR
        # for the other formats
        if sparse_format in ("csr", "csc", "bsr", "dok"):
            return sparse_type(w)
        return sp.csr_array(w) if issubclass(sparse_type, sp.sparray) else sp.csr_matrix(w)
    return w


def _options(options: Dict[str, Any]) -> Dict[str, Any]:
    """The keywords of expmv a caller passed on, with expmv's defaults."""
    known = ("m", "method", "structure", "error", "max_steps", "progress", "trace", "threads")
    unknown = sorted(set(options) - set(known))
    if unknown:
        raise TypeError("expm_multiply() got an unexpected keyword argument %r" % unknown[0])
    kw: Dict[str, Any] = dict(m=None, method="auto", structure=None, error="relative",
                              max_steps=DEFAULT_MAX_STEPS, progress=False, trace=False, threads=1)
    kw.update(options)
    return kw
