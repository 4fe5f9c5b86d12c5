#!/usr/bin/env python3
"""phiv against what a SciPy user does today: expm_multiply on the augmented
matrix [[A, W], [0, J]] built by hand.

    python3 bench/phi.py [--reps R] [--write]

Problems: 2-D heat (5-point Laplacian, 32 x 32), 2-D convection-diffusion
(central differences, cell Peclet number 0.5, 32 x 32) and a 1-D
Schrodinger operator A = -i H (n = 1024), each with p = 0, 1, 2, 4 random
sources b_1 .. b_p and a random b_0, at ||tA||_1 in {1, 16, 10^2, 10^4}.
w = sum_k t^k phi_k(tA) b_k. Reference: scipy.linalg.expm of the dense
augmented matrix times [b_0; e_p]. expm_multiply is called as its users
call it, expm_multiply(t*M, x0) with M the augmented CSR matrix prepared
once; phiv as phiv(A, B, t, tol=...). p = 0 is the plain exponential
(phiv hands it to expmv).

Matched accuracy as in bench/run.py: phiv's relative error at most
max(2 * err_expm_multiply, 1e-14), tol the largest of the ladder
10^4 * target (at most 1e-4), 10^4 * target / sqrt(10), ... down to 2.3e-16
that matches; a problem that cannot be matched counts at its most accurate
setting and is flagged. Times are the best of R calls, each call repeated
for at least 20 ms; one thread (OPENBLAS_NUM_THREADS=1). Products: phiv's
count from its Info; expm_multiply's counted by a CSR subclass that counts
its columns multiplied. One product: scipy's M @ x, timed alone.

--write puts the tables into bench/RESULTS.md between <!-- phi --> and
<!-- /phi --> (appended when the markers are missing).
"""
import math
import sys
import time
import warnings

import sections

sections.one_thread()

import numpy as np  # noqa: E402
import scipy  # noqa: E402
import scipy.linalg  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from scipy.sparse.linalg import expm_multiply  # noqa: E402

from krylom_tools import phiv  # noqa: E402

NORMS = (1.0, 16.0, 1e2, 1e4)
PS = (0, 1, 2, 4)


def laplacian_1d(k):
    return sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(k, k)) * (k + 1) ** 2


def heat(k=32):
    T, eye = laplacian_1d(k), sp.identity(k)
    return (sp.kron(T, eye) + sp.kron(eye, T)).tocsr()


def convection_diffusion(k=32, cell_peclet=0.5):
    h = 1.0 / (k + 1)
    T = sp.diags([1.0 + cell_peclet, -2.0, 1.0 - cell_peclet], [-1, 0, 1], shape=(k, k)) / h ** 2
    eye = sp.identity(k)
    return (sp.kron(T, eye) + sp.kron(eye, T)).tocsr()


def schrodinger(n=1024):
    x = np.linspace(-10, 10, n)
    h = x[1] - x[0]
    H = sp.diags([-0.5, 1.0, -0.5], [-1, 0, 1], shape=(n, n)) / h ** 2 + sp.diags(x ** 2 / 2)
    return (-1j * H).tocsr()


PROBLEMS = {"heat": heat, "convdiff": convection_diffusion, "schrodinger": schrodinger}


class CountingCsr(sp.csr_matrix):
    """A CSR matrix that counts the columns it multiplies."""

    columns = 0

    def dot(self, other):
        return self @ other

    def __matmul__(self, other):
        if not sp.issparse(other):
            CountingCsr.columns += 1 if np.ndim(other) == 1 else np.shape(other)[1]
        return sp.csr_matrix.__matmul__(self, other)


def augmented(A, B):
    n, q = B.shape
    p = q - 1
    x0 = np.zeros(n + p, dtype=B.dtype)
    x0[:n] = B[:, 0]
    if p == 0:
        return A.tocsr(), x0
    x0[-1] = 1.0
    J = sp.eye(p, k=1) if p > 1 else sp.csr_matrix((1, 1))
    M = sp.bmat([[A, sp.csr_matrix(B[:, :0:-1])], [None, J]], format="csr")
    return M, x0


def best(f, reps, min_seconds=0.02):
    times = []
    for _ in range(reps):
        calls, t0 = 0, time.perf_counter()
        while True:
            f()
            calls += 1
            if time.perf_counter() - t0 >= min_seconds:
                break
        times.append((time.perf_counter() - t0) / calls)
    return min(times)


def rel(x, ref):
    return float(np.linalg.norm(x - ref) / np.linalg.norm(ref))


def ladder(target):
    tol = min(1e-4, 1e4 * target)
    while tol >= 2.3e-16:
        yield tol
        tol /= math.sqrt(10.0)


