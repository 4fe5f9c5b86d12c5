"""Survey of expmv's accuracy figure: true relative error against the
reported `info.accuracy` on normal and non-normal problem families, over
several t and tol.

    python bench/accuracy.py [--quick] [--time] [--cache DIR]

Families: Grcar, Jordan-like blocks, 2-D convection-diffusion at Peclet
100..1000 (upwind and central differences), companion-like matrices, some of
these with error="absolute" (its tol is per unit of time; info.accuracy is
relative to ||w|| as for the others), phiv on matrices of tiny norm, shifted
1-D Laplacians L - s*I, the clean families (2-D Laplacian, -i*H, a Markov
generator, 1-D convection-diffusion, a random matrix scaled into the left
half plane) and the shared test matrices when they are present. References:
scipy.linalg.expm, checked first against mpmath's exponential at 40 digits on
small members of the non-normal families (the check is printed), and a
reference whose two ways of forming it (expm(tA) v and expm(tA/2)
expm(tA/2) v) differ by more than 1e-3 of the tolerance is left out at that
tolerance.

Prints, per family: runs, runs that raised, true error above tol and above
10*tol, those of them without a warning, warned runs, the worst true/tol and
the worst true/reported. --time times the clean families (best of 5).
"""
import argparse
import math
import os
import sys
import time
import warnings

import numpy as np
import scipy.linalg as sla
import scipy.sparse as sp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

TOLS = (1e-6, 1e-8, 1e-10, 1e-12)
# true errors below this are rounding (of the run or of the reference): their
# ratio to the reported accuracy is not counted
ROUNDING = 1e-13


# ---- families --------------------------------------------------------------

def grcar(n, k=3):
    return sp.diags([-np.ones(n - 1)] + [np.ones(n - j) for j in range(k + 1)],
                    [-1] + list(range(k + 1)), format="csr")


def jordan(n, block=10, lam=-1.0, coupling=1.0):
    """Jordan blocks of order `block`, eigenvalue lam, superdiagonal coupling."""
    sup = np.full(n - 1, coupling)
    sup[block - 1::block] = 0.0
    return sp.diags([np.full(n, lam), sup], [0, 1], format="csr")


def convection_diffusion_2d(k, peclet, scheme):
    """-(u_xx + u_yy) + peclet*(u_x + u_y) on the unit square, k*k interior
    points, upwind or central first differences; returns the operator -that."""
    h = 1.0 / (k + 1)
    e = np.ones(k)
    D2 = sp.diags([e[1:], -2 * e, e[1:]], [-1, 0, 1]) / h ** 2
    if scheme == "upwind":
        D1 = sp.diags([-e[1:], e], [-1, 0]) / h
    else:
        D1 = sp.diags([-e[1:], e[1:]], [-1, 1]) / (2 * h)
    I = sp.identity(k)
    L = sp.kron(I, D2) + sp.kron(D2, I)
    C = sp.kron(I, D1) + sp.kron(D1, I)
    return sp.csr_matrix(L - peclet * C)


def companion(n, seed=3):
    """Subdiagonal ones and a first row of small negative coefficients, minus
    a unit shift: a non-normal matrix with a stable spectrum."""
    rng = np.random.default_rng(seed)
    A = sp.diags([np.ones(n - 1)], [-1], format="lil")
    A[0, :] = -np.abs(rng.standard_normal(n)) / np.arange(1, n + 1)
    A = sp.csr_matrix(A) - sp.identity(n)
    return sp.csr_matrix(A)


def laplacian_1d(n):
    e = np.ones(n)
    return sp.diags([e[1:], -2 * e, e[1:]], [-1, 0, 1], format="csr")


def laplacian_2d(k):
    L = laplacian_1d(k)
    I = sp.identity(k)
    return sp.csr_matrix(sp.kron(I, L) + sp.kron(L, I))


def hermitian(n, seed=5):
    rng = np.random.default_rng(seed)
    R = sp.random(n, n, density=8.0 / n, random_state=seed, dtype=float)
    H = R + R.T + sp.diags(rng.standard_normal(n))
    return sp.csr_matrix(-1j * H.astype(complex))


