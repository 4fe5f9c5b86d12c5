#!/usr/bin/env python3
"""Benchmark: krylom.krylom against scipy.sparse.linalg.expm_multiply.

    python3 bench/run.py [--quick] [--reps N] [--out DIR] [--only NAME ...]

For every problem w = exp(t*B)*v (the test matrices of ../shared/data/matrices
with the operator their README names, and four generated operators), at
||t*B||_1 of about 1, 1e2 and 1e4:

- a reference: exact for the separable generated operators (eigenvectors of
  their small factors), dense scipy.linalg.expm(t*B) @ v otherwise up to
  n = 5300, beyond that expm_multiply itself (its own error then shows as 0);
- expm_multiply's error against it; krylom's tol is the largest of a ladder
  (factors of sqrt(10) from 100 times that error downwards, down to 2.3e-16)
  whose achieved error is no worse than expm_multiply's;
- m by one rule: the smallest m from 10 up with ||t*B||_1^m / m! <= tol,
  so that one step can cover a short interval, and at most min(30, n - 1);
- times: krylom and expm_multiply alternating in this process, medians of
  several repetitions (each repetition at least about 20 ms of calls);
- the kernel floor: bench/kernel_floor (native) replays the run's kernels
  alone with the run's counts; efficiency = floor / krylom's time.

The report goes to bench/out/report.md and bench/out/results.png (and, with
--publish, to bench/RESULTS.md and bench/results.png).
"""
import argparse
import datetime
import hashlib
import os
import platform
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
import scipy
import scipy.io
import scipy.linalg as sla
import scipy.sparse as sp
from scipy.sparse.linalg import expm_multiply

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
MATRICES = os.path.join(REPO, "..", "shared", "data", "matrices")
CAPACITY = 50000
STEP_LIMIT = 500
NORM_GRID = (1.0, 1e2, 1e4)
GROWTH_CAP = 30.0     # t * (spectral abscissa) at most: growth below e^30
DENSE_LIMIT = 5300    # largest n for a dense reference
SAMPLE_SECONDS = 0.02
TOL_MIN = 2.3e-16     # just above 2^-52, which the integrator would raise to 2^-26


def krylov_dim(n, norm_tB, tol):
    """The one rule for m: the smallest m >= 10 whose Taylor term
    ||tB||^m / m! is within tol (one step then covers a short interval), at
    most 30 and at most n - 1."""
    m, term = 10, 1.0
    for k in range(1, 11):
        term *= norm_tB / k
    while m < 30 and term > tol:
        m += 1
        term *= norm_tB / m
    return min(m, n - 1)


# --------------------------------------------------------------------------
# Problems


class Problem:
    def __init__(self, name, family, B, v, t, ref, source, growth=None):
        self.name, self.family, self.B, self.v, self.t = name, family, B, v, t
        self.ref_kind, self.source = ref, source
        self.n = B.shape[0]
        self.growth = growth

    @property
    def label(self):
        return "%s t=%.3g" % (self.name, self.t)


def norm1(B):
    return float(abs(B).sum(axis=0).max())


def read_matrix(path):
    try:
        from krylom_tools import read_mtx
        return sp.coo_matrix(read_mtx(path))
    except ImportError:
        return sp.coo_matrix(scipy.io.mmread(path))


# operator and the spectral abscissa of the operator, from the matrices'
# README (None when it does not grow).
SHARED = [
    ("gr_30_30", "-A", None),
    ("bcspwr10", "A", 6.82),
    ("1138_bus", "-A", None),
    ("bcsstk03", "-A", None),
    ("plsk1919", "A", None),
    ("mhd1280b", "-iA", None),
    ("qc324", "-iA", None),
    ("young1c", "A", 33.2),
    ("pde2961", "-A", None),
    ("rdb3200l", "A", 0.107),
    ("west0989", "A", 133.0),
    ("cage8", "A-I", None),
    ("fs_183_6", "-A", None),
    ("tols4000", "A", None),
]


