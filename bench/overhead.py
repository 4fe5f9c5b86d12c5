#!/usr/bin/env python3
"""How close expmv comes to its products: time / (products x one product).

    python3 bench/overhead.py [--max-n N] [--reps R] [--write]

2-D heat (the 5-point Laplacian) at n = 10^4, 10^5 and 10^6, ||tA||_1 in
{1, 4, 16}, tol = 1e-8, one thread (OPENBLAS_NUM_THREADS=1, threads=1). One
product is timed in the same run, both as the engine computes it
(`_engine.product`, the run's own kernel) and as a SciPy user does (A @ v);
expmv's time is divided by its products times each. The time of expmv is
also split: the entry (A converted and inspected: checks, norm, structure),
the plan, and the engine's runs (timed inside expmv's own calls, retries for
the accuracy check included), the rest being Python around them.
SciPy's expm_multiply on the same problem gives the speed-up.

--write puts the table into bench/RESULTS.md between the markers
<!-- overhead --> and <!-- /overhead --> (appended when they are missing).
"""
import sys
import time

import sections

sections.one_thread()

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from scipy.sparse.linalg import expm_multiply  # noqa: E402

from krylom_tools import _engine, backends, expmv, matrix, planning  # noqa: E402

TOL = 1e-8
NORMS = (1.0, 4.0, 16.0)


def heat(k):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return -(sp.kron(T, eye) + sp.kron(eye, T)).tocsr()


def best(f, reps, min_seconds=0.0):
    """Least wall time of f over reps calls (more while min_seconds lasts)."""
    times = []
    start = time.perf_counter()
    while len(times) < reps or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def engine_time(call, reps):
    """Least time spent in the engine's runs during one call, over reps calls
    (the engine's run function wrapped while they last)."""
    inner = backends._engine.run
    spent = []

    def timed(*args, **kw):
        t0 = time.perf_counter()
        try:
            return inner(*args, **kw)
        finally:
            spent[-1] += time.perf_counter() - t0

    backends._engine.run = timed
    try:
        for _ in range(reps):
            spent.append(0.0)
            call()
    finally:
        backends._engine.run = inner
    return min(spent)


def measure(k, norm_ta, reps, scipy_reps):
    A = heat(k)
    n = A.shape[0]
    v = np.random.default_rng(1).standard_normal(n)
    t = norm_ta / float(abs(A).sum(axis=0).max())
    csr = matrix.as_csr(A)
    op = csr.as_tuple()
    w, info = expmv(A, v, t, tol=TOL, threads=1)
    ref = expm_multiply(t * A, v)
    row = dict(n=n, norm_ta=norm_ta, m=info.m, method=info.method, products=info.n_products,
               steps=info.n_steps, err=float(np.linalg.norm(w - ref) / np.linalg.norm(ref)))
    # the engine's kernel 20 times a call: its one check of the arrays left out
    row["product_engine"] = best(lambda: _engine.product(op, v, 20), 5, 0.2) / 20
    row["product_scipy"] = best(lambda: A @ v, max(reps, 20), 0.2)
    row["expmv"] = best(lambda: expmv(A, v, t, tol=TOL, threads=1), reps, 0.5)
    row["entry"] = best(lambda: matrix.as_csr(A), reps)
    norm, shape = csr.facts
    span = abs(t)
    tol_per_time = TOL / span
    row["plan"] = best(lambda: planning.plan("auto", None, n, float(csr.nnz), False, shape, True, norm,
                                             tol_per_time, span), reps)
    row["run"] = engine_time(lambda: expmv(A, v, t, tol=TOL, threads=1), reps)
    row["scipy"] = best(lambda: expm_multiply(t * A, v), scipy_reps)
    return row


def table(rows):
    lines = [
        "| n | ‖tA‖₁ | method, m | products | one product: engine / SciPy (µs) | expmv (ms) "
        "| time / (products × engine product) | time / (products × SciPy product) "
        "| entry / plan / run / rest (ms) | SciPy expm_multiply (ms) | speed-up | error vs SciPy |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        rest = r["expmv"] - r["entry"] - r["plan"] - r["run"]
        lines.append(
            "| %d | %g | %s, %d | %d | %.1f / %.1f | %.3f | **%.2f×** | %.2f× | %.3f / %.4f / %.3f / %.3f "
            "| %.2f | %.2f× | %.1e |" % (
                r["n"], r["norm_ta"], r["method"], r["m"], r["products"], r["product_engine"] * 1e6,
                r["product_scipy"] * 1e6, r["expmv"] * 1e3, r["expmv"] / (r["products"] * r["product_engine"]),
                r["expmv"] / (r["products"] * r["product_scipy"]), r["entry"] * 1e3, r["plan"] * 1e3,
                r["run"] * 1e3, rest * 1e3, r["scipy"] * 1e3, r["scipy"] / r["expmv"], r["err"]))
    return "\n".join(lines)


def verdict(rows):
    """Each target against the rows: met or missed, by how much."""
    lines = []
    ratios = [r["expmv"] / (r["products"] * r["product_engine"]) for r in rows]
    worst = max(ratios)
    lines.append("- time / (products × engine product) ≤ 1.25× for n ≥ 10⁴: %d of %d rows; worst %.2f× (%s)"
                 % (sum(x <= 1.25 for x in ratios), len(rows), worst, "met" if worst <= 1.25 else "**missed**"))
    for r, x in zip(rows, ratios):
        if r["n"] == 10 ** 6 and r["norm_ta"] == 16.0:
            lines.append("- n = 10⁶, ‖tA‖₁ = 16: %.2f× against ≤ 1.3× (%s); speed-up over expm_multiply %.2f× "
                         "against ≥ 2× (%s)" % (x, "met" if x <= 1.3 else "**missed**", r["scipy"] / r["expmv"],
                                                "met" if r["scipy"] / r["expmv"] >= 2 else "**missed**"))
    return lines


def main():
    ap = sections.parser(__doc__, reps=7)
    ap.add_argument("--max-n", type=int, default=10 ** 6)
    args = ap.parse_args()
    started = time.perf_counter()
    rows = []
    for k in (100, 316, 1000):
        if k * k > args.max_n:
            continue
        for norm_ta in NORMS:
            reps = args.reps if k < 1000 else 3
            rows.append(measure(k, norm_ta, reps, 3 if k < 1000 else 1))
            print(table(rows[-1:]).splitlines()[-1], flush=True)
    text = sections.section("overhead", [
        "## Time between products (bench/overhead.py)",
        "",
        sections.measured(time.perf_counter() - started),
        "",
        "2-D heat, tol = %g, best of several calls. "
        "One product is timed in the same run: the engine's own kernel and SciPy's `A @ v`. "
        "Target: time / (products × one product) ≤ 1.25× for n ≥ 10⁴, ≤ 1.3× at n = 10⁶, "
        "‖tA‖₁ = 16." % TOL,
        "",
    ] + verdict(rows) + [
        "",
        table(rows),
    ])
    print(text)
    if args.write:
        sections.write("overhead", text)


if __name__ == "__main__":
    sys.exit(main())
