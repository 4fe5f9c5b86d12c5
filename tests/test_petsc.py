"""The integrator on PETSc matrices over MPI ranks (krylom_tools.petsc).

The tests start `mpirun -n 1, 2, 4` on this file in worker mode and compare
what the ranks computed with the single-process engine (krylom_tools._engine)
run on the same CSR matrix with the same settings: w to a few ulps times m,
the statistics that steer the run (products, steps, rejections, step sizes)
exactly, on every rank. They run in the interpreter of one PETSc build
(real or complex; `bash tools/setup.sh petsc` prints both) and skip when
PETSc, petsc4py or mpirun are not there.

Worker mode: python tests/test_petsc.py worker CASES.json OUTDIR
"""
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import scipy.sparse as sp

EPS = 2.0 ** -52
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


# -- problems, built alike in the worker and in the test ---------------------

def _laplace2d(k):
    T = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(k, k))
    I = sp.identity(k)
    return (sp.kron(I, T) + sp.kron(T, I)) * float(k + 1) ** 2


def problem(name):
    """(A as CSR, v, t) of a named test problem."""
    rng = np.random.RandomState(7)
    k = 24
    n = k * k
    L = _laplace2d(k)
    if name == "convection":     # real, nonsymmetric: Arnoldi
        D = sp.diags([-1.0, 1.0], [-1, 1], shape=(k, k)) * (40.0 * (k + 1))
        A = L + sp.kron(sp.identity(k), D)
        v, t = rng.standard_normal(n), 2e-3
    elif name == "diffusion":    # real symmetric: Lanczos or Arnoldi
        A = L
        v, t = rng.standard_normal(n), 4e-3
    elif name == "complex":      # complex, general
        A = L + 1j * sp.diags(np.linspace(-300.0, 300.0, n))
        v, t = rng.standard_normal(n) + 1j * rng.standard_normal(n), 2e-3
    elif name == "magnetic":     # complex Hermitian (a magnetic Laplacian)
        phase = np.exp(1j * np.linspace(0.0, 2.0, n - 1))
        S = sp.diags([phase, phase.conj()], [1, -1], shape=(n, n)) * float(k + 1) ** 2
        A = -(S + sp.diags(np.full(n, -4.0 * (k + 1) ** 2)))
        v, t = rng.standard_normal(n) + 0j, -3e-3
    elif name == "schrodinger":  # A = -i H with H Hermitian
        H = -L + sp.diags(2e3 * np.linspace(-1.0, 1.0, n) ** 2)
        A = -1j * H
        x = np.linspace(-1.0, 1.0, n)
        v, t = np.exp(-40 * x ** 2) * np.exp(5j * x), 5e-3
    else:
        raise KeyError(name)
    return sp.csr_matrix(A), v, t


def range_problem(name):
    """(A as CSR, v, t) whose w leaves the double range: within the run
    ("under", "over") or in its one step ("under-1")."""
    n = 300
    if name == "under":  # 1-D convection-diffusion, Peclet 100: w below 1e-308 before t
        h = 1.0 / (n + 1)
        A = sp.diags([(1 / h ** 2 + 50 / h) * np.ones(n - 1), -2 / h ** 2 * np.ones(n),
                      (1 / h ** 2 - 50 / h) * np.ones(n - 1)], [-1, 0, 1])
        return sp.csr_matrix(A), np.ones(n), 10.0
    if name == "under-1":
        return sp.csr_matrix(-800.0 * sp.identity(n)), np.ones(n), 1.0
    return sp.csr_matrix(sp.diags(np.linspace(0.0, 750.0, n))), np.ones(n), 1.0


# (id, problem, structure, expected w) of the range cases
RANGE_CASES = [("range-under", "under", "general", "zero"), ("range-under-1", "under-1", None, "zero"),
               ("range-over", "over", "hermitian", "inf")]