def operator(A, op):
    A = sp.csr_matrix(A)
    n = A.shape[0]
    if op == "A":
        return A
    if op == "-A":
        return -A
    if op == "-iA":
        return (-1j) * A.astype(complex)
    if op == "A-I":
        return (A - sp.identity(n, format="csr")).tocsr()
    raise ValueError(op)


def times_for(B, growth, grid):
    """t values with ||t*B||_1 on the grid, capped so that t*growth <= GROWTH_CAP."""
    nb = norm1(B)
    ts = []
    for target in grid:
        t = target / nb
        if growth and t * growth > GROWTH_CAP:
            t = GROWTH_CAP / growth
        t = float("%.3g" % t)
        if t not in ts:
            ts.append(t)
    return ts


def start_vector(n, seed, positive=False):
    rng = np.random.default_rng(seed)
    if positive:
        v = rng.random(n)
        return (v / v.sum()).astype(complex)
    v = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    return v / np.linalg.norm(v)


def laplacian_1d(k):
    return sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1], format="csr")


def separable(T1, T2):
    """B = T1 (x) I + I (x) T2 and its factors, for the exact reference."""
    k1, k2 = T1.shape[0], T2.shape[0]
    B = (sp.kron(T1, sp.identity(k2)) + sp.kron(sp.identity(k1), T2)).tocsr()
    return B


def generated(grid):
    probs = []
    # 2-D heat equation on a 100 x 100 grid: -L, 5-point stencil, 49600 entries.
    k = 100
    T = -laplacian_1d(k)
    B = separable(T, T)
    v = start_vector(k * k, 1)
    for t in times_for(B, None, grid):
        probs.append(Problem("laplace2d", "generated", B, v, t, ("sep", T.toarray(), T.toarray(), 1.0),
                             "-(T(x)I + I(x)T), T = tridiag(-1, 2, -1), k = 100"))
    # Schroedinger -i*H, H = -(1/2) Laplacian + harmonic potential, 70 x 70 grid.
    k, L = 70, 16.0
    h = L / (k + 1)
    x = -L / 2 + h * np.arange(1, k + 1)
    H1 = (laplacian_1d(k) / (2 * h * h) + sp.diags(0.5 * x * x)).tocsr()
    B = (-1j) * separable(H1, H1).astype(complex)
    X, Y = np.meshgrid(x, x, indexing="ij")
    psi = np.exp(-((X - 2) ** 2 + (Y + 1) ** 2) / 2 + 1.5j * X).ravel()
    psi = psi / np.linalg.norm(psi)
    for t in times_for(B, None, grid):
        probs.append(Problem("schroedinger", "generated", B, psi, t,
                             ("sep", H1.toarray(), H1.toarray(), -1j),
                             "-i(H1(x)I + I(x)H1), H1 = -D2/2 + x^2/2, k = 70"))
    # Markov generator: 2000 states, 8 random outgoing rates each.
    n, per = 2000, 8
    rng = np.random.default_rng(3)
    cols = np.repeat(np.arange(n), per)
    rows = (cols + rng.integers(1, n, size=n * per)) % n
    Q = sp.csc_matrix((rng.random(n * per), (rows, cols)), shape=(n, n))
    Q = (Q - sp.diags(np.asarray(Q.sum(axis=0)).ravel())).tocsr()
    p0 = start_vector(n, 4, positive=True)
    for t in times_for(Q, None, grid):
        probs.append(Problem("markov", "generated", Q, p0, t, ("dense",),
                             "random generator, 2000 states, 8 rates per state"))
    # Random sparse complex, 2000 x 2000, 10 entries per row, shifted so that
    # its rightmost eigenvalue has real part 0.
    n, per = 2000, 10
    rng = np.random.default_rng(5)
    rows = np.repeat(np.arange(n), per)
    cols = rng.integers(0, n, size=n * per)
    vals = (rng.standard_normal(n * per) + 1j * rng.standard_normal(n * per)) / np.sqrt(2 * per)
    R = sp.csr_matrix((vals, (rows, cols)), shape=(n, n))
    lam = sp.linalg.eigs(R, k=1, which="LR", return_eigenvectors=False, tol=1e-10,
                         v0=np.ones(n, complex))[0]
    B = (R - lam.real * sp.identity(n, format="csr")).tocsr()
    v = start_vector(n, 6)
    for t in times_for(B, None, grid):
        probs.append(Problem("random_complex", "generated", B, v, t, ("dense",),
                             "random, 10 per row, shifted to spectral abscissa 0"))
    return probs


