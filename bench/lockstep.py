#!/usr/bin/env python3
"""Several vectors at once: expmv on v of shape (n, k) against k one-column
calls and SciPy's expm_multiply on the same block.

    python3 bench/lockstep.py [--side S] [--k K] [--reps R] [--write]

2-D heat (5-point Laplacian) on a side x side grid, ||tA||_1 in {4, 16},
tol = 1e-8, one thread (OPENBLAS_NUM_THREADS=1, threads=1), best of R calls.
expmv on the (n, k) block runs its columns in lockstep (each product one pass
over A for every column); the one-column calls are the same build's expmv on
each column. The block product (`_engine.block_product`, the run's kernel on
k vectors) and one product (`_engine.product`) are timed in the same run:
time / (block products x one block product) says how close the lockstep run
comes to its products, where the block products are the rounds of the run
(the most products any column takes; every column's products equal those of
its one-column call, whose results it reproduces bit for bit) and one block
product is that of the k columns in the lockstep runs the driver makes of
them (groups of at most driver._LOCKSTEP_LANES columns). The (n, k) call's
time is split into the time inside its lockstep runs (the engine backend's
run_block) and the rest of the call (checks, copies, records). Errors are
relative to an expmv reference at tol = 1e-12 (Frobenius norms of the block).

--write puts the table into bench/RESULTS.md between the markers
<!-- lockstep --> and <!-- /lockstep --> (appended when they are missing).
"""
import sys
import time

import sections

sections.one_thread()

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from scipy.sparse.linalg import expm_multiply  # noqa: E402

from krylom_tools import _engine, backends, driver, expmv  # noqa: E402

TOL = 1e-8
NORMS = (4.0, 16.0)


def heat(side):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(side, side))
    eye = sp.identity(side)
    return -(sp.kron(T, eye) + sp.kron(eye, T)).tocsr()


def best(f, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def best_split(f, reps):
    """(time, time inside the engine's lockstep runs) of f's fastest call."""
    run_block = backends.EngineBackend.run_block
    inside = [0.0]

    def timed(self, *args, **kwargs):
        t0 = time.perf_counter()
        try:
            return run_block(self, *args, **kwargs)
        finally:
            inside[0] += time.perf_counter() - t0

    calls = []
    backends.EngineBackend.run_block = timed
    try:
        for _ in range(reps):
            inside[0] = 0.0
            t0 = time.perf_counter()
            f()
            calls.append((time.perf_counter() - t0, inside[0]))
    finally:
        backends.EngineBackend.run_block = run_block
    return min(calls)


def measure(side, k, norm_ta, reps):
    A = heat(side)
    n = A.shape[0]
    t = norm_ta / abs(A).sum(axis=0).max()
    V = np.random.default_rng(0).standard_normal((n, k))
    op = (A.indptr.astype(np.int64), A.indices.astype(np.int32), A.data)
    X = np.ascontiguousarray(V.T)
    ref, _ = expmv(A, V, t, tol=1e-12)
    W, info = expmv(A, V, t, tol=TOL)
    singles = [expmv(A, V[:, c], t, tol=TOL) for c in range(k)]
    identical = np.array_equal(W, np.column_stack([w for w, _ in singles]))
    rounds = max(i.n_products for _, i in singles)
    S = expm_multiply(t * A, V)
    row = dict(n=n, k=k, norm_ta=norm_ta, products=info.n_products, rounds=rounds, identical=identical,
               err=np.linalg.norm(W - ref) / np.linalg.norm(ref),
               err_scipy=np.linalg.norm(S - ref) / np.linalg.norm(ref))
    row["lockstep"], row["engine"] = best_split(lambda: expmv(A, V, t, tol=TOL, threads=1), reps)
    row["columns"] = best(lambda: [expmv(A, V[:, c], t, tol=TOL, threads=1) for c in range(k)], reps)
    row["scipy"] = best(lambda: expm_multiply(t * A, V), max(1, reps // 2))
    r = 20
    lanes = driver._LOCKSTEP_LANES
    row["block"] = sum(best(lambda: _engine.block_product(op, X[g:g + lanes], r), reps) / r
                       for g in range(0, k, lanes))
    row["one"] = best(lambda: _engine.product(op, X[0], r * 4), reps) / (r * 4)
    return row


def table(rows):
    lines = [
        "| n | k | ‖tA‖₁ | products (all columns) | block products | one product / one block product (µs) "
        "| expmv (n, k) (ms) | of it in / outside the lockstep runs (ms) "
        "| time / (block products × block product) | k one-column calls (ms) "
        "| speed-up over them | SciPy (n, k) (ms) | speed-up over SciPy | error expmv / SciPy | bits as one-column |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append(
            "| %d | %d | %g | %d | %d | %.0f / %.0f | %.1f | %.1f / %.1f | %.2f× | %.1f | **%.2f×** | %.1f "
            "| **%.2f×** | %.1e / %.1e | %s |" % (
                r["n"], r["k"], r["norm_ta"], r["products"], r["rounds"], r["one"] * 1e6, r["block"] * 1e6,
                r["lockstep"] * 1e3, r["engine"] * 1e3, (r["lockstep"] - r["engine"]) * 1e3,
                r["lockstep"] / (r["rounds"] * r["block"]), r["columns"] * 1e3,
                r["columns"] / r["lockstep"], r["scipy"] * 1e3, r["scipy"] / r["lockstep"], r["err"],
                r["err_scipy"], "yes" if r["identical"] else "no"))
    return "\n".join(lines)


def verdicts(rows):
    """Each row against the targets, flagged where it falls short."""
    lines = []
    for r in rows:
        over_columns, over_scipy = r["columns"] / r["lockstep"], r["scipy"] / r["lockstep"]
        lines.append(
            "- ‖tA‖₁ = %g: %.2f× over the one-column calls (target 2×: %s), %.2f× over SciPy (target 4×: %s); "
            "the run takes %.2f× its block products' time." % (
                r["norm_ta"], over_columns, "met" if over_columns >= 2.0 else "**not met**", over_scipy,
                "met" if over_scipy >= 4.0 else "**not met**", r["lockstep"] / (r["rounds"] * r["block"])))
    return "\n".join(lines)


def main():
    ap = sections.parser(__doc__, reps=5)
    ap.add_argument("--side", type=int, default=300)
    ap.add_argument("--k", type=int, default=16)
    args = ap.parse_args()
    started = time.perf_counter()
    rows = []
    for norm_ta in NORMS:
        rows.append(measure(args.side, args.k, norm_ta, args.reps))
        print(table(rows[-1:]).splitlines()[-1], flush=True)
    text = sections.section("lockstep", [
        "## Several vectors at once (bench/lockstep.py)",
        "",
        sections.measured(time.perf_counter() - started),
        "",
        "2-D heat %d × %d, k = %d start vectors, tol = %g, best of %d calls. Targets: ≥ 2× over k "
        "one-column calls of the same build, ≥ 4× over SciPy's expm_multiply(t*A, V) on the (n, k) "
        "block." % (args.side, args.side, args.k, TOL, args.reps),
        "",
        table(rows),
        "",
        verdicts(rows),
    ])
    print(text)
    if args.write:
        sections.write("lockstep", text)


if __name__ == "__main__":
    sys.exit(main())