def markov(n, per=6, seed=3):
    rng = np.random.default_rng(seed)
    rows = np.repeat(np.arange(n), per)
    cols = rng.integers(0, n, n * per)
    Q = sp.csr_matrix((rng.random(n * per), (cols, rows)), shape=(n, n))
    Q.setdiag(0)
    Q.eliminate_zeros()
    return sp.csr_matrix(Q - sp.diags(np.asarray(Q.sum(axis=0)).ravel()))


def convection_diffusion_1d(n, gamma=0.5):
    e = np.ones(n)
    return sp.diags([(1 + gamma) * e[1:], -2 * e, (1 - gamma) * e[1:]], [-1, 0, 1], format="csr")


def random_scaled(n, seed=9):
    """A random sparse matrix scaled to norm 1, its upper triangle doubled,
    shifted into the left half plane."""
    R = sp.random(n, n, density=10.0 / n, random_state=seed)
    R = R / abs(R).sum(axis=0).max()
    R = sp.triu(R) * 2 + sp.tril(R, -1)
    return sp.csr_matrix(R - 1.5 * sp.identity(n))


# phiv's runs by name: (A, B, c, n) run at t / c
PHIV = {}


def augmented(A, B):
    """[[A, b_p .. b_1], [0, J]] and [b_0; 0 .. 0, 1]: the first n entries of
    exp(tM) x0 are phiv's w = sum_k t^k phi_k(tA) b_k."""
    n, p = A.shape[0], B.shape[1] - 1
    J = sp.eye(p, k=1) if p > 1 else sp.csr_matrix((1, 1))
    M = sp.bmat([[A, sp.csr_matrix(B[:, 1:][:, ::-1])], [None, J]], format="csr")
    x0 = np.zeros(n + p)
    x0[:n] = B[:, 0]
    x0[-1] = 1.0
    return M, x0


def norm1(A):
    return float(abs(A).sum(axis=0).max())


