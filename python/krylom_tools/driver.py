"""The pipeline under expmv and expm_multiply: the checks of the arguments,
the plan, the runs over the times and the columns (the engine, the dense
exponential, the exact cases), the a-posteriori check and the Info records."""
from __future__ import annotations

import cmath
import math
import numbers
import os
import sys
import time
import warnings
from typing import Any, Callable, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import scipy.sparse as sp

from . import backends, planning
from .planning import Plan
from .diagnostics import AccuracyWarning, RangeWarning, StepLimitWarning
from .matrix import Csr, Operator, as_csr, as_operator, csr_norm1, is_matrix_free, norm2, operator_norm1
from .matrix import structure as structure_of
from .records import Info, RunStats, combine, replaced, vouched
from .tracing import format_steps, steps_from_records

__all__ = ["DEFAULT_MAX_STEPS", "EPS", "MAX_STEPS_LIMIT", "smallest_tol"]

#: Step budget of one call of expmv when none is given.
DEFAULT_MAX_STEPS = 100000
#: 2**-52: the spacing of doubles at 1.
EPS = 2.0 ** -52

_METHODS = ("auto", "arnoldi", "lanczos", "dense")
_LARGEST = 1.7976931348623157e308
# |dt| * ||A|| up to which one interval is w + dt A w (exact to rounding)
_TINY_STEP = 2.0 ** -53
# threads is a C int in the engine
_MAX_THREADS = 2 ** 31 - 1
_STRUCTURES = ("general", "hermitian", "-ih", "+ih")


def smallest_tol(anorm: float, span: float) -> float:
    """The smallest relative tol double precision can deliver over a path of
    length `span` for a matrix of norm `anorm`.

    Each step of the integrator records a local error of at least
    ``anorm * 2**-52``; over the path these add up to
    ``2**-52 * anorm * span``, and w itself is never more accurate than
    2**-52.

    Parameters
    ----------
    anorm : float
        Norm of A (its 1-norm, as `norm1` gives it, is what `expmv` uses).
    span : float
        Length of the path in time: ``abs(t)`` for one time, the sum of the
        lengths of the intervals for a sequence of times (the first from 0).

    Returns
    -------
    float
        ``max(2**-52, 2**-52 * anorm * span)``. `expmv` refuses a tol below
        it with ValueError naming it.

    See Also
    --------
    expmv, Info.floor

    Examples
    --------
    >>> from krylom_tools import smallest_tol
    >>> print("%.3g" % smallest_tol(1e3, 10.0))
    2.22e-12
    >>> smallest_tol(0.5, 1.0) == 2.0 ** -52
    True
    """
    return max(EPS, EPS * anorm * span)


def tolerance(error: str, tol: float, anorm: float, span: float,
              norm_name: str = "||A||_1") -> Tuple[float, float]:
    """(floor, tol per unit time) of a run over a path of length span, floor
    being smallest_tol (relative to ||w||, as Info.accuracy): for the
    relative norm a tol below smallest_tol raises ValueError naming it (and
    norm_name, "anorm" when the caller gave the norm)."""
    floor = smallest_tol(anorm, span)
    if error != "relative":
        return floor, tol
    if tol < floor:
        raise ValueError("tol = %.3g is below what double precision can deliver for this problem: "
                         "the smallest tol is %.3g (2**-52 * %s * |t| = %.3g * %.3g, at least "
                         "2**-52)" % (tol, floor, norm_name, anorm, span))
    # a span far below tol: the per-unit tolerance stays a finite double
    return floor, (min(tol / span, _LARGEST) if span > 0 else tol)


def _scalar_part(op: Csr, shape: str, anorm: float) -> Tuple[float, float]:
    """(shift, a bound of ||A - shift*I||_1) of a stored A. shift: the real
    part of trace(A)/n where it lowers the 1-norm (0 for A = +-i H). The bound
    takes ||A||_1 = max_j c_j (c_j the column sums of |A|) and the diagonal
    only: ||A - shift*I||_1 = max_j (c_j - |a_jj| + |a_jj - shift|) <=
    ||A||_1 - min_j (|a_jj| - |a_jj - shift|), exact for a constant diagonal."""
    if shape in ("-ih", "+ih"):
        return 0.0, anorm
    diag = op.diagonal()
    sigma = (float(diag.sum()) if diag.dtype.kind != "c" else float(diag.real.sum())) / op.n
    if sigma == 0.0 or not math.isfinite(sigma):
        return 0.0, anorm
    if diag.dtype.kind != "c":
        high = diag.item(diag.argmax())
        if high == diag.item(diag.argmin()):
            # a constant real diagonal: every |a_jj| - |a_jj - shift| is this one
            return _shift_bound(anorm, sigma, abs(high) - abs(high - sigma))
    lower = np.abs(diag)
    np.subtract(lower, np.abs(diag - sigma), out=lower)
    # arg-reductions: cheaper than min() on short arrays
    return _shift_bound(anorm, sigma, lower.item(lower.argmin()))


def _shift_bound(anorm: float, sigma: float, gain: float) -> Tuple[float, float]:
    """_scalar_part's answer from gain = min_j (|a_jj| - |a_jj - sigma|):
    (sigma, ||A||_1 - gain, at least 0) where that lowers ||A||_1, else
    (0, ||A||_1)."""
    norm = anorm - gain
    if not norm < anorm:
        return 0.0, anorm
    return sigma, max(norm, 0.0)


def _as_block(v: Any, n: Optional[int]) -> Tuple[np.ndarray, bool, np.dtype]:
    """v as an (n, k) array of float64 or complex128 (a copy), whether it
    was one vector, and its own dtype. A sparse v is made dense."""
    if sp.issparse(v):
        v = v.toarray()
    arr = np.asarray(v)
    if arr.dtype.kind not in "biufc":
        raise ValueError("v must hold numbers, got values of type %s" % arr.dtype)
    if arr.ndim not in (1, 2) or (n is not None and arr.shape[0] != n) or arr.shape[0] == 0:
        raise ValueError("v must be of shape (n,) or (n, k) with n = %s, got shape %s"
                         % (n if n is not None else "the order of A", arr.shape))
    dtype = np.complex128 if arr.dtype.kind == "c" else np.float64
    columns = 1 if arr.ndim == 1 else arr.shape[1]
    block = np.array(arr.reshape(arr.shape[0], columns), dtype=dtype, order="F")
    if not _finite(block.T):  # (C-contiguous: arg-reductions follow C order)
        raise ValueError("v has an entry that is not finite")
    return block, arr.ndim == 1, arr.dtype


def _finite(x: np.ndarray) -> bool:
    """True when every entry of x is finite. For real x from its extremes:
    argmax and argmin (cheaper than max and min on short arrays) give a nan
    where there is one; for complex x a finite sum needs finite entries, and
    they are looked at only otherwise."""
    if x.size == 0:
        return True
    if x.dtype.kind == "c":
        return cmath.isfinite(complex(x.sum())) or bool(np.all(np.isfinite(x)))
    return math.isfinite(x.item(x.argmax())) and math.isfinite(x.item(x.argmin()))


def _nonzero(w: np.ndarray) -> bool:
    """True when w has an entry that is not 0 (a NaN counts): for real w
    from its extremes (argmax first, argmin only where the largest entry is
    0), which is cheaper than counting the nonzero entries."""
    if w.dtype.kind == "c":
        return bool(w.any())
    return w.item(w.argmax()) != 0.0 or w.item(w.argmin()) != 0.0


def _input_dtype(A: Any) -> Optional[np.dtype]:
    """The dtype of A's values as given (None for a callable, which has none)."""
    if isinstance(A, (tuple, list)) and len(A) == 4 and isinstance(A[3], numbers.Integral):
        return np.asarray(A[0]).dtype
    dtype = getattr(A, "dtype", None)
    return np.dtype(dtype) if dtype is not None else None


_DOUBLE = np.dtype(np.float64)
_COMPLEX = np.dtype(np.complex128)


