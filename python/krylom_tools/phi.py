"""phi-functions: `phi(k, Z)` for a small dense Z, and `phiv(A, B, t)`, the
combination w = sum_k t^k phi_k(t A) b_k for a large sparse A, which solves
u' = A u + sum_j b_{j+1} t^j / j!, u(0) = b_0.

phi_0(z) = exp(z), phi_{k+1}(z) = (phi_k(z) - 1/k!) / z.

phiv integrates the augmented system of order n + p,

    x' = M x,   M = [[A, W], [0, J]],   x(0) = [b_0; eta e_p],

with W = [b_p, ..., b_1] / eta and J the p x p shift (ones just above the
diagonal): the first n entries of x(t) are w. The engine steps the system
in time on A's own Krylov space (p products a step for the sources, then one
basis of A for the phi_p term; the tail advances exactly): Lanczos where A
is Hermitian or -i H (H Hermitian), which the augmented matrix, never
normal, cannot use, up to ||A||_1 |t| = 10^6, and Arnoldi for a general A
up to ||A||_1 |t| = 10^3. Beyond these, and for two sources or more at a tol
near the rounding of the steps' polynomial terms (tol <= 1e-12, but for a
Hermitian A with ||A||_1 |t| >= 64 and a general one with ||A||_1 |t| <= 16
(p = 2) or 8 (p >= 3); or a multiple of smallest_tol by A's shape), the
engine runs on M as one
operator, applied without forming it (A's CSR arrays in place, W dense);
orders up to the dense limit take the dense exponential of M formed. All
with the integrator's step control and error estimate, and the accuracy
check of expmv."""
from __future__ import annotations

import math
import time
from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np
import scipy.sparse as sp

from . import backends, planning
from .driver import (DEFAULT_MAX_STEPS, MAX_STEPS_LIMIT, Facts, _as_times, _check_int, _check_threads,
                     _Progress, _run_dense, _run_krylov, _warn, real_number, result_dtype,
                     smallest_tol, tolerance)
from .matrix import Csr, Operator, as_csr, csr_norm1, is_matrix_free, norm2
from .matrix import structure as structure_of
from .records import Info, RunStats, combine, replaced, vouched

__all__ = ["phi", "phiv"]


#: ||A||_1 * |t| up to which a general A takes the time steps on its own
#: Krylov space (Arnoldi on A and p products a step); beyond it Arnoldi on
#: the augmented operator, which took fewer products there (bench/phi.py:
#: convection-diffusion at ||tA||_1 = 10^4 against 10^2 and below).
_STEPS_GENERAL_REACH = 1e3
#: ||A||_1 * |t| up to which a Hermitian or -i H A takes the time steps;
#: beyond it the augmented operator, whose steps end in a breakdown once w
#: has settled, where the time steps go on at sizes bounded by the rounding of
#: the source terms, and take several times the products beyond it
#: (heat with a source, 1-D and 2-D).
_STEPS_NORMAL_REACH = 1e6
#: With two sources or more, the steps' polynomial terms cancel with their
#: phi_p term where |h| ||A|| is large; their rounding, about 2^-52 times
#: (|h| ||A||)^(p-1) / (p-1)! relative, is part of every step's error and
#: bounds the step sizes and the accuracy the steps reach. A tol at or below
#: _STEPS_LEAST_TOL, or below a multiple of smallest_tol (2^-52 ||A||_1 |t|,
#: the rounding of the products over the time) by A's shape (p = 2, p >= 3),
#: runs on the augmented operator, which took fewer products there
#: (bench/phi.py). A skew-Hermitian A keeps the rough parts of the sources in
#: w, and its steps fall to |h| ||A|| of a few well above smallest_tol; where
#: a Hermitian A makes w decay, they stay small against ||w||.
_STEPS_LEAST_TOL = 1e-12
#: those multiples of smallest_tol for p = 2 and p >= 3, by A's shape
_STEPS_NEAR_FLOOR = {"hermitian": (4.0, 4.0), "-ih": (30.0, 100.0), "+ih": (30.0, 100.0),
                     "general": (0.0, 0.0)}
