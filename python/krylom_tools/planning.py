"""Which method and which Krylov dimension a run takes.

The work of one step of dimension m, in floating-point operations:
  products         (m + 1) * nnz * c          c = 2 real, 8 complex
  Arnoldi          modified Gram-Schmidt: 2 * j * n * c for column j
  Lanczos          three-term recurrence: about 5 * n * c per column
  combination      w := V F: 2 * (m + 1) * n * c
  small exponential  about 30 * (m + 2)**3 per attempt (Pade with squarings)
The step size a dimension m allows comes from an a priori error bound for
the Krylov approximation of exp(tau*A)v: for a general A the integrator's
own bound 4 (tau ||A||)^(m+1) / (m+1)!; for Hermitian A the bounds on the
spectral interval's width (10 exp(-m^2 / (5 rho tau)) and its tail for
m >= 2 rho tau, rho = ||A|| / 2), for i times a Hermitian matrix
12 exp(-(rho tau)^2 / m) (e rho tau / m)^m for m >= rho tau. The step size
tau(m) is the largest with bound <= tol_per_time * tau, and never more than
the interval. The dimension chosen minimises the work per unit time,
work(m) * ceil(interval / tau(m)) / interval: whole steps, since a step
that falls just short of the interval costs a second one.

The engine module carries the same model in C++ (src/engine/plan.hpp,
the same arithmetic operation by operation): `choose_m` and the memory cap
run there when it is built, in microseconds, and here otherwise. `plan`
turns a run's facts into its method, basis and m, for the local and the
PETSc expmv alike.
"""
from __future__ import annotations

import functools
import math
import os
from typing import Callable, Optional, Tuple

try:
    from . import _engine
except ImportError:  # built without the engine module
    _engine = None

__all__ = ["BASIS_MEMORY", "DENSE_N", "M_MAX_ARNOLDI", "M_MAX_LANCZOS", "Plan", "choose_m", "dimension_limit",
           "largest_m", "plan", "step_size", "step_work"]

#: Orders up to which the dense exponential exp(tA) @ v is taken. Measured
#: with single-threaded OpenBLAS, ||A||_1 about 2, t = 1, tol = 1e-8, whole
#: calls of expmv (dense / Arnoldi, ms): n = 16: 1.05 / 1.8, 64: 1.5 / 2.1
#: (sparse) and 2.8 / 4.7 (dense A), 96: 4.4 / 4.4, 128: 8.2 / 5.0,
#: 192: 17.6 / 4.6. The dense cost grows with log ||tA|| only, Krylov's
#: about linearly, so the tie at n = 96 is where the dense method stops.
DENSE_N = 96
#: Largest Krylov dimensions the cost model considers.
M_MAX_ARNOLDI = 100
M_MAX_LANCZOS = 300


_LOG4, _LOG10, _LOG12 = math.log(4.0), math.log(10.0), math.log(12.0)
_RANGE = math.log(1e30)   # steps below 1e-30 of the interval count as none
_RATIO = math.log(1.05)   # the step size is found to within this factor


def _exp(x: float) -> float:
    """math.exp, inf where it overflows (the bounds then say nothing)."""
    return math.exp(x) if x < 709.0 else math.inf


def step_size(kind: str, m: int, anorm: float, tol_per_time: float, limit: float) -> float:
    """Largest step tau <= limit whose error bound is at most tol_per_time * tau
    (within a factor 1.05 below it), 0 where none of 1e-30 * limit or more is."""
    if anorm <= 0.0 or tol_per_time <= 0.0:
        return limit
    log_a, log_tol, s_hi = math.log(anorm), math.log(tol_per_time), math.log(limit)
    s_lo = s_hi - _RANGE
    if kind == "general":
        # log bound - log(tol * tau) is linear in s = log tau: its root directly
        s = (log_tol - _LOG4 + math.lgamma(m + 2) - (m + 1) * log_a) / m
        return limit if s >= s_hi else (math.exp(s) if s >= s_lo else 0.0)
    log_m = math.log(m)
    hermitian = kind == "hermitian"

    def fits(s: float) -> bool:
        # log of the step's bound (module docstring) <= log(tol_per_time * tau) at tau = e**s
        if hermitian:
            log_rho = s + log_a - 0.6931471805599453  # rho = tau ||A|| / 2
            rho = _exp(log_rho)
            if m >= 2 * rho:
                bound = _LOG10 - log_rho - rho + m * (1.0 + log_rho - log_m)
            elif m * m >= 4 * rho:
                bound = _LOG10 - m * m / (5.0 * rho)
            else:
                return False
        else:
            log_rho = s + log_a
            rho = _exp(log_rho)
            if m < rho:
                return False
            bound = _LOG12 - rho * rho / m + m * (1.0 + log_rho - log_m)
        return bound <= log_tol + s

    if fits(s_hi):
        return limit
    if not fits(s_lo):
        return 0.0
    while s_hi - s_lo > _RATIO:  # bisection in the logarithm of tau
        mid = 0.5 * (s_lo + s_hi)
        if fits(mid):
            s_lo = mid
        else:
            s_hi = mid
    return math.exp(s_lo)