def measure(name, p, norm_ta, reps):
    A = PROBLEMS[name]()
    n = A.shape[0]
    rng = np.random.default_rng(p)
    B = rng.standard_normal((n, p + 1))
    if A.dtype.kind == "c":
        B = B + 1j * rng.standard_normal((n, p + 1))
    anorm = float(abs(A).sum(axis=0).max())
    t = norm_ta / anorm
    M, x0 = augmented(A, B)
    Md = M.toarray()
    ref = (scipy.linalg.expm(t * Md) @ x0)[:n]
    scale = float(np.max(np.abs(ref)))
    if not (scale > math.exp(-30) * float(np.max(np.abs(B)))):
        # w decays by more than e^30: capped, as bench/run.py caps ||tA||_1
        return dict(problem=name, n=n, p=p, norm=norm_ta, capped=True)

    tM = CountingCsr(t * M)
    CountingCsr.columns = 0
    w_em = expm_multiply(tM, x0)[:n]
    em_products = CountingCsr.columns
    err_em = rel(w_em, ref)
    tM_plain = sp.csr_matrix(t * M)
    time_em = best(lambda: expm_multiply(tM_plain, x0), reps)
    x = np.ones(M.shape[0], dtype=M.dtype)
    one_product = best(lambda: tM_plain @ x, reps)

    target = max(2 * err_em, 1e-14)
    chosen = None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for tol in ladder(target):
            try:
                w, info = phiv(A, B, t, tol=tol)
            except ValueError:  # below what double precision delivers
                break
            err = rel(w, ref)
            if chosen is None or err < chosen[1]:
                chosen = (tol, err, info)
            if err <= target:
                chosen = (tol, err, info)
                break
        tol, err, info = chosen
        time_phiv = best(lambda: phiv(A, B, t, tol=tol), reps)
        w8, info8 = phiv(A, B, t, tol=1e-8)
    return dict(problem=name, n=n, p=p, norm=norm_ta, tol=tol, err=err, err_em=err_em,
                matched=err <= target, time=time_phiv, time_em=time_em, speedup=time_em / time_phiv,
                products=info.n_products, em_products=em_products, one_product=one_product,
                accuracy=info.accuracy, method=info.method, err8=rel(w8, ref),
                acc8=info8.accuracy, products8=info8.n_products, method8=info8.method)


def fmt_time(s):
    return "%.2f ms" % (s * 1e3) if s < 1 else "%.2f s" % s


