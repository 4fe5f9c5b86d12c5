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
"""
from __future__ import annotations

import math
from typing import Callable, Tuple

__all__ = ["DENSE_N", "M_MAX_ARNOLDI", "M_MAX_LANCZOS", "choose_m", "largest_m", "step_size",
           "step_work"]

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