def result_dtype(dtypes: Sequence[Optional[np.dtype]], is_complex: bool) -> np.dtype:
    """The dtype of w, as SciPy keeps it: single precision (float32,
    complex64) when every input is single precision or less, else double;
    complex when the problem is. The run itself is in double precision."""
    for d in dtypes:
        if d is _DOUBLE:  # the common case: double precision
            return _COMPLEX if is_complex else _DOUBLE
    given = [d for d in dtypes if d is not None]
    single = bool(given) and _DOUBLE not in given and all(d.kind in "fc" and d.itemsize <= (8 if d.kind == "c" else 4)
                                 for d in given)
    if is_complex:
        return np.dtype(np.complex64 if single else np.complex128)
    return np.dtype(np.float32 if single else np.float64)


def _as_times(t: Any) -> Tuple[np.ndarray, bool]:
    if type(t) is float:
        if not math.isfinite(t):
            raise ValueError("t must be finite, got %s" % (t,))
        return np.array([t]), True
    arr = np.asarray(t)
    if arr.dtype.kind not in "biuf" or arr.ndim > 1 or arr.size == 0:
        raise ValueError("t must be a real number or a non-empty 1-D sequence of real times")
    arr = arr.astype(np.float64)
    if not np.all(np.isfinite(arr)):
        raise ValueError("t must be finite, got %s" % (t,))
    if arr.ndim == 1:
        steps = np.diff(arr)
        if np.any(steps < 0) and np.any(steps > 0):
            raise ValueError("a sequence of times must be monotone (non-decreasing or non-increasing)")
    return np.atleast_1d(arr), arr.ndim == 0


#: The largest step budget the engine takes (a C long).
MAX_STEPS_LIMIT = 2 ** 63 - 1


def _check_int(name: str, value: Any, low: int, high: Optional[int] = None) -> int:
    if type(value) is int and value >= low and (high is None or value <= high):
        return value
    if (not isinstance(value, numbers.Integral) or isinstance(value, bool) or value < low
            or (high is not None and value > high)):
        if high is None:
            raise ValueError("%s must be an integer >= %d, got %r" % (name, low, value))
        raise ValueError("%s must be an integer in %d .. %d, got %r" % (name, low, high, value))
    return int(value)


def real_number(name: str, value: Any) -> float:
    """value as a float, or TypeError naming the argument when it is not a
    real number (a string, None, an array of several values ...)."""
    if type(value) is float:
        return value
    if isinstance(value, (bool, np.bool_)) or not (
            isinstance(value, numbers.Real)
            or (isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind in "iuf")):
        raise TypeError("%s must be a real number, got %r" % (name, value))
    return float(value)


def _stops(answer: Any) -> bool:
    """True when a progress callback's answer asks to stop: False, NumPy's
    False_ included (None and any other answer go on)."""
    return answer is False or (isinstance(answer, np.bool_) and not answer)


def _check_threads(threads: Any) -> int:
    """threads as an int in 1 .. 2**31 - 1, cut to the processors this
    process may run on (the results do not depend on the number)."""
    if type(threads) is int and threads == 1:
        return 1
    if (not isinstance(threads, numbers.Integral) or isinstance(threads, bool)
            or not 1 <= threads <= _MAX_THREADS):
        raise ValueError("threads must be an integer in 1 .. %d, got %r" % (_MAX_THREADS, threads))
    try:
        processors = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        processors = os.cpu_count() or 1
    return min(int(threads), max(1, processors))


class _Progress:
    """Progress over the whole call: a tqdm bar (shown after about a second)
    or the caller's callable(t_reached, steps)."""

    def __init__(self, progress: Any, total: float) -> None:
        self.total = total
        self.done = 0.0
        self.bar: Any = None
        self.terminal = False
        self.user: Optional[Callable[[float, int], Any]] = None
        if callable(progress):
            self.user = progress
        elif progress:
            from tqdm import tqdm

            try:
                columns: Optional[int] = os.get_terminal_size(sys.stderr.fileno()).columns
            except (OSError, ValueError, AttributeError):  # not a terminal
                columns = None
            self.terminal = columns is not None
            # A bar over the whole width would push the terminal's echo of
            # Ctrl-C ("^C") onto the next line, and the bar's clearing with it.
            self.bar = tqdm(total=1.0, delay=1.0, desc="expmv t = 0", leave=False,
                            ncols=max(20, columns - 6) if columns else None,
                            bar_format="{desc} {percentage:3.0f}%|{bar}| [{elapsed}<{remaining}]")

    def hook(self) -> Optional[Callable[[float, int], bool]]:
        if self.bar is None and self.user is None:
            return None

        def report(t_reached: float, steps: int) -> bool:
            if self.bar is not None:
                fraction = min(1.0, (self.done + abs(t_reached)) / self.total) if self.total else 1.0
                self.bar.set_description_str("expmv t = %.4g" % t_reached, refresh=False)
                # update(), not refresh(): tqdm then knows the bar was shown and clears it on close
                self.bar.update(fraction - self.bar.n)
                return True
            return self.user is None or not _stops(self.user(t_reached, steps))

        return report

    def close(self, interrupted: bool = False) -> None:
        if self.bar is not None:
            bar, self.bar = self.bar, None
            bar.close()
            if interrupted and self.terminal:
                # the rest of the line too: the "^C" the terminal echoed after the bar
                sys.stderr.write("\r\x1b[K")
                sys.stderr.flush()


class Facts:
    """What every interval of every column of one call shares: the operator,
    the plan, ||A|| (anorm, for the floor, the accuracy and the check) and
    the norm the integrator is given (run_anorm, that of A - shift*I), the
    tolerances, the step budget, trace and threads, the length of the path
    in time and the progress meter over it. _run_krylov fills in the
    backend, the product, the progress hook and the engine's keywords
    (extra) where they are missing. Set up once per call and not changed
    once a run reads it. (The distributed path's op is a PETSc Mat.)"""

    __slots__ = ("op", "plan", "anorm", "tol", "tol_per_time", "floor", "error", "max_steps",
                 "trace", "threads", "shift", "run_anorm", "span", "meter", "backend", "matvec",
                 "hook", "extra")

    def __init__(self, op: Any, plan: Plan, anorm: float, tol: float, tol_per_time: float,
                 floor: float, error: str, max_steps: int, trace: bool = False, threads: int = 1,
                 shift: float = 0.0, run_anorm: Optional[float] = None, span: float = 0.0,
                 meter: Any = None, backend: Any = None,
                 matvec: Optional[Callable[[np.ndarray], np.ndarray]] = None, hook: Any = None,
                 extra: Optional[dict] = None) -> None:
        self.op, self.plan, self.anorm, self.tol = op, plan, anorm, tol
        self.tol_per_time, self.floor, self.error, self.max_steps = tol_per_time, floor, error, max_steps
        self.trace, self.threads, self.shift = trace, threads, shift
        self.run_anorm = anorm if run_anorm is None else run_anorm
        self.span, self.meter, self.backend, self.matvec = span, meter, backend, matvec
        self.hook, self.extra = hook, extra


def _with_facts(f: Facts, **changes: Any) -> Facts:
    """A copy of f with the given fields changed."""
    g = Facts.__new__(Facts)
    for name in Facts.__slots__:
        setattr(g, name, changes[name] if name in changes else getattr(f, name))
    return g


def _expmv(A: Any, v: Any, t: Any, tol: Any, m: Optional[int], anorm: Any, method: str,
           structure: Optional[str], error: str, max_steps: int, progress: Any, trace: bool,
           threads: int, floor_warning: bool, range_warning: bool) -> Tuple[np.ndarray, Info]:
    """expmv; with floor_warning False no AccuracyWarning is given (for a
    caller whose tol aims at the floor itself), with range_warning False no
    RangeWarning (for a caller that reruns a w outside the double range)."""
    started = time.perf_counter()
    asked = _check_settings(method, error, structure, max_steps, threads, m, tol, trace)
    op = _operator(A, v)
    V, one_vector, v_dtype = _as_block(v, op.n)
    times, scalar = _as_times(t)
    V, is_complex = _in_run_dtype(op, V)
    w_dtype = result_dtype([_input_dtype(A), v_dtype], is_complex)
    anorm, norm_name = _norm_of(op, anorm)
    # the path in time: 0 -> t[0] -> t[1] ...
    points = np.array([0.0, times[0]]) if scalar else np.concatenate([[0.0], times])
    facts = _facts(op, asked, anorm, norm_name, is_complex, points)
    facts.meter = _Progress(progress, facts.span * V.shape[1])
    parts, out = _run_all(facts, V, times, points)
    seconds = time.perf_counter() - started
    w = out[0] if scalar else out
    if one_vector:
        w = w[..., 0]
    parts = [vouched(part, asked.tol) for part in parts]
    info = combine(parts, seconds=seconds, intervals=() if scalar else tuple(parts))
    _warn(info, asked.tol, floor_warning)
    if range_warning:
        warn_range(out, V, 3)
    return w.astype(w_dtype, copy=False), info