#: A general A keeps the steps at a tol at or below _STEPS_LEAST_TOL up to
#: ||A||_1 |t| = _STEPS_GENERAL_TIGHT_REACH and down to _STEPS_GENERAL_FLOOR
#: times smallest_tol (p = 2, p >= 3): there its Arnoldi basis on A needs
#: small exponentials of order m + p + 2 below the augmented operator's, for
#: about its products, and the steps' rounding is part of their error
#: estimates. Closer to the floor, or over a longer span, the rounding
#: holds the steps to |h| ||A|| of about 1 and they take several times the
#: augmented operator's products (convection-diffusion, 2-D: from
#: ||A||_1 |t| = 24 on with p = 4, 48 with p = 2).
_STEPS_GENERAL_TIGHT_REACH = (16.0, 8.0)
_STEPS_GENERAL_FLOOR = (30.0, 100.0)
#: A Hermitian A keeps the steps at a tol at or below _STEPS_LEAST_TOL from
#: ||A||_1 |t| = _STEPS_TIGHT_REACH on, at a tol of at least these multiples
#: of smallest_tol (p = 2, p >= 3). There the augmented operator's first run
#: often ends just short of tol with the tail far above ||w|| and runs again
#: with the smaller tail, whose steps take several times the products; the
#: steps' rounding is part of their error estimates, and w decays.
_STEPS_TIGHT_REACH = 64.0
_STEPS_TIGHT_FLOOR = (4.0, 10.0)


def _steps_hold(shape: str, p: int, tol: float, anorm: float, span: float) -> bool:
    """Whether tol is far enough above the steps' rounding for p sources."""
    if p < 2:
        return True
    floor = smallest_tol(anorm, span)
    if tol <= _STEPS_LEAST_TOL:
        if shape == "general":
            k = 0 if p == 2 else 1
            return (anorm * span <= _STEPS_GENERAL_TIGHT_REACH[k]
                    and tol >= _STEPS_GENERAL_FLOOR[k] * floor)
        return (shape == "hermitian" and anorm * span >= _STEPS_TIGHT_REACH
                and tol >= _STEPS_TIGHT_FLOOR[0 if p == 2 else 1] * floor)
    return tol >= _STEPS_NEAR_FLOOR[shape][0 if p == 2 else 1] * floor


def phi(k: int, Z: Any) -> np.ndarray:
    """phi_k(Z) of a small dense square matrix Z.

    Parameters
    ----------
    k : int
        Order, k >= 0 (phi_0 = exp).
    Z : array_like, shape (n, n)
        Real or complex square matrix with finite entries.

    Returns
    -------
    ndarray, shape (n, n)
        float64 for real Z, complex128 otherwise: the upper right n x n block
        of exp of the block matrix of order (k + 1) n with Z in its first
        diagonal block and identities just above the diagonal, taken by the
        (6, 6) Pade approximant with scaling and squaring.

    Raises
    ------
    ValueError
        For a k that is not an integer >= 0, a Z that is not a square
        matrix of numbers, an entry that is not finite, or a block matrix
        beyond the machine's memory.

    Examples
    --------
    >>> import numpy as np
    >>> from krylom_tools import phi
    >>> print("%.12f" % phi(1, np.array([[1.0]]))[0, 0])  # (e - 1) / 1
    1.718281828459
    """
    from . import _engine  # noqa: F401 - phi needs the engine module: fail before anything else

    k = _check_int("k", k, 0)
    arr = np.asarray(Z)
    if arr.dtype.kind not in "biufc":
        raise ValueError("Z must hold numbers, got values of type %s" % arr.dtype)
    if arr.ndim != 2 or arr.shape[0] != arr.shape[1] or arr.shape[0] == 0:
        raise ValueError("Z must be a square matrix, got shape %s" % (arr.shape,))
    dtype = np.complex128 if arr.dtype.kind == "c" else np.float64
    Z = arr.astype(dtype)
    if not np.all(np.isfinite(Z)):
        raise ValueError("Z has an entry that is not finite")
    n = Z.shape[0]
    order = (k + 1) * n
    # the block matrix, its Pade workspace (4 blocks) and the result
    need = 6.0 * float(order) ** 2 * Z.itemsize
    if need > planning.physical_memory():
        raise ValueError("phi(%d, Z) of order %d needs a block matrix of order %d, %.3g bytes of "
                         "workspace: more than this machine's memory" % (k, n, order, need))
    if k == 0 and not np.any(Z):
        return np.eye(n, dtype=dtype)
    M = np.zeros((order, order), dtype=dtype)
    M[:n, :n] = Z
    for j in range(k):
        M[j * n:(j + 1) * n, (j + 1) * n:(j + 2) * n] = np.eye(n)
    E = backends.padm(M)
    return np.array(E[:n, k * n:], order="C")


