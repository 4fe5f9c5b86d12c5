"""expm_multiply with the signature, shapes and dtypes of
scipy.sparse.linalg.expm_multiply, computed by expmv."""
from __future__ import annotations

import math
import warnings
from typing import Any, Optional

import numpy as np
import scipy.sparse as sp

from .diagnostics import AccuracyWarning, RangeWarning
from .driver import expmv, smallest_tol
from .matrix import as_csr, csr_norm1, is_matrix_free, operator_norm1, as_operator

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


def _run(A: Any, B: np.ndarray, times: Any, tol: Optional[float], norm_a: float, span: float,
         anorm: Optional[float], options: dict) -> np.ndarray:
    with warnings.catch_warnings():
        if tol is None:
            # the smallest tol double precision delivers: the floor is the aim
            tol = 2.0 * smallest_tol(norm_a, span)
            warnings.simplefilter("ignore", AccuracyWarning)
        w, _ = expmv(A, B, times, tol=tol, anorm=anorm, **options)
    return w


def _outside_range(w: np.ndarray, several: bool) -> bool:
    """w has an entry that is not finite, or a result below the normal doubles."""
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
    ndarray
        exp(A) @ B of B's shape for a single time; for times, an array whose
        first axis runs over them. The dtype is
        numpy.result_type(A.dtype, B.dtype, float).
    """
    operator = is_matrix_free(A)
    if len(getattr(A, "shape", ())) != 2 or A.shape[0] != A.shape[1]:
        raise ValueError("expected A to be like a square matrix")
    n = int(A.shape[0])
    if sp.issparse(B):
        B = B.toarray()
    B = np.asarray(B)
    if B.ndim not in (1, 2):
        raise ValueError("expected B to be like a matrix or a vector")
    if B.shape[0] != n:
        raise ValueError("shapes of matrices A %s and B %s are incompatible" % (A.shape, B.shape))
    out_dtype = np.result_type(_dtype_of(A), B.dtype, float)

    if all(arg is None for arg in (start, stop, num, endpoint)):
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
            traceA = csr.scipy().diagonal().sum()
        norm_a = csr_norm1(csr)
    try:
        mu = complex(traceA) / n
    except (TypeError, ValueError):
        raise ValueError("traceA must be a number, got %r" % (traceA,)) from None
    if _dtype_of(A).kind != "c" and B.dtype.kind != "c":
        mu = complex(mu.real)  # a real problem stays real
    if mu.imag == 0.0:
        mu = mu.real
    t_arr = np.atleast_1d(np.asarray(times, dtype=np.float64))
    span = float(np.abs(np.diff(np.concatenate([[0.0], t_arr]))).sum())
    shifted: Any = A
    # The shifted problem is the given one times exp(-t mu): past
    # |t Re mu| = 354 (2**511) its w could leave the double range where the
    # given one does not; the shift is then left out.
    if (mu != 0.0 and math.isfinite(abs(mu))
            and float(np.max(np.abs(t_arr))) * abs(complex(mu).real) <= _SHIFT_LIMIT):
        if operator:
            candidate = _shifted_operator(A, mu)
            norm_s = operator_norm1(as_operator(candidate))
        else:
            candidate = (csr.scipy() - mu * sp.identity(n, format="csr")).tocsr()
            norm_s = csr_norm1(as_csr(candidate))
        if norm_s < norm_a:
            shifted, norm_a = candidate, norm_s
        else:
            mu = 0.0
    else:
        mu = 0.0

    anorm = norm_a if norm_a > 0 else None
    w = None
    if mu != 0.0:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RangeWarning)
            w = _run(shifted, B, times, tol, norm_a, span, anorm, options)
        if _outside_range(w, np.ndim(times) != 0):
            # the shifted w left the double range: the problem as given
            shifted, mu, w = A, 0.0, None
            norm_a = operator_norm1(op) if operator else csr_norm1(csr)
            anorm = norm_a if norm_a > 0 else None
    if w is None:
        w = _run(shifted, B, times, tol, norm_a, span, anorm, options)
    if mu != 0.0:
        factors = np.exp(t_arr * mu)
        if np.ndim(times) == 0:
            w = w * factors[0]
        else:
            w = w * factors.reshape((-1,) + (1,) * (w.ndim - 1))
    return np.asarray(w).astype(out_dtype, copy=False)