class _Asked(NamedTuple):
    """The caller's settings of one call, checked."""
    method: str
    structure: Optional[str]
    m: Optional[int]
    error: str
    tol: float
    max_steps: int
    trace: bool
    threads: int


def _check_settings(method: str, error: str, structure: Optional[str], max_steps: Any, threads: Any,
                    m: Any, tol: Any, trace: Any) -> _Asked:
    """The settings' checks, in the order the errors are raised."""
    if method not in _METHODS:
        raise ValueError("method must be one of %s, got %r" % (", ".join(_METHODS), method))
    if error not in ("relative", "absolute"):
        raise ValueError("error must be 'relative' or 'absolute', got %r" % (error,))
    if structure is not None and structure not in _STRUCTURES:
        raise ValueError("structure must be one of %s, got %r" % (", ".join(_STRUCTURES), structure))
    max_steps = _check_int("max_steps", max_steps, 1, MAX_STEPS_LIMIT)
    threads = _check_threads(threads)
    if m is not None:
        m = _check_int("m", m, 1)
    tol = real_number("tol", tol)
    if not isinstance(trace, (bool, np.bool_)):
        raise ValueError("trace must be True or False, got %r" % (trace,))
    if not (math.isfinite(tol) and tol > 0.0):
        raise ValueError("tol must be a finite number > 0, got %r" % (tol,))
    return _Asked(method, structure, m, error, tol, max_steps, trace, threads)


def _operator(A: Any, v: Any) -> Union[Csr, Operator]:
    if is_matrix_free(A):
        n_hint = np.shape(v)[0] if np.ndim(v) >= 1 else None
        return as_operator(A, n_hint)
    return as_csr(A)


def _in_run_dtype(op: Union[Csr, Operator], V: np.ndarray) -> Tuple[np.ndarray, bool]:
    """(V in the run's dtype, whether the run is complex: A or v is, or a
    matrix-free A gives a complex product)."""
    is_complex = op.is_complex or V.dtype.kind == "c"
    if isinstance(op, Operator) and not is_complex:
        probe = np.asarray(op.matvec(np.ones(op.n)))
        if probe.dtype.kind == "c":
            is_complex = True
    if is_complex:
        V = V.astype(np.complex128, copy=False)
    return V, is_complex


def _norm_of(op: Union[Csr, Operator], anorm: Any) -> Tuple[float, str]:
    """(||A||, its name in messages): the 1-norm of A, or the caller's anorm."""
    if anorm is None:
        anorm = csr_norm1(op) if isinstance(op, Csr) else operator_norm1(op)
        if isinstance(op, Operator) and not math.isfinite(anorm):
            raise ValueError("A @ x is not finite for a finite x: A has a value that is not finite")
        return anorm, "||A||_1"
    anorm = real_number("anorm", anorm)
    if not (math.isfinite(anorm) and anorm > 0.0):
        raise ValueError("anorm must be a finite number > 0, got %r" % (anorm,))
    return anorm, "anorm"


def _facts(op: Union[Csr, Operator], asked: _Asked, anorm: float, norm_name: str, is_complex: bool,
           points: np.ndarray) -> Facts:
    """The call's facts: the tolerances over the path `points`, the
    structure, the scalar part taken off A and the plan."""
    method, structure, error, tol = asked.method, asked.structure, asked.error, asked.tol
    n = op.n
    if len(points) == 2:  # one interval, from 0
        span = interval = abs(float(points[1]))
    else:
        lengths = np.abs(np.diff(points))
        span = float(lengths.sum())
        interval = float(lengths.max())
    floor, tol_per_time = tolerance(error, tol, anorm, span, norm_name)
    if structure is not None:
        shape, detected = structure, False
    elif isinstance(op, Csr) and method in ("auto", "lanczos"):
        shape, detected = structure_of(op), True
    else:
        shape, detected = "general", False
    nnz = float(op.nnz) if isinstance(op, Csr) else float(max(10 * n, 20000))
    shift, run_anorm = 0.0, anorm
    if isinstance(op, Csr) and n > 1 and error == "relative":
        shift, shifted = _scalar_part(op, "general" if method == "arnoldi" else shape, anorm)
        if norm_name == "||A||_1":  # the norm computed here, not the caller's
            run_anorm = max(shifted, EPS * anorm)  # A = shift*I exactly: 0
    # the cost model on A - shift*I, which the integrator works with
    plan = planning.plan(method, asked.m, n, nnz, is_complex, shape, detected, run_anorm, tol_per_time,
                         interval if span > 0 else 1.0)
    return Facts(op, plan, anorm, tol, tol_per_time, floor, error, asked.max_steps, asked.trace,
                 asked.threads, shift, run_anorm, span)


def _run_all(f: Facts, V: np.ndarray, times: np.ndarray,
             points: np.ndarray) -> Tuple[List[Info], np.ndarray]:
    """Every time and column: (the Info of each time, out with the result of
    time i and column j in out[i, :, j]), progress shown over the whole call
    by f.meter."""
    meter = f.meter
    try:
        if V.shape[1] == 0 or f.plan.method == "dense":
            out = np.empty((len(times), V.shape[0], V.shape[1]), dtype=V.dtype)
            if V.shape[1] == 0:
                none = _with_facts(f, plan=Plan("exact", 0, "v has no columns"))
                return [_exact(none, float(ti), none.plan.why) for ti in times], out
            return _run_dense(f, V, times, out), out
        return _run_krylov(f, V, points)
    except KeyboardInterrupt:
        meter.close(interrupted=True)
        raise
    finally:
        meter.close()


def _exact(f: Facts, t_reached: float, why: str) -> Info:
    plan = f.plan
    return Info(n_products=0, n_exponentials=0, n_squarings=0, n_steps=0, n_rejections=0,
                t_reached=t_reached, step_limit=False, breakdown=False, krylov_dim=plan.m,
                t_breakdown=None, min_step=0.0, max_step=0.0, max_err=0.0, sum_err=0.0,
                m=plan.m, anorm=f.anorm, tol=f.tol, seconds=0.0, method="exact", why=why,
                error=f.error, accuracy=0.0, max_steps=f.max_steps, n_runs=0)


