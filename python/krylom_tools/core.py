"""expmv and its helpers: load a matrix into the store, size the workspaces,
run the integrator and read its statistics back as an `Info` record."""
from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import math
import numbers
import os
import re
import sys
import tempfile
import time
from typing import Any, Iterator, Optional, Sequence, Tuple, Union

import numpy as np
import scipy.sparse as sp

import krylom

__all__ = [
    "CAPACITY",
    "STEP_LIMIT",
    "Info",
    "Step",
    "default_m",
    "expmv",
    "load_store",
    "norm1",
    "read_mtx",
    "workspace_sizes",
]

#: Number of entries the module's matrix store holds.
CAPACITY = 50000
#: Number of steps after which the integrator returns a partial result.
STEP_LIMIT = 500
#: Krylov dimension used when n allows it (see `default_m`).
DEFAULT_M = 30

# A scipy.sparse matrix or array, a dense array, or (values, rows, cols, n).
MatrixLike = Any


@dataclasses.dataclass(frozen=True)
class Step:
    """One accepted step, read from the integrator's trace.

    Attributes
    ----------
    index : int
        Step number within its call of the integrator (1-based).
    t : float
        Signed time at the end of the step.
    step_size : float
        Size of the accepted step.
    err_loc : float
        Recorded local error of the step (never below anorm * 2**-52).
    next_step : float
        Step size proposed for the following step.
    squarings : int
        Squarings done by the small exponential of the accepted attempt.
    rejections : int
        Step sizes rejected before this one was accepted.
    breakdown : bool
        True when the step began with a happy breakdown.
    """

    index: int
    t: float
    step_size: float
    err_loc: float
    next_step: float
    squarings: int
    rejections: int
    breakdown: bool


@dataclasses.dataclass(frozen=True)
class Info:
    """Read-only record of one run of `expmv`.

    Attributes
    ----------
    n_products : int
        Products A*x computed.
    n_exponentials : int
        Small (Hessenberg) exponentials computed, rejected attempts included.
    n_squarings : int
        Squarings summed over all small exponentials.
    n_steps : int
        Accepted steps.
    n_rejections : int
        Rejected step sizes.
    t_reached : float
        Signed time up to which w was integrated. Equals the requested time
        unless the step limit cut the run.
    step_limit : bool
        True when a call of the integrator stopped after `STEP_LIMIT` steps;
        w is then exp(t_reached*A)*v, not exp(t*A)*v.
    breakdown : bool
        True when the Krylov process found an invariant subspace (a happy
        breakdown); the rest of the interval was then done in one exact step.
    krylov_dim : int
        Krylov dimension in use at the end: m, or the breakdown dimension.
    t_breakdown : float or None
        Signed time at the start of the step with the happy breakdown.
    min_step, max_step : float
        Smallest and largest accepted step size (0 when no step was taken).
    max_err, sum_err : float
        Largest and summed recorded local error of the accepted steps.
    m : int
        Largest Krylov dimension asked for.
    anorm : float
        Norm estimate of A handed to the integrator.
    tol : float
        Requested accuracy (the integrator raises values <= 2**-52 to 2**-26).
    seconds : float
        Wall time spent inside the integrator.
    steps : tuple of Step
        The accepted steps, in order; filled only with ``trace=True``.
    trace_text : str
        The integrator's raw trace output; filled only with ``trace=True``.
    intervals : tuple of Info
        For a sequence of times, one record per interval between consecutive
        times (the record itself holds the totals); empty for a single time.
    """

    n_products: int
    n_exponentials: int
    n_squarings: int
    n_steps: int
    n_rejections: int
    t_reached: float
    step_limit: bool
    breakdown: bool
    krylov_dim: int
    t_breakdown: Optional[float]
    min_step: float
    max_step: float
    max_err: float
    sum_err: float
    m: int
    anorm: float
    tol: float
    seconds: float
    steps: Tuple[Step, ...] = ()
    trace_text: str = ""
    intervals: Tuple["Info", ...] = ()

    def describe(self) -> str:
        """The statistics in words, a few lines without trailing newline."""
        lines = [
            "krylom: %d steps (%d rejected step sizes), %d products with A, %d small exponentials,"
            % (self.n_steps, self.n_rejections, self.n_products, self.n_exponentials),
            "        step sizes %.3g to %.3g, largest local error %.3g, summed local error %.3g"
            % (self.min_step, self.max_step, self.max_err, self.sum_err),
        ]
        if self.breakdown and self.t_breakdown is not None:
            lines.append("        happy breakdown: invariant subspace of dimension %d found at t = %.6g"
                         % (self.krylov_dim, self.t_breakdown))
        if self.step_limit:
            lines.append("        step limit of %d steps hit: integrated only up to t = %.6g"
                         % (STEP_LIMIT, self.t_reached))
        return "\n".join(lines)