# (id, problem, method, structure, error, m); the complex build takes every
# case, the real build those with real data. Every run is given anorm = the
# 1-norm / 16: a larger first step, so that every step's error estimate lies
# well above the rounding noise (estimates at the noise level steer the next
# step by the noise, and no two summation orders then agree on it), and
# rejected steps occur.
CASES = [
    ("convection-arnoldi", "convection", "arnoldi", None, "relative", 8),
    ("convection-arnoldi-m15", "convection", "arnoldi", None, "relative", 15),
    ("diffusion-lanczos", "diffusion", "lanczos", "hermitian", "relative", 8),
    ("diffusion-arnoldi-absolute", "diffusion", "arnoldi", None, "absolute", 8),
    ("complex-arnoldi", "complex", "arnoldi", None, "relative", 8),
    ("magnetic-lanczos-absolute", "magnetic", "lanczos", "hermitian", "absolute", 8),
    ("schrodinger-lanczos", "schrodinger", "lanczos", "-ih", "relative", 8),
    ("diffusion-auto", "diffusion", "auto", None, "relative", 8),
    ("convection-auto", "convection", "auto", None, "relative", 8),
    ("magnetic-auto", "magnetic", "auto", None, "relative", 8),
]
HERMITIAN = {"diffusion", "magnetic"}


def basis_of(case):
    """The basis a case runs: auto finds the Hermitian problems."""
    method, name = case[2], case[1]
    if method == "auto":
        return "lanczos" if name in HERMITIAN else "arnoldi"
    return method
TOL = {"relative": 1e-8, "absolute": 1e-5}
STATS_TOL = 3e-6
ANORM_SHARE = 1.0 / 16


def anorm_of(A):
    return float(abs(A).sum(axis=0).max()) * ANORM_SHARE


COMPLEX_ONLY = {"complex", "magnetic", "schrodinger"}

# Steering statistics: equal on every rank and equal to the single-process
# engine's. The error estimates agree to rounding only.
EXACT = ("n_products", "n_exponentials", "n_squarings", "n_steps", "n_rejections", "krylov_dim", "breakdown",
         "min_step", "max_step", "t_reached")


# -- worker (runs under mpirun) ----------------------------------------------

def _worker(cases_path, outdir):
    from petsc4py import PETSc

    import krylom_tools.petsc as kp

    comm = PETSc.COMM_WORLD
    rank = comm.rank
    with open(cases_path) as f:
        cases = json.load(f)
    report = {}
    for case in cases:
        cid = case["id"]
        if case["kind"] == "run":
            A_csr, v0, t = problem(case["problem"])
            A = kp.distribute(A_csr, comm)
            v = A.createVecRight()
            lo, hi = v.getOwnershipRange()
            v.setArray(v0[lo:hi].astype(PETSc.ScalarType))
            w, info = kp.expmv(A, v, t, tol=TOL[case["error"]], m=case["m"], method=case["method"],
                               structure=case["structure"], error=case["error"], anorm=anorm_of(A_csr))
            whole = kp.gather(w)
            if rank == 0:
                np.save(os.path.join(outdir, cid + ".npy"), whole)
            report[cid] = {"n_products": info.n_products, "n_exponentials": info.n_exponentials,
                           "n_squarings": info.n_squarings, "n_steps": info.n_steps,
                           "n_rejections": info.n_rejections, "krylov_dim": info.krylov_dim,
                           "breakdown": info.breakdown, "min_step": info.min_step,
                           "max_step": info.max_step, "max_err": info.max_err, "sum_err": info.sum_err,
                           "t_reached": info.t_reached, "m": info.m, "anorm": info.anorm,
                           "method": info.method}
        elif case["kind"] == "stats":  # the extension's own statistics
            A_csr, v0, t = problem("diffusion")
            A = kp.distribute(A_csr, comm)
            v = A.createVecRight()
            lo, hi = v.getOwnershipRange()
            v.setArray(v0[lo:hi].astype(PETSc.ScalarType))
            w = v.duplicate()
            stats = kp._ext.run(A.handle, v.handle, w.handle, t, m=8, tol=STATS_TOL, anorm=anorm_of(A_csr),
                                basis="arnoldi", norm="relative", shape="general", max_steps=1000,
                                collect_steps=True)
            report[cid] = {"type": type(stats).__name__,
                           "fields": sorted(k for k in dir(stats) if not k.startswith("_")),
                           "tol": stats.tol, "n_steps": stats.n_steps,
                           "records": len(stats.steps), "workspace_bytes": stats.workspace_bytes,
                           "counted": kp._ext.workspace_bytes(hi - lo, 8, "arnoldi", kp.COMPLEX)}
        elif case["kind"] == "range":
            import warnings

            A_csr, v0, t = range_problem(case["problem"])
            A = kp.distribute(A_csr, comm)
            v = A.createVecRight()
            v.set(1.0)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                w, info = kp.expmv(A, v, t, structure=case["structure"])
            whole = kp.gather(w)
            if rank == 0:
                np.save(os.path.join(outdir, cid + ".npy"), whole)
            report[cid] = {"warnings": [(type(c.message).__name__, str(c.message)) for c in caught],
                           "n_steps": info.n_steps}
        else:  # a bad argument on one rank (the last) or on all
            A_csr, v0, t = problem("diffusion")
            A = kp.distribute(A_csr, comm)
            v = A.createVecRight()
            v.set(1.0)
            last = rank == comm.size - 1
            kwargs = {"m": 10}
            bad = case["bad"]
            if bad == "t-nan":
                t = float("nan") if last else t
            elif bad == "t-differs":
                t = t * (1 + rank)
            elif bad == "m-too-large":
                kwargs["m"] = A_csr.shape[0] if last else 10
            elif bad == "v-layout":
                n = A_csr.shape[0]
                share = n // comm.size  # one row more on rank 0, one less on the last
                local = share + (1 if rank == 0 else 0) - (1 if last else 0) + (
                    n - share * comm.size if last else 0)
                v = PETSc.Vec().createMPI((local, n), comm=comm)
                v.set(1.0)
            elif bad == "v-not-a-vec":
                v = np.ones(A_csr.shape[0]) if last else v
            elif bad == "lanczos-general":
                kwargs.update(method="lanczos", structure="general")
            try:
                kp.expmv(A, v, t, **kwargs)
                report[cid] = {"raised": None}
            except Exception as e:
                report[cid] = {"raised": type(e).__name__, "message": str(e)}
    with open(os.path.join(outdir, "rank%d.json" % rank), "w") as f:
        json.dump(report, f)