def _run_dense(f: Facts, V: np.ndarray, times: np.ndarray, out: np.ndarray) -> List[Info]:
    import scipy.linalg

    op, anorm, tol, error = f.op, f.anorm, f.tol, f.error
    n = op.n
    if isinstance(op, Csr):
        dense = op.scipy().toarray()
    else:
        dense = np.column_stack([np.asarray(op.matvec(e)) for e in np.eye(n)])
        if not np.all(np.isfinite(dense)):
            raise ValueError("A @ x is not finite for a finite x: A has a value that is not finite")
    dense = dense.astype(np.complex128 if V.dtype.kind == "c" or dense.dtype.kind == "c"
                         else np.float64)
    parts = []
    for i, ti in enumerate(times):
        # each time directly from 0: no error carried between the times
        E = scipy.linalg.expm(ti * dense)
        out[i] = E @ V
        # backward error of the scaled and squared Pade approximant; relative
        # to ||w|| times ||exp(tA)|| ||v|| / ||w||, which is large where w
        # decays much faster than exp(tA) (a v in its quickly decaying modes)
        accuracy = EPS / 2 * max(1.0, abs(ti) * anorm)
        if error == "relative":
            # 2-norms scaled by the largest entry (squares of tiny entries underflow)
            scale = np.max(np.abs(E))
            ratio = 1.0
            if scale > 0:
                norm_e = np.linalg.norm(E / scale, 2)
                for w_col, v_col in zip(np.atleast_2d(out[i].T), np.atleast_2d(V.T)):
                    big_w, big_v = np.max(np.abs(w_col)), np.max(np.abs(v_col))
                    if big_v == 0:
                        continue
                    if big_w == 0:
                        ratio = np.inf
                        break
                    ratio = max(ratio, float(np.exp(np.log(scale * norm_e) + np.log(big_v) - np.log(big_w)))
                                * np.linalg.norm(v_col / big_v) / np.linalg.norm(w_col / big_w))
            accuracy *= ratio
            # For a far from normal A the rounding of the approximant and of
            # its squarings can exceed that bound many times over. A second
            # exponential by another scaling rule errs apart from the first:
            # twice their difference bounds the first's error where the
            # second's is not larger.
            accuracy = max(accuracy, 2.0 * _discrepancy(out[i], _second_exponential(ti * dense) @ V))
        parts.append(Info(
            n_products=0, n_exponentials=1, n_squarings=0, n_steps=0, n_rejections=0,
            t_reached=float(ti), step_limit=False, breakdown=False, krylov_dim=0,
            t_breakdown=None, min_step=0.0, max_step=0.0, max_err=0.0, sum_err=0.0, m=0,
            anorm=anorm, tol=tol, seconds=0.0, method="dense", why=f.plan.why, error=error,
            accuracy=accuracy, max_steps=f.max_steps, memory=E.nbytes + dense.nbytes,
            amplified=error == "relative" and not accuracy <= 1.2 * tol))
    return parts


def _second_exponential(X: np.ndarray) -> np.ndarray:
    """exp(X) by the (6, 6) Pade approximant scaled by ||X||_inf alone (the
    engine's small exponential), or where the engine module is not built or
    declines X, SciPy's exponential of its Frechet derivative, scaled by the
    norm alone too."""
    import scipy.linalg

    if not np.any(X):
        return np.eye(X.shape[0], dtype=X.dtype)
    if backends.available():
        try:
            return backends.padm(X)
        except ValueError:
            pass
    return scipy.linalg.expm_frechet(X, np.zeros_like(X))[0]


def _discrepancy(W: np.ndarray, W2: np.ndarray) -> float:
    """The largest of ||w - w2|| / ||w|| over the columns (0 for w = 0),
    the 2-norms scaled by the largest entry."""
    worst = 0.0
    for w, w2 in zip(W.T, W2.T):
        big = float(np.max(np.abs(w)))
        if big == 0.0:
            continue
        d = np.linalg.norm((w - w2) / big) / np.linalg.norm(w / big)
        worst = d if not d <= worst else worst
    return worst


def _run_krylov(f: Facts, V: np.ndarray, points: np.ndarray,
                out: Optional[np.ndarray] = None) -> Tuple[List[Info], np.ndarray]:
    """The columns of V over the intervals of points on the integrator (the
    backend f gives, else the engine's or the store's): (the Info of each
    interval, out[i, :, j] the result of interval i and column j). Into the
    given out; without one, the one result of one column and one interval
    is out itself (no copy), else out is made here."""
    if f.matvec is None:
        _fill(f)
    k = V.shape[1]
    n_times = len(points) - 1
    if out is None and (k != 1 or n_times != 1):
        out = np.empty((n_times, V.shape[0], k), dtype=V.dtype)
    if k > 1 and f.threads == 1 and not f.trace and getattr(f.backend, "lockstep", False):
        assert out is not None
        return _run_lockstep(f, V, points, out), out
    per_interval: List[List[Info]] = [[] for _ in range(n_times)]
    budget = f.max_steps
    index = 1
    carry = _Carry(f)
    for col in range(k):
        w = V[:, col]  # never written: each interval's result is a new array
        accuracy = 0.0
        t_now = 0.0
        stopped = False
        for i in range(n_times):
            target = float(points[i + 1])
            dt = target - t_now
            # V is finite (checked); a result may not be
            if stopped or dt == 0.0 or not _nonzero(w) or (i > 0 and not _finite(w)):
                info = _idle(f, w, t_now, target, stopped, budget)
            else:
                w_new, info = _interval(f, w, t_now, dt, budget, index, accuracy)
                w, info = carry(V[:, col], w, w_new, info, accuracy, dt, budget - info.n_steps, index)
                budget -= info.n_steps
                index += info.n_steps
                accuracy = info.accuracy if info.accuracy == info.accuracy else accuracy
                t_now = info.t_reached
                stopped = info.step_limit or info.interrupted
                f.meter.done += abs(t_now - points[i]) if not stopped else 0.0
            if out is not None:
                out[i, :, col] = w
            per_interval[i].append(info)
    return [combine(p) for p in per_interval], (out if out is not None else _as_out(w, V))


class _Carry:
    """The error a column carries from the earlier times of a sequence into
    an interval, for A not normal by structure. The interval's result is
    exp(dt A) w + own error, and the carried error e reaches its end as
    exp(dt A) e, of norm at most g ||e||: g the least of exp(|dt| mu2) with
    mu2 a bound of the largest eigenvalue of the Hermitian part of sign(dt) A
    (Gershgorin's, which bounds the log-norm), sqrt(n) exp(|dt| mu) with mu
    the log-norm of sign(dt) A in the 1- or the max-norm, and
    exp(|dt| (mu1 + mu_max) / 2) (||M||_2^2 <= ||M||_1 ||M||_max); the 1-norm
    one keeps a Markov generator's g at sqrt(n) for any dt. Relative to ||w|| the carried accuracy is
    multiplied by g ||w_start|| / ||w_end||, which is large where w decays
    faster than the errors it carries. Where the accuracy so bounded is
    within tol the result stands; otherwise the time is computed again from
    the start vector in one interval (with its own check), and the better
    accounted of the two results is kept. Only for a stored A, whose
    Hermitian part is at hand; normal A (Hermitian, +-iH) carries its errors
    as its own local errors are taken to be carried: unchanged."""

    def __init__(self, f: Facts) -> None:
        self.f = f
        self.active = f.error == "relative" and f.plan.shape == "general" and isinstance(f.op, Csr)
        self.bounds: List[tuple] = []

    def growth(self, dt: float, tight: bool) -> float:
        """A bound of ||exp(dt A)||_2: from the row and column sums of |A|,
        or (tight) with the Hermitian part's own entries."""
        while len(self.bounds) < 1 + tight:
            self.bounds.append(_hermitian_part_bounds(self.f.op, len(self.bounds) == 1))
        log_g = _log_growth_bound(self.bounds, self.f.op.n, dt, tight, False)
        return math.exp(min(log_g, 700.0)) if log_g < math.inf else math.inf

    def _accuracy(self, info: Info, before: float, dt: float, ratio: float, tight: bool) -> float:
        factor = self.growth(dt, tight) * ratio
        if not factor > 1.0:
            return info.accuracy
        return info.accuracy + (factor - 1.0) * before if factor < math.inf else math.inf

    def __call__(self, v: np.ndarray, w: np.ndarray, w_new: np.ndarray, info: Info, before: float,
                 dt: float, left: int, index: int) -> Tuple[np.ndarray, Info]:
        """(w_new, info) of the interval over dt from w, the accuracy `before`
        carried in, or the time's result from the start vector v; left: the
        step budget after the interval, index: the number of its first step."""
        f = self.f
        if (not self.active or not before > 0.0 or info.n_steps == 0 or info.step_limit
                or info.interrupted or not info.accuracy == info.accuracy):
            return w_new, info
        end = norm2(np.asarray(w_new))
        with np.errstate(over="ignore"):
            ratio = norm2(np.asarray(w)) / end if end > 0 else math.inf
            accuracy = self._accuracy(info, before, dt, ratio, False)
            if not accuracy <= f.tol:
                accuracy = self._accuracy(info, before, dt, ratio, True)
        if accuracy == info.accuracy:
            return w_new, info
        chained = replaced(info, accuracy=accuracy,
                           amplified=info.amplified or (not info.at_floor and not accuracy <= 1.2 * f.tol))
        if accuracy <= f.tol or left <= 0:
            return w_new, chained
        w_again, again = _interval(f, v, 0.0, info.t_reached, left, index + info.n_steps, 0.0)
        if again.step_limit or again.interrupted or not again.accuracy < accuracy:
            w_keep, keep = w_new, chained
        else:
            w_keep, keep = w_again, again
        # the work of both runs
        work = {key: getattr(info, key) + getattr(again, key)
                for key in ("n_products", "n_exponentials", "n_squarings", "n_steps", "n_rejections",
                            "n_runs", "seconds")}
        return w_keep, replaced(keep, steps=info.steps + again.steps,
                                trace_text=info.trace_text + again.trace_text, **work)