def shared_problems(grid):
    if not os.path.isdir(MATRICES):
        print("note: %s is absent; the shared matrices are skipped" % os.path.normpath(MATRICES))
        return []
    probs = []
    for i, (name, op, growth) in enumerate(SHARED):
        path = os.path.join(MATRICES, name + ".mtx")
        if not os.path.exists(path):
            print("note: %s is absent; skipped" % path)
            continue
        A = read_matrix(path)
        B = operator(A, op)
        if B.nnz > CAPACITY:
            print("note: %s has %d entries, more than the store holds; skipped" % (name, B.nnz))
            continue
        positive = op == "A-I"
        v = start_vector(B.shape[0], 100 + i, positive=positive)
        ref = ("dense",)
        for t in times_for(B, growth, grid):
            probs.append(Problem(name, "matrices", B, v, t, ref, "%s with %s" % (op, name), growth))
    return probs


# --------------------------------------------------------------------------
# References (cached in bench/out/cache: some take seconds)

def reference(p, cache_dir):
    key = hashlib.sha1()
    for arr in (p.B.data, p.B.indices, p.B.indptr, p.v):
        key.update(np.ascontiguousarray(arr).tobytes())
    key.update(repr((p.t, p.ref_kind[0])).encode())
    path = os.path.join(cache_dir, "ref_%s.npy" % key.hexdigest()[:20])
    if os.path.exists(path):
        return np.load(path), "cached"
    kind = p.ref_kind[0]
    if kind == "sep":
        _, T1, T2, s = p.ref_kind
        k1, k2 = T1.shape[0], T2.shape[0]
        lam1, Q1 = np.linalg.eigh(T1)
        lam2, Q2 = np.linalg.eigh(T2)
        E1 = (Q1 * np.exp(s * p.t * lam1)) @ Q1.T
        E2 = (Q2 * np.exp(s * p.t * lam2)) @ Q2.T
        ref = (E1 @ p.v.reshape(k1, k2) @ E2.T).ravel()
        how = "exact (separable)"
    elif p.n <= DENSE_LIMIT:
        M = (p.t * p.B).toarray()
        ref = sla.expm(M) @ p.v
        how = "dense expm"
    else:
        ref = expm_multiply(p.t * p.B, p.v)
        how = "expm_multiply"
    os.makedirs(cache_dir, exist_ok=True)
    np.save(path, ref)
    return ref, how


def rel_err(w, ref):
    return float(np.linalg.norm(w - ref) / np.linalg.norm(ref))


# --------------------------------------------------------------------------
# The two methods


class Krylom:
    """krylom.krylom on the store, continued after the step limit."""

    def __init__(self, km, p, tol):
        self.km, self.p = km, p
        coo = p.B.tocoo()
        c = km.cmat
        nz = coo.nnz
        c.a[:nz] = coo.data.astype(complex)
        c.ia[:nz] = coo.row + 1
        c.ja[:nz] = coo.col + 1
        c.nz[()] = nz
        c.n[()] = p.n
        self.nz = nz
        self.n = p.n
        self.anorm = norm1(p.B)
        self.m = krylov_dim(p.n, p.t * self.anorm, tol)
        self.wsp = np.zeros(p.n * (self.m + 2) + 5 * (self.m + 2) ** 2 + 7, complex)
        self.iwsp = np.zeros(max(self.m + 2, 7), np.int32)
        self.v = np.ascontiguousarray(p.v, dtype=complex)

    def run(self, tol, stats=None):
        km, wsp, iwsp = self.km.krylom, self.wsp, self.iwsp
        t, v = self.p.t, self.v
        while True:
            w = km(self.m, t, v, tol, self.anorm, wsp, iwsp, 0, 0)
            if stats is not None:
                stats.append(iwsp[:7].copy())
            if iwsp[3] == STEP_LIMIT and abs(wsp[7].real) < abs(t):
                t = t - wsp[7].real
                v = w
                continue
            return w