def default_m(n: int) -> int:
    """Krylov dimension used when none is given: min(30, n - 1)."""
    return min(DEFAULT_M, n - 1)


def workspace_sizes(n: int, m: int) -> Tuple[int, int]:
    """Lengths of wsp and iwsp the integrator needs for order n and dimension m.

    Returns ``(n*(m+2) + 5*(m+2)**2 + 7, max(m+2, 7))``; iwsp holds seven
    statistics on return, hence at least 7 entries.
    """
    return n * (m + 2) + 5 * (m + 2) ** 2 + 7, max(m + 2, 7)


def _is_triplets(A: Any) -> bool:
    # (values, rows, cols, n) ends with an integer; a dense 4 x 4 nested list
    # ends with a row.
    return (isinstance(A, (tuple, list)) and len(A) == 4
            and isinstance(A[3], numbers.Integral) and not isinstance(A[3], bool))


def _coo(A: MatrixLike) -> Tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """(values complex128, rows, cols 0-based int64, n) of a square matrix."""
    if _is_triplets(A):
        vals, rows, cols, n = A
        vals = np.asarray(vals, dtype=np.complex128).ravel()
        rows = np.asarray(rows).ravel()
        cols = np.asarray(cols).ravel()
        n = int(n)
        if not (len(vals) == len(rows) == len(cols)):
            raise ValueError("triplets: values, rows and cols must have the same length "
                             "(got %d, %d, %d)" % (len(vals), len(rows), len(cols)))
        for name, idx in (("rows", rows), ("cols", cols)):
            if idx.size and not np.issubdtype(idx.dtype, np.integer):
                raise ValueError("triplets: %s must be integers, got %s" % (name, idx.dtype))
            if idx.size and (idx.min() < 0 or idx.max() >= n):
                raise ValueError("triplets: %s must lie in 0 .. n-1 = %d (0-based), got %d .. %d"
                                 % (name, n - 1, idx.min(), idx.max()))
        shape = (n, n)
    elif sp.issparse(A):
        shape = A.shape
        coo = A.tocoo()
        vals = np.asarray(coo.data, dtype=np.complex128)
        rows, cols = np.asarray(coo.row), np.asarray(coo.col)
    else:
        dense = np.asarray(A)
        if dense.ndim != 2:
            raise ValueError("A must be a matrix (2-D), got %d dimension(s)" % dense.ndim)
        shape = dense.shape
        rows, cols = np.nonzero(dense)
        vals = dense[rows, cols].astype(np.complex128)
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError("A must be square, got shape %s" % (tuple(shape),))
    n = int(shape[0])
    if n < 1:
        raise ValueError("A must have order n >= 1, got %d" % n)
    if n > np.iinfo(np.int32).max:
        raise ValueError("A is of order %d, too large for 32-bit indices" % n)
    if len(vals) > CAPACITY:
        raise ValueError("A has %d entries, more than the %d the matrix store holds"
                         % (len(vals), CAPACITY))
    return vals, rows.astype(np.int64), cols.astype(np.int64), n


def load_store(A: MatrixLike) -> Tuple[int, int]:
    """Put A into the module's matrix store ``krylom.cmat``.

    Parameters
    ----------
    A : sparse matrix or array, dense array, or tuple ``(values, rows, cols, n)``
        A square matrix. A SciPy sparse matrix keeps its stored entries
        (explicit zeros and duplicates included, as the store sums duplicates
        in its products); a dense array contributes its nonzero entries;
        triplets are 0-based, as SciPy's COO format.

    Returns
    -------
    n, nz : int
        The order of A and the number of entries stored.

    Raises
    ------
    ValueError
        When A is not square, has more than `CAPACITY` entries, or its
        triplets are inconsistent.
    """
    vals, rows, cols, n = _coo(A)
    _fill_store(vals, rows, cols, n)
    return n, len(vals)


def _fill_store(vals: np.ndarray, rows: np.ndarray, cols: np.ndarray, n: int) -> None:
    c = krylom.cmat
    nz = len(vals)
    c.a[:nz] = vals
    c.ia[:nz] = rows + 1  # the store counts from 1
    c.ja[:nz] = cols + 1
    c.nz[()] = nz
    c.n[()] = n