def families(quick):
    """(family, name, A, v, times, clean)"""
    out = []
    rng = np.random.default_rng(1)

    def add(family, name, A, times, clean=False, v=None):
        A = sp.csr_matrix(A)
        n = A.shape[0]
        if v is None:
            v = rng.standard_normal(n)
            if A.dtype.kind == "c":
                v = v + 1j * rng.standard_normal(n)
        out.append((family, name, A, v, times, clean))

    n = 200
    G = grcar(n)
    add("grcar", "grcar200", G, [0.5, 2.0, 5.0])
    add("grcar", "-grcar200", -G, [0.5, 2.0, 5.0])
    add("jordan", "jordan10", jordan(n, 10, -1.0, 1.0), [1.0, 5.0, 20.0])
    add("jordan", "jordan20x3", jordan(n, 20, -1.0, 3.0), [0.5, 2.0, 10.0])
    for pe in ((100, 1000) if quick else (100, 300, 1000)):
        for scheme in ("upwind", "central"):
            A = convection_diffusion_2d(15, pe, scheme)
            a = norm1(A)
            add("convdiff2d", "cd2d-%s-Pe%d" % (scheme, pe), -A if False else A,
                [1.0 / a, 10.0 / a, 100.0 / a])
    C = companion(n)
    add("companion", "companion200", C, [1.0, 5.0, 20.0])
    # w grows by up to 1e48: the rounding these matrices amplify sets the
    # error of every tol below some 1e-10
    smooth = np.sin(np.linspace(0.0, 3.0, 100)) + 0.1
    G100 = grcar(100)
    add("growth", "grcar100", G100, [30.0 / norm1(G100), 100.0 / norm1(G100), 300.0 / norm1(G100)],
        v=smooth)
    J = jordan(100, 20, 0.5, 3.0)
    add("growth", "jordan20x3+", J, [10.0 / norm1(J), 30.0 / norm1(J)], v=smooth)
    L = laplacian_1d(n)
    for s in (0, 100, 200, 400):
        add("shifted", "L-%dI" % s, L - s * sp.identity(n), [1.0], v=np.ones(n))
    # u' = A u + b by hand: [[A, b], [0, 0]] from [0; 1], run far past the
    # steady state; a large b leaves the last entry far below ||w||
    k = 100
    heat = laplacian_1d(k) * (k + 1.0) ** 2
    cd = convection_diffusion_1d(k)
    for label, A in (("heat", heat), ("cd1d", cd)):
        for scale in (1.0, 1e3):
            b = scale * np.ones((k, 1))
            M = sp.bmat([[A, b], [None, sp.csr_matrix((1, 1))]], format="csr")
            v = np.zeros(k + 1)
            v[-1] = 1.0
            a = norm1(A)
            add("augmented", "%s+b%g" % (label, scale), M, [10.0 / a, 1e3 / a, 1e5 / a], v=v)
    # error="absolute": where w grows, an absolute error made early grows with it
    Gm = -G
    add("absolute", "-grcar200", Gm, [100.0 / norm1(Gm), 300.0 / norm1(Gm)])
    add("absolute", "grcar200", G, [30.0 / norm1(G)])
    add("absolute", "jordan10", jordan(n, 10, -1.0, 1.0), [5.0, 20.0])
    A = convection_diffusion_2d(15, 1000, "upwind")
    add("absolute", "cd2d-upwind-Pe1000", A, [10.0 / norm1(A), 100.0 / norm1(A)])
    # phiv on (c A, [b_0, c b_1, c^2 b_2]) at t / c, the problem (A, B) at t:
    # the reference is that of the augmented matrix of (A, B)
    for label, A in (("jordan10", jordan(n, 10, -1.0, 1.0)), ("cd2d-upwind-Pe10",
                                                                convection_diffusion_2d(12, 10, "upwind"))):
        k = A.shape[0]
        B = rng.standard_normal((k, 3))
        M, x0 = augmented(A, B)
        for c in (1e-3, 1e-6, 1e-9):
            name = "%s c=%g" % (label, c)
            PHIV[name] = (sp.csr_matrix(A * c), B * c ** np.arange(3), c, k)
            add("phiv-tiny-norm", name, M, [1.0 / norm1(A), 10.0 / norm1(A)], v=x0)
    add("clean", "lap2d", laplacian_2d(15), [0.1, 1.0, 10.0], clean=True)
    add("clean", "-iH", hermitian(300), [0.1, 1.0, 10.0], clean=True)
    add("clean", "markov", markov(300), [0.1, 1.0, 10.0], clean=True,
        v=np.random.default_rng(2).random(300))
    add("clean", "cd1d", convection_diffusion_1d(300), [1.0, 10.0, 100.0], clean=True)
    add("clean", "random", random_scaled(300), [1.0, 5.0, 20.0], clean=True)
    return out


def shared_matrices(notes):
    import problems

    out = []
    for p in problems.shared(notes=notes):
        if p.n > 4000:
            notes.append("%s t=%.3g: n = %d, left out (dense reference)" % (p.name, p.t, p.n))
            continue
        out.append(("matrices", "%s t=%.3g" % (p.name, p.t), p.A, p.v, [p.t], False))
    return out


# ---- references --------------------------------------------------------------

# Taylor sums in long double (where it is wider than double) are the
# reference for a non-symmetric real A of order <= 400 up to this ||tA||_1: float64's dense
# exponential may err far above a good run's error where w grows or decays
# by many orders on a far-from-normal A.
LONG_DOUBLE = np.finfo(np.longdouble).eps < 1e-18
LONG_DOUBLE_REACH = 2000.0


def taylor_long_double(A, v, t, per_step):
    """exp(tA) v by Taylor sums of 40 terms over substeps of ||hA||_1 <=
    per_step, in long double."""
    L = sp.csr_matrix(A, dtype=np.clongdouble if A.dtype.kind == "c" else np.longdouble)
    s = max(1, math.ceil(abs(t) * norm1(A) / per_step))
    h = np.longdouble(t) / s
    w = np.array(v, dtype=L.dtype)
    for _ in range(s):
        term, total = w.copy(), w.copy()
        for j in range(1, 40):
            term = (L @ term) * (h / j)
            total += term
        w = total
    return w