def timed_pair(f, g, reps):
    """Median seconds per call of f and g, alternating; each sample repeats a
    call until it takes about SAMPLE_SECONDS."""
    def once(h):
        t0 = time.perf_counter()
        h()
        return time.perf_counter() - t0
    tf, tg = once(f), once(g)   # warm-up, and the calibration
    kf = max(1, int(SAMPLE_SECONDS / max(tf, 1e-7)))
    kg = max(1, int(SAMPLE_SECONDS / max(tg, 1e-7)))
    sf, sg = [], []
    for _ in range(reps):
        t0 = time.perf_counter()
        for _ in range(kf):
            f()
        sf.append((time.perf_counter() - t0) / kf)
        t0 = time.perf_counter()
        for _ in range(kg):
            g()
        sg.append((time.perf_counter() - t0) / kg)
    return float(np.median(sf)), float(np.median(sg))


# --------------------------------------------------------------------------
# The native kernel floor


def find_kernel_floor(km, explicit):
    """Path of the kernel_floor program, built when needed; None with a note."""
    if explicit:
        return explicit
    build = os.path.dirname(os.path.abspath(km.__file__))
    candidates = [build] if os.path.exists(os.path.join(build, "CMakeCache.txt")) else []
    own = os.path.join(HERE, "out", "build")
    candidates.append(own)
    cmake = shutil.which("cmake")
    for d in candidates:
        exe = os.path.join(d, "kernel_floor")
        if cmake is None:
            if os.path.exists(exe):
                return exe
            continue
        try:
            if not os.path.exists(os.path.join(d, "CMakeCache.txt")):
                gen = ["-G", "Ninja"] if shutil.which("ninja") else []
                subprocess.run([cmake, "-S", REPO, "-B", d] + gen, check=True, capture_output=True)
            subprocess.run([cmake, "--build", d, "--target", "kernel_floor"], check=True,
                           capture_output=True)
            if os.path.exists(exe):
                return exe
        except (subprocess.CalledProcessError, OSError) as e:
            print("note: building kernel_floor in %s failed: %s" % (d, e))
    print("note: no kernel_floor program (cmake missing or the build failed): no kernel floor column")
    return None


def kernel_floor(exe, kr, tol, t, v, reps):
    if exe is None:
        return None
    c = kr.km.cmat
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(struct.pack("<3i3d", kr.n, kr.nz, kr.m, t, tol, kr.anorm))
        f.write(np.ascontiguousarray(c.a[:kr.nz]).tobytes())
        f.write(np.ascontiguousarray(c.ia[:kr.nz], dtype="<i4").tobytes())
        f.write(np.ascontiguousarray(c.ja[:kr.nz], dtype="<i4").tobytes())
        f.write(np.ascontiguousarray(v, dtype=complex).tobytes())
        name = f.name
    try:
        out = subprocess.run([exe, name, str(reps)], capture_output=True, text=True, timeout=600)
    finally:
        os.unlink(name)
    if out.returncode != 0:
        print("note: kernel_floor failed: %s" % out.stderr.strip())
        return None
    res = {}
    for line in out.stdout.splitlines():   # the integrator's breakdown lines go there too
        k, eq, val = line.partition("=")
        if eq and k.isidentifier():
            res[k] = float(val)
    return res


# --------------------------------------------------------------------------
# One problem