def _long_worker():
    """A run of minutes: the ranks say when they have started it."""
    from petsc4py import PETSc

    import krylom_tools.petsc as kp

    kp.abort_on_error()
    A_csr, v0, t = problem("convection")
    A_csr = sp.csr_matrix(A_csr - _laplace2d(24))  # the skew part: w keeps its norm
    A = kp.distribute(A_csr, PETSc.COMM_WORLD)
    v = A.createVecRight()
    v.set(1.0)
    print("running", flush=True)
    kp.expmv(A, v, 1e4, m=8, method="arnoldi", error="absolute", tol=1e-10, max_steps=10 ** 8)


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "worker":
    sys.path.insert(0, ROOT)
    _worker(sys.argv[2], sys.argv[3])
    sys.exit(0)
if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "long":
    sys.path.insert(0, ROOT)
    _long_worker()
    sys.exit(0)


# -- the tests ---------------------------------------------------------------

import signal  # noqa: E402
import time  # noqa: E402

import pytest  # noqa: E402

pytest.importorskip("petsc4py", reason="PETSc tests need petsc4py (bash tools/setup.sh petsc)")
import krylom_tools.petsc as kp  # noqa: E402
from krylom_tools import _engine  # noqa: E402

MPIRUN = shutil.which("mpirun")
pytestmark = pytest.mark.skipif(MPIRUN is None, reason="mpirun not found (openmpi-bin)")
RANKS = (1, 2, 4)
TIMEOUT = 300

RUN_CASES = [c for c in CASES if kp.COMPLEX or c[1] not in COMPLEX_ONLY]
BAD_CASES = ["t-nan", "t-differs", "m-too-large", "v-layout", "v-not-a-vec", "lanczos-general"]