def step_work(basis: str, m: int, n: int, nnz: float, is_complex: bool) -> float:
    c = 8.0 if is_complex else 2.0
    products = (m + 1) * nnz * c
    if basis == "arnoldi":
        orthogonal = c * n * m * (m + 1)
    else:
        orthogonal = 5.0 * c * n * m
    return products + orthogonal + 2.0 * (m + 1) * n * c + 30.0 * (m + 2) ** 3


def choose_m(basis: str, kind: str, n: int, nnz: float, is_complex: bool, anorm: float,
             tol_per_time: float, interval: float, m_limit: int) -> Tuple[int, float]:
    """(m, estimated work per unit of time) minimising work per unit time over
    m = 1 .. m_limit (at least 2 where n allows)."""
    if _engine is not None:
        m, rate = _engine.choose_m(basis, kind, n, nnz, is_complex, anorm, tol_per_time, interval,
                                   m_limit)
        return int(m), float(rate)
    return choose_m_here(basis, kind, n, nnz, is_complex, anorm, tol_per_time, interval, m_limit)


def choose_m_here(basis: str, kind: str, n: int, nnz: float, is_complex: bool, anorm: float,
                  tol_per_time: float, interval: float, m_limit: int) -> Tuple[int, float]:
    """`choose_m` computed in Python, for an interpreter without the engine
    module."""
    best_m, best_rate = 1, math.inf
    for m in range(min(2, m_limit), m_limit + 1):
        tau = step_size(kind, m, anorm, tol_per_time, interval)
        if tau <= 0.0:
            continue
        # whole steps: a step that falls just short of the interval means two
        steps = math.ceil(interval / tau * (1.0 - 1e-12))
        rate = step_work(basis, m, n, nnz, is_complex) * steps / interval
        if rate < best_rate * (1 - 1e-9):
            best_m, best_rate = m, rate
        if tau >= interval:
            # one step covers the interval; a larger m only costs more work
            # for the same step (step_work grows with m)
            break
    return best_m, best_rate


def largest_m(limit: int, fits: Callable[[int], bool]) -> int:
    """The largest m in 1 .. limit with fits(m), for a fits that holds up to
    some m and not beyond (a workspace that grows with m); 1 when none does."""
    if fits(limit):
        return limit
    low, high = 1, limit - 1
    while low < high:
        mid = (low + high + 1) // 2
        if fits(mid):
            low = mid
        else:
            high = mid - 1
    return max(1, low)


@functools.lru_cache(maxsize=None)
def physical_memory() -> float:
    """The machine's memory in bytes; inf where the system does not say (asked
    once)."""
    try:
        return float(os.sysconf("SC_PHYS_PAGES")) * float(os.sysconf("SC_PAGE_SIZE"))
    except (ValueError, OSError, AttributeError):
        return math.inf


def _basis_memory() -> int:
    least, memory = 2 * 1024 ** 3, physical_memory()
    return least if memory == math.inf else max(least, int(memory / 8))


#: Memory the basis may take when the cost model picks m (for PETSc: one
#: rank's share of it): an eighth of the machine's memory, at least 2 GiB.
BASIS_MEMORY = _basis_memory()

