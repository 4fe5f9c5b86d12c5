"""Strong scaling of the PETSc instance of the integrator on a 3-D heat
problem: u' = A u, A the 7-point Laplacian on an N^3 grid (N = 216: n =
10,077,696 unknowns), u(0) a smooth bump, on 1, 2 and 4 MPI ranks of this
machine, beside the single-process engine (krylom_tools._engine on the same
matrix as SciPy CSR arrays). Arnoldi and Lanczos at the same m and tol.

    PYTHON bench/petsc_scaling.py [--N 216] [--ranks 1,2,4] [--m 30]
                                  [--methods lanczos,arnoldi] [--t T] [--out bench/PETSC_SCALING.md]

PYTHON: the real interpreter `bash tools/setup.sh petsc` prints. Each
configuration runs in a fresh process (mpirun -n k for PETSc), so that one
run's memory is returned before the next; the table gives the wall time of
the integration alone (the matrix is built before the clock starts), the
time per step, the parallel efficiency T(1 rank) / (k * T(k ranks)), and the
relative difference of w from the single-process engine's.
"""
import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "examples"))


def heat_t(N):
    """A time with ||t A||_1 = 40: a few steps of m = 30."""
    return 40.0 / (12.0 * (N + 1) ** 2)


# -- workers -------------------------------------------------------------

def _petsc_worker(args):
    from petsc4py import PETSc

    from heat3d_petsc import bump, laplacian3d
    from krylom_tools.petsc import abort_on_error, expmv

    abort_on_error()
    comm = PETSc.COMM_WORLD
    start = time.perf_counter()
    A = laplacian3d(args.N, comm)
    v = bump(A.createVecRight(), args.N)
    built = time.perf_counter() - start
    comm.barrier()
    start = time.perf_counter()
    w, info = expmv(A, v, args.t, tol=args.tol, m=args.m, method=args.method, structure="hermitian"
                    if args.method == "lanczos" else None, anorm=12.0 * (args.N + 1) ** 2)
    comm.barrier()
    seconds = time.perf_counter() - start
    sample = _sample(w, args.N)
    if comm.rank == 0:
        with open(args.result, "w") as f:
            json.dump({"seconds": seconds, "built": built, "n_steps": info.n_steps,
                       "n_products": info.n_products, "n_rejections": info.n_rejections,
                       "sum_err": info.sum_err, "sample": sample, "norm": w.norm()}, f)
    else:
        w.norm()


def _sample(w, N):
    """w at 1000 fixed grid points, gathered (collective)."""
    from petsc4py import PETSc

    n = N ** 3
    idx = np.linspace(0, n - 1, 1000).astype(PETSc.IntType)
    lo, hi = w.getOwnershipRange()
    part = np.zeros(1000)
    mine = (idx >= lo) & (idx < hi)
    part[mine] = w.getArray(readonly=True)[idx[mine] - lo].real
    total = PETSc.Vec().createMPI((1000 if w.getComm().rank == 0 else 0, 1000), comm=w.getComm())
    # sum the parts on rank 0 through a Vec: each rank adds its own entries
    total.set(0.0)
    total.setValues(np.arange(1000, dtype=PETSc.IntType)[mine], part[mine], addv=PETSc.InsertMode.ADD_VALUES)
    total.assemble()
    out = total.getArray().tolist() if w.getComm().rank == 0 else None
    total.destroy()
    return out


