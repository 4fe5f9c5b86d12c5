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
the interval. The dimension chosen minimises work(m) / tau(m).
"""
from __future__ import annotations

import math
from typing import Tuple

__all__ = ["DENSE_N", "M_MAX_ARNOLDI", "M_MAX_LANCZOS", "choose_m", "step_size", "step_work"]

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


def _log_bound(kind: str, m: int, x: float) -> float:
    """Natural log of the a priori error bound for one step with
    x = tau * ||A||, or +inf where the bound does not hold."""
    if x <= 0.0:
        return -math.inf
    if kind == "general":
        return math.log(4.0) + (m + 1) * math.log(x) - math.lgamma(m + 2)
    rho = x / 2.0 if kind == "hermitian" else x
    if kind == "hermitian":
        if m >= 2 * rho:
            return math.log(10.0) - math.log(rho) - rho + m * (1.0 + math.log(rho) - math.log(m))
        if m * m >= 4 * rho:
            return math.log(10.0) - m * m / (5.0 * rho)
        return math.inf
    # skew-Hermitian: i times a Hermitian matrix
    if m >= rho:
        return math.log(12.0) - rho * rho / m + m * (1.0 + math.log(rho) - math.log(m))
    return math.inf


def step_size(kind: str, m: int, anorm: float, tol_per_time: float, limit: float) -> float:
    """Largest step tau <= limit whose error bound is at most tol_per_time * tau."""
    if anorm <= 0.0 or tol_per_time <= 0.0:
        return limit

    def fits(tau: float) -> bool:
        return _log_bound(kind, m, tau * anorm) <= math.log(tol_per_time * tau)

    if fits(limit):
        return limit
    lo, hi = limit * 1e-30, limit
    if not fits(lo):
        return 0.0
    while hi / lo > 1.05:  # bisection in the logarithm of tau
        mid = math.sqrt(lo * hi)
        if fits(mid):
            lo = mid
        else:
            hi = mid
    return lo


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
        rate = step_work(basis, m, n, nnz, is_complex) / tau
        if rate < best_rate * (1 - 1e-9):
            best_m, best_rate = m, rate
        if tau >= interval:
            # one step covers the interval; a larger m only costs more work
            # for the same step (step_work grows with m)
            break
    return best_m, best_rate