def run_problem(km, p, reps, floor_exe, cache_dir):
    ref, how = reference(p, cache_dir)
    # expm_multiply as a user calls it: the sparse matrix t*B prepared once
    # (outside the timing), the start vector in the data's own type.
    tB = (p.t * p.B).tocsr()
    v_user = p.v.real.copy() if not p.v.imag.any() else p.v
    w_em = expm_multiply(tB, v_user)
    err_em = rel_err(w_em, ref) if how != "expm_multiply" else 0.0

    tol = min(1e-4, 100 * max(err_em, 1e-16))
    chosen = None
    while True:
        kr = Krylom(km, p, tol)
        w = kr.run(tol)
        err_k = rel_err(w, ref)
        if err_k <= err_em:
            chosen = (tol, err_k)
            break
        if tol <= TOL_MIN:
            chosen = (tol, err_k)   # accuracy not reached at the smallest tol
            break
        tol = max(TOL_MIN, tol / np.sqrt(10))
    tol, err_k = chosen
    stats = []
    kr.run(tol, stats)
    st = np.sum(stats, axis=0)

    t_k, t_em = timed_pair(lambda: kr.run(tol), lambda: expm_multiply(tB, v_user), reps)
    fl = kernel_floor(floor_exe, kr, tol, p.t, p.v, max(3, reps))
    return dict(
        name=p.name, family=p.family, source=p.source, n=p.n, nz=kr.nz, norm=p.t * kr.anorm, t=p.t,
        m=kr.m, tol=tol, err_k=err_k, err_em=err_em, reached=err_k <= err_em, ref=how,
        t_k=t_k, t_em=t_em, ratio=t_em / t_k, calls=len(stats), products=int(st[0]),
        exponentials=int(st[1]), squarings=int(st[2]), steps=int(st[3]), rejections=int(st[4]),
        breakdown=int(st[5]), floor=fl)


# --------------------------------------------------------------------------
# Call overhead on n = 10


def call_overhead(km, floor_exe, reps):
    n = 10
    rng = np.random.default_rng(11)
    A = sp.csr_matrix(rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n)))
    p = Problem("n10", "overhead", A, start_vector(n, 12), 1e-3, ("dense",), "dense random 10 x 10")
    kr = Krylom(km, p, 1e-8)
    kr.m = 4
    kr.wsp = np.zeros(n * (kr.m + 2) + 5 * (kr.m + 2) ** 2 + 7, complex)
    kr.iwsp = np.zeros(7, np.int32)
    tol = 1e-8
    f = kr.km.krylom
    args = (kr.m, p.t, kr.v, tol, kr.anorm, kr.wsp, kr.iwsp, 0, 0)
    for _ in range(1000):
        f(*args)
    samples = []
    for _ in range(max(5, reps) * 4):
        t0 = time.perf_counter()
        for _ in range(2000):
            f(*args)
        samples.append((time.perf_counter() - t0) / 2000)
    py = float(np.median(samples))
    fl = kernel_floor(floor_exe, kr, tol, p.t, p.v, 20001)
    native = fl["integrator"] if fl else None
    return dict(python=py, native=native, steps=int(kr.iwsp[3]), products=int(kr.iwsp[0]), m=kr.m)


# --------------------------------------------------------------------------
# Report


def machine():
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count()
    return "%s, %d cores available, %s %s, Python %s, NumPy %s, SciPy %s" % (
        cpu, cores, platform.system(), platform.release(), platform.python_version(), np.__version__,
        scipy.__version__)


def fmt_t(s):
    if s is None:
        return "n/a"
    if s < 1e-3:
        return "%.1f µs" % (s * 1e6)
    if s < 1:
        return "%.2f ms" % (s * 1e3)
    return "%.2f s" % s


def explain(r):
    """Why a problem misses a target: from its counts and sizes."""
    why = []
    if not r["reached"]:
        why.append("accuracy of expm_multiply not reached even at tol = %.2g (error %.1e against %.1e)"
                   % (r["tol"], r["err_k"], r["err_em"]))
    if r["calls"] > 1:
        why.append("%d calls: the 500-step limit" % r["calls"])
    if r["rejections"] > r["steps"]:
        why.append("%d rejections on %d steps" % (r["rejections"], r["steps"]))
    return "; ".join(why)