def mpirun(n, args, **kw):
    """mpirun -n n on loopback; as root too (Open MPI refuses root without
    these settings) and on machines with fewer cores than ranks."""
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               OMPI_MCA_rmaps_base_oversubscribe="1", OMPI_MCA_btl_tcp_if_include="lo",
               OMPI_MCA_oob_tcp_if_include="lo", OMPI_MCA_btl_vader_single_copy_mechanism="none",
               PYTHONUNBUFFERED="1")
    return subprocess.run([MPIRUN, "--oversubscribe", "-n", str(n), sys.executable] + list(args),
                          env=env, capture_output=True, text=True, timeout=kw.pop("timeout", TIMEOUT),
                          **kw)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Every case on 1, 2 and 4 ranks: {n: (outdir, [report of each rank])}."""
    cases = [{"id": c[0], "kind": "run", "problem": c[1], "method": c[2], "structure": c[3],
              "error": c[4], "m": c[5]} for c in RUN_CASES]
    cases += [{"id": "bad-" + b, "kind": "bad", "bad": b} for b in BAD_CASES]
    cases += [{"id": c[0], "kind": "range", "problem": c[1], "structure": c[2]} for c in RANGE_CASES]
    cases += [{"id": "stats", "kind": "stats"}]
    out = {}
    for n in RANKS:
        d = tmp_path_factory.mktemp("ranks%d" % n)
        path = d / "cases.json"
        path.write_text(json.dumps(cases))
        r = mpirun(n, [os.path.abspath(__file__), "worker", str(path), str(d)])
        assert r.returncode == 0, "mpirun -n %d failed:\n%s\n%s" % (n, r.stdout, r.stderr[-4000:])
        out[n] = (d, [json.loads((d / ("rank%d.json" % k)).read_text()) for k in range(n)])
    return out


def reference(case):
    """The single-process engine with the settings the PETSc run used."""
    cid, name, method, structure, error, m = case
    A, v, t = problem(name)
    if not kp.COMPLEX:
        A, v = A.real, v.real
    anorm = anorm_of(A)
    tol = TOL[error] / abs(t) if error == "relative" else TOL[error]
    method = basis_of(case)
    shape = (structure or "hermitian") if method == "lanczos" else "general"
    op = (A.indptr.astype(np.int64), A.indices.astype(np.int64),
          A.data.astype(np.complex128 if kp.COMPLEX else np.float64))
    w, stats = _engine.run(op, v.astype(op[2].dtype), t, m=m, tol=tol, anorm=anorm, basis=method,
                           norm=error, shape=shape, max_steps=100000)
    return w, stats, anorm


@pytest.mark.parametrize("n", RANKS)
@pytest.mark.parametrize("case", RUN_CASES, ids=[c[0] for c in RUN_CASES])
def test_ranks_agree_with_the_single_process_engine(runs, case, n):
    d, reports = runs[n]
    cid, m = case[0], case[5]
    w = np.load(d / (cid + ".npy"))
    w_ref, s_ref, anorm = reference(case)
    first = reports[0][cid]
    for rank, rep in enumerate(reports):  # every rank took the same decisions
        assert rep[cid] == first, "rank %d differs from rank 0" % rank
    assert first["method"] == basis_of(case) and first["m"] == m
    assert first["anorm"] == anorm
    assert first["n_steps"] >= 2 and first["n_rejections"] >= 1, "the case should step and reject"
    for key in EXACT:
        assert first[key] == getattr(s_ref, key), key
    assert first["sum_err"] == pytest.approx(s_ref.sum_err, rel=1e-6, abs=1e-300)
    # a few ulps times m (seen: below m ulps in every case)
    err = np.linalg.norm(w - w_ref) / np.linalg.norm(w_ref)
    assert err <= 4 * m * EPS, err / (m * EPS)


@pytest.mark.parametrize("n", RANKS)
def test_the_statistics_are_the_engines(runs, n):
    """The PETSc extension hands back the engine module's statistics: the
    same class and fields, the tolerance it ran with, one record per
    accepted step; the bytes a rank allocated are those its workspace_bytes
    counts (what the choice of m is limited by)."""
    _, reports = runs[n]
    A, v, t = problem("diffusion")
    op = (A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data.astype(np.float64))
    _, ref = _engine.run(op, v, t, m=8, tol=STATS_TOL, anorm=anorm_of(A), norm="relative",
                         collect_steps=True)
    for rep in reports:
        got = rep["stats"]
        assert got["type"] == type(ref).__name__
        assert got["fields"] == sorted(k for k in dir(ref) if not k.startswith("_"))
        assert got["tol"] == STATS_TOL
        assert got["records"] == got["n_steps"] == ref.n_steps
        assert got["workspace_bytes"] == got["counted"]


@pytest.mark.parametrize("n", RANKS)
@pytest.mark.parametrize("bad", BAD_CASES)
def test_a_bad_argument_raises_on_every_rank(runs, bad, n):
    reports = runs[n][1]
    raised = [rep["bad-" + bad] for rep in reports]
    if bad in ("v-layout", "t-differs") and n == 1:
        assert raised[0]["raised"] is None  # one rank agrees with itself
        return
    assert raised[0]["raised"] in ("ValueError", "TypeError"), raised[0]
    assert all(r == raised[0] for r in raised), raised  # same class, same message


@pytest.mark.parametrize("n", RANKS)
@pytest.mark.parametrize("case", RANGE_CASES, ids=[c[0] for c in RANGE_CASES])
def test_underflow_and_overflow_are_ieee_results_on_every_rank(runs, case, n):
    d, reports = runs[n]
    cid, expect = case[0], case[3]
    w = np.load(d / (cid + ".npy"))
    first = reports[0][cid]
    assert all(rep[cid] == first for rep in reports)
    assert [c[0] for c in first["warnings"]] == ["RangeWarning"], first
    if expect == "zero":
        assert not np.any(w) and "underflowed to 0" in first["warnings"][0][1]
    else:
        assert not np.any(np.isfinite(w)) and "beyond the largest double" in first["warnings"][0][1]


@pytest.mark.parametrize("target", ["mpirun", "one rank"])
def test_ctrl_c_ends_the_job(target):
    """SIGINT to mpirun (Ctrl-C at the terminal) or to a single rank in the
    middle of a run: the whole job ends, no rank is left waiting."""
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               OMPI_MCA_btl_vader_single_copy_mechanism="none")
    p = subprocess.Popen([MPIRUN, "--oversubscribe", "-n", "2", sys.executable, os.path.abspath(__file__),
                          "long"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        said = ""
        while said.count("running") < 2:  # mpirun may join the ranks' lines
            line = p.stdout.readline()
            assert line, "the job ended before both ranks started: " + p.stderr.read()
            said += line
        time.sleep(1.0)  # inside the integrator
        if target == "mpirun":
            p.send_signal(signal.SIGINT)
        else:
            ranks = subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True, text=True).stdout.split()
            assert len(ranks) == 2, ranks
            os.kill(int(ranks[-1]), signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode != 0
    if target == "one rank":
        assert "KeyboardInterrupt" in err and p.returncode == 130


def test_a_failing_rank_ends_the_job(tmp_path):
    script = tmp_path / "fail.py"
    script.write_text(
        "from petsc4py import PETSc\n"
        "import krylom_tools.petsc as kp\n"
        "kp.abort_on_error()\n"
        "comm = PETSc.COMM_WORLD\n"
        "if comm.rank == 1:\n"
        "    raise RuntimeError('rank 1 gives up')\n"
        "comm.barrier()  # the others wait here for rank 1\n")
    r = mpirun(2, [str(script)], timeout=120)
    assert r.returncode != 0
    assert "rank 1 of 2 failed" in r.stderr and "rank 1 gives up" in r.stderr


def _mtx(tmp_path, name):
    import scipy.io

    A, v, t = problem(name)
    path = str(tmp_path / (name + ".mtx"))
    scipy.io.mmwrite(path, A)
    return path, A, t


@pytest.mark.parametrize("n", [2, 4])
def test_the_command_on_ranks(tmp_path, n):
    from krylom_tools import expmv

    path, A, t = _mtx(tmp_path, "convection")
    out = str(tmp_path / "w.npy")
    r = mpirun(n, ["-m", "krylom_tools.cli", "--petsc", path, "--t", repr(t), "--out", out], cwd=ROOT)
    assert r.returncode == 0, r.stderr
    assert "%d MPI ranks" % n in r.stdout and r.stdout.count("||w||_2 =") == 1  # rank 0 reports
    w = np.load(out)
    ref, info = expmv(A, np.ones(A.shape[0]), t, tol=1e-8)
    assert np.linalg.norm(w - ref) <= 1e-7 * np.linalg.norm(ref)


def test_the_command_reports_a_bad_file_once(tmp_path):
    path = tmp_path / "bad.mtx"
    path.write_text("not a matrix\n")
    r = mpirun(2, ["-m", "krylom_tools.cli", "--petsc", str(path), "--t", "1"], cwd=ROOT)
    assert r.returncode == 1
    assert r.stderr.count("krylom: error:") == 1 and "bad.mtx" in r.stderr


def test_heat3d_example(tmp_path):
    r = mpirun(2, [os.path.join(ROOT, "examples", "heat3d_petsc.py"), "12", "0.01", "lanczos"])
    assert r.returncode == 0, r.stderr
    line = [s for s in r.stdout.splitlines() if s.startswith("relative error against the exact")]
    assert line and float(line[0].rsplit(":", 1)[1]) < 1e-9, r.stdout