def _laplacian_csr(N):
    """The same matrix as SciPy CSR (int64 offsets, int32 indices), built in
    one pass (no Kronecker products: they need several copies at 10^7)."""
    n = N ** 3
    inv_h2 = float(N + 1) ** 2
    g = np.arange(n, dtype=np.int64)
    i, j, k = g % N, (g // N) % N, g // (N * N)
    counts = np.ones(n, dtype=np.int64)
    neighbours = []
    for coord, stride in ((k, N * N), (j, N), (i, 1)):
        for sign in (-1, 1):
            inside = (coord + sign >= 0) & (coord + sign < N)
            neighbours.append((sign * stride, inside))
            counts += inside
    del i, j, k
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts, out=indptr[1:])
    indices = np.empty(indptr[-1], dtype=np.int32)
    data = np.empty(indptr[-1])
    pos = indptr[:-1].copy()
    # columns in increasing order: -N^2, -N, -1, 0, +1, +N, +N^2
    order = sorted(neighbours + [(0, None)], key=lambda p: p[0])
    for offset, inside in order:
        rows = g if inside is None else g[inside]
        indices[pos[rows]] = (rows + offset).astype(np.int32)
        data[pos[rows]] = -6.0 * inv_h2 if inside is None else inv_h2
        pos[rows] += 1
    return indptr, indices, data