def report(results, overhead, args, load_before, load_after, started, elapsed):
    L = []
    L.append("# Benchmark: krylom against expm_multiply")
    L.append("")
    L.append("Measured %s on %s." % (started, machine()))
    L.append("Load average before %s, after %s. Command: `python3 bench/run.py%s` (%.0f s)." % (
        load_before, load_after, " --quick" if args.quick else "", elapsed))
    L.append("")
    L.append("Each problem is w = exp(t·B)·v. Times are medians of %d repetitions, krylom.krylom and "
             "scipy.sparse.linalg.expm_multiply alternating in one process, each repetition at least "
             "about %.0f ms of calls. expm_multiply gets t·B as a CSR matrix prepared once (in the data's "
             "own type, real where B is real) and v; krylom gets the store loaded once, its workspaces, "
             "anorm = ‖B‖₁ and m by one rule: the smallest m ≥ 10 with ‖tB‖₁^m/m! ≤ tol, at most min(30, n − 1). krylom's tol is the largest of the ladder 100·err_em, "
             "then down by √10 to 2.3e-16, whose error is no worse than expm_multiply's (err_em). Errors "
             "are ‖w − w_ref‖₂/‖w_ref‖₂. The kernel floor replays the run's kernels natively with its "
             "counts (products through the row view, the Gram–Schmidt dotc/axpy pairs, nrm2 and dscal per "
             "column, one zgemv per step, zgpadm of order m + 2 with the run's squarings); efficiency = "
             "floor / krylom time." % (args.reps, SAMPLE_SECONDS * 1e3))
    L.append("")
    L.append("| problem | operator | n | nz | ‖tB‖₁ | m | tol | err krylom | err expm_multiply | reference "
             "| krylom | expm_multiply | speed-up | steps | products | native | floor | efficiency |")
    L.append("|" + "---|" * 18)
    for r in results:
        fl = r["floor"]
        eff = fl["floor"] / r["t_k"] if fl else None
        r["efficiency"] = eff
        L.append("| %s | %s | %d | %d | %.3g | %d | %.2g | %.1e%s | %.1e | %s | %s | %s | %.2f | %d%s | %d "
                 "| %s | %s | %s |" % (
                     r["name"], r["source"].split(" with ")[0] if r["family"] == "matrices" else "generated",
                     r["n"], r["nz"], r["norm"], r["m"], r["tol"], r["err_k"], "" if r["reached"] else " (!)",
                     r["err_em"], r["ref"], fmt_t(r["t_k"]), fmt_t(r["t_em"]), r["ratio"], r["steps"],
                     " (%d calls)" % r["calls"] if r["calls"] > 1 else "", r["products"],
                     fmt_t(fl["integrator"]) if fl else "n/a", fmt_t(fl["floor"]) if fl else "n/a",
                     "%.2f" % eff if eff else "n/a"))
    L.append("")
    ratios = np.array([r["ratio"] for r in results])
    worst = results[int(np.argmin(ratios))]
    L.append("## Summary")
    L.append("")
    L.append("- Problems: %d. Median speed-up over expm_multiply: **%.2f** (target ≥ 3). Worst: **%.2f** "
             "(%s, ‖tB‖₁ = %.3g; target ≥ 1). Faster on %d of %d." % (
                 len(results), np.median(ratios), ratios.min(), worst["name"], worst["norm"],
                 int((ratios >= 1).sum()), len(results)))
    reached = sum(r["reached"] for r in results)
    L.append("- Accuracy of expm_multiply matched on %d of %d problems." % (reached, len(results)))
    big = [r for r in results if r["n"] >= 1000 and r.get("efficiency")]
    if big:
        effs = np.array([r["efficiency"] for r in big])
        lo = big[int(np.argmin(effs))]
        L.append("- Efficiency (kernel floor / krylom time) on the %d problems with n ≥ 1000: median **%.2f**, "
                 "lowest %.2f (%s, ‖tB‖₁ = %.3g); target ≥ 0.85, met on %d." % (
                     len(big), np.median(effs), effs.min(), lo["name"], lo["norm"], int((effs >= 0.85).sum())))
    if overhead:
        o = overhead
        if o["native"] is not None:
            L.append("- Call overhead, n = 10 (m = %d, %d step(s), %d products): krylom.krylom %s per call, "
                     "the integrator alone %s: overhead **%s** (target < 10 µs)." % (
                         o["m"], o["steps"], o["products"], fmt_t(o["python"]), fmt_t(o["native"]),
                         fmt_t(o["python"] - o["native"])))
        else:
            L.append("- Call overhead, n = 10: krylom.krylom %s per call (no native time)." % fmt_t(o["python"]))
    L.append("")
    missed = [r for r in results if r["ratio"] < 1 or not r["reached"]]
    if missed:
        L.append("## Problems that miss a target")
        L.append("")
        for r in missed:
            fl = r["floor"]
            parts = []
            if r["ratio"] < 1:
                parts.append("speed-up %.2f (%.0f%% below 1)" % (r["ratio"], 100 * (1 - r["ratio"])))
            e = explain(r)
            if e:
                parts.append(e)
            if fl:
                tot = fl["floor"]
                share = ", ".join("%s %.0f%%" % (k, 100 * fl["floor_" + k] / tot) for k in
                                  ("products", "gram_schmidt", "norms", "gemv", "expm") if tot > 0)
                parts.append("kernel shares: " + share)
            parts.append("%d steps, %d products, %d exponentials for ‖tB‖₁ = %.3g" % (
                r["steps"], r["products"], r["exponentials"], r["norm"]))
            L.append("- %s, t = %.3g: %s." % (r["name"], r["t"], "; ".join(parts)))
        L.append("")
    low = [r for r in results if r["n"] >= 1000 and r.get("efficiency") and r["efficiency"] < 0.85]
    if low:
        L.append("## Efficiency below 0.85 (n ≥ 1000)")
        L.append("")
        for r in low:
            fl = r["floor"]
            L.append("- %s, t = %.3g: efficiency %.2f; krylom %s, native integrator %s, floor %s, row view "
                     "build %s per call, %d call(s)." % (
                         r["name"], r["t"], r["efficiency"], fmt_t(r["t_k"]), fmt_t(fl["integrator"]),
                         fmt_t(fl["floor"]), fmt_t(fl["row_view_build"]), r["calls"]))
        L.append("")
    L.append("## Kernel shares of the floor (n ≥ 1000, largest ‖tB‖₁ per problem)")
    L.append("")
    L.append("| problem | floor | products | Gram–Schmidt | nrm2+dscal | zgemv | zgpadm | row view build |")
    L.append("|---|---|---|---|---|---|---|---|")
    last = {}
    for r in results:
        if r["n"] >= 1000 and r["floor"]:
            last[r["name"]] = r
    for r in last.values():
        fl = r["floor"]
        tot = fl["floor"]
        L.append("| %s | %s | %s |" % (r["name"], fmt_t(tot), " | ".join(
            "%.0f%%" % (100 * fl["floor_" + k] / tot) for k in ("products", "gram_schmidt", "norms", "gemv",
                                                                 "expm")) + " | " + fmt_t(fl["row_view_build"])))
    L.append("")
    L.append("Columns: native = the integrator called directly from C++ (bench/kernel_floor, the same "
             "process as the floor), the difference to the krylom column is the Python wrapper (argument "
             "conversion, the store check) plus the noise between two processes; efficiency is floor / "
             "krylom, so values above 1 are noise of a loaded machine (the floor and krylom are timed in "
             "different processes). Kernel shares come from a replay timed kernel by kernel (clock reads "
             "included), the floor from an untimed replay. (!) marks an error above expm_multiply's at the "
             "smallest tol tried: there the speed-up is at lower accuracy.")
    return "\n".join(L) + "\n"