_KIND = {"general": "general", "hermitian": "hermitian", "-ih": "skew", "+ih": "skew"}
_NAMES = {"hermitian": "Hermitian A", "-ih": "A = -i H with H Hermitian",
          "+ih": "A = i H with H Hermitian", "general": "general A"}


class Plan:
    """How a run goes: method ("dense", "arnoldi" or "lanczos"), Krylov
    dimension m (0 for dense), why in a few words, the basis and shape the
    engine is given, and whether m is the dimension of every step ("fixed":
    the caller's m) or the largest, each step's basis ending where its error
    estimate meets tol ("adaptive": m from the cost model)."""

    __slots__ = ("method", "m", "why", "basis", "shape", "dimension")

    def __init__(self, method: str, m: int, why: str, basis: str = "arnoldi",
                 shape: str = "general", dimension: str = "fixed") -> None:
        self.method, self.m, self.why, self.basis, self.shape = method, m, why, basis, shape
        self.dimension = dimension


def _workspace_fits(n: int, m: int, basis: str, is_complex: bool) -> bool:
    # krylom.krylom's workspace, for an interpreter without the engine module
    from .store import workspace_bytes

    return workspace_bytes(n, m) <= BASIS_MEMORY


def dimension_limit(basis: str, n: int, length: int, is_complex: bool) -> int:
    """The largest Krylov dimension of a basis of order n whose vectors of
    `length` entries fit BASIS_MEMORY, at most M_MAX_LANCZOS or
    M_MAX_ARNOLDI."""
    limit = max(1, min(n - 1, M_MAX_LANCZOS if basis == "lanczos" else M_MAX_ARNOLDI))
    if _engine is not None:
        return int(_engine.largest_m(limit, length, basis, is_complex, BASIS_MEMORY))
    return largest_m(limit, lambda k: _workspace_fits(length, k, basis, is_complex))


def plan(method: str, m: Optional[int], n: int, nnz: float, is_complex: bool, shape: str,
         detected: bool, anorm: float, tol_per_time: float, interval: float, *,
         share: Optional[int] = None) -> Plan:
    """The plan of a run of order n with nnz entries (an estimate for a
    matrix-free A) whose structure is `shape` (detected or declared), over
    intervals of at most `interval`. share: None for a run in this process
    (small orders then take the dense exponential, and Lanczos needs the
    engine module), else the vector length one rank holds of a distributed
    run, for the memory cap on m. Raises ValueError for an m out of range or
    Lanczos on a general A."""
    if m is not None and method != "dense" and not 1 <= m <= max(1, n - 1):
        raise ValueError("m must be an integer in 1 .. n-1 = %d for a Krylov method, got %d "
                         "(method='dense' computes exp(t*A) @ v without a Krylov space)" % (n - 1, m))
    local = share is None
    if local and (method == "dense" or n <= 2 or (method == "auto" and n <= DENSE_N)):
        why = ("method given" if method == "dense" else
               "n = %d: the error estimate needs a Krylov dimension of at least 2" % n if n <= 2 else
               "n = %d: a Krylov space gains nothing below n = %d" % (n, DENSE_N + 1))
        return Plan("dense", 0, why)
    note = ""
    if method == "auto":
        basis = "lanczos" if shape != "general" else "arnoldi"
        if basis == "lanczos" and local and _engine is None:
            basis, note = "arnoldi", " (Lanczos needs the engine module, which is not built)"
    else:
        basis = method
    if basis == "lanczos" and shape == "general":
        raise ValueError("method='lanczos' needs a Hermitian A or A = -i H, i H with H Hermitian "
                         "(pass structure=... to declare it)")
    if basis == "arnoldi":
        shape = "general"
    if method != "auto":
        reason = "method given"
    elif basis == "arnoldi":
        reason = "general A"
    else:
        reason = "%s %s" % (_NAMES[shape], "detected" if detected else "declared")
    reason += note
    if m is not None:
        return Plan(basis, m, reason + "; m given", basis, shape)
    limit = dimension_limit(basis, n, n if local else share, is_complex)
    m_best, _ = choose_m(basis, _KIND[shape], n, nnz, is_complex, anorm, tol_per_time, interval,
                         limit)
    return Plan(basis, m_best, reason + "; m from the cost model", basis, shape, "adaptive")