def _engine_worker(args):
    from krylom_tools import _engine

    start = time.perf_counter()
    op = _laplacian_csr(args.N)
    N = args.N
    h = 1.0 / (N + 1)
    g = np.arange(N ** 3)
    x, y, z = (g % N + 1) * h, ((g // N) % N + 1) * h, (g // (N * N) + 1) * h
    v = 64.0 * x * (1 - x) * y * (1 - y) * z * (1 - z)
    del g, x, y, z
    built = time.perf_counter() - start
    start = time.perf_counter()
    w, s = _engine.run(op, v, args.t, m=args.m, tol=args.tol / abs(args.t),
                       anorm=12.0 * (N + 1) ** 2, basis=args.method, norm="relative",
                       shape="hermitian" if args.method == "lanczos" else "general",
                       max_steps=100000)
    seconds = time.perf_counter() - start
    idx = np.linspace(0, N ** 3 - 1, 1000).astype(np.int64)
    with open(args.result, "w") as f:
        json.dump({"seconds": seconds, "built": built, "n_steps": s.n_steps,
                   "n_products": s.n_products, "n_rejections": s.n_rejections,
                   "sum_err": s.sum_err, "sample": w[idx].tolist(),
                   "norm": float(np.linalg.norm(w))}, f)


# -- driver ----------------------------------------------------------------

def _run(cmd, env=None):
    r = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        raise SystemExit("failed: %s" % " ".join(cmd))


def _reductions(method, m):
    # per step without breakdown: Arnoldi j coefficients + 1 norm for column
    # j, then ||A V(:, m+1)|| and ||w||; Lanczos one coefficient and one norm
    # per column, then the same two norms
    return m * (m + 1) // 2 + m + 2 if method == "arnoldi" else 2 * m + 2


def _allreduce_latency(python, k):
    """Seconds per 8-byte MPI_Allreduce on k ranks (VecNorm of a 1-entry-per-rank Vec)."""
    code = ("from petsc4py import PETSc; import time\n"
            "v = PETSc.Vec().createMPI((1, PETSc.DECIDE)); v.set(1.0)\n"
            "for _ in range(200): v.norm()\n"
            "PETSc.COMM_WORLD.barrier(); s = time.perf_counter()\n"
            "for _ in range(20000): v.norm()\n"
            "t = (time.perf_counter() - s) / 20000\n"
            "if PETSc.COMM_WORLD.rank == 0: print(t)\n")
    r = subprocess.run(_mpirun(k) + [python, "-c", code], env=_mpi_env(), capture_output=True, text=True)
    return float(r.stdout.split()[-1]) if r.returncode == 0 else float("nan")


def _mpirun(k):
    return [shutil.which("mpirun") or "mpirun", "--oversubscribe", "--bind-to", "none", "-n", str(k)]


def _mpi_env():
    return dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--N", type=int, default=216)
    p.add_argument("--ranks", default="1,2,4")
    p.add_argument("--m", type=int, default=30)
    p.add_argument("--tol", type=float, default=1e-8)
    p.add_argument("--t", type=float)
    p.add_argument("--methods", default="lanczos,arnoldi")
    p.add_argument("--results", default=os.path.join(HERE, "out", "petsc_scaling"),
                   help="directory of the runs' records (default bench/out/petsc_scaling)")
    p.add_argument("--render", action="store_true", help="only write the table from --results")
    p.add_argument("--out", default=os.path.join(HERE, "PETSC_SCALING.md"))
    p.add_argument("--worker", choices=("petsc", "engine"))
    p.add_argument("--method")
    p.add_argument("--result")
    args = p.parse_args()
    if args.t is None:
        args.t = heat_t(args.N)
    if args.worker == "petsc":
        return _petsc_worker(args)
    if args.worker == "engine":
        return _engine_worker(args)
    if not args.render:
        _measure(args)
    _render(args)


def _measure(args):
    ranks = [int(k) for k in args.ranks.split(",")]
    python = sys.executable
    os.makedirs(args.results, exist_ok=True)
    base = [os.path.abspath(__file__), "--N", str(args.N), "--m", str(args.m), "--tol", repr(args.tol),
            "--t", repr(args.t)]
    meta = {"N": args.N, "m": args.m, "tol": args.tol, "t": args.t, "ranks": ranks,
            "methods": args.methods.split(","), "load_before": os.getloadavg()[0],
            "machine": platform.processor() or platform.machine(), "cores": os.cpu_count()}
    for method in meta["methods"]:
        print("engine, %s ..." % method, flush=True)
        _run([python] + base + ["--worker", "engine", "--method", method,
                                "--result", os.path.join(args.results, "engine-%s.json" % method)])
        for k in ranks:
            print("PETSc, %s, %d rank(s) ..." % (method, k), flush=True)
            _run(_mpirun(k) + [python] + base + ["--worker", "petsc", "--method", method, "--result",
                                                 os.path.join(args.results, "petsc-%s-%d.json" % (method, k))],
                 env=_mpi_env())
    meta["latency"] = {str(k): _allreduce_latency(python, k) for k in ranks if k > 1}
    meta["load_after"] = os.getloadavg()[0]
    with open(os.path.join(args.results, "meta.json"), "w") as f:
        json.dump(meta, f)


def _render(args):
    with open(os.path.join(args.results, "meta.json")) as f:
        meta = json.load(f)
    N, m = meta["N"], meta["m"]

    def load(name):
        with open(os.path.join(args.results, name)) as f:
            return json.load(f)

    rows = []
    for method in meta["methods"]:
        ref = load("engine-%s.json" % method)
        rows.append((method, "engine", 1, ref, 0.0))
        for k in meta["ranks"]:
            r = load("petsc-%s-%d.json" % (method, k))
            diff = np.linalg.norm(np.array(r["sample"]) - np.array(ref["sample"])) / np.linalg.norm(ref["sample"])
            rows.append((method, "petsc", k, r, diff))
    n = N ** 3
    anorm = 12.0 * (N + 1) ** 2
    lines = ["# Strong scaling of the PETSc instance (3-D heat equation)", "",
             "n = %d (%d^3 grid, 7-point Laplacian, %d nonzeros), u(0) a smooth bump, t = %.4g "
             "(||t A||_1 = %.0f), m = %d, tol = %g relative; real PETSc 3.18 (Debian), Open MPI, "
             "all ranks on one machine (%s, %d cores, load average %.1f before and %.1f after: "
             "shared with other jobs). Written by `bench/petsc_scaling.py`."
             % (n, N, 7 * n - 6 * N ** 2, meta["t"], abs(meta["t"]) * anorm, m, meta["tol"],
                meta["machine"], meta["cores"], meta["load_before"], meta["load_after"]), "",
             "Time: the integration alone (the matrix is built before the clock starts). Per step: "
             "time / steps. Efficiency: per-step time on 1 rank / (k * per-step time on k ranks). "
             "w diff: relative difference from the single-process engine's w at 1000 sample points.", "",
             "| method | run | ranks | steps | products | time (s) | per step (s) | efficiency | "
             "reductions per step | w diff |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for method, kind, k, r, diff in rows:
        one = [x[3] for x in rows if x[0] == method and x[1] == "petsc" and x[2] == 1]
        per = r["seconds"] / max(1, r["n_steps"])
        eff = (one[0]["seconds"] / max(1, one[0]["n_steps"])) / (k * per) if kind == "petsc" and one else None
        lines.append("| %s | %s | %d | %d | %d | %.2f | %.3f | %s | %s | %s |" % (
            method, "single-process engine" if kind == "engine" else "PETSc", k, r["n_steps"],
            r["n_products"], r["seconds"], per, "" if eff is None else "%.2f" % eff,
            _reductions(method, m) if kind == "petsc" else "", "%.1e" % diff if kind == "petsc" else ""))
    lat = meta["latency"]
    lines += ["", "MPI_Allreduce of one double on this machine (VecNorm of a Vec with one entry per "
              "rank): " + ", ".join("%.2g us on %s ranks" % (lat[k] * 1e6, k) for k in sorted(lat)) + ".",
              "", NOTES % {"arn": _reductions("arnoldi", m), "lan": _reductions("lanczos", m), "m": m,
                           "lat_ms": _reductions("arnoldi", m) * max(lat.values() or [0]) * 1e3}]
    text = "\n".join(lines) + "\n"
    print(text)
    with open(args.out, "w") as f:
        f.write(text)
    print("written to %s" % args.out)


NOTES = """What the numbers say, and what changes on other machines:

- Every rank runs the same integrator: the small exponential and every step decision are computed on
  every rank from the same reduced values (no broadcast). The step sizes are rounded to two digits, so
  runs on different rank counts take the same steps as long as the error estimates are well above
  rounding. Where an estimate sits at rounding level (typically the first step, whose a priori size
  is small: seen so on the test problems), the next step size follows the rounding of the sums, which
  differs with the number of ranks, and the step count may differ by one (in the runs above it
  does not); w agrees to rounding all the same.
- Per step of dimension m = %(m)d without breakdown, Arnoldi (modified Gram-Schmidt, the engine's order
  of operations) needs %(arn)d global reductions: one per coefficient, j + 1 for column j, then the norms
  of A V(:, m+1) and of w. Lanczos needs %(lan)d. Each product adds a neighbour exchange (MatMult's
  halo), but no global reduction.
- Here the ranks share one machine's memory: a reduction costs well under a microsecond, so the %(arn)d
  reductions of an Arnoldi step cost about %(lat_ms).2f ms against seconds of vector work, and the
  efficiency is set by memory bandwidth (the vector operations stream the basis; ranks on the same
  memory controllers compete for it, and other jobs on the machine take their share).
- Across machines a reduction goes over the network in about log2(ranks) rounds of a few
  microseconds each (an estimate, not measured here): with 10^3 ranks some tens of microseconds, so
  the %(arn)d reductions of an Arnoldi step cost on the order of 10 ms per step, Lanczos's %(lan)d about
  an eighth of that. For Hermitian operators Lanczos is the method to use at scale. Arnoldi's latency
  could be cut to about two reductions per column by classical Gram-Schmidt with reorthogonalisation
  (VecMDot), at the price of a rounding different from the single-process engine's (not done here).
- Strong scaling ends where a rank's share of the vectors no longer outweighs the reductions: per
  step a rank streams about m^2 n / ranks doubles (Arnoldi) or 10 m n / ranks (Lanczos).
- Memory per rank: (m + 2) n / ranks scalars for the basis plus its rows of A; 10^9 unknowns at
  m = 30 need 256 GB for the basis alone, so about 64 ranks of 8 GB.
"""


if __name__ == "__main__":
    main()