def _log_growth_bound(bounds: list, n: int, dt: float, tight: bool, over: bool) -> float:
    """log of a bound of ||exp(dt A)||_2 (over: of its largest over [0, dt])
    from _hermitian_part_bounds' results (bounds[0] not tight, bounds[1]
    tight where asked): the least of the bounds _Carry names."""
    side = 0 if dt > 0 else 1
    mu2 = bounds[tight][side]
    mu1, mu_max = bounds[0][2 + side]
    if over:
        mu2, mu1, mu_max = max(mu2, 0.0), max(mu1, 0.0), max(mu_max, 0.0)
    root_n = 0.5 * math.log(max(n, 1))
    return min(abs(dt) * mu2, root_n + abs(dt) * mu1, root_n + abs(dt) * mu_max,
               0.5 * abs(dt) * (mu1 + mu_max))


def _row_sums(values: np.ndarray, indptr: np.ndarray) -> np.ndarray:
    """The sums of the CSR rows' values; 0 for an empty row (also the last
    ones, whose start is the end of values)."""
    sums = np.add.reduceat(np.append(values, 0.0), indptr[:-1])
    sums[indptr[1:] == indptr[:-1]] = 0.0
    return sums


def _finite_or_inf(x: Any) -> float:
    x = float(x)
    return x if math.isfinite(x) else math.inf


def _hermitian_part_bounds(op: Any, tight: bool) -> tuple:
    """(upper bound of the largest, minus a lower bound of the smallest)
    eigenvalue of H = (A + A^H) / 2 by Gershgorin's discs: with the radii
    of H's rows (tight), or their bound by half the off-diagonal row and
    column sums of |A| (one pass over the entries, no transpose); infinite
    for a matrix-free A. Not tight, the log-norms (in the 1-norm, in the
    max-norm) of A and of -A follow as a third and fourth entry."""
    if not isinstance(op, Csr):
        return math.inf, math.inf, (math.inf, math.inf), (math.inf, math.inf)
    A = op.scipy()
    if not tight:
        size = np.abs(A.data)
        rows = _row_sums(size, A.indptr)
        columns = np.bincount(A.indices, weights=size, minlength=op.n)
        diag = A.diagonal()
        magnitude, centre = np.abs(diag), diag.real
        rows -= magnitude
        columns -= magnitude
        radius = 0.5 * (rows + columns)
        high, low = _finite_or_inf(np.max(centre + radius)), _finite_or_inf(np.max(radius - centre))
        forward = (_finite_or_inf(np.max(centre + columns)), _finite_or_inf(np.max(centre + rows)))
        backward = (_finite_or_inf(np.max(columns - centre)), _finite_or_inf(np.max(rows - centre)))
        return high, low, forward, backward
    T = A.T.tocsr()  # rows sorted, duplicates kept
    if A.has_sorted_indices and np.array_equal(A.indptr, T.indptr) and np.array_equal(A.indices, T.indices):
        # a symmetric pattern in canonical order: H's entries entry by entry
        data = 0.5 * (A.data + T.data.conj())
        H = sp.csr_matrix((data, A.indices, A.indptr), shape=A.shape)
    else:
        H = sp.csr_matrix((A + A.conj().T) * 0.5)
    diag = H.diagonal()
    size = np.abs(H.data)
    radius = _row_sums(size, H.indptr)
    radius -= np.abs(diag)
    centre = diag.real
    return _finite_or_inf(np.max(centre + radius)), _finite_or_inf(np.max(radius - centre))


def _as_out(w: np.ndarray, V: np.ndarray) -> np.ndarray:
    """The one result w as out of shape (1, n, 1): w itself where it is a
    writable contiguous vector of V's dtype, else a copy."""
    n = V.shape[0]
    if (w.ndim == 1 and w.shape[0] == n and w.dtype == V.dtype and w.flags.c_contiguous
            and w.flags.writeable):
        return w.reshape(1, n, 1)
    out = np.empty((1, n, 1), dtype=V.dtype)
    out[0, :, 0] = w
    return out


def _fill(f: Facts) -> None:
    """f's backend (the engine's or the store's where f has none), its
    product in Python, progress hook and engine keywords."""
    op = f.op
    if f.backend is None:
        f.backend = (backends.engine_backend(op, f.run_anorm, f.error) if backends.available()
                     else backends.store_backend(op, f.run_anorm, f.error))
    # SciPy's matrix for the rare products in Python, made only when one is asked
    f.matvec = op.matvec if isinstance(op, Operator) else (lambda x: op.scipy().dot(x))
    f.hook = f.meter.hook()
    f.extra = _extra(f)


def _idle(f: Facts, w: np.ndarray, t_now: float, target: float, stopped: bool, budget: int) -> Info:
    """The Info of an interval a column does not integrate: it has stopped,
    the interval is empty, w is 0 or beyond the double range."""
    why = ("stopped" if stopped else "nothing to integrate" if not np.any(w)
           else "w beyond the double range")
    info = _exact(f, t_now if stopped else target, why)
    if stopped:
        info = replaced(info, step_limit=budget <= 0, method=f.plan.method)
    return info


#: At most this many columns run in one lockstep run, their workspaces
#: together within this many bytes (each column has its own). The lanes are
#: the block product's width (it sums up to 8 columns per pass over a row of
#: A): a wider run reads A no less often per row, and the vectors of its
#: columns between two products crowd each other out of the cache.
_LOCKSTEP_LANES = 8
_LOCKSTEP_BYTES = 1 << 30


class _Columns:
    """Where each column of a lockstep call stands: its accuracy so far, the
    time it reached, whether it stopped."""

    def __init__(self, k: int) -> None:
        self.accuracy = [0.0] * k
        self.t_now = [0.0] * k
        self.stopped = [False] * k