def reference(A, v, t, cache):
    precise = (LONG_DOUBLE and A.shape[0] <= 400 and abs(A - A.T).max() != 0
               and abs(t) * norm1(A) <= LONG_DOUBLE_REACH
               and A.dtype.kind == "f")
    key = None
    if cache:
        import hashlib

        h = hashlib.sha1()
        for arr in (A.data, A.indices, A.indptr, v):
            h.update(np.ascontiguousarray(arr).tobytes())
        h.update(repr(t).encode())
        h.update(b"long double" if precise else b"")
        key = os.path.join(cache, "acc_%s.npz" % h.hexdigest()[:20])
        if os.path.exists(key):
            z = np.load(key)
            return z["w"], float(z["spread"])
    if precise:
        w1 = taylor_long_double(A, v, t, 0.5)
        w2 = taylor_long_double(A, v, t, 0.25)
        nw = float(np.linalg.norm(w1.astype(np.float64)))
        spread = float(np.linalg.norm((w1 - w2).astype(np.float64)) / nw) if nw > 0 else math.inf
        w1 = w1.astype(np.float64)
        if key:
            os.makedirs(cache, exist_ok=True)
            np.savez(key, w=w1, spread=spread)
        return w1, spread
    D = A.toarray()
    if A.dtype.kind == "f" and abs(A - A.T).max() == 0:
        lam, Q = np.linalg.eigh(D)
        w1 = Q @ (np.exp(t * lam) * (Q.T @ v))
        spread = 0.0
        if key:
            os.makedirs(cache, exist_ok=True)
            np.savez(key, w=w1, spread=spread)
        return w1, spread
    w1 = sla.expm(t * D) @ v
    E2 = sla.expm(0.5 * t * D)
    w2 = E2 @ (E2 @ v)
    nw = np.linalg.norm(w1)
    spread = float(np.linalg.norm(w1 - w2) / nw) if nw > 0 else math.inf
    if key:
        os.makedirs(cache, exist_ok=True)
        np.savez(key, w=w1, spread=spread)
    return w1, spread


def mpmath_check():
    """scipy.linalg.expm against mpmath.expm (40 digits) on small members."""
    import mpmath

    mpmath.mp.dps = 40
    cases = [("grcar24 t=3", grcar(24), 3.0), ("jordan24 t=10", jordan(24, 12, -1.0, 1.0), 10.0),
             ("cd2d-upwind-Pe300 k=5", convection_diffusion_2d(5, 300, "upwind"), 0.02),
             ("companion24 t=5", companion(24), 5.0),
             ("L-200I n=24 t=1", laplacian_1d(24) - 200 * sp.identity(24), 1.0)]
    rows = []
    for name, A, t in cases:
        D = A.toarray()
        n = D.shape[0]
        v = np.random.default_rng(4).standard_normal(n)
        w = sla.expm(t * D) @ v
        E = mpmath.expm(mpmath.matrix((t * D).tolist()))
        wm = E * mpmath.matrix(v.tolist())
        ref = np.array([float(wm[i]) for i in range(n)])
        rows.append((name, float(np.linalg.norm(w - ref) / np.linalg.norm(ref))))
    return rows


# ---- the survey ----------------------------------------------------------------

def run_one(A, v, t, tol, error="relative", phiv_run=None):
    from krylom_tools import expmv, phiv

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            if phiv_run is not None:
                A_run, B_run, c, _ = phiv_run
                w, info = phiv(A_run, B_run, t / c, tol=tol, max_steps=200000)
            else:
                w, info = expmv(A, v, t, tol=tol, max_steps=200000, error=error)
        except Exception as e:  # noqa: BLE001 - a survey counts every failure
            return None, None, False, "%s: %s" % (type(e).__name__, e)
    warned = any(issubclass(c.category, RuntimeWarning) for c in caught)
    return w, info, warned, None


