"""Built-in problems for `krylom --example` and the scripts in examples/:
a heat equation, a Schroedinger wave packet and a Markov chain."""
from __future__ import annotations

import dataclasses
from typing import Callable, Dict, List, Optional

import numpy as np
import scipy.sparse as sp

__all__ = ["Example", "PROBLEMS", "heat", "laplacian_2d", "markov", "problem", "schrodinger"]


@dataclasses.dataclass(frozen=True)
class Example:
    """A ready-made w = exp(t*A) @ v problem.

    Attributes
    ----------
    name : str
        Short name (``krylom --example NAME``).
    title : str
        One-line description.
    A : scipy.sparse.coo_matrix
        The operator.
    v : ndarray
        Start vector.
    t : float
        Default time.
    tol : float
        Suggested accuracy.
    m : int or None
        Suggested Krylov dimension (None: the default rule).
    properties : callable
        ``properties(w)`` returns the lines that show what the exact solution
        conserves or obeys, measured on w.
    """

    name: str
    title: str
    A: sp.coo_matrix
    v: np.ndarray
    t: float
    tol: float
    m: Optional[int]
    properties: Callable[[np.ndarray], List[str]]


def laplacian_2d(k: int) -> sp.coo_matrix:
    """5-point Laplacian on the unit square, k x k interior points, zero
    boundary values; 5k^2 - 4k entries."""
    h2 = (k + 1) ** 2
    L = sp.diags([np.ones(k - 1), -2 * np.ones(k), np.ones(k - 1)], [-1, 0, 1]) * h2
    I = sp.identity(k)
    return (sp.kron(L, I) + sp.kron(I, L)).tocoo()


def heat(k: int = 100) -> Example:
    """u' = A u with the 2-D Laplacian on a k x k grid, u(0) a hot spot.

    With k = 100 the matrix has 49,600 entries: it nearly fills the store.
    The exact solution stays non-negative and its maximum never grows.
    """
    A = laplacian_2d(k)
    x = (np.arange(k) + 1) / (k + 1)
    X, Y = np.meshgrid(x, x, indexing="ij")
    v = np.exp(-200 * ((X - 0.3) ** 2 + (Y - 0.6) ** 2)).ravel()

    def properties(w: np.ndarray) -> List[str]:
        return ["maximum principle: max u = %.6g (start %.6g), min u = %.3g"
                % (w.real.max(), v.real.max(), w.real.min())]

    return Example("heat", "heat equation on a %d x %d grid" % (k, k), A, v, 2e-3, 1e-10, 30,
                   properties)


def schrodinger(n: int = 400, half_width: float = 10.0, x0: float = -3.0) -> Example:
    """i psi' = H psi with H = -1/2 d^2/dx^2 + x^2/2 on n grid points of
    (-half_width, half_width), as psi' = A psi with A = -i H.

    psi(0) is a Gaussian packet at rest at x0; in the harmonic well it swings
    to -x0 in the time pi (half a period). exp(t*A) is unitary, so the norm
    of psi is conserved.
    """
    h = 2 * half_width / (n + 1)
    x = -half_width + h * (np.arange(n) + 1)
    kinetic = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1]) * (-0.5 / h ** 2)
    H = kinetic + sp.diags(0.5 * x ** 2)
    A = (-1j * H).tocoo()
    psi = np.exp(-0.5 * (x - x0) ** 2).astype(complex)
    psi /= np.linalg.norm(psi)

    def properties(w: np.ndarray) -> List[str]:
        return ["norm conserved: ||psi(t)|| - ||psi(0)|| = %.2e" % (np.linalg.norm(w) - 1.0),
                "packet position <x> = %.4f (start %.4f)" % (position(x, w), x0)]

    return Example("schrodinger", "Schroedinger wave packet in a harmonic well, %d points" % n,
                   A, psi, np.pi, 1e-10, 30, properties)


def position(x: np.ndarray, psi: np.ndarray) -> float:
    """Mean position sum(x |psi|^2) / sum(|psi|^2) of a wave function."""
    p = np.abs(psi) ** 2
    return float(np.dot(x, p) / p.sum())


def markov(states: int = 500, arrival: float = 0.8, service: float = 1.0) -> Example:
    """p' = Q p for a queue with one server and room for states - 1 customers
    (customers arrive at rate `arrival` and are served at rate `service`),
    starting empty.

    Q's columns sum to 0 and its off-diagonal entries are >= 0, so p stays a
    probability vector: its mass stays 1 and its entries non-negative. It
    tends to the truncated geometric distribution p_k ~ rho^k, rho =
    arrival/service.
    """
    up = np.full(states - 1, arrival)     # k -> k+1
    down = np.full(states - 1, service)   # k+1 -> k
    out = np.zeros(states)
    out[:-1] += arrival
    out[1:] += service
    Q = sp.diags([up, -out, down], [-1, 0, 1]).tocoo()
    p0 = np.zeros(states)
    p0[0] = 1.0

    def properties(w: np.ndarray) -> List[str]:
        return ["mass conserved: sum(p) - 1 = %.2e" % (w.real.sum() - 1.0),
                "smallest entry of p: %.2e (exact solution: >= 0)" % w.real.min(),
                "distance to the stationary distribution: ||p - pi||_1 = %.3e"
                % np.abs(w.real - stationary(states, arrival, service)).sum()]

    return Example("markov", "queue with %d states (Markov chain), arrival %g, service %g"
                   % (states, arrival, service), Q, p0, 100.0, 1e-10, 30, properties)


def stationary(states: int, arrival: float, service: float) -> np.ndarray:
    """Stationary distribution of `markov`: p_k proportional to rho^k."""
    p = (arrival / service) ** np.arange(states)
    return p / p.sum()


PROBLEMS: Dict[str, Callable[[], Example]] = {"heat": heat, "schrodinger": schrodinger,
                                               "markov": markov}


def problem(name: str) -> Example:
    """The built-in problem of that name (heat, schrodinger or markov)."""
    try:
        return PROBLEMS[name]()
    except KeyError:
        raise ValueError("unknown example %r; choose from %s" % (name, ", ".join(PROBLEMS))) from None