def norm1(A: MatrixLike) -> float:
    """The 1-norm of A: the largest column sum of |A(i, j)|."""
    vals, rows, cols, n = _coo(A)
    return _norm1(vals, rows, cols, n)


def _csr(vals: np.ndarray, rows: np.ndarray, cols: np.ndarray, n: int) -> sp.csr_matrix:
    return sp.csr_matrix((vals, (rows, cols)), shape=(n, n))


def _norm1(vals: np.ndarray, rows: np.ndarray, cols: np.ndarray, n: int) -> float:
    summed = sp.csc_matrix((vals, (rows, cols)), shape=(n, n))  # duplicates added first
    if summed.nnz == 0:
        return 0.0
    return float(np.asarray(abs(summed).sum(axis=0)).max())


def read_mtx(path: Union[str, "os.PathLike[str]"]) -> sp.coo_matrix:
    """Read a Matrix Market file as a sparse matrix in COO form.

    Symmetric, skew-symmetric and Hermitian storage is expanded to both
    triangles (mirrored, negated and conjugated respectively); pattern files
    get the value 1 for every entry; integer and real values become floats.
    A dense (array) file is returned in COO form as well.

    Raises
    ------
    FileNotFoundError
        When the file does not exist.
    ValueError
        When the file is not a readable Matrix Market file.
    """
    import scipy.io

    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError("%s: no such file" % path)
    try:
        M = scipy.io.mmread(path)
    except Exception as e:  # mmread reports bad files with several classes
        raise ValueError("%s: not a Matrix Market file (%s)" % (path, str(e).strip() or type(e).__name__))
    M = sp.coo_matrix(M)
    if M.dtype.kind in "biu":
        M = M.astype(np.float64)
    return M


@contextlib.contextmanager
def _capture_fd1() -> Iterator[list]:
    """Redirect the process's file descriptor 1 into a temporary file; the
    captured text is appended to the yielded list on exit. The integrator
    writes its trace with C stdio, past sys.stdout."""
    out: list = []
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with tempfile.TemporaryFile() as tmp:
            os.dup2(tmp.fileno(), 1)
            try:
                yield out
            finally:
                _flush_c_stdout()
                os.dup2(saved, 1)
            tmp.seek(0)
            out.append(tmp.read().decode("utf-8", "replace"))
    finally:
        os.close(saved)


def _flush_c_stdout() -> None:
    try:
        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError):  # not a POSIX libc: nothing buffered to lose
        pass


_ACCEPT = re.compile(r"^integration (\d+) -+$")
_FIELD = re.compile(r"^(scale-square|step_size|err_loc  |next_step) = (\S+)$")


def _parse_trace(text: str, t_start: float, sign: float) -> Tuple[Step, ...]:
    """Accepted steps of one integrator call, from its trace lines.

    An acceptance is the line "integration <k> ---..." followed by the four
    lines scale-square, step_size, err_loc and next_step; rejection and
    breakdown lines before it belong to that step.
    """
    steps = []
    rejections, breakdown = 0, False
    t = t_start
    fields: Optional[dict] = None
    for line in text.splitlines():
        match = _ACCEPT.match(line)
        if match:
            fields = {"index": int(match.group(1))}
            continue
        match = _FIELD.match(line)
        if match and fields is not None:
            key, value = match.groups()
            fields[key] = int(value) if key == "scale-square" else float(value)
            if len(fields) == 5:
                t += sign * fields["step_size"]
                steps.append(Step(index=fields["index"], t=t, step_size=fields["step_size"],
                                  err_loc=fields["err_loc  "], next_step=fields["next_step"],
                                  squarings=fields["scale-square"], rejections=rejections,
                                  breakdown=breakdown))
                fields, rejections, breakdown = None, 0, False
        elif line.startswith("stepsize rejected, stepping down to:"):
            rejections += 1
        elif line.startswith("happy breakdown: mbrkdwn ="):
            breakdown = True
    return tuple(steps)


def _as_vector(v: Any, n: int) -> np.ndarray:
    arr = np.asarray(v)
    if arr.ndim != 1 or arr.shape[0] != n:
        raise ValueError("v must be a vector of length n = %d, got shape %s" % (n, arr.shape))
    return np.array(arr, dtype=np.complex128, order="C")  # a copy: the caller's v is left alone