class _AugmentedBackend:
    """The engine's run on M = [[A, W], [0, J]] (as EngineBackend for A)."""

    name = "engine"
    steps = False

    def __init__(self, a: Csr, W: np.ndarray) -> None:
        self.op = a.as_tuple()
        self.W = np.ascontiguousarray(W.ravel(order="F"))

    def run(self, w: np.ndarray, dt: float, *, m: int, tol: float, anorm: float, basis: str,
            norm: str, shape: str, max_steps: int, progress: Any, collect_steps: bool,
            threads: int, shift: float = 0.0, control: str = "adaptive",
            dimension: str = "fixed") -> Tuple[np.ndarray, Any]:
        from . import _engine

        run = _engine.run_phi_steps if self.steps else _engine.run_augmented
        w_new, stats = run(self.op, self.W, w, dt, m=m, tol=tol, anorm=anorm, basis=basis,
                           norm=norm, shape=shape, max_steps=max_steps, progress=progress,
                           collect_steps=collect_steps, threads=threads, shift=shift,
                           dimension=dimension)
        return w_new, RunStats.from_engine(stats)


class _StepsBackend(_AugmentedBackend):
    """The same system by time steps on A's own Krylov space (Lanczos where
    A is Hermitian or -i H, else Arnoldi): the state [u; z] of order n + p,
    the errors relative to ||u||."""

    steps = True


def _augmented_product(a: Csr, W: np.ndarray) -> Any:
    """x -> M x for M = [[A, W], [0, J]] (the pipeline's product, for the
    checks and the exact cases; the engine applies M itself)."""
    n = a.n
    held = []  # A as SciPy's matrix, made at the first product: most runs never take one

    def matvec(x: np.ndarray) -> np.ndarray:
        if not held:
            held.append(a.scipy())
        y = np.empty_like(x)
        y[:n] = held[0] @ x[:n] + W @ x[n:]
        y[n:-1] = x[n + 1:]
        y[-1] = 0
        return y
    return matvec


def _augmented_csr(a: Csr, W: np.ndarray) -> Csr:
    """M = [[A, W], [0, J]] formed, for the dense path of small orders."""
    n, p = W.shape
    J = sp.eye(p, k=1, format="csr") if p > 1 else sp.csr_matrix((1, 1))
    M = sp.bmat([[a.scipy(), sp.csr_matrix(W)], [None, J]], format="csr")
    M.sort_indices()
    return Csr(M.indptr.astype(np.int64), M.indices.astype(np.int32),
               np.ascontiguousarray(M.data.astype(W.dtype)), n + p)


def _source_block(B: Any, n: int) -> np.ndarray:
    if sp.issparse(B):
        B = B.toarray()
    arr = np.asarray(B)
    if arr.dtype.kind not in "biufc":
        raise ValueError("B must hold numbers, got values of type %s" % arr.dtype)
    if arr.ndim != 2 or arr.shape[0] != n or arr.shape[1] < 1:
        raise ValueError("B must be of shape (n, p + 1) = (%d, p + 1) holding b_0 .. b_p as "
                         "columns, got shape %s" % (n, arr.shape))
    return arr


def phiv(A: Any, B: Any, t: Union[float, Sequence[float], np.ndarray], *, tol: float = 1e-8,
         m: Optional[int] = None, anorm: Optional[float] = None, max_steps: int = DEFAULT_MAX_STEPS,
         progress: Any = False, trace: bool = False, threads: int = 1) -> Tuple[np.ndarray, Info]:
    """Compute w = sum_{k=0..p} t^k phi_k(t*A) @ b_k.

    w is the solution at time t of u' = A u + sum_{j=0..p-1} b_{j+1} t^j / j!
    with u(0) = b_0.

    Parameters
    ----------
    A : sparse matrix or array, dense array, or tuple ``(values, rows, cols, n)``
        Square matrix of order n (a stored matrix: its CSR arrays are used in
        place).
    B : array_like, shape (n, p + 1)
        The vectors b_0 .. b_p as columns.
    t : float or sequence of float
        Signed time, or a monotone sequence of times: one row of w per time,
        each the combination at that time (computed from the previous one).
    tol : float, optional
        Relative accuracy of w, as for `expmv`.
    m : int, optional
        Krylov dimension: of A's own Krylov space (1 .. n - 1) where phiv
        steps on it, else of the augmented system (1 .. n + p - 1); default
        from the cost model.
    anorm : float, optional
        Norm estimate of A (default its 1-norm).
    max_steps, progress, trace, threads
        As for `expmv`: w does not depend on threads. Long vectors take
        expmv's row-blocked space (A's Krylov vectors from n = 65536 on, with
        Lanczos from n = 8192; the augmented system's from n + p = 65536),
        its vector operations and products shared among the threads from
        65536 entries on. Its sums run in another order than on whole
        vectors, so its bits are not those of an unblocked run (within tol).

    Returns
    -------
    w : ndarray
        Shape (n,) for one time, (len(t), n) for a sequence; float64 when A
        and B are real, complex128 otherwise.
    info : Info
        Statistics of the run; ``info.accuracy`` is relative to ||w||.

    Raises
    ------
    ValueError
        For an A that is not a stored square matrix, a B of the wrong shape,
        values that are not finite, times that are not monotone, a p whose
        augmented system does not fit in memory, or a tol below what double
        precision can deliver.

    Warns
    -----
    AccuracyWarning, StepLimitWarning
        As `expmv`.

    Examples
    --------
    u' = A u + b from u(0) = 0 tends to the steady state -A^{-1} b:

    >>> import numpy as np, scipy.sparse as sp
    >>> from krylom_tools import phiv
    >>> A = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(200, 200), format="csr")
    >>> b = np.ones(200)
    >>> w, info = phiv(A, np.column_stack([np.zeros(200), b]), 1e5)
    >>> steady = -sp.linalg.spsolve(A.tocsc(), b)
    >>> bool(np.linalg.norm(w - steady) <= 1e-7 * np.linalg.norm(steady))
    True
    """
    return _phiv(A, B, t, tol, m, anorm, max_steps, progress, trace, threads)


