"""Relative-norm runs at small tolerances: error against a reference, the
accuracy expmv reports, steps and products, and whether the CSR values reach
the engine in place (data pointer) with the peak of traced allocations.

    python bench/small_tol.py

Cases: -i*H with H = 1024 * tridiag(-1, 2, -1) (||t*A||_1 = 4096), reference
from H's known eigenpairs in long double; a Markov generator (columns sum to
zero), reference by uniformization in long double (no cancellation)."""
import tracemalloc

import numpy as np
import scipy.sparse as sp

import krylom_tools
from krylom_tools import backends, expmv


def schroedinger(n=1000):
    c = 1024.0
    H = sp.diags([-c * np.ones(n - 1), 2 * c * np.ones(n), -c * np.ones(n - 1)], [-1, 0, 1], format="csr")
    j = np.arange(1, n + 1, dtype=np.longdouble)
    pi = np.arccos(np.longdouble(-1))
    theta = j * pi / (n + 1)
    lam = c * (2 - 2 * np.cos(theta))
    S = np.sqrt(np.longdouble(2) / (n + 1)) * np.sin(np.outer(j, j) * pi / (n + 1))
    rng = np.random.default_rng(1)
    v = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    t = 1.0
    vl = v.astype(np.clongdouble)
    ref = S @ (np.exp(-1j * t * lam) * (S @ vl))
    return sp.csr_matrix(-1j * H), v, t, ref.astype(np.complex128)


def markov(n=300):
    rng = np.random.default_rng(2)
    Q = sp.random(n, n, density=0.03, random_state=4, data_rvs=lambda k: rng.uniform(0.1, 1.0, k)).tocsc()
    Q.setdiag(0)
    Q.eliminate_zeros()
    Q = sp.csr_matrix(Q - sp.diags(np.asarray(Q.sum(axis=0)).ravel()))
    t = 1.0
    v = rng.uniform(0, 1, n)
    v /= v.sum()
    lam = float(np.max(-Q.diagonal())) * 1.05
    P = np.eye(n, dtype=np.longdouble) + Q.toarray().astype(np.longdouble) / np.longdouble(lam)
    term = v.astype(np.longdouble)
    acc = np.zeros(n, np.longdouble)
    k, weight = 0, np.exp(np.longdouble(-lam * t))
    while True:
        acc += weight * term
        k += 1
        weight = weight * np.longdouble(lam * t) / k
        term = P @ term
        if k > lam * t and weight < 1e-40:
            break
    return Q, v, t, acc.astype(np.float64)


def measure(name, A, v, t, ref, tol, **kw):
    seen = []
    run = backends._engine.run if backends._engine is not None else None

    def spy(op, *a, **k):
        if isinstance(op, tuple):
            seen.append(op[2].__array_interface__["data"][0] == A.data.__array_interface__["data"][0])
        return run(op, *a, **k)

    if run is not None:
        backends._engine.run = spy
    tracemalloc.start()
    try:
        w, info = expmv(A, v, t, tol=tol, **kw)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
        if run is not None:
            backends._engine.run = run
    err = np.linalg.norm(w - ref) / np.linalg.norm(ref)
    print("%-12s tol %.0e  err %.2e  accuracy %.2e  at_floor %-5s  steps %4d  products %6d  "
          "data in place %s  peak %.2f MB (values %.2f MB)"
          % (name, tol, err, info.accuracy, info.at_floor, info.n_steps, info.n_products,
             all(seen) if seen else "-", peak / 2 ** 20, A.data.nbytes / 2 ** 20))


if __name__ == "__main__":
    print("krylom_tools", krylom_tools.__file__)
    A, v, t, ref = schroedinger()
    for tol in (1e-8, 1e-12):
        measure("-i*H", A, v, t, ref, tol)
    A, v, t, ref = markov()
    measure("markov", A, v, t, ref, 1e-14)
    # memory: a large -i*H, nothing but the integrator's own workspace
    n = 200000
    H = sp.diags([-np.ones(n - 1), 2 * np.ones(n), -np.ones(n - 1)], [-1, 0, 1], format="csr")
    A = sp.csr_matrix(-1j * 1024 * H)
    A.indptr = A.indptr.astype(np.int64)
    v = np.ones(n, complex)
    kw = dict(m=10, anorm=4096.0, structure="general")
    w, info = expmv(A, v, 1e-3, tol=1e-8, **kw)
    measure("-i*H large", A, v, 1e-3, w, 1e-8, **kw)  # err: against a run without tracing