def _as_times(t: Any) -> Tuple[np.ndarray, bool]:
    arr = np.asarray(t, dtype=np.float64)
    if arr.ndim > 1 or arr.size == 0:
        raise ValueError("t must be a number or a non-empty 1-D sequence of times")
    if not np.all(np.isfinite(arr)):
        raise ValueError("t must be finite, got %s" % (t,))
    if arr.ndim == 1 and np.any(np.diff(arr) < 0):
        raise ValueError("a sequence of times must be non-decreasing")
    return np.atleast_1d(arr), arr.ndim == 0


def _blank_info(t_reached: float, m: int, anorm: float, tol: float) -> Info:
    """Record of an interval done without the integrator (nothing to do, or
    an exact result)."""
    return Info(n_products=0, n_exponentials=0, n_squarings=0, n_steps=0, n_rejections=0,
                t_reached=t_reached, step_limit=False, breakdown=False, krylov_dim=m,
                t_breakdown=None, min_step=0.0, max_step=0.0, max_err=0.0, sum_err=0.0,
                m=m, anorm=anorm, tol=tol, seconds=0.0)


def _combine(parts: Sequence[Info]) -> Info:
    """Totals over the intervals of a sequence of times."""
    ran = [p for p in parts if p.n_steps > 0]
    broke = [p for p in parts if p.breakdown]
    first = parts[0]
    return Info(
        n_products=sum(p.n_products for p in parts),
        n_exponentials=sum(p.n_exponentials for p in parts),
        n_squarings=sum(p.n_squarings for p in parts),
        n_steps=sum(p.n_steps for p in parts),
        n_rejections=sum(p.n_rejections for p in parts),
        t_reached=parts[-1].t_reached,
        step_limit=any(p.step_limit for p in parts),
        breakdown=bool(broke),
        krylov_dim=min((p.krylov_dim for p in broke), default=first.m),
        t_breakdown=broke[0].t_breakdown if broke else None,
        min_step=min((p.min_step for p in ran), default=0.0),
        max_step=max((p.max_step for p in ran), default=0.0),
        max_err=max((p.max_err for p in ran), default=0.0),
        sum_err=sum(p.sum_err for p in parts),
        m=first.m, anorm=first.anorm, tol=first.tol,
        seconds=sum(p.seconds for p in parts),
        steps=tuple(s for p in parts for s in p.steps),
        trace_text="".join(p.trace_text for p in parts),
        intervals=tuple(parts),
    )


def expmv(A: MatrixLike, v: Any, t: Union[float, Sequence[float], np.ndarray], *,
          tol: float = 1e-8, m: Optional[int] = None, anorm: Optional[float] = None,
          trace: bool = False) -> Tuple[np.ndarray, Info]:
    """Compute w = exp(t*A) @ v with the module's Krylov integrator.

    Parameters
    ----------
    A : sparse matrix or array, dense array, or tuple ``(values, rows, cols, n)``
        Square matrix of order n with at most `CAPACITY` entries; triplets are
        0-based, as SciPy's COO format. It replaces the store's contents.
    v : array_like, shape (n,)
        Start vector, real or complex.
    t : float or sequence of float
        Signed time, or a non-decreasing sequence of times. For a sequence,
        w has one row per time and each row is obtained from the previous one
        by integrating from the previous time to the next (the first from 0).
    tol : float, optional
        Requested accuracy (local error per unit of time). Values <= 2**-52
        are raised to 2**-26 by the integrator.
    m : int, optional
        Largest Krylov dimension, 1 <= m <= n - 1. Default: ``min(30, n - 1)``.
        Unused for n = 1, where the result is exp(t*a11)*v directly.
    anorm : float, optional
        Positive norm estimate of A. Default: the 1-norm of A (largest
        column sum of absolute values).
    trace : bool, optional
        Capture the integrator's trace (written to the process's standard
        output) into ``info.trace_text`` and ``info.steps`` instead of
        letting it through.

    Returns
    -------
    w : ndarray of complex128
        Shape (n,) for a single time, (len(t), n) for a sequence.
    info : Info
        Statistics of the run.

    Raises
    ------
    ValueError
        For a matrix that is not square or too large for the store, a v of
        the wrong shape, times that are not finite or decrease, or a tol, m
        or anorm out of range.

    Warns
    -----
    RuntimeWarning
        When the integrator stops after `STEP_LIMIT` steps; w is then the
        result at ``info.t_reached`` (for a sequence, the next interval starts
        from there), and ``info.step_limit`` is True.

    Notes
    -----
    When A @ v is exactly zero (A = 0, or v in the null space of A),
    exp(t*A) @ v = v and the integrator is not called.

    Examples
    --------
    >>> import scipy.sparse as sp
    >>> A = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(100, 100))
    >>> w, info = expmv(A, np.ones(100), 0.5)
    >>> info.n_steps >= 1
    True
    """
    vals, rows, cols, n = _coo(A)
    v = _as_vector(v, n)
    times, scalar = _as_times(t)
    tol = float(tol)
    if not (math.isfinite(tol) and tol >= 0.0):
        raise ValueError("tol must be a finite number >= 0, got %r" % (tol,))
    if anorm is None:
        anorm = _norm1(vals, rows, cols, n)
    else:
        anorm = float(anorm)
        if not (math.isfinite(anorm) and anorm > 0.0):
            raise ValueError("anorm must be a finite number > 0, got %r" % (anorm,))
    if m is None:
        m = default_m(n)
    elif (not isinstance(m, numbers.Integral) or isinstance(m, bool)) or (n > 1 and not 1 <= m <= n - 1):
        raise ValueError("m must be an integer in 1 .. n-1 = %d, got %r" % (n - 1, m))
    m = int(m)

    A_csr = _csr(vals, rows, cols, n)
    _fill_store(vals, rows, cols, n)
    runner = _Runner(A_csr, n, m, tol, anorm, trace)

    out = np.empty((len(times), n), dtype=np.complex128)
    parts = []
    w, t_now = v, 0.0
    for i, target in enumerate(times):
        w, part = runner.advance(w, t_now, float(target) - t_now, float(target))
        t_now = part.t_reached
        out[i] = w
        parts.append(part)
    if scalar:
        return out[0], parts[0]
    return out, _combine(parts)