def _phiv(A: Any, B: Any, t: Any, tol: Any, m: Optional[int], anorm: Any, max_steps: int,
          progress: Any, trace: bool, threads: int, name: str = "phiv",
          depth: int = 0) -> Tuple[np.ndarray, Info]:
    """phiv; name and depth: the function the caller called and its frames
    above _phiv, for the warnings."""
    started = time.perf_counter()
    max_steps = _check_int("max_steps", max_steps, 1, MAX_STEPS_LIMIT)
    threads = _check_threads(threads)
    if m is not None:
        m = _check_int("m", m, 1)
    tol = real_number("tol", tol)
    if not (math.isfinite(tol) and tol > 0.0):
        raise ValueError("tol must be a finite number > 0, got %r" % (tol,))
    if not isinstance(trace, (bool, np.bool_)):
        raise ValueError("trace must be True or False, got %r" % (trace,))
    if is_matrix_free(A):
        raise ValueError("phiv needs a stored matrix A (sparse, dense or triplets), not a "
                         "matrix-free operator")
    a = as_csr(A)
    n = a.n
    Bv = _source_block(B, n)
    p = Bv.shape[1] - 1
    is_complex = a.is_complex or Bv.dtype.kind == "c"
    dtype = np.complex128 if is_complex else np.float64
    times, scalar = _as_times(t)
    w_dtype = result_dtype([getattr(A, "dtype", None), Bv.dtype], is_complex)
    # the copy of the sources and the augmented Krylov basis (at least 3 vectors of n + p)
    item = np.dtype(dtype).itemsize
    need = float(n) * p * item + 3.0 * (n + p) * item
    if need > planning.physical_memory():
        raise ValueError("p = %d sources of length %d need %.3g bytes for the augmented system: "
                         "more than this machine's memory" % (p, n, need))
    Bv = np.array(Bv, dtype=dtype, order="F")
    if not np.isfinite(Bv).all():
        raise ValueError("B has an entry that is not finite")
    anorm_given = anorm
    if anorm is None:
        anorm = csr_norm1(a)
    else:
        anorm = real_number("anorm", anorm)
        if not (math.isfinite(anorm) and anorm > 0.0):
            raise ValueError("anorm must be a finite number > 0, got %r" % (anorm,))
    if is_complex and not a.is_complex:
        a = a.with_data(a.data.astype(np.float64))

    # drop trailing zero sources: they add nothing
    while p > 0 and not Bv[:, p].any():
        p -= 1
    if p == 0:
        from .driver import _expmv

        # the checked matrix itself where it has its facts: no second check of its arrays
        return _expmv(a if a.facts is not None else a.scipy(), Bv[:, 0], t, tol, m,
                      anorm if anorm_given is not None else None,
                      "auto", None, "relative", max_steps, progress, trace, threads, True, True)

    sources = Bv[:, 1:p + 1]
    if len(times) == 1:
        points = np.array([0.0, times[0]])
        lengths = np.abs(points[1:])
        span = float(lengths[0])
    else:
        points = np.concatenate([[0.0], times])
        lengths = np.abs(np.diff(points))
        span = float(lengths.sum())
    shape = structure_of(a) if backends.available() and n > planning.DENSE_N else "general"
    reach = _STEPS_GENERAL_REACH if shape == "general" else _STEPS_NORMAL_REACH
    if (backends.available() and n > planning.DENSE_N and anorm * span <= reach
            and _steps_hold(shape, p, tol, anorm, span)):
        def steps(tighter: float, shorter: bool, steps_left: int,
                  achieved: Optional[list] = None) -> Tuple[List[Info], np.ndarray]:
            return _steps_run(a, sources, Bv[:, 0], times, points, lengths, span, p, anorm,
                              anorm_given is not None, tol, m, shape, is_complex, dtype,
                              progress, trace, threads, steps_left, tighter, shorter, achieved)

        fixed, out = steps(1.0, False, max_steps)
        # the steps' errors are relative to ||u||, whose growth the run's own
        # check sees; what it cannot see is an error carried from one time to
        # the next and amplified over the next interval
        if shape == "general" and len(times) > 1 and _grew(out, Bv, times, p):
            fixed = _verified(fixed, out, steps, n, tol, max_steps)
    else:
        # eta is the size of the tail x[n:] = eta * (s^(p-1)/(p-1)!, ..., s, 1).
        # An error in the tail reaches w through W = sources / eta, so an eta far
        # below ||w|| amplifies it by ||w|| / eta beyond what the steps estimate
        # (and a near-steady w may pass for an invariant vector). eta at least
        # ||w|| is safe (the accuracy is carried over by ||x|| / ||w||) but
        # loosens what w gets; the closer to ||w||, the better. It starts at the
        # bound of ||w|| for A whose numerical range is in the left half plane,
        # never below the size that keeps ||W||_1 within ||A||_1.
        b_norm = float(np.max(np.sum(np.abs(sources), axis=0)))
        eta_least = _power_of_2(b_norm / anorm) if anorm > 0 else 1.0
        t_max = float(np.max(np.abs(times))) if len(times) else 0.0
        bound = norm2(Bv[:, 0]) + sum(t_max ** k / math.factorial(k) * norm2(Bv[:, k])
                                     for k in range(1, p + 1))
        eta = max(_power_of_2(bound), eta_least)
        run = _augmented_runner(a, sources, Bv[:, 0], times, points, lengths, span, p, anorm,
                                anorm_given is not None, tol, m, is_complex, dtype, progress,
                                trace, threads, t_max)
        fixed, out = run(eta, bound, max_steps)
        size = max(norm2(out[i, :n, 0]) for i in range(len(times)))
        grew = shape == "general" and _grew(out, Bv, times, p)
        used = (eta, bound)
        stopped = any(part.step_limit or part.interrupted for part in fixed)
        unmet = any(part.accuracy > tol for part in fixed if not part.at_floor)
        if (math.isfinite(size) and size > 0 and not stopped
                and (size > 2.0 * eta or (unmet and eta > 2.0 * size))):
            # once more with the tail the size of w, on the steps left; the work
            # of both runs counts
            eta_again = max(_power_of_2(size), eta_least)
            left = max_steps - sum(part.n_steps for part in fixed)
            if eta_again != eta and left > 0:
                work = fixed
                fixed, out = run(eta_again, size, left)
                used = (eta_again, size)
                fixed[0] = _plus_work(fixed[0], work)
            elif size > 2.0 * eta:
                # the tail's errors may reach w amplified by up to ||w|| / eta
                fixed = [replaced(part, accuracy=part.accuracy * size / eta, amplified=True)
                         for part in fixed]
        # A not normal by structure whose w grew past its bound: errors made
        # where w was far smaller, or carried from one time to the next, may
        # reach w amplified beyond the steps' estimates; the tail's share of
        # ||x|| hides w's growth from the run's own check
        if grew and n > planning.DENSE_N and backends.available():
            fixed = _verified(fixed, out, lambda tighter, shorter, steps_left, achieved: run(
                used[0], used[1], steps_left, tighter, shorter, achieved), n, tol, max_steps)
    seconds = time.perf_counter() - started
    fixed = [vouched(part, tol) for part in fixed]
    info = combine(fixed, seconds=seconds, intervals=() if scalar else tuple(fixed))
    _warn(info, tol, True, name, 4 + depth)
    w = out[:, :n, 0]
    if scalar:
        w = w[0]
    return np.array(w, dtype=w_dtype), info