def _run_lockstep(f: Facts, V: np.ndarray, points: np.ndarray, out: np.ndarray) -> List[Info]:
    """_run_krylov's columns in lockstep, interval by interval: the columns
    that need the integrator run together (each product one pass over A), a
    column's a-posteriori check reruns it alone. Every result is that of the
    column run alone; the step budget is shared by all columns of the call as
    the steps are taken, so where it runs out, the columns that stop are not
    those a run column after column stops."""
    k = V.shape[1]
    n_times = len(points) - 1
    per_interval: List[List[Info]] = [[] for _ in range(n_times)]
    budget = f.max_steps
    # the columns as the rows of C-contiguous (k, n) blocks, the engine's
    # layout: W each column at the interval's start (for an F-ordered V its
    # own memory, never written: the caller still reads V), R its result
    W = np.ascontiguousarray(V.T)
    owned = not np.may_share_memory(W, V)
    R = np.empty_like(W)
    cols = _Columns(k)
    carry = _Carry(f)
    # columns per lockstep run: their workspaces together within _LOCKSTEP_BYTES
    one = backends.workspace_bytes(V.shape[0], f.plan.m, f.plan.basis, V.dtype.kind == "c")
    lanes = int(max(2, min(_LOCKSTEP_LANES, _LOCKSTEP_BYTES // max(one, 1))))
    for i in range(n_times):
        target = float(points[i + 1])
        infos, batch, ran = _lockstep_sort(f, W, R, cols, target, budget, i == 0)
        runs = _lockstep_groups(f, W, R, batch, lanes, float(points[i]), target, budget)
        budget = _lockstep_finish(f, W, R, batch, runs, cols, infos, target, budget)
        for col in range(k):
            info = infos[col]
            assert info is not None
            if col in ran:
                row, steps = R[col], info.n_steps
                w_new, info = carry(V[:, col], W[col], row, info, cols.accuracy[col],
                                    target - cols.t_now[col], budget, 0)
                budget -= info.n_steps - steps  # the steps of a run from the start
                if w_new is not row:
                    R[col] = w_new
                cols.accuracy[col] = info.accuracy if info.accuracy == info.accuracy else cols.accuracy[col]
                cols.t_now[col] = info.t_reached
                cols.stopped[col] = info.step_limit or info.interrupted
                f.meter.done += abs(cols.t_now[col] - points[i]) if not cols.stopped[col] else 0.0
            per_interval[i].append(info)
        out[i] = R.T
        if i + 1 < n_times:
            # the results start the next interval; its results go where the
            # starts were, unless those are V's
            W, R = R, (W if owned else np.empty_like(W))
            owned = True
    return [combine(p) for p in per_interval]


def _lockstep_sort(f: Facts, W: np.ndarray, R: np.ndarray, cols: _Columns, target: float,
                   budget: int, first: bool) -> Tuple[List[Optional[Info]], List[int], set]:
    """The interval up to target for each row of W that needs no integrator
    (its Info, its result into R's row); (the Infos, the columns that need
    the integrator: the batch, the columns that move at all). first: W's
    rows are the caller's columns, finite (checked)."""
    k = W.shape[0]
    infos: List[Optional[Info]] = [None] * k
    batch, ran = [], set()
    for col in range(k):
        w, dt = W[col], target - cols.t_now[col]
        # a first entry that is not 0 spares the test
        if (cols.stopped[col] or dt == 0.0 or not (w.item(0) != 0 or _nonzero(w))
                or not (first or _finite(w))):
            infos[col] = _idle(f, w, cols.t_now[col], target, cols.stopped[col], budget)
            R[col] = w
            continue
        ran.add(col)
        done = _interval_exact(f, w, cols.t_now[col], dt, budget)
        if done is not None:
            R[col], infos[col] = done
        else:
            batch.append(col)
    return infos, batch, ran


def _lockstep_groups(f: Facts, W: np.ndarray, R: np.ndarray, batch: List[int], lanes: int,
                     t_start: float, target: float, budget: int) -> dict:
    """The batch (every column in it starts at t_start: a column behind it
    has stopped) in lockstep runs of at most `lanes` columns, while the budget
    lasts; {column: (w, stats, started)} of the columns run, w in R's row
    where the group's rows are consecutive."""
    runs: dict = {}
    hook, meter = f.hook, f.meter
    taken = 0
    extra = f.extra
    for g in range(0, len(batch), lanes) if len(batch) > 1 else ():
        group = batch[g:g + lanes]
        if len(group) < 2 or budget - taken <= 0:
            break  # run alone (or found the budget spent)
        # consecutive columns as a view of W's rows (their results into R's),
        # others as a copy
        first, last = group[0], group[-1]
        if last - first + 1 == len(group):
            rows, into = W[first:last + 1], R[first:last + 1]
        else:
            rows, into = W[group], None
        started = time.perf_counter()
        base, width = meter.done, len(group)

        def report(t_reached: float, steps: int) -> bool:
            # the time every column of the group has reached, counted for each
            meter.done = base + (width - 1) * abs(t_reached - t_start)
            return hook(t_reached, steps)

        plan = f.plan
        Wn, stats = f.backend.run_block(rows, target - t_start,
                                        m=plan.m, tol=f.tol_per_time, anorm=f.run_anorm,
                                        basis=plan.basis, norm=f.error, shape=plan.shape,
                                        max_steps=budget - taken, budget=budget - taken,
                                        progress=None if hook is None else report,
                                        collect_steps=False, out=into, **extra)
        meter.done = base
        runs.update({c: (Wn[q], stats[q], started) for q, c in enumerate(group)})
        taken += sum(st.n_steps for st in stats)
    return runs


def _lockstep_finish(f: Facts, W: np.ndarray, R: np.ndarray, batch: List[int], runs: dict,
                     cols: _Columns, infos: List[Optional[Info]], target: float, budget: int) -> int:
    """Each batch column's result into R and its Info: the lockstep run's,
    checked, or a run of its own where no lockstep run took it. Returns the
    budget left."""
    pending = sum(r[1].n_steps for r in runs.values())
    row_bytes = R.strides[0]
    for col in batch:
        w, t_from = W[col], cols.t_now[col]
        attempt = _attempt(f, w, target - t_from)
        if col in runs:
            w_new, s, started = runs[col]
            pending -= s.n_steps
        elif budget - pending <= 0:
            R[col], infos[col] = w, replaced(_exact(f, t_from, "budget spent"),
                                             step_limit=True, method=f.plan.method)
            continue
        else:
            started = time.perf_counter()
            w_new, s = attempt(f.tol_per_time, budget - pending)
        # the check's reruns may take what no column of the batch took
        w_new, infos[col] = _interval_result(f, attempt, w, w_new, s, started, t_from, target - t_from,
                                             budget - pending, 0, cols.accuracy[col])
        if w_new.__array_interface__["data"][0] != R.__array_interface__["data"][0] + col * row_bytes:
            R[col] = w_new  # (the lockstep run's own result is in place)
        budget -= infos[col].n_steps
    return budget


def _interval(f: Facts, w: np.ndarray, t_from: float, dt: float, budget: int, index: int,
              accuracy_before: float) -> Tuple[np.ndarray, Info]:
    """One interval of one column on the integrator (n >= 3: smaller orders
    are dense)."""
    done = _interval_exact(f, w, t_from, dt, budget)
    if done is not None:
        return done
    started = time.perf_counter()
    attempt = _attempt(f, w, dt)
    w_new, s = attempt(f.tol_per_time, budget)
    return _interval_result(f, attempt, w, w_new, s, started, t_from, dt, budget, index,
                            accuracy_before)


def _exactly(f: Facts, w: np.ndarray, Aw: np.ndarray, t_from: float,
             dt: float) -> Optional[Tuple[np.ndarray, Info]]:
    """w's result without integrating, where A w = 0 or A w = shift*w."""
    shift = f.shift
    if not np.any(Aw):
        return w.copy(), _exact(f, t_from + dt, "A @ v = 0")
    if shift != 0.0 and np.array_equal(Aw, shift * w):
        # exp(dt*A) w = exp(dt*shift) w, the IEEE result where that leaves the double range
        with np.errstate(over="ignore", under="ignore"):
            return w * np.exp(dt * shift), _exact(f, t_from + dt, "A @ v = shift * v")
    return None


def _interval_exact(f: Facts, w: np.ndarray, t_from: float, dt: float,
                    budget: int) -> Optional[Tuple[np.ndarray, Info]]:
    """The interval's result where it needs no integrator: a step below
    rounding, or no budget left (None otherwise)."""
    if abs(dt) * f.anorm <= _TINY_STEP or budget <= 0:
        Aw = np.asarray(f.matvec(w))
        if not np.all(np.isfinite(Aw)):
            raise ValueError("A @ v is not finite: A has a value that is not finite")
        done = _exactly(f, w, Aw, t_from, dt)
        if done is not None:
            return done
        # A given anorm may be below ||A w||_1 / ||w||_1: the product itself
        # must be below rounding too (a necessary condition, summed over columns)
        if (abs(dt) * f.anorm <= _TINY_STEP
                and abs(dt) * np.abs(Aw).sum() <= 2 * _TINY_STEP * np.abs(w).sum()):
            # exp(dt A) w = w + dt A w + O((dt ||A||)^2), the rest below 2**-106 relative
            return w + dt * Aw, _exact(f, t_from + dt, "|t| * ||A|| <= 2**-53: w + t A w")
        if budget > 0:
            return None
        return w.copy(), replaced(_exact(f, t_from, "budget spent"), step_limit=True, method=f.plan.method)
    return None


def _attempt(f: Facts, w: np.ndarray, dt: float) -> Callable[..., Tuple[np.ndarray, RunStats]]:
    """One run of the integrator on w over dt, at a given tolerance, step
    budget and dimension."""
    backend, plan, hook, extra = f.backend, f.plan, f.hook, f.extra

    def attempt(tol_run: float, steps_left: int, m: int = plan.m) -> Tuple[np.ndarray, RunStats]:
        return backend.run(w, dt, m=m, tol=tol_run, anorm=f.run_anorm, basis=plan.basis,
                           norm=f.error, shape=plan.shape, max_steps=steps_left, progress=hook,
                           collect_steps=f.trace, threads=f.threads, **extra)

    return attempt


def _extra(f: Facts) -> dict:
    extra: dict = {}
    if f.backend.name == "engine" and f.error == "absolute":
        # the absolute norm steps as krylom.krylom does
        extra = dict(control="krylom")
    elif f.backend.name == "engine":
        extra = dict(shift=f.shift, dimension=f.plan.dimension)
    return extra


def _interval_result(f: Facts, attempt: Callable[..., Tuple[np.ndarray, RunStats]], w: np.ndarray,
                     w_new: np.ndarray, s: RunStats, started: float, t_from: float, dt: float,
                     budget: int, index: int, accuracy_before: float) -> Tuple[np.ndarray, Info]:
    """The interval's result and Info from the integrator's (w_new, stats s),
    with the a-posteriori check (further runs by attempt) where it is due."""
    plan, anorm, tol, error, trace = f.plan, f.anorm, f.tol, f.error, f.trace
    checked = math.nan
    due = False
    if error == "relative" and f.backend.name == "engine":
        due = _may_amplify(plan, s, tol)
        if not due and _screened(plan, s, tol) and not _bounded(f, dt, s, tol):
            s, due = _probed(f, w, dt, s, tol, budget)
    if due:
        s, checked = _proxy_checked(attempt, w_new, s, tol, f.tol_per_time, budget)
        if not checked <= tol:
            w_new, s, checked = _checked(attempt, w_new, s, tol, f.tol_per_time, budget,
                                         4 * EPS * anorm, plan.m)
    seconds = time.perf_counter() - started
    if s.breakdown and s.n_steps == 1 and s.krylov_dim == 1:
        # a breakdown at the first column: A w is a multiple of w, and only
        # then can it be 0 or shift*w, whose results are exact
        done = _exactly(f, w, np.asarray(f.matvec(w)), t_from, dt)
        if done is not None:
            return done
    if s.range > 0:
        w_new = beyond_range(np.asarray(w_new))
    elif s.range < 0:
        w_new = np.zeros_like(w_new)  # underflowed before the end
    steps = steps_from_records(s.steps, t_from, index) if trace else ()
    norm_v = norm_w = 1.0
    if error != "relative":
        norm_v, norm_w = norm2(w), norm2(np.asarray(w_new))
    info = Info.from_stats(
        s, t_from=t_from, dt=dt, method=plan.method, m=plan.m, why=plan.why, anorm=anorm, tol=tol,
        floor=f.floor, error=error, max_steps=f.max_steps, seconds=seconds,
        accuracy_before=accuracy_before, norm_v=norm_v, norm_w=norm_w, checked=checked, steps=steps,
        trace_text=format_steps(steps) if trace else "")
    return np.asarray(w_new), info


# Amplification of the local errors up to t is possible only for A that is
# not normal by structure, and shows in w: it decays or grows by orders of
# magnitude, or its transient peak is far above its end.
_DECAY, _PEAK = 1e-2, 10.0


def _checkable(plan: Plan, s: RunStats, tol: float) -> bool:
    """A run whose result a check could bear on: general A, finished, within tol."""
    if plan.shape != "general" or s.range or s.step_limit or s.interrupted:
        return False
    return s.sum_err <= tol and s.n_steps > 0


def _may_amplify(plan: Plan, s: RunStats, tol: float) -> bool:
    if not _checkable(plan, s, tol):
        return False
    end, peak = s.final_ratio, s.peak_ratio
    return not (_DECAY <= end <= 1.0 / _DECAY) or peak > _PEAK * end


# Or it shows only in the propagator: w lies along A's slowest-decaying
# mode, while other directions grow transiently by far more than w does. The engine's screen
# (s.amplification: the product of the steps' ||exp(tau*H)||_2 over w's
# growth, largest from some step to the end) bounds that growth from above,
# loosely where the per-step norms compound; a probe measures it from below.
# Either counts where the rounding of one step, grown so, reaches
# 1/_AMPLIFIED of tol.
_AMPLIFIED = 100.0
# The probe: one run over the interval on a random unit vector (fixed seed:
# the same call gives the same result), its error absolute, _PROBE_TOL over
# the interval: its norm is needed where it is large, not where it decays.
_PROBE_TOL, _PROBE_SEED = 1e-2, 20210


def _screened(plan: Plan, s: RunStats, tol: float) -> bool:
    return _checkable(plan, s, tol) and s.amplification > math.log(tol / (_AMPLIFIED * EPS))


def _bounded(f: Facts, dt: float, s: RunStats, tol: float) -> bool:
    """Whether the log-norms of a stored A already bound the amplification
    the screen allows below what the probe would look for (the probe's test,
    with a bound of max ||exp(s A)|| over [0, dt] in place of its measure)."""
    if not isinstance(f.op, Csr):
        return False
    log_g = _log_growth_bound([_hermitian_part_bounds(f.op, False)], f.op.n, dt, False, True)
    with np.errstate(over="ignore", divide="ignore"):
        log_w = math.log(float(s.peak_ratio) / float(s.final_ratio)) if s.final_ratio > 0 else math.inf
    return log_g + log_w <= math.log(tol / (_AMPLIFIED * EPS))


def _probed(f: Facts, w: np.ndarray, dt: float, s: RunStats, tol: float,
            budget: int) -> Tuple[RunStats, bool]:
    """Whether a loose run on a random z over the interval shows the
    amplification the screen allows: ||exp(s A) z|| / ||z|| at its step ends
    bounds max ||exp(s A)|| over [0, dt] from below, and an error made at
    some time in the interval is carried to its end by exp(s A) with s at
    most dt. Relative to w's end, that is the bound times w's largest norm
    over its end. Returns the stats with the probe's work added (not as a
    run: n_runs counts the runs of w), and whether
    the check is due (also where the probe could not finish)."""
    left = budget - s.n_steps
    if left <= 0:
        return s, True
    rng = np.random.default_rng(_PROBE_SEED)
    z = rng.standard_normal(w.shape[0])
    if np.iscomplexobj(w):
        z = z + 1j * rng.standard_normal(w.shape[0])
    z = (z / np.linalg.norm(z)).astype(w.dtype, copy=False)
    plan = f.plan
    _, sp_ = f.backend.run(z, dt, m=plan.m, tol=_PROBE_TOL / abs(dt), anorm=f.run_anorm,
                           basis=plan.basis, norm="absolute", shape=plan.shape, max_steps=left,
                           progress=None, collect_steps=False, threads=f.threads,
                           control="krylom")
    # its work counts, not as a run of the result (it integrates another vector)
    s = s._replace(**{key: getattr(s, key) + getattr(sp_, key)
                      for key in ("n_products", "n_exponentials", "n_squarings")})
    if sp_.range or sp_.step_limit or sp_.interrupted:
        return s, True
    grown = float(sp_.peak_ratio) * float(s.peak_ratio) / float(s.final_ratio)
    return s, not grown * EPS * _AMPLIFIED <= tol


def _runs_added(s: RunStats, s2: RunStats) -> dict:
    """The run counts of a further run s2 of the interval that s records:
    one run more, and the work of both."""
    return dict(n_runs=s.n_runs + 1, **{key: getattr(s, key) + getattr(s2, key)
                                        for key in ("n_products", "n_exponentials", "n_squarings")})


def _relative_difference(x: np.ndarray, y: np.ndarray) -> float:
    """||x - y|| / ||y||; inf where y = 0."""
    norm = float(np.linalg.norm(y))
    return float(np.linalg.norm(np.asarray(x) - np.asarray(y))) / norm if norm > 0 else math.inf


# The proxy run's relative tolerance, used where tol is at least _PROXY_GAP
# times tighter; the amplification it finds is taken _PROXY_SAFETY times
# larger for the run at tol. Only where w decays: where it grows (Jordan
# blocks) the run's error may sit at a level its local errors do not scale
# with.
_PROXY_TOL, _PROXY_GAP, _PROXY_SAFETY = 1e-2, 1e3, 10.0


def _proxy_checked(attempt: Callable[..., Tuple[np.ndarray, RunStats]], w_new: np.ndarray,
                   s: RunStats, tol: float, tol_per_time: float,
                   budget: int) -> Tuple[RunStats, float]:
    """The amplification of the local errors measured on a cheap run at the
    relative tolerance _PROXY_TOL: its difference from w_new, relative to
    ||w_new||, is its error (w_new is far more accurate), and that error
    over its summed local errors is the factor by which the errors made
    along the way reach t. Returns the stats (the proxy's work added) and
    w_new's error estimated so, _PROXY_SAFETY times that factor (at least
    the square root of w's decay) times s.sum_err; NaN where no proxy ran
    (the stats unchanged), inf where its difference is not a clear measure
    of its error."""
    if not tol * _PROXY_GAP <= _PROXY_TOL or budget - s.n_steps <= 0:
        return s, math.nan
    if not 0.0 < s.final_ratio < 1.0:
        return s, math.nan
    # the factor measured varies from run to run: at least the square root
    # of the decay (a normal A's errors may grow by the decay itself); no
    # proxy where that alone is beyond tol
    least = math.sqrt(float(s.peak_ratio) / float(s.final_ratio))
    if not least * float(s.sum_err) <= tol:
        return s, math.nan
    wp, sp = attempt(tol_per_time * (_PROXY_TOL / tol), budget - s.n_steps)
    s = s._replace(**_runs_added(s, sp))
    if sp.range or sp.step_limit or sp.interrupted or not sp.sum_err > 0.0:
        return s, math.inf
    diff = _relative_difference(wp, w_new)
    # w_new's own error is near s.sum_err, small against the proxy's only
    # where the proxy's summed errors are far above w_new's
    if not diff < math.inf or sp.sum_err < _PROXY_GAP * 0.1 * s.sum_err:
        return s, math.inf
    factor = max(least, _PROXY_SAFETY * diff / float(sp.sum_err))
    return s, factor * float(s.sum_err)


def _checked(attempt: Callable[..., Tuple[np.ndarray, RunStats]], w_new: np.ndarray, s: RunStats,
             tol: float, tol_per_time: float, budget: int, least: float,
             m: int) -> Tuple[np.ndarray, RunStats, float]:
    """Runs again at tolerances 100 and 10**4 times tighter (down to `least`)
    while the difference of the last two results relative to ||w||, which
    estimates the error of the looser of them, is above tol; where the
    tolerance can be tightened no further, once more at that tolerance with
    a dimension 3/4 of m, so that the difference estimates the error of a run
    at that tolerance; two runs at one tolerance share much of the rounding
    that a far-from-normal A amplifies, so their difference may understate
    either's error, and twice it is returned then. Returns the last result,
    its stats (the work of all runs) and that difference; NaN where no
    further run was possible."""
    diff = math.nan
    tol_run = tol_per_time
    for level in range(3):
        tighter = max(tol_run * 1e-2, least)
        m_run = m
        if not tighter < 0.5 * tol_run:
            if level == 0 or m < 4:
                break
            tighter, m_run = tol_run, (3 * m) // 4
        left = budget - s.n_steps
        if left <= 0:
            break
        w2, s2 = attempt(tighter, left, m_run)
        if s2.range or s2.step_limit or s2.interrupted:
            break
        diff = _relative_difference(w_new, w2)
        w_new, s, tol_run = w2, s2._replace(**_runs_added(s, s2)), tighter
        if m_run != m:
            diff *= 2.0
            break
        if diff <= tol:
            break
    return w_new, s, diff


def beyond_range(w: np.ndarray) -> np.ndarray:
    """w once ||w|| has grown beyond the largest double: +-inf in every part
    that is not zero (the sign kept), as IEEE arithmetic carries an
    overflow on."""
    def part(x: np.ndarray) -> np.ndarray:
        return np.where(x == 0, x, np.copysign(np.inf, x))
    if w.dtype.kind == "c":
        return part(w.real) + 1j * part(w.imag)
    return part(w)


def _column_max(x: np.ndarray, ufunc: np.ufunc) -> np.ndarray:
    """ufunc.reduce of x (times, n, k) over n, (times, k). NumPy reduces
    over a middle axis k entries at a time: here rows are taken r at a time
    (r * k entries a pass, as one row of (n / r, r * k)), the r partial
    results and the rows left over reduced after."""
    times, n, k = x.shape
    r = max(1, 1024 // max(k, 1))
    head = n - n % r
    if head <= r:
        return ufunc.reduce(x, axis=1)
    part = ufunc.reduce(x[:, :head].reshape(times, head // r, r * k), axis=1)
    part = ufunc.reduce(part.reshape(times, r, k), axis=1)
    if head < n:
        part = ufunc(part, ufunc.reduce(x[:, head:], axis=1))
    return part


def warn_range(out: np.ndarray, V: np.ndarray, stacklevel: int) -> None:
    """RangeWarning when a result out[i, :, j] of the start vector V[:, j]
    underflowed to 0, lies below the normal doubles, or is not finite."""
    # the largest |entry| of each result: inf or nan where one is not finite
    # (of a real result from its extremes, without an array of |entries|)
    if out.shape[0] == 1 and out.shape[2] == 1:
        # one result: its extremes as floats, by argmax and argmin (cheaper than
        # max and min on short arrays; they point at a nan where there is one)
        if out.dtype.kind == "c":
            size = np.abs(out)
            large = size.item(size.argmax())
        else:
            hi, lo = out.item(out.argmax()), -out.item(out.argmin())
            large = hi if hi >= lo else lo
        grew = not math.isfinite(large)
        vanished = large == 0.0 and np.count_nonzero(V) > 0
        subnormal = 0.0 < large < 2.2250738585072014e-308
    else:
        if out.dtype.kind == "c":
            size = np.abs(out)
            big = _column_max(size, np.maximum)
        else:
            big = np.maximum(_column_max(out, np.maximum), -_column_max(out, np.minimum))
        grew = not np.all(np.isfinite(big))
        vanished = bool(np.any(big == 0) and np.any((big == 0) & np.any(V != 0, axis=0)))
        subnormal = bool(np.any((big > 0) & (big < 2.2250738585072014e-308)))
    if grew:
        warnings.warn("expmv: w grew beyond the largest double (1.8e308): its entries are inf "
                      "(or nan)", RangeWarning, stacklevel=stacklevel + 1)
    elif vanished:
        warnings.warn("expmv: w underflowed to 0: exp(t*A) @ v is below the smallest double "
                      "(4.9e-324)", RangeWarning, stacklevel=stacklevel + 1)
    elif subnormal:
        warnings.warn("expmv: w lies below the normal doubles (2.2e-308): its entries have lost "
                      "precision to underflow", RangeWarning, stacklevel=stacklevel + 1)


def _warn(info: Info, tol: float, floor_warning: bool, name: str = "expmv",
          stacklevel: int = 4) -> None:
    if info.at_floor:
        if floor_warning:
            warnings.warn(name + ": accuracy reached %.2g relative to ||w||, above tol = %.2g: the error "
                          "estimates sat at the floor of double precision for this problem"
                          % (info.accuracy, tol), AccuracyWarning, stacklevel=stacklevel)
    elif info.amplified:
        warnings.warn(name + ": accuracy %.2g relative to ||w|| is what this run can vouch for, above "
                      "tol = %.2g: errors made along the way may be amplified up to t (w decays or "
                      "grows strongly, or A is far from normal)" % (info.accuracy, tol),
                      AccuracyWarning, stacklevel=stacklevel)
    if info.step_limit:
        warnings.warn(name + ": the step budget of %d steps was spent at t = %.6g; w is the result "
                      "at that time (raise max_steps, or a larger m or tol)"
                      % (info.max_steps, info.t_reached), StepLimitWarning, stacklevel=stacklevel)