class _Runner:
    """Calls of the integrator for one matrix, with workspaces sized once."""

    def __init__(self, A_csr: sp.csr_matrix, n: int, m: int, tol: float, anorm: float,
                 trace: bool) -> None:
        self.A, self.n, self.m, self.tol, self.anorm, self.trace = A_csr, n, m, tol, anorm, trace
        if n > 1:
            lwsp, liwsp = workspace_sizes(n, m)
            # complex128 and int32, contiguous: the integrator writes its
            # statistics into these very arrays.
            self.wsp = np.zeros(lwsp, dtype=np.complex128)
            self.iwsp = np.zeros(liwsp, dtype=np.int32)

    def advance(self, w: np.ndarray, t_from: float, dt: float, target: float) -> Tuple[np.ndarray, Info]:
        """w at time t_from -> w at t_from + dt (or where the step limit stops)."""
        blank = _blank_info(target, self.m, self.anorm, self.tol)
        if dt == 0.0 or not np.any(w):
            return w.copy(), blank
        if self.n == 1:
            return w * np.exp(dt * self.A[0, 0]), blank
        if not np.any(self.A @ w):
            # exp(dt*A) w = w exactly; the integrator would meet a zero
            # Hessenberg matrix in its small exponential and fail.
            return w.copy(), blank

        text = ""
        start = time.perf_counter()
        if self.trace:
            with _capture_fd1() as captured:
                result = krylom.krylom(self.m, dt, w, self.tol, self.anorm, self.wsp, self.iwsp, 1, 0)
            text = captured[0]
        else:
            result = krylom.krylom(self.m, dt, w, self.tol, self.anorm, self.wsp, self.iwsp, 0, 0)
        seconds = time.perf_counter() - start

        s = self.wsp[:10].real.copy()
        iw = self.iwsp[:7].copy()
        n_steps = int(iw[3])
        reached = float(s[7])  # signed time reached within this call
        cut = n_steps >= STEP_LIMIT and abs(reached) < abs(dt)
        sign = math.copysign(1.0, dt)
        breakdown = bool(iw[5])
        info = Info(
            n_products=int(iw[0]), n_exponentials=int(iw[1]), n_squarings=int(iw[2]),
            n_steps=n_steps, n_rejections=int(iw[4]),
            t_reached=t_from + reached if cut else target,
            step_limit=cut, breakdown=breakdown, krylov_dim=int(iw[6]),
            t_breakdown=t_from + sign * float(s[6]) if breakdown else None,
            min_step=float(s[0]), max_step=float(s[1]), max_err=float(s[4]), sum_err=float(s[5]),
            m=self.m, anorm=self.anorm, tol=self.tol, seconds=seconds,
            steps=_parse_trace(text, t_from, sign) if self.trace else (),
            trace_text=text,
        )
        return np.asarray(result), info