#: w's size at a time against its bound there, ||b_0|| + sum_k |t|^k / k!
#: ||b_k|| (which holds where A's numerical range is in the left half plane),
#: above which the run of an A that is not normal by structure is checked:
#: w grew by orders of magnitude, and so may the errors made or carried on
#: the way.
_GROWTH = 1e2
#: the check's run: its tolerance this much tighter
_CHECK_TIGHTER = 1e-2


def _tightened(tol_per_time: float, tighter: float, floor: float, span: float,
               achieved: Optional[list]) -> float:
    """tol_per_time for a check's run, `tighter` times tighter down to the
    floor; the factor reached is appended to achieved (where given)."""
    if span > 0 and tighter != 1.0:
        loose = tol_per_time
        tol_per_time = max(tol_per_time * tighter, floor / span)
        if achieved is not None:
            achieved.append(tol_per_time / loose)
    return tol_per_time


def _plus_work(first: Info, parts: List[Info]) -> Info:
    """first with the work of the runs that parts record added to it."""
    return replaced(first, **{key: getattr(first, key) + sum(getattr(part, key) for part in parts)
                              for key in ("n_products", "n_exponentials", "n_squarings", "n_runs")})


def _grew(out: np.ndarray, Bv: np.ndarray, times: np.ndarray, p: int) -> bool:
    """Whether w at some time is above _GROWTH times its bound there."""
    n = Bv.shape[0]
    norms = [math.sqrt(np.vdot(Bv[:, k], Bv[:, k]).real) for k in range(p + 1)]
    for i, t in enumerate(times):
        w = out[i, :n, 0]
        bound = norms[0] + sum(abs(t) ** k / math.factorial(k) * norms[k] for k in range(1, p + 1))
        if math.sqrt(np.vdot(w, w).real) > _GROWTH * bound:
            return True
    return False