def table(rows):
    out = ["| problem | n | p | ‖tA‖₁ | tol | err phiv | err expm_multiply | matched | phiv | "
           "expm_multiply | speed-up | products phiv | products expm_multiply | "
           "phiv time / (products × one product) | tol 1e-8: err | reported | true ≤ 10 × reported |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if r.get("capped"):
            out.append("| %s | %d | %d | %g | capped: w decays by more than e³⁰ |"
                       % (r["problem"], r["n"], r["p"], r["norm"]) + " |" * 12)
            continue
        ratio = r["time"] / (max(r["products"], 1) * r["one_product"])
        out.append("| %s | %d | %d | %g | %.2g | %.1e | %.1e | %s | %s | %s | %.2f | %d | %d | %.1f | "
                   "%.1e | %.1e | %s |"
                   % (r["problem"], r["n"], r["p"], r["norm"], r["tol"], r["err"], r["err_em"],
                      "yes" if r["matched"] else "**no**", fmt_time(r["time"]),
                      fmt_time(r["time_em"]), r["speedup"], r["products"], r["em_products"], ratio,
                      r["err8"], r["acc8"], "yes" if r["err8"] <= 10 * r["acc8"] else "**no**"))
    return out


def summary(rows):
    rows = [r for r in rows if not r.get("capped")]
    sources = [r for r in rows if r["p"] > 0]
    speed = sorted(r["speedup"] for r in sources)
    median = float(np.median(speed))
    worst = min(sources, key=lambda r: r["speedup"])
    below = [r for r in sources if r["speedup"] < 1.0]
    matched = sum(r["matched"] for r in sources)
    honest = sum(r["err8"] <= 10 * r["acc8"] for r in rows)
    lines = [
        "- Median speed-up at matched accuracy over the problems with sources (p = 1, 2, 4): "
        "**%.2f×** (target ≥ 3×): %s." % (median, "met" if median >= 3 else "**missed**"),
        "- Worst: **%.2f×** (%s, p = %d, ‖tA‖₁ = %g; target ≥ 1×): %s; %d of %d below 1×."
        % (worst["speedup"], worst["problem"], worst["p"], worst["norm"],
           "met" if worst["speedup"] >= 1 else "**missed**", len(below), len(sources)),
        "- Accuracy matched on **%d of %d** problems with sources." % (matched, len(sources)),
        "- Honest accuracy at tol = 1e-8 (true error ≤ 10 × reported): %d of %d." % (honest, len(rows)),
    ]
    worst_ratio = 0.0
    for name in PROBLEMS:
        for norm in NORMS:
            base = [r for r in rows if r["problem"] == name and r["norm"] == norm and r["p"] == 0]
            four = [r for r in rows if r["problem"] == name and r["norm"] == norm and r["p"] == 4]
            if base and four and base[0]["products8"]:
                worst_ratio = max(worst_ratio, four[0]["products8"] / base[0]["products8"])
    lines.append("- Products of p = 4 over p = 0 at tol = 1e-8, worst problem: **%.2f×** "
                 "(target ≤ 1.5×): %s." % (worst_ratio, "met" if worst_ratio <= 1.5 else "**missed**"))
    same = []
    for name in PROBLEMS:
        for norm in NORMS:
            base = [r for r in rows if r["problem"] == name and r["norm"] == norm and r["p"] == 0]
            four = [r for r in rows if r["problem"] == name and r["norm"] == norm and r["p"] == 4]
            if base and four and base[0]["method8"] == four[0]["method8"] and base[0]["products8"]:
                same.append(four[0]["products8"] / base[0]["products8"])
    if same:
        lines.append("  Where p = 4 runs the same basis as p = 0 (Lanczos on A's own space for "
                     "Hermitian and -i H A, Arnoldi otherwise), the worst ratio is %.2f×." % max(same))
    for name in PROBLEMS:
        for norm in NORMS:
            base = [r for r in rows if r["problem"] == name and r["norm"] == norm and r["p"] == 0]
            four = [r for r in rows if r["problem"] == name and r["norm"] == norm and r["p"] == 4]
            if base and four:
                lines.append("  - %s, ‖tA‖₁ = %g: p = 0 %d products (%s), p = 4 %d products (%s)"
                             % (name, norm, base[0]["products8"], base[0]["method8"],
                                four[0]["products8"], four[0]["method8"]))
    return lines


def main():
    ap = sections.parser(__doc__, reps=3)
    ap.add_argument("--quick", action="store_true", help="one problem, ||tA||_1 = 16 only")
    args = ap.parse_args()
    started = time.perf_counter()
    rows = []
    names = ["heat"] if args.quick else list(PROBLEMS)
    norms = (16.0,) if args.quick else NORMS
    for name in names:
        for norm in norms:
            for p in PS:
                r = measure(name, p, norm, args.reps)
                rows.append(r)
                if r.get("capped"):
                    print("%-12s p=%d ||tA||=%-6g capped" % (name, p, norm), flush=True)
                    continue
                print("%-12s p=%d ||tA||=%-6g tol=%.2g err=%.1e em=%.1e x%.2f products %d / %d"
                      % (name, p, norm, r["tol"], r["err"], r["err_em"], r["speedup"], r["products"],
                         r["em_products"]), flush=True)
    text = sections.section("phi", [
        "## phi-functions: phiv against expm_multiply on the augmented matrix (bench/phi.py)",
        "",
        sections.measured(time.perf_counter() - started),
        "",
        "w = Σₖ tᵏ φₖ(tA) bₖ. phiv steps the system in time on A's own Krylov space (p "
        "products a step for the sources, then one basis of A for the φ_p term: Lanczos for "
        "heat and Schrödinger, Arnoldi for convection–diffusion up to ‖tA‖₁ = 10³); beyond "
        "that on convection–diffusion, and for p ≥ 2 at tol ≤ 10⁻¹² (but for heat at ‖tA‖₁ ≥ 64 "
        "down to 4 × (p = 2) or 10 × (p = 4) the smallest tol, and for convection–diffusion up "
        "to ‖tA‖₁ = 16 (p = 2) or 8 (p = 4) down to the multiples below) or within "
        "4 × (heat), 30 × (Schrödinger and convection–diffusion, p = 2) or 100 × (Schrödinger "
        "and convection–diffusion, p = 4) of the smallest tol "
        "2⁻⁵² ‖tA‖₁, it runs Arnoldi on the "
        "augmented operator [[A, W], [0, J]] (applied over A's CSR arrays, never formed; its "
        "largest Krylov dimension twice the cost model's where the model covers the interval in "
        "at most 8 steps); both "
        "with expmv's step control and accuracy check. expm_multiply runs on the augmented "
        "matrix formed by hand. The matched-accuracy rule is bench/run.py's. One product: "
        "SciPy's M @ x of the augmented matrix. p = 0 is the plain exponential.",
        "",
    ] + summary(rows) + [""] + table(rows) + [""])
    print(text)
    if args.write:
        sections.write("phi", text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
