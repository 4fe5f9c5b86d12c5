"""Several start vectors in lockstep: expmv on v of shape (n, k) against the
k one-column calls, bit for bit, and the engine's run_lockstep against run."""
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.linalg import expm_multiply

from krylom_tools import StepLimitWarning, expmv
from krylom_tools import backends
from krylom_tools.records import RunStats

pytestmark = pytest.mark.skipif(not backends.available(), reason="engine module not built")
if backends.available():
    from krylom_tools import _engine


def laplacian(side):
    T = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(side, side))
    I = sp.identity(side)
    return (sp.kron(I, T) + sp.kron(T, I)).tocsr()


def convection(side):
    T = sp.diags([1.3, -2.0, 0.7], [-1, 0, 1], shape=(side, side))
    I = sp.identity(side)
    return (sp.kron(I, T) + sp.kron(T, I)).tocsr()


def block(n, k, complex_=False, seed=0):
    rng = np.random.default_rng(seed)
    V = rng.standard_normal((n, k))
    if complex_:
        V = V + 1j * rng.standard_normal((n, k))
    return V


# (matrix, complex v, t, error): the Lanczos basis on short and on long
# vectors (the row-blocked space's fused passes), -iH, Arnoldi, the absolute
# norm (krylom's step control)
CASES = {
    "lanczos-short": (lambda: laplacian(30), False, 2.0, "relative"),
    "lanczos-long": (lambda: laplacian(100), False, 1.0, "relative"),
    "minus-iH-short": (lambda: (-1j * laplacian(30)).tocsr(), True, 1.5, "relative"),
    "minus-iH-long": (lambda: (-1j * laplacian(100)).tocsr(), True, 1.5, "relative"),
    "arnoldi": (lambda: convection(40), False, 1.0, "relative"),
    "arnoldi-absolute": (lambda: convection(40), True, 0.5, "absolute"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_columns_have_the_bits_of_one_column_calls(name):
    make, cplx, t, error = CASES[name]
    A = make()
    V = block(A.shape[0], 5, cplx)
    W, info = expmv(A, V, t, tol=1e-9, error=error)
    singles = [expmv(A, V[:, c], t, tol=1e-9, error=error) for c in range(V.shape[1])]
    assert np.array_equal(W, np.column_stack([w for w, _ in singles]))
    assert info.n_products == sum(i.n_products for _, i in singles)
    assert info.n_steps == sum(i.n_steps for _, i in singles)
    ref = expm_multiply(t * A, V)
    assert np.linalg.norm(W - ref) <= 1e-7 * np.linalg.norm(ref)


def test_several_times_have_the_bits_of_one_column_calls():
    A = laplacian(100)
    V = block(A.shape[0], 4, seed=3)
    times = [0.1, 0.4, 0.4, 1.5]
    W, info = expmv(A, V, times, tol=1e-8)
    for c in range(V.shape[1]):
        w, i = expmv(A, V[:, c], times, tol=1e-8)
        assert np.array_equal(W[:, :, c], w)
    assert len(info.intervals) == len(times)


def test_columns_that_end_early_drop_out():
    # a zero column, an eigenvector (breakdown at the first Krylov column)
    # and columns that need several steps
    side = 100
    A = laplacian(side)
    n = A.shape[0]
    x = np.sin(np.pi * np.arange(1, side + 1) / (side + 1))
    eig = np.kron(x, x)
    V = block(n, 4, seed=5)
    V[:, 1] = 0.0
    V[:, 2] = eig
    W, info = expmv(A, V, 3.0, tol=1e-9)
    for c in range(4):
        w, _ = expmv(A, V[:, c], 3.0, tol=1e-9)
        assert np.array_equal(W[:, c], w)
    assert not np.any(W[:, 1])
    lam = 2 * (2 * np.cos(np.pi / (side + 1)) - 2)
    assert np.allclose(W[:, 2], np.exp(3.0 * lam) * eig, rtol=1e-12, atol=0)


@pytest.mark.parametrize("k", [3, 9])
def test_underflow_of_columns_warns_as_one_column_calls(k):
    # exp(-1000) underflows: every column is 0 from the first time on, and
    # each start vector is not 0 (k = 9: a group of 8 and a column alone)
    from krylom_tools import RangeWarning

    A = (-sp.identity(900)).tocsr()
    V = block(900, k, seed=29)
    given = V.copy()
    with pytest.warns(RangeWarning, match="underflowed to 0"):
        W, _ = expmv(A, V, [1000.0, 2000.0])
    assert not np.any(W)
    assert np.array_equal(V, given)
    with pytest.warns(RangeWarning, match="underflowed to 0"):
        expmv(A, V[:, 0], [1000.0, 2000.0])


def csr(A):
    return (A.indptr.astype(np.int64), A.indices, A.data)


RUN = dict(m=20, tol=1e-9, anorm=8.0, norm="relative", max_steps=1000)


@pytest.mark.parametrize("basis,shape,cplx,side", [
    ("lanczos", "hermitian", False, 20),
    ("lanczos", "hermitian", True, 95),
    ("arnoldi", "general", False, 20),
    ("arnoldi", "general", False, 260),  # the row-blocked space
])
def test_engine_rows_finishing_apart(basis, shape, cplx, side):
    # the engine alone: a zero row and an eigenvector end at once, the
    # others take steps; each row's w and stats are those of run(). The
    # eigenvector of the largest eigenvalue: invariant to the rounding of its
    # product, which a breakdown on a matrix not normal by structure needs
    A = laplacian(side)
    n = A.shape[0]
    k = np.arange(1, side + 1)
    x = np.sin(np.pi * side * k / (side + 1))
    V = np.ascontiguousarray(block(n, 5, cplx, seed=7).T)
    V[0] = 0.0
    V[3] = np.kron(x, x)
    W, stats = _engine.run_lockstep(csr(A), V, 4.0, basis=basis, shape=shape, budget=10000, **RUN)
    for c in range(5):
        w, s = _engine.run(csr(A), V[c], 4.0, basis=basis, shape=shape, **RUN)
        assert np.array_equal(W[c], w)
        assert RunStats.from_engine(stats[c]) == RunStats.from_engine(s)
    assert stats[3].breakdown and stats[3].n_steps == 1
    assert stats[0].n_products == 0
    assert stats[1].n_steps > 1


@pytest.mark.parametrize("cplx", [False, True])
def test_engine_results_into_a_given_block(cplx):
    # out: the same bits as the engine's own block, written in place
    A = laplacian(40)
    V = np.ascontiguousarray(block(A.shape[0], 3, cplx, seed=19).T)
    kw = dict(basis="lanczos", shape="hermitian", budget=10000, **RUN)
    W, stats = _engine.run_lockstep(csr(A), V, 3.0, **kw)
    out = np.full_like(V, np.nan)
    W2, stats2 = _engine.run_lockstep(csr(A), V, 3.0, out=out, **kw)
    assert W2 is out
    assert np.array_equal(out, W)
    assert [RunStats.from_engine(s) for s in stats2] == [RunStats.from_engine(s) for s in stats]
    wrong = [np.empty((3, A.shape[0]), dtype=np.float64 if cplx else np.complex128),
             np.empty((2, A.shape[0]), dtype=V.dtype),
             np.empty((A.shape[0], 3), dtype=V.dtype).T,
             V]
    for bad in wrong:
        with pytest.raises(ValueError, match="out must"):
            _engine.run_lockstep(csr(A), V, 3.0, out=bad, **kw)


@pytest.mark.parametrize("budget", [2, 9])
def test_shared_budget_ends_rows_at_step_boundaries(budget):
    # budget 2: the rows beyond it never start (w = v, t_reached 0)
    A = laplacian(30)
    V = np.ascontiguousarray(block(A.shape[0], 4, seed=2).T)
    kw = dict(RUN, m=6)
    W, stats = _engine.run_lockstep(csr(A), V, 20.0, basis="lanczos", shape="hermitian",
                                    budget=budget, **kw)
    assert sum(s.n_steps for s in stats) <= budget
    assert all(s.step_limit and not s.interrupted for s in stats)
    for c in range(4):
        t = stats[c].t_reached
        if c >= budget:
            assert t == 0.0 and stats[c].n_products == 0
            assert np.array_equal(W[c], V[c])
            continue
        assert 0 < t < 20.0
        ref = expm_multiply(t * A, V[c])
        assert np.linalg.norm(W[c] - ref) <= 1e-7 * np.linalg.norm(ref)


def test_expmv_budget_is_shared_by_the_columns():
    A = laplacian(30)
    V = block(A.shape[0], 3, seed=4)
    with pytest.warns(StepLimitWarning):
        W, info = expmv(A, V, 40.0, tol=1e-10, m=5, max_steps=12)
    assert info.step_limit
    assert info.n_steps <= 12


def test_stop_request_ends_every_row():
    # long enough to reach the first progress call (0.05 s) many times over
    A = laplacian(100)
    V = np.ascontiguousarray(block(A.shape[0], 3, seed=9).T)
    calls = []

    def stop(t, steps):
        calls.append((t, steps))
        return False

    W, stats = _engine.run_lockstep(csr(A), V, 2000.0, basis="lanczos", shape="hermitian",
                                    budget=100000, progress=stop, **dict(RUN, m=4, max_steps=100000))
    assert len(calls) == 1
    for c in range(3):
        s = stats[c]
        assert s.interrupted and not s.step_limit
        t = s.t_reached
        assert 0 <= t < 2000.0
        ref = expm_multiply(t * A, V[c])
        assert np.linalg.norm(W[c] - ref) <= 1e-6 * np.linalg.norm(ref)


def test_expmv_progress_stop_ends_every_column():
    A = laplacian(100)
    V = block(A.shape[0], 3, seed=11)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        W, info = expmv(A, V, 2000.0, tol=1e-10, m=4, progress=lambda t, s: False)
    assert info.interrupted
    assert info.t_reached < 2000.0
    assert np.all(np.isfinite(W))


def test_ctrl_c_ends_the_lockstep_run():
    import signal

    A = laplacian(100)
    V = np.ascontiguousarray(block(A.shape[0], 3, seed=13).T)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            _engine.run_lockstep(csr(A), V, 1e5, basis="lanczos", shape="hermitian", budget=10 ** 7,
                                 **dict(RUN, m=4, max_steps=10 ** 7))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


@pytest.mark.parametrize("lanes,zero", [(2, 1), (3, 2), (8, 4)])
def test_groups_around_a_column_that_does_not_run(monkeypatch, lanes, zero):
    # the zero column leaves the batch: a group spans it (the columns
    # around it, not consecutive rows) or ends before it, and every result
    # must land in its own column
    from krylom_tools import driver

    monkeypatch.setattr(driver, "_LOCKSTEP_LANES", lanes)
    A = laplacian(30)
    V = block(A.shape[0], 11, seed=23)
    V[:, zero] = 0.0
    times = [0.5, 2.0]
    W, info = expmv(A, V, times, tol=1e-9)
    for c in range(V.shape[1]):
        assert np.array_equal(W[:, :, c], expmv(A, V[:, c], times, tol=1e-9)[0])
    assert not np.any(W[:, :, zero])


@pytest.mark.parametrize("lanes,max_steps", [(2, 100000), (3, 100000), (2, 7)])
def test_columns_in_groups(monkeypatch, lanes, max_steps):
    # more columns than one lockstep run takes: groups, and a last column alone
    from krylom_tools import driver

    monkeypatch.setattr(driver, "_LOCKSTEP_LANES", lanes)
    A = laplacian(30)
    V = block(A.shape[0], 5, seed=17)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", StepLimitWarning)
        W, info = expmv(A, V, 8.0, tol=1e-9, m=6, max_steps=max_steps)
        assert info.n_steps <= max_steps
        if max_steps > 1000:
            for c in range(5):
                assert np.array_equal(W[:, c], expmv(A, V[:, c], 8.0, tol=1e-9, m=6)[0])
        else:
            assert info.step_limit


def scattered(n, seed=0):
    """A CSR matrix whose rows reach anywhere: random entries, empty rows, a
    first row that reads the last entry, a last row that reads the first."""
    A = sp.random(n, n, density=4.0 / n, random_state=seed, format="lil")
    A[0, n - 1] = 1.5
    A[n - 1, 0] = -0.5
    A[n // 2, :] = 0.0
    return A.tocsr()


@pytest.mark.parametrize("matrix", ["banded", "scattered"])
def test_block_product_has_the_bits_of_one_vector_products(matrix):
    # several blocks of rows (n > 8192); k across the lane widths and their
    # remainders (groups of 4, a last group of 1, 2 or 3)
    A = laplacian(130) if matrix == "banded" else scattered(20000)
    op = (A.indptr.astype(np.int64), A.indices.astype(np.int32), A.data)
    for k in (1, 2, 3, 4, 5, 6, 7, 9):
        X = block(A.shape[0], k, seed=k).T.copy()
        Y = _engine.block_product(op, X)
        for c in range(k):
            y = _engine.product(op, X[c], 1)
            assert np.array_equal(Y[c], y), (k, c)
        np.testing.assert_allclose(Y, (A @ X.T).T, rtol=1e-12, atol=1e-12)