def _verified(fixed: List[Info], out: np.ndarray, again: Any, n: int, tol: float,
              max_steps: int) -> List[Info]:
    """The a-posteriori check of a run on an A that is not normal by
    structure: the same system again(tighter, shorter, steps_left) at a 100
    times tighter tolerance (down to the floor; where that is not tighter, at
    the same tolerance with a dimension 3/4 of the first), over all times.
    The difference of the two results relative to ||w|| at each time
    estimates the first's error, the errors carried
    from the earlier times and amplified over the later ones among it (taken
    twice where it is above the accuracy reported: errors that do not follow
    the tolerance are alike in both runs); where it is above the accuracy
    reported it replaces it (amplified where it is above 1.2 tol). w stays
    the first run's; the check's work counts."""
    left = max_steps - sum(part.n_steps for part in fixed)
    if left <= 0 or any(part.step_limit or part.interrupted for part in fixed):
        return fixed
    achieved: list = []
    parts, out2 = again(_CHECK_TIGHTER, False, left, achieved)
    shorter = not (achieved and achieved[0] < 0.5)
    if shorter:
        # the floor held the tolerance: a run of another dimension at it
        work = parts
        parts, out2 = again(_CHECK_TIGHTER, True, left, None)
        parts[0] = _plus_work(parts[0], work)
    if any(part.step_limit or part.interrupted for part in parts):
        return fixed
    checked: List[Info] = []
    for i, part in enumerate(fixed):
        w, w2 = out[i, :n, 0], out2[i, :n, 0]
        size = norm2(w)
        diff = norm2(w - w2) / size if size > 0 else (0.0 if not np.any(w2) else math.inf)
        if shorter or diff > part.accuracy:
            # the errors do not follow the tolerance: the two runs' are alike
            diff *= 2.0
        else:
            diff /= 1.0 - achieved[0]
        if diff > part.accuracy:
            part = replaced(part, accuracy=diff,
                            amplified=part.amplified or (not part.at_floor and diff > 1.2 * tol))
        checked.append(part)
    checked[0] = _plus_work(checked[0], parts)
    return checked


def _power_of_2(x: float) -> float:
    """The power of 2 nearest to x > 0 (at most 2**1000); 1 for x = 0."""
    return 2.0 ** round(math.log2(min(x, 2.0 ** 1000))) if x > 0 else 1.0