def survey(items, cache, verbose):
    table = {}
    worst_cases = []
    for family, name, A, v, times, _ in items:
        for t in times:
            ref, spread = reference(A, v, t, cache)
            if name in PHIV:
                ref = ref[:PHIV[name][3]]
            nref = np.linalg.norm(ref)
            for tol in TOLS:
                if not (spread <= 1e-3 * tol) or not (nref > 0) or not math.isfinite(nref):
                    row = table.setdefault(family, dict(runs=0, failed=0, above=0, above10=0, silent10=0,
                                                        warned=0, worst=0.0, worst_rep=0.0, skipped=0))
                    row["skipped"] += 1
                    continue
                w, info, warned, err = run_one(A, v, t, tol,
                                               "absolute" if family == "absolute" else "relative",
                                               PHIV.get(name))
                row = table.setdefault(family, dict(runs=0, failed=0, above=0, above10=0, silent10=0,
                                                    warned=0, worst=0.0, worst_rep=0.0, skipped=0))
                row["runs"] += 1
                if err is not None and "below what double precision can deliver" in err:
                    row["refused"] = row.get("refused", 0) + 1
                    row["runs"] -= 1
                    continue
                if err is not None:
                    row["failed"] += 1
                    if verbose:
                        print("  FAIL %s t=%g tol=%g: %s" % (name, t, tol, err[:100]))
                    continue
                true = float(np.linalg.norm(w - ref) / nref)
                rep = info.accuracy
                row["above"] += true > tol
                row["above10"] += true > 10 * tol
                row["silent10"] += (true > 10 * tol) and not warned
                row["warned"] += warned
                row["worst"] = max(row["worst"], true / tol)
                ratio = true / rep if rep > 0 else (math.inf if true > 1e-15 else 0.0)
                if not warned and true > ROUNDING:
                    row["worst_rep"] = max(row["worst_rep"], ratio)
                if verbose and (true > 10 * tol or ratio > 10 or (warned and verbose > 1)):
                    print("  %-28s t=%-8.3g tol=%-6.0e true %.2e reported %.2e warned %s steps %d"
                          % (name, t, tol, true, rep, warned, info.n_steps))
    return table


def print_table(table):
    cols = ("runs", "failed", "above", "above10", "silent10", "warned", "skipped", "refused")
    print("| family | runs | raised | > tol | > 10 tol | > 10 tol unwarned | warned | "
          "ref unsure | tol refused | worst true/tol | worst true/reported (unwarned, true > %.0e) |"
          % ROUNDING)
    print("|---|" + "---|" * 10)
    for row in table.values():
        row.setdefault("refused", 0)
    total = dict.fromkeys(cols, 0)
    for fam, row in table.items():
        for c in cols:
            total[c] += row[c]
        print("| %s | %s | %.2g | %.2g |" % (fam, " | ".join(str(row[c]) for c in cols),
                                             row["worst"], row["worst_rep"]))
    print("| all | %s | | |" % " | ".join(str(total[c]) for c in cols))


def time_clean(items):
    from krylom_tools import expmv

    print("\nclean families, best of 5 (ms), tol 1e-8 and 1e-12:")
    total = 0.0
    for family, name, A, v, times, clean in items:
        if not clean:
            continue
        for tol in (1e-8, 1e-12):
            best = math.inf
            for _ in range(5):
                t0 = time.perf_counter()
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    for t in times:
                        expmv(A, v, t, tol=tol)
                best = min(best, time.perf_counter() - t0)
            total += best
            print("  %-10s tol %-6.0e %8.2f" % (name, tol, 1e3 * best))
    print("  total %.2f ms" % (1e3 * total))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--time", action="store_true")
    ap.add_argument("--no-mpmath", action="store_true")
    ap.add_argument("--no-matrices", action="store_true")
    ap.add_argument("-v", "--verbose", action="count", default=0)
    ap.add_argument("--cache", default=os.path.join(HERE, ".accuracy_cache"))
    args = ap.parse_args()
    notes = []
    items = families(args.quick)
    if not args.no_mpmath:
        print("scipy.linalg.expm against mpmath (40 digits), relative error of exp(tA) v:")
        for name, err in mpmath_check():
            print("  %-26s %.2e" % (name, err))
    if not args.no_matrices:
        items += shared_matrices(notes)
    table = survey(items, args.cache, args.verbose)
    print()
    print_table(table)
    for n in notes:
        print("note:", n)
    if args.time:
        time_clean(items)


if __name__ == "__main__":
    main()