def plot(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("note: matplotlib is not installed (pip install matplotlib): no plot")
        return False
    fig, (a1, a2) = plt.subplots(1, 2, figsize=(13, 5))
    for fam, mk in (("matrices", "o"), ("generated", "s")):
        rs = [r for r in results if r["family"] == fam]
        a1.scatter([r["norm"] for r in rs], [r["ratio"] for r in rs], marker=mk, label=fam)
        for r in rs:
            a1.annotate(r["name"], (r["norm"], r["ratio"]), fontsize=6, alpha=0.7)
    a1.axhline(1, color="k", lw=0.8)
    a1.axhline(3, color="g", lw=0.8, ls="--")
    a1.set_xscale("log")
    a1.set_yscale("log")
    a1.set_xlabel("‖tB‖₁")
    a1.set_ylabel("speed-up over expm_multiply")
    a1.legend()
    rs = [r for r in results if r.get("efficiency")]
    a2.scatter([r["n"] for r in rs], [r["efficiency"] for r in rs], c=np.log10([r["norm"] for r in rs]))
    a2.axhline(0.85, color="g", lw=0.8, ls="--")
    a2.set_xscale("log")
    a2.set_xlabel("n")
    a2.set_ylabel("efficiency (kernel floor / krylom time)")
    a2.set_title("colour: log10 ‖tB‖₁", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="two norms (1, 1e2), n <= 3000, 3 repetitions")
    ap.add_argument("--reps", type=int, default=None, help="repetitions per timing (default 7, quick 3)")
    ap.add_argument("--out", default=os.path.join(HERE, "out"), help="output directory")
    ap.add_argument("--only", nargs="*", help="problem names to run")
    ap.add_argument("--kernel-floor", default=None, help="path of the kernel_floor program")
    ap.add_argument("--publish", action="store_true", help="also copy to bench/RESULTS.md, bench/results.png")
    args = ap.parse_args()
    args.reps = args.reps or (3 if args.quick else 7)
    warnings.filterwarnings("ignore", message="krylom: step limit", category=RuntimeWarning)

    import krylom as km
    # The integrator writes its happy-breakdown lines on file descriptor 1:
    # they go to /dev/null, the progress lines to the original standard output.
    sys.stdout.flush()
    out_fd = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    sys.stdout = os.fdopen(out_fd, "w", buffering=1)
    started = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    load_before = "%.2f %.2f %.2f" % os.getloadavg()
    t_start = time.perf_counter()
    floor_exe = find_kernel_floor(km, args.kernel_floor)
    grid = NORM_GRID[:2] if args.quick else NORM_GRID
    problems = shared_problems(grid) + generated(grid)
    if args.quick:
        problems = [p for p in problems if p.n <= 3000]
    if args.only:
        problems = [p for p in problems if p.name in args.only]
    if not problems:
        print("no problem left to run (--only %s%s)" % (" ".join(args.only or []),
                                                         ", --quick keeps n <= 3000" if args.quick else ""),
              file=sys.stderr)
        sys.exit(2)
    cache_dir = os.path.join(args.out, "cache")
    results = []
    for p in problems:
        r = run_problem(km, p, args.reps, floor_exe, cache_dir)
        results.append(r)
        print("%-15s t=%-9.3g n=%-6d tol=%-8.2g err %.1e/%.1e  krylom %-9s em %-9s x%.2f  eff %s" % (
            r["name"], r["t"], r["n"], r["tol"], r["err_k"], r["err_em"], fmt_t(r["t_k"]), fmt_t(r["t_em"]),
            r["ratio"], "%.2f" % (r["floor"]["floor"] / r["t_k"]) if r["floor"] else "n/a"), flush=True)
    overhead = call_overhead(km, floor_exe, args.reps)
    print("call overhead: python %s, native %s" % (fmt_t(overhead["python"]), fmt_t(overhead["native"])))
    load_after = "%.2f %.2f %.2f" % os.getloadavg()
    text = report(results, overhead, args, load_before, load_after, started, time.perf_counter() - t_start)
    os.makedirs(args.out, exist_ok=True)
    md = os.path.join(args.out, "report.md")
    png = os.path.join(args.out, "results.png")
    with open(md, "w") as f:
        f.write(text)
    have_png = plot(results, png)
    print("report: %s%s" % (md, (", plot: %s" % png) if have_png else ""))
    if args.publish:
        shutil.copy(md, os.path.join(HERE, "RESULTS.md"))
        if have_png:
            shutil.copy(png, os.path.join(HERE, "results.png"))


if __name__ == "__main__":
    main()