def _augmented_runner(a: Csr, sources: np.ndarray, b0: np.ndarray, times: np.ndarray,
                      points: np.ndarray, lengths: np.ndarray, span: float, p: int,
                      anorm: float, anorm_given: bool, tol: float, m: Optional[int],
                      is_complex: bool, dtype: Any, progress: Any, trace: bool, threads: int,
                      t_max: float) -> Any:
    """run(eta, size, max_steps): the integration of x' = M x on M = [[A, W], [0, J]] with
    W = [b_p ... b_1] / eta from x = [b_0; 0, ..., 0, eta]; returns the Info
    of each time (its accuracy relative to ||w||, size being about ||w||)
    and x at those times."""
    n = a.n

    tail = norm2(np.array([t_max ** k / math.factorial(k) for k in range(p)]))

    def run(eta: float, size: float, max_steps: int, tighter: float = 1.0,
            shorter: bool = False, achieved: Optional[list] = None) -> Tuple[List[Info], np.ndarray]:
        W = np.array(sources[:, ::-1] / eta, order="F")
        col = np.sum(np.abs(W), axis=0) + (np.arange(p) > 0)
        aug_norm = max(anorm, float(np.max(col)))
        x0 = np.zeros(n + p, dtype=dtype)
        x0[:n] = b0
        x0[-1] = eta
        floor, tol_per_time = tolerance("relative", tol, aug_norm, span,
                                        "anorm" if anorm_given else "||M||_1")
        # the run's tolerance is relative to ||x||: asked of w (size about
        # `size`) it is ||w|| / ||x|| tighter, down to the floor
        if size > 0 and span > 0:
            shrink = size / math.hypot(size, eta * tail)
            tol_per_time = max(tol_per_time * shrink, floor / span)
        tol_per_time = _tightened(tol_per_time, tighter, floor, span, achieved)
        order = n + p
        plan = planning.plan("auto" if m is None else "arnoldi", m, order,
                             float(a.nnz + n * p + p), is_complex, "general", False, aug_norm,
                             tol_per_time, float(lengths.max()) if span > 0 else 1.0)
        if plan.dimension == "adaptive" and backends.available():
            plan.m = _augmented_m(plan.m, order, is_complex, aug_norm, tol_per_time,
                                  float(lengths.max()) if span > 0 else 1.0)
        if shorter:
            plan.m = max(1, (3 * plan.m) // 4)
        V = x0.reshape(order, 1)
        out = np.empty((len(times), order, 1), dtype=dtype)
        meter = _Progress(progress, span)
        try:
            if plan.method == "dense":
                parts = _run_dense(Facts(_augmented_csr(a, W), plan, aug_norm, tol, tol_per_time,
                                         floor, "relative", max_steps), V, times, out)
            else:
                if not backends.available():
                    raise ValueError("phiv needs the engine module (krylom_tools._engine), "
                                     "which is not built")
                op = Operator(_augmented_product(a, W), order, is_complex, None)
                parts = _run_krylov(Facts(op, plan, aug_norm, tol, tol_per_time, floor, "relative",
                                          max_steps, trace, threads, meter=meter,
                                          backend=_AugmentedBackend(a, W)), V, points, out)[0]
        except KeyboardInterrupt:
            meter.close(interrupted=True)
            raise
        finally:
            meter.close()
        # the error is relative to ||x||, x = [w; tail]; relative to ||w|| it
        # is ||x|| / ||w|| times that
        fixed: List[Info] = []
        for i, part in enumerate(parts):
            x = out[i, :, 0]
            norm_w = norm2(x[:n])
            ratio = norm2(x) / norm_w if norm_w > 0 else math.inf
            if ratio > 1.0 and part.accuracy == part.accuracy:
                accuracy = part.accuracy * ratio
                part = replaced(part, accuracy=accuracy,
                             amplified=part.amplified or (not part.at_floor
                                                          and accuracy > 1.2 * tol))
            fixed.append(part)
        return fixed, out

    return run


#: Where the cost model's m covers an interval of the augmented operator in
#: at most _AUGMENTED_FEW_STEPS a priori steps, its largest Krylov dimension
#: is _AUGMENTED_M_FACTOR times that m: the first step's basis then often
#: ends just short of tol at m and the step is retried shorter, where the
#: room to grow ends it at a check (fewer products and steps in
#: bench/phi.py). Over more steps the larger bases cost more in
#: orthogonalization and small exponentials than their products save.
_AUGMENTED_FEW_STEPS = 8
_AUGMENTED_M_FACTOR = 2


def _augmented_m(m: int, order: int, is_complex: bool, aug_norm: float, tol_per_time: float,
                 interval: float) -> int:
    """The largest Krylov dimension of the augmented operator's run for the
    cost model's m, within the Arnoldi limit and the basis memory the cost
    model allows."""
    tau = planning.step_size("general", m, aug_norm, tol_per_time, interval)
    if not (tau > 0.0 and interval / tau <= _AUGMENTED_FEW_STEPS):
        return m
    limit = planning.dimension_limit("arnoldi", order, order, is_complex)
    return max(m, min(_AUGMENTED_M_FACTOR * m, limit))


def _steps_run(a: Csr, sources: np.ndarray, b0: np.ndarray, times: np.ndarray,
               points: np.ndarray, lengths: np.ndarray, span: float, p: int, anorm: float,
               anorm_given: bool, tol: float, m: Optional[int], shape: str, is_complex: bool,
               dtype: Any, progress: Any, trace: bool, threads: int,
               max_steps: int, tighter: float = 1.0, shorter: bool = False,
               achieved: Optional[list] = None) -> Tuple[List[Info], np.ndarray]:
    """The integration of x' = M x by time steps on A's own Krylov space, W =
    [b_p ... b_1] from x = [b_0; 0, ..., 0, 1]; returns the Info of each time
    (its accuracy relative to ||w||) and x at those times. The tail advances
    exactly (no Krylov error reaches w through it), so its scale is 1."""
    n = a.n
    W = np.array(sources[:, ::-1], order="F")
    x0 = np.zeros(n + p, dtype=dtype)
    x0[:n] = b0
    x0[-1] = 1.0
    floor, tol_per_time = tolerance("relative", tol, anorm, span,
                                    "anorm" if anorm_given else "||A||_1")
    tol_per_time = _tightened(tol_per_time, tighter, floor, span, achieved)
    method = "auto" if m is None else "lanczos" if shape != "general" else "arnoldi"
    plan = planning.plan(method, m, n, float(a.nnz + n * p), is_complex, shape, True, anorm,
                         tol_per_time, float(lengths.max()) if span > 0 else 1.0)
    if shorter:
        plan.m = max(1, (3 * plan.m) // 4)
    order = n + p
    V = x0.reshape(order, 1)
    out = np.empty((len(times), order, 1), dtype=dtype)
    meter = _Progress(progress, span)
    op = Operator(_augmented_product(a, W), order, is_complex, None)
    try:
        parts = _run_krylov(Facts(op, plan, anorm, tol, tol_per_time, floor, "relative", max_steps,
                                  trace, threads, meter=meter, backend=_StepsBackend(a, W)),
                            V, points, out)[0]
    except KeyboardInterrupt:
        meter.close(interrupted=True)
        raise
    finally:
        meter.close()
    # Where ||A|| < 1 the steps' rounding grows with |t| itself, not with
    # ||A|| |t|: their floor is that of a matrix of norm 1 over the time, which
    # vouched() then holds the accuracy to (and warns above tol)
    units = smallest_tol(max(anorm, 1.0), span)
    return [replaced(part, floor=units) if units > part.floor else part for part in parts], out


def with_source(A: Any, v: Any, t: Any, b: Any, tol: Any, m: Optional[int], anorm: Any,
                method: str, error: str, max_steps: int, progress: Any, trace: bool,
                threads: int) -> Tuple[np.ndarray, Info]:
    """expmv(A, v, t, b=b): u(t) of u' = A u + b(t), u(0) = v, for a constant
    b (shape (n,), or (n, k) with v of shape (n, k): one source per column)
    or a polynomial b(t) = sum_j b_j t^j / j! (shape (n, q) with v of shape
    (n,)), as phiv of [v, b]."""
    if error != "relative":
        raise ValueError("a source b needs error='relative'")
    if method not in ("auto", "arnoldi"):
        raise ValueError("a source b runs on the augmented system by Arnoldi steps: method must "
                         "be 'auto' or 'arnoldi', got %r" % (method,))
    if is_matrix_free(A):
        raise ValueError("a source b needs a stored matrix A (sparse, dense or triplets), not a "
                         "matrix-free operator")
    a = as_csr(A)
    n = a.n
    arr_v = np.asarray(v.toarray() if sp.issparse(v) else v)
    arr_b = np.asarray(b.toarray() if sp.issparse(b) else b)
    if arr_v.ndim not in (1, 2) or arr_v.shape[0] != n:
        raise ValueError("v must be of shape (n,) or (n, k) with n = %d, got shape %s"
                         % (n, arr_v.shape))
    if arr_b.dtype.kind not in "biufc":
        raise ValueError("b must hold numbers, got values of type %s" % arr_b.dtype)
    shapes_ok = arr_b.shape[:1] == (n,) and (
        arr_b.ndim == 1 or (arr_b.ndim == 2 and arr_b.shape[1] >= 1
                            and (arr_v.ndim == 1 or arr_b.shape[1] == arr_v.shape[1])))
    if not shapes_ok:
        raise ValueError("b must be of shape (n,), (n, k) with v of shape (n, k), or (n, q) for "
                         "a polynomial source with v of shape (n,); n = %d, got b of shape %s "
                         "and v of shape %s" % (n, arr_b.shape, arr_v.shape))
    if not np.all(np.isfinite(arr_b)):
        raise ValueError("b has an entry that is not finite")
    if arr_v.ndim == 1:
        sources = arr_b.reshape(n, -1)
        return _phiv(a, np.column_stack([arr_v, sources]), t, tol, m, anorm, max_steps, progress,
                     trace, threads, "expmv", 1)
    results, infos = [], []
    for j in range(arr_v.shape[1]):
        bj = arr_b if arr_b.ndim == 1 else arr_b[:, j]
        w, info = _phiv(a, np.column_stack([arr_v[:, j], bj]), t, tol, m, anorm, max_steps,
                        progress, trace, threads, "expmv", 1)
        results.append(w)
        infos.append(info)
    W = np.stack(results, axis=-1)
    scalar = np.ndim(t) == 0
    intervals = () if scalar else tuple(combine([i.intervals[k] for i in infos])
                                        for k in range(len(infos[0].intervals)))
    return W, combine(infos, seconds=sum(i.seconds for i in infos), intervals=intervals)
