"""krylom_tools._engine: every instance of the engine against dense
references over families of matrices, its agreement with krylom.krylom bit
for bit, the checks at the boundary, the calls back into Python (matrix-free
operators, progress, signals), threads, and large and tiny orders."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import numpy as np
import pytest
import scipy.linalg as sl
import scipy.sparse as sp
from scipy.sparse.linalg import expm_multiply

from conftest import same_bits as same, set_store_sparse
from krylom_tools.records import RunStats

_engine = pytest.importorskip("krylom_tools._engine", reason="the engine module is not built")


def csr(A, index=np.int32):
    """(indptr, indices, data) of A in the dtypes the engine takes in place."""
    A = sp.csr_matrix(A)
    A.sort_indices()
    data = A.data if np.iscomplexobj(A.data) else A.data.astype(np.float64)
    return A.indptr.astype(np.int64), A.indices.astype(index), data


def norm1(A):
    return float(abs(sp.csr_matrix(A)).sum(axis=0).max())


def same_stats(a, b):
    """Every statistic and step record of two engine runs alike."""
    return RunStats.from_engine(a) == RunStats.from_engine(b)


def run(A, v, t, **kw):
    kw.setdefault("anorm", max(norm1(A), 1e-300) if sp.csr_matrix(A).nnz else 1.0)
    return _engine.run(csr(A), v, t, **kw)


# ---- families -------------------------------------------------------------

def _rng(seed):
    return np.random.default_rng(seed)


def real_general(n, seed):
    rng = _rng(seed)
    return sp.random(n, n, density=0.3, random_state=seed, data_rvs=rng.standard_normal) - sp.eye(n)


def complex_general(n, seed):
    rng = _rng(seed)
    A = sp.random(n, n, density=0.3, random_state=seed, dtype=complex,
                  data_rvs=lambda k: rng.standard_normal(k) + 1j * rng.standard_normal(k))
    return sp.csr_matrix(A)


def real_symmetric(n, seed):
    B = real_general(n, seed)
    return (B + B.T) * 0.5


def complex_hermitian(n, seed):
    B = complex_general(n, seed)
    return (B + B.getH()) * 0.5


def non_normal(n, seed):
    # convection-dominated: strongly non-normal, a steep transient
    return sp.diags([-1.0 * np.ones(n), 4.0 * np.ones(n - 1), 0.1 * np.ones(n - 1)], [0, 1, -1])


def markov(n, seed):
    rng = _rng(seed)
    Q = sp.random(n, n, density=0.4, random_state=seed, data_rvs=rng.random).tolil()
    Q.setdiag(0)
    Q = sp.csr_matrix(Q)
    Q = Q - sp.diags(np.asarray(Q.sum(axis=1)).ravel())
    return Q.T.tocsr()  # acts on probability vectors


def nilpotent(n, seed):
    return sp.diags([np.linspace(1.0, 2.0, n - 1)], [1])


FAMILIES = {
    # name: (matrix, start vector dtype, basis, shape)
    "real": (real_general, float, "arnoldi", "general"),
    "complex": (complex_general, complex, "arnoldi", "general"),
    "real-on-complex-v": (real_general, complex, "arnoldi", "general"),
    "symmetric": (real_symmetric, float, "lanczos", "hermitian"),
    "hermitian": (complex_hermitian, complex, "lanczos", "hermitian"),
    "markov": (markov, float, "arnoldi", "general"),
    "non-normal": (non_normal, float, "arnoldi", "general"),
    "nilpotent": (nilpotent, float, "arnoldi", "general"),
}


def start(n, dtype, seed=7):
    rng = _rng(seed)
    v = rng.standard_normal(n)
    if dtype is complex:
        v = v + 1j * rng.standard_normal(n)
    return v


def dense_ref(A, v, t):
    return sl.expm(t * sp.csr_matrix(A).toarray()) @ v


def within(w, ref, tol, t, norm):
    """The accuracy the run promises, with room for the estimate's slack and
    for the growth of early local errors along the solution."""
    scale = max(np.linalg.norm(ref), 1e-300)
    return np.linalg.norm(w - ref) <= 100 * tol * max(abs(t), 1.0) * scale


N = 24
TOL = {1: 1e-2, 2: 1e-5, 5: 1e-8, 30: 1e-10, 100: 1e-10}


@pytest.mark.parametrize("norm", ["absolute", "relative"])
@pytest.mark.parametrize("m", [1, 2, 5, 30, 100])
@pytest.mark.parametrize("family", list(FAMILIES))
def test_families_against_dense_exponential(family, m, norm):
    make, vtype, basis, shape = FAMILIES[family]
    A = make(N, 3)
    v = start(N, vtype)
    t = 0.7
    for b in {basis, "arnoldi"}:
        w, st = run(A, v, t, m=m, tol=TOL[m], basis=b, shape=shape if b == "lanczos" else "general",
                    norm=norm, max_steps=10 ** 6)
        ref = dense_ref(A, v, t)
        complex_run = np.iscomplexobj(v) or np.iscomplexobj(sp.csr_matrix(A).data)
        assert w.dtype == (np.complex128 if complex_run else np.float64)
        assert not st.step_limit and st.t_reached == t
        assert within(w, ref, TOL[m], t, norm), (b, np.linalg.norm(w - ref))


@pytest.mark.parametrize("sign,shape", [(-1, "-ih"), (1, "+ih")])
@pytest.mark.parametrize("m", [1, 5, 30, 100])
def test_skew_hermitian_lanczos(sign, shape, m):
    H = complex_hermitian(N, 5)
    A = sign * 1j * H
    v = start(N, complex)
    t = 1.3
    ref = dense_ref(A, v, t)
    for basis in ["lanczos", "arnoldi"]:
        w, st = run(A, v, t, m=m, tol=TOL[m], basis=basis, shape=shape if basis == "lanczos" else "general",
                    max_steps=10 ** 6)
        assert within(w, ref, TOL[m], t, "absolute"), (basis, np.linalg.norm(w - ref))
        # unitary: the norm is kept
        assert abs(np.linalg.norm(w) / np.linalg.norm(v) - 1) < 100 * TOL[m] * t


@pytest.mark.parametrize("basis,shape", [("arnoldi", "general"), ("lanczos", "hermitian")])
def test_breakdown_on_an_invariant_subspace(basis, shape):
    A = sp.diags(np.linspace(-3.0, -1.0, N))
    v = np.zeros(N)
    v[[2, 9, 17]] = [1.0, -2.0, 0.5]
    w, st = run(A, v, 2.0, m=10, tol=1e-10, basis=basis, shape=shape)
    assert st.breakdown and st.krylov_dim == 3 and st.n_steps == 1
    np.testing.assert_allclose(w, dense_ref(A, v, 2.0), rtol=1e-12, atol=1e-14)


def grcar(n):
    return sp.diags([-np.ones(n - 1), np.ones(n), np.ones(n - 1), np.ones(n - 2), np.ones(n - 3)],
                    [-1, 0, 1, 2, 3], format="csr")


# The adaptive Arnoldi takes its column norms as sums of squares inside a
# safe range (below 2^900) and by the BLAS norm beyond. 2^k A with t 2^-k is
# the same tA with every product scaled exactly; ||A V(:, j)||^2 ~ 2^(2k+5)
# lies inside the range at k = 440 and beyond it at 460 and 505. Either way
# the result must be that of the unscaled run. The long order runs on the
# row-blocked space.
@pytest.mark.parametrize("k", [440, 460, 505])
@pytest.mark.parametrize("dtype", [float, complex])
@pytest.mark.parametrize("n", [60, 70000])
def test_arnoldi_column_norms_near_overflow(n, dtype, k):
    from krylom_tools import expmv
    A = grcar(n)
    if dtype is complex:
        A = (A * (1 + 0.5j)).tocsr()
    v = start(n, dtype)
    w0, info0 = expmv(A, v, 1.0, tol=1e-10, method="arnoldi")
    w, info = expmv((A * 2.0 ** k).tocsr(), v, 2.0 ** -k, tol=1e-10, method="arnoldi")
    assert info.success and info.n_steps >= 1
    assert np.linalg.norm(w - w0) <= 1e-9 * np.linalg.norm(w0)
    if n <= 100:
        ref = dense_ref(A, v, 1.0)
        assert np.linalg.norm(w - ref) <= 1e-9 * np.linalg.norm(ref)


@pytest.mark.parametrize("n", [1, 2, 3, 5])
@pytest.mark.parametrize("family", ["real", "complex", "symmetric"])
def test_tiny_orders(n, family):
    make, vtype, basis, shape = FAMILIES[family]
    A = make(n, 1) + sp.diags(np.linspace(-1, 1, n))
    v = start(n, vtype)
    ref = dense_ref(A, v, 1.5)
    for m in [1, n, 30]:
        tol = TOL[1] if m == 1 else 1e-10
        w, st = run(A, v, 1.5, m=m, tol=tol, basis=basis, shape=shape, max_steps=10 ** 6)
        assert not st.step_limit and st.krylov_dim <= n
        assert within(w, ref, tol, 1.5, "absolute"), (m, np.linalg.norm(w - ref))


@pytest.mark.parametrize("make,shape", [
    (lambda: real_symmetric(N, 1), "hermitian"),
    (lambda: complex_hermitian(N, 1), "hermitian"),
    (lambda: real_general(N, 1) - real_general(N, 1).T, "-ih"),
    (lambda: 1j * complex_hermitian(N, 1), "-ih"),
    (lambda: -1j * complex_hermitian(N, 1), "-ih"),
    (lambda: real_general(N, 1), "general"),
    (lambda: complex_hermitian(N, 1) + sp.csr_matrix(([1e-14j], ([0], [0])), shape=(N, N)), "general"),
])
def test_detected_shape_drives_lanczos(make, shape):
    A = sp.csr_matrix(make())
    assert _engine.detect_shape(csr(A, np.int64)) == _engine.detect_shape(csr(A)) == shape
    if shape != "general":
        v = start(N, complex)
        w, _ = run(A, v, 0.9, m=12, tol=1e-10, basis="lanczos", shape=shape)
        assert within(w, dense_ref(A, v, 0.9), 1e-10, 0.9, "absolute")


def _unsorted_duplicates(A, seed=2):
    """A's entries split in halves, rows shuffled within: the path for rows
    whose columns do not increase."""
    A = sp.coo_matrix(A)
    rng = np.random.default_rng(seed)
    r, c = np.tile(A.row, 2), np.tile(A.col, 2)
    d = np.concatenate([A.data / 2, A.data / 2])
    order = np.lexsort((rng.permutation(len(r)), r))
    indptr = np.concatenate([[0], np.cumsum(np.bincount(r, minlength=A.shape[0]))])
    return indptr.astype(np.int64), c[order].astype(np.int32), np.ascontiguousarray(d[order])


@pytest.mark.parametrize("make", [
    lambda: real_symmetric(N, 1), lambda: complex_hermitian(N, 1),
    lambda: real_general(N, 1) - real_general(N, 1).T, lambda: 1j * complex_hermitian(N, 1),
    lambda: real_general(N, 1), lambda: sp.csr_matrix((N, N)),
    lambda: complex_hermitian(N, 1) + sp.csr_matrix(([1e-14j], ([0], [0])), shape=(N, N)),
    # one-sided patterns: an upper entry without its mirror, a lower one without
    # its mirror, and as many upper as lower entries that do not pair up
    lambda: real_symmetric(N, 1) + sp.csr_matrix(([1.0], ([0], [N - 1])), shape=(N, N)),
    lambda: real_symmetric(N, 1) + sp.csr_matrix(([1.0], ([N - 1], [0])), shape=(N, N)),
    lambda: sp.csr_matrix(([1.0, 1.0, 2.0], ([0, 3, 1], [2, 1, 1])), shape=(N, N)),
    lambda: 1j * sp.csr_matrix(([1.0, 1.0], ([0, 3], [2, 1])), shape=(N, N)),
    # an upper entry whose mirror row is empty, the next row holding an equal
    # entry in the mirror's column; the same at the last row
    lambda: sp.csr_matrix(([1.0, 1.0], ([0, 3], [2, 0])), shape=(N, N)),
    lambda: sp.csr_matrix(([1.0, 1.0, 1.0], ([0, 1, N - 2], [N - 1, 0, 1])), shape=(N, N)),
    # the shape ruled out far into the rows, and a general matrix that is
    # symmetric up to its last row
    lambda: real_symmetric(N, 1) + sp.csr_matrix(([1e-3], ([N - 1], [N - 2])), shape=(N, N)),
    lambda: sp.csr_matrix(sp.triu(real_general(N, 1), 1) + sp.triu(real_general(N, 1), 1).T
                          + sp.csr_matrix(([2.0], ([N - 1], [N - 1])), shape=(N, N))
                          + 1j * sp.csr_matrix(([1.0], ([N - 1], [0])), shape=(N, N))),
])
@pytest.mark.parametrize("form", ["sorted", "unsorted"])
def test_inspect_finds_in_one_pass_what_norm1_and_detect_shape_find(make, form):
    A = sp.csr_matrix(make())
    op = csr(A) if form == "sorted" else _unsorted_duplicates(A)
    norm, shape, bad = _engine.inspect(op)
    assert (norm, shape, bad) == (_engine.norm1(op), _engine.detect_shape(op), -1)
    assert norm == pytest.approx(norm1(A), rel=1e-14)
    norm_d, shape_d, bad_d, diag = _engine.inspect(op, True)
    assert (norm_d, shape_d, bad_d) == (norm, shape, bad)
    # bit for bit SciPy's diagonal of the same arrays (repeated entries added in order)
    expected = sp.csr_matrix((op[2], op[1], op[0]), shape=A.shape).diagonal()
    assert diag.dtype == op[2].dtype and np.array_equal(diag, expected)


def _pentadiagonal(dtype):
    """(indptr, indices, data) of a 6 x 6 Hermitian (real symmetric for
    float) pentadiagonal matrix, private copies to change."""
    S = sp.diags([np.arange(1.0, 7.0), -np.arange(1.0, 6.0), 0.5 * np.arange(1.0, 5.0)], [0, 1, 2])
    K = sp.diags([np.arange(1.0, 6.0), np.arange(2.0, 6.0)], [1, 2])
    A = (S + S.T - sp.diags(np.arange(1.0, 7.0))).tocsr()
    if dtype is complex:
        A = A + 0.25j * (K - K.T).tocsr()
    return tuple(x.copy() for x in csr(A))


def _row(op, i):
    return slice(op[0][i], op[0][i + 1])


def _swap_first_two(op, i):
    k = op[0][i]
    op[1][[k, k + 1]] = op[1][[k + 1, k]]
    op[2][[k, k + 1]] = op[2][[k + 1, k]]


# Faults in rows whose entries before them have claimed their mirrors already.
@pytest.mark.parametrize("dtype", [float, complex])
@pytest.mark.parametrize("change, entry", [
    (lambda op: op[1].__setitem__(op[0][3] - 1, 11), lambda op: op[0][3] - 1),  # row 2's last upper entry
    (lambda op: op[1].__setitem__(len(op[1]) - 1, -1), lambda op: len(op[1]) - 1),  # the last entry
    # after an unsorted row, in a later row's last entry
    (lambda op: (_swap_first_two(op, 2), op[1].__setitem__(op[0][5] - 1, 6)), lambda op: op[0][5] - 1),
])
def test_inspect_reports_a_column_out_of_range_at_its_entry(dtype, change, entry):
    op = _pentadiagonal(dtype)
    change(op)
    k = entry(op)
    with pytest.raises(ValueError) as e:
        _engine.inspect(op, True)
    assert str(e.value) == "CSR column index %d at entry %d lies outside 0 .. n-1 = 5" % (op[1][k], k)


@pytest.mark.parametrize("dtype", [float, complex])
@pytest.mark.parametrize("change, bad", [
    (lambda op: None, -1),
    (lambda op: op[2].__setitem__(0, np.nan), 0),  # the first entry, on the diagonal
    (lambda op: op[2].__setitem__(op[0][3] - 1, np.inf), lambda op: op[0][3] - 1),  # row 2's last upper entry
    (lambda op: _swap_first_two(op, 3), -1),  # an unsorted row after sorted ones
    (lambda op: op[2].__setitem__(len(op[2]) - 2, 7.0), -1),  # the last mirror differs
    (lambda op: op[2].__setitem__(op[0][1] + 1, -0.0), -1),  # a diagonal of -0
    # the last diagonal not real (complex), negated (float)
    (lambda op: op[2].__setitem__(len(op[2]) - 1, 3j if np.iscomplexobj(op[2]) else -6.0), -1),
])
def test_inspect_after_claimed_mirrors_finds_what_norm1_and_detect_shape_find(dtype, change, bad):
    op = _pentadiagonal(dtype)
    change(op)
    bad = bad(op) if callable(bad) else bad
    norm, shape, first_bad, diag = _engine.inspect(op, True)
    assert first_bad == bad
    assert norm == _engine.norm1(op) and shape == _engine.detect_shape(op)
    if bad < 0:
        assert norm == norm1(sp.csr_matrix((op[2], op[1], op[0]), shape=(6, 6)))
    expected = sp.csr_matrix((op[2], op[1], op[0]), shape=(6, 6)).diagonal()
    assert diag.tobytes() == expected.tobytes()


@pytest.mark.parametrize("scale", [1e-300, 1e-160, 1.0, 1e160, 1e300])
@pytest.mark.parametrize("form", ["sorted", "unsorted"])
def test_complex_norms_hold_where_squares_leave_the_doubles(scale, form):
    # |3 + 4i| = 5 scaled: at 1e+-160 and beyond the squares of the parts
    # overflow or underflow
    A = sp.csr_matrix(([3 + 4j, 4 - 3j, 1j], ([0, 1, 2], [0, 0, 2])), shape=(3, 3)) * scale
    op = csr(A) if form == "sorted" else _unsorted_duplicates(A)
    for norm in (_engine.inspect(op)[0], _engine.norm1(op)):
        assert norm == pytest.approx(10.0 * scale, rel=4e-16)


@pytest.mark.parametrize("value", [np.nan, np.inf, complex(0, -np.inf)])
def test_inspect_names_the_first_value_that_is_not_finite(value):
    indptr, indices, data = csr(complex_hermitian(N, 1))
    data = data.copy()
    data[[7, 11]] = value
    assert _engine.inspect((indptr, indices, data))[2] == 7


@pytest.mark.parametrize("indptr, indices, text", [
    ([1, 2, 4, 6], [0, 1, 1, 2, 0, 2], "CSR indptr[0] must be 0, got 1"),
    ([0, 3, 2, 6], [0, 1, 1, 2, 0, 2], "CSR indptr decreases at row 1 (3 > 2)"),
    ([0, 2, 4, 6], [0, 1, 1, 2, 0, 3], "CSR column index 3 at entry 5 lies outside 0 .. n-1 = 2"),
    ([0, 2, 4, 6], [0, 1, 1, 2, -1, 2], "CSR column index -1 at entry 4 lies outside 0 .. n-1 = 2"),
])
def test_inspect_refuses_offsets_and_columns_that_do_not_fit(indptr, indices, text):
    op = (np.array(indptr, np.int64), np.array(indices, np.int32), np.ones(6))
    with pytest.raises(ValueError) as e:
        _engine.inspect(op)
    assert str(e.value) == text


@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("make, dtype", [(lambda: real_general(N, 2), float), (lambda: real_general(N, 2), complex),
                                         (lambda: complex_hermitian(N, 2), complex)])
def test_product_is_the_runs_own(make, dtype, index):
    # the run's kernel on one thread, real values on complex vectors too;
    # repeated, it writes the same y
    A = sp.csr_matrix(make())
    op = csr(A, index)
    x = start(N, dtype)
    y = _engine.product(op, x)
    assert y.dtype == np.dtype(dtype)
    np.testing.assert_allclose(y, A @ x, rtol=1e-13, atol=1e-13 * np.abs(A @ x).max())
    assert same(_engine.product(op, x, 5), y)


@pytest.mark.parametrize("call", ["product(op, np.ones(n), 2 ** 31 - 1)",
                                  "block_product(op, np.ones((3, n)), 2 ** 31 - 1)"])
def test_ctrl_c_ends_a_measuring_loop_between_its_repeats(call):
    """2**31 - 1 repeats of a product take hours: SIGINT after 0.2 s raises
    KeyboardInterrupt (in a child process, so that a loop that does not
    stop fails by the timeout instead of holding the suite)."""
    code = textwrap.dedent("""
        import os, signal, threading
        import numpy as np, scipy.sparse as sp
        from krylom_tools import _engine
        signal.signal(signal.SIGINT, signal.default_int_handler)
        n = 2000
        A = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="csr")
        op = (A.indptr.astype(np.int64), A.indices, A.data)
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            _engine.%s
        except KeyboardInterrupt:
            print("interrupted")
        """ % call)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout == "interrupted\n", proc.stderr


def test_product_refuses_what_the_run_refuses():
    op = csr(complex_hermitian(N, 2))
    with pytest.raises(ValueError, match="x must be complex"):
        _engine.product(op, np.ones(N))
    with pytest.raises(ValueError, match="entries for a matrix of order"):
        _engine.product(op, np.ones(N + 1, complex))
    with pytest.raises(ValueError, match="indptr decreases at row 1"):
        _engine.product(_with(0, np.array([0, 3, 2, 6])), np.ones(3))


# ---- the instance of krylom.krylom ---------------------------------------

@pytest.mark.parametrize("m,t,tol,anorm_factor", [
    (20, 3.0, 1e-9, 1.0),     # plain steps
    (8, -2.0, 1e-9, 0.02),    # backwards, an underestimated norm: a rejected first step
    (4, 3.0, 1e-9, 1.0),      # ends at the step limit
    (10, 1.0, 0.0, 1.0),      # krylom raises tol to 2^-26; the engine is given 2^-26
])
def test_complex_arnoldi_absolute_is_krylom_bit_for_bit(km, store, m, t, tol, anorm_factor):
    rng = _rng(11)
    n = 400
    A = sp.random(n, n, density=0.02, random_state=3, dtype=complex,
                  data_rvs=lambda k: rng.standard_normal(k) + 1j * rng.standard_normal(k))
    A = sp.csr_matrix(A - 2 * sp.eye(n), dtype=complex)
    A.sort_indices()
    set_store_sparse(A)
    v = (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    anorm = anorm_factor * norm1(A)
    wsp = np.zeros(n * (m + 2) + 5 * (m + 2) ** 2 + 7, complex)
    iwsp = np.zeros(max(m + 2, 7), np.int32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # krylom's step-limit warning
        w_ref = km.krylom(m, t, v, tol, anorm, wsp, iwsp, 0, 0)

    w, st = _engine.run(csr(A), v, t, m=m, tol=tol if tol > 2.0 ** -52 else 2.0 ** -26, anorm=anorm,
                        control="krylom")
    assert w.tobytes() == w_ref.tobytes()
    ints = [getattr(st, k) for k in ("n_products", "n_exponentials", "n_squarings", "n_steps", "n_rejections")]
    assert ints + [int(st.breakdown), st.krylov_dim] == list(iwsp[:7])
    reals = [getattr(st, k) for k in ("min_step", "max_step")] + [0.0, 0.0] + \
            [getattr(st, k) for k in ("max_err", "sum_err", "t_breakdown", "t_reached", "peak_ratio", "final_ratio")]
    assert np.array(reals).tobytes() == wsp[:10].real.tobytes()
    assert st.step_limit == (st.n_steps == 500 and abs(st.t_reached) < abs(t))


# ---- operators ------------------------------------------------------------

def test_index_width_and_callable_operator_agree():
    A = complex_general(60, 4) - 2 * sp.eye(60)
    v = start(60, complex)
    w32, st32 = _engine.run(csr(A, np.int32), v, 1.0, m=12, tol=1e-10, anorm=norm1(A))
    w64, st64 = _engine.run(csr(A, np.int64), v, 1.0, m=12, tol=1e-10, anorm=norm1(A))
    assert w32.tobytes() == w64.tobytes() and same_stats(st32, st64)
    calls = []

    def f(x):
        calls.append(x.flags.writeable)
        return A @ x

    wf, stf = _engine.run(f, v, 1.0, m=12, tol=1e-10, anorm=norm1(A))
    assert len(calls) == stf.n_products and not any(calls)
    np.testing.assert_allclose(wf, w32, rtol=1e-12)
    np.testing.assert_allclose(w32, dense_ref(A, v, 1.0), rtol=1e-8)


@pytest.mark.parametrize("data,vtype,wtype", [
    (float, float, np.float64), (float, complex, np.complex128), (complex, float, np.complex128)])
def test_result_type(data, vtype, wtype):
    A = real_general(20, 2)
    A = sp.csr_matrix(A, dtype=data)
    v = start(20, vtype)
    w, _ = run(A, v, -0.5, m=8, tol=1e-10)
    assert w.dtype == wtype and w.flags.c_contiguous and w.flags.writeable
    np.testing.assert_allclose(w, dense_ref(A, v, -0.5), rtol=1e-8)


def test_zero_time_returns_v():
    A = real_general(10, 1)
    v = start(10, float)
    w, st = run(A, v, 0.0, m=4, tol=1e-10)
    assert np.array_equal(w, v) and st.n_products == 0 and st.t_reached == 0


def test_large_laplacian_against_expm_multiply():
    n = 10 ** 6
    A = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="csr")
    x = np.linspace(0, 1, n)
    v = np.exp(-((x - 0.5) / 1e-4) ** 2)
    t = 0.5
    ref = expm_multiply(t * A, v)
    w, st = run(A, v, t, m=20, tol=1e-10, basis="lanczos", shape="hermitian", threads=4)
    assert w.dtype == np.float64 and np.linalg.norm(w - ref) <= 1e-8 * np.linalg.norm(ref)
    w1, st1 = run(A, v, t, m=20, tol=1e-10, basis="lanczos", shape="hermitian", threads=1)
    assert w1.tobytes() == w.tobytes() and same_stats(st1, st)


# ---- steps, progress, stopping -------------------------------------------

def test_steps_and_progress():
    A = non_normal(40, 0)
    v = start(40, float)
    seen = []
    w, st = run(A, v, 5.0, m=4, tol=1e-10, collect_steps=True, max_steps=10 ** 5,
                progress=lambda t, k: seen.append((t, k)))
    steps = st.steps
    assert len(steps) == st.n_steps > 1
    assert steps[-1].t == st.t_reached == 5.0
    assert sum(s.step_size for s in steps) == pytest.approx(5.0, rel=1e-14)
    assert sum(s.rejections for s in steps) == st.n_rejections
    assert [s.t for s in steps] == sorted(s.t for s in steps)
    assert all(a <= b for a, b in zip(seen, seen[1:]))


def test_progress_returning_false_stops_at_t_reached():
    A = 1j * complex_hermitian(30, 2)  # unitary: the run keeps taking small steps
    v = start(30, complex)
    calls = []

    def stop(t, k):
        calls.append((t, k))
        return False

    w, st = run(A, v, 1e7, m=3, tol=1e-12, max_steps=10 ** 9, progress=stop)
    assert st.interrupted and calls == [(st.t_reached, st.n_steps)]
    assert 0 < st.t_reached < 1e7 and not st.step_limit
    np.testing.assert_allclose(w, dense_ref(A, v, st.t_reached), rtol=1e-6)


@pytest.mark.parametrize("basis", ["arnoldi", "lanczos"])
@pytest.mark.parametrize("stop_at", [0, 1])
def test_progress_returning_false_within_a_step(basis, stop_at):
    """Products of 5 ms make a step of 25 columns last over 0.1 s: the hook
    comes between its columns, and False there abandons the step. w and
    t_reached are then those of the steps accepted before, bit for bit."""
    A = real_symmetric(60, 4) - 2 * sp.eye(60)
    v = start(60, float)
    kw = dict(m=25, tol=1e-10, anorm=norm1(A), basis=basis, shape="hermitian")
    products = []

    def slow(x):
        products.append(1)
        time.sleep(0.005)
        return A @ x

    calls = []

    def stop(t, k):
        # False at the first call after a product of step stop_at + 1
        calls.append((t, k, len(products)))
        return len(products) <= stop_at * (kw["m"] + 1)

    w, st = _engine.run(slow, v, 50.0, progress=stop, **kw)
    assert st.interrupted and st.n_steps == stop_at
    t_seen, steps_seen, products_seen = calls[-1]
    assert (t_seen, steps_seen) == (st.t_reached, stop_at) and products_seen == st.n_products
    assert stop_at * (kw["m"] + 1) < products_seen < (stop_at + 1) * (kw["m"] + 1)
    if stop_at == 0:
        assert st.t_reached == 0.0 and w.tobytes() == v.tobytes()
    else:
        w1, st1 = run(A, v, 50.0, max_steps=stop_at, **kw)
        assert st1.step_limit and st1.t_reached == st.t_reached > 0
        assert w.tobytes() == w1.tobytes()


def test_ctrl_c_within_one_long_step():
    """SIGINT while the engine is inside one step of m = 1500 Arnoldi columns
    (Gram-Schmidt alone is some 10^10 flops, seconds at any speed): the
    between-columns check raises KeyboardInterrupt within that step. The
    progress callable is a builtin that records (t_reached, steps); the signal
    is sent once it has been called, i.e. while the first step is under way."""
    n = 6000
    A = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="csr")
    seen = {}
    finished = threading.Event()

    def send():
        while not seen and not finished.is_set():
            time.sleep(1e-3)
        if seen:
            os.kill(os.getpid(), signal.SIGINT)

    # (the suite may run with SIGINT ignored: Python's handler for the test)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    sender = threading.Thread(target=send)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                run(A, np.ones(n), 1.0, m=1500, tol=1e-12, progress=seen.__setitem__)
            finally:
                finished.set()
                sender.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert seen == {0.0: 0}


def test_a_run_inside_a_progress_callback_has_a_workspace_of_its_own():
    # the outer run holds its thread's kept workspace when the callback runs
    # the engine again: the inner run must not write into it
    A = 1j * complex_hermitian(30, 2)
    v = start(30, complex)
    B = sp.csr_matrix(real_general(200, 3))
    u = start(200, float)
    inner_ref = run(B, u, 0.7, m=25, tol=1e-10)[0]
    inner = []

    def again(t, k):
        inner.append(run(B, u, 0.7, m=25, tol=1e-10)[0])

    w, st = run(A, v, 600.0, m=8, tol=1e-10, max_steps=10 ** 6, progress=again)  # about 0.25 s
    assert inner and all(same(x, inner_ref) for x in inner)
    w_ref, st_ref = run(A, v, 600.0, m=8, tol=1e-10, max_steps=10 ** 6)
    assert same(w, w_ref) and st.n_steps == st_ref.n_steps


def test_kept_workspace_gives_the_bits_of_a_fresh_one():
    # a thread's block is reused by later runs of any size: what an earlier,
    # larger run left in it must not reach a result
    B = sp.csr_matrix(real_general(400, 5))
    C = 1j * complex_hermitian(60, 4)
    cases = [(B, start(400, float), 40), (C, start(60, complex), 10), (B, start(400, complex), 8)]
    fresh = []
    for A, v, m in cases:  # each in a new thread: a new block
        out = []
        th = threading.Thread(target=lambda: out.append(run(A, v, 0.6, m=m, tol=1e-9)))
        th.start()
        th.join()
        fresh.append(out[0])
    for (A, v, m), (w_ref, st_ref) in zip(cases * 2, fresh * 2):
        w, st = run(A, v, 0.6, m=m, tol=1e-9)
        assert same(w, w_ref) and same_stats(st, st_ref)


def test_step_limit():
    A = non_normal(40, 0)
    w, st = run(A, start(40, float), 50.0, m=2, tol=1e-12, max_steps=7)
    assert st.step_limit and st.n_steps == 7 and 0 < st.t_reached < 50.0


# ---- the boundary ---------------------------------------------------------

GOOD = csr(sp.csr_matrix(np.array([[1.0, 2.0, 0.0], [0.0, -1.0, 0.5], [3.0, 0.0, 1.0]])))


def _with(k, value):
    op = list(GOOD)
    op[k] = value
    return tuple(op)


BAD = [
    (_with(0, GOOD[0].astype(np.int32)), ValueError, "indptr must be a 1-D C-contiguous int64"),
    (_with(1, GOOD[1].astype(np.float64)), ValueError, "indices must be a 1-D C-contiguous int32 or int64"),
    (_with(2, GOOD[2].astype(np.float32)), ValueError, "float64 or complex128 array, got 1-D float32"),
    (_with(2, np.repeat(GOOD[2], 2)[::2]), ValueError, "non-contiguous"),
    (_with(2, GOOD[2][:-1]), ValueError, "equally long"),
    (_with(0, np.array([1, 2, 4, 6])), ValueError, "indptr[0] is not 0"),
    (_with(0, np.array([0, 3, 2, 6])), ValueError, "indptr decreases at row 1"),
    (_with(0, np.array([0, 2, 4, 5])), ValueError, "indptr[n] = 5 differs from len(indices) = 6"),
    (_with(0, np.array([0, 2, 4, 9])), ValueError, "indptr[n] = 9 differs"),
    (_with(1, np.array([0, 1, 1, 2, 0, 3], np.int32)), ValueError, "column index 3 at entry 5 is outside 0..2"),
    (_with(1, np.array([0, 1, 1, 2, -1, 2], np.int64)), ValueError, "column index -1 at entry 4"),
    (_with(0, np.array([0])), ValueError, "n + 1 >= 2"),
    (GOOD[:2], ValueError, "tuple (indptr, indices, data)"),
    ([1, 2, 3], TypeError, "op must be"),
]


@pytest.mark.parametrize("op,exc,text", BAD)
def test_malformed_csr_is_refused(op, exc, text):
    with pytest.raises(exc) as e:
        _engine.run(op, np.ones(3), 1.0, m=2, tol=1e-8, anorm=3.0)
    assert text in str(e.value)
    with pytest.raises(exc) as e:
        _engine.detect_shape(op)
    assert text in str(e.value)


@pytest.mark.parametrize("v,kw,text", [
    (np.ones(4), {}, "v has 4 entries for a matrix of order 3"),
    (np.array([1.0, np.nan, 0.0]), {}, "v must be finite"),
    (np.array([1.0, 0.0, 1j * np.inf]), {}, "v must be finite"),
    (np.array(["a", "b", "c"]), {}, "need a real or complex vector"),
    (np.ones(3), {"t": np.inf}, "t is not finite"),
    (np.ones(3), {"m": 0}, "m must be at least 1"),
    (np.ones(3), {"tol": np.nan}, "tol is not a positive finite number"),
    (np.ones(3), {"tol": 0.0}, "tol is not a positive finite number"),
    (np.ones(3), {"tol": -1e-8}, "tol is not a positive finite number"),
    (np.ones(3), {"anorm": 0.0}, "anorm is not a positive"),
    (np.ones(3), {"anorm": np.nan}, "anorm is not a positive"),
    (np.ones(3), {"basis": "lanczos"}, "lanczos needs a hermitian, -ih or +ih shape"),
    (np.ones(3), {"max_steps": 0}, "max_steps must be at least 1"),
    (np.ones(3), {"threads": 0}, "threads must be at least 1"),
    (np.ones(3), {"basis": "qr"}, "basis must be 'arnoldi' or 'lanczos'"),
    (np.ones(3), {"norm": "max"}, "norm must be 'absolute' or 'relative'"),
    (np.ones(3), {"shape": "symmetric"}, "shape must be"),
])
def test_bad_arguments_are_refused(v, kw, text):
    args = dict(t=1.0, m=2, tol=1e-8, anorm=3.0)
    args.update(kw)
    t = args.pop("t")
    with pytest.raises(ValueError) as e:
        _engine.run(GOOD, v, t, **args)
    assert text in str(e.value)


def test_workspace_that_cannot_be_had_is_refused_before_the_run():
    n = 10 ** 5
    m = 10 ** 5
    op = (np.zeros(n + 1, np.int64), np.zeros(0, np.int32), np.zeros(0))
    need = _engine.workspace_bytes(n, m, "arnoldi", False)
    calls = []
    with pytest.raises(MemoryError) as e:
        _engine.run(op, np.ones(n), 1.0, m=m, tol=1e-8, anorm=1.0, progress=calls.append)
    assert "workspace %d" % need in str(e.value) and not calls


# ---- Python callbacks: errors, references --------------------------------

class Boom(Exception):
    pass


def test_errors_in_callbacks_end_the_run_and_leak_nothing():
    A = real_general(30, 8)
    indptr, indices, data = op = csr(A)
    v = start(30, float)
    refs = [sys.getrefcount(x) for x in (indptr, indices, data, v)]

    def f(x):
        if len(calls) == 5:
            raise Boom("in f")
        calls.append(1)
        return A @ x

    def progress(t, k):
        raise Boom("in progress")

    for _ in range(20):
        calls = []
        with pytest.raises(Boom, match="in f"):
            _engine.run(f, v, 100.0, m=3, tol=1e-12, anorm=norm1(A), max_steps=10 ** 6)
        assert len(calls) == 5
        with pytest.raises(Boom, match="in progress"):
            _engine.run(op, v, 1e4, m=3, tol=1e-12, anorm=norm1(A), max_steps=10 ** 9, progress=progress)
        with pytest.raises(ValueError, match="length 30"):
            _engine.run(lambda x: x[:-1], v, 1.0, m=3, tol=1e-8, anorm=1.0)
        with pytest.raises(ValueError, match="complex vector in a real run"):
            _engine.run(lambda x: 1j * x, v, 1.0, m=3, tol=1e-8, anorm=1.0)
    assert [sys.getrefcount(x) for x in (indptr, indices, data, v)] == refs
    assert sys.getrefcount(f) == 2 and sys.getrefcount(progress) == 2


def test_keyboard_interrupt_in_a_long_run():
    child = textwrap.dedent("""
        import sys
        import numpy as np, scipy.sparse as sp
        from krylom_tools import _engine
        n = 200000
        A = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="csr")
        op = (A.indptr.astype(np.int64), A.indices, A.data)
        started = []
        def progress(t, k):
            if not started:
                started.append(1)
                print("running", flush=True)
        try:
            _engine.run(op, np.ones(n), 1e9, m=4, tol=1e-12, anorm=4.0, max_steps=10 ** 12,
                        progress=progress)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(0)
        print("finished", flush=True)
        sys.exit(1)
    """)
    # the child starts with SIGINT's default action even when this suite runs in the background
    # (which ignores SIGINT): its interpreter then installs the handler that raises KeyboardInterrupt
    proc = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert proc.stdout.readline().strip() == "running"
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert out.strip() == "interrupted" and proc.returncode == 0


# ---- threads --------------------------------------------------------------

def test_eight_threads_on_different_matrices():
    """Real and complex, Arnoldi and Lanczos, both norms: each thread's runs
    give the bits of the same run alone, and those are right."""
    problems = []
    for k in range(8):
        lanczos = k in (2, 6)
        if lanczos:
            A = real_symmetric(120, 100 + k) - 3 * sp.eye(120)
        else:
            A = (complex_general(120, 100 + k) if k % 2 else real_general(120, 100 + k)) - 3 * sp.eye(120)
        v = start(120, complex if k % 3 == 0 else float, seed=k)
        t = 1.0 + 0.25 * k
        settings = dict(anorm=norm1(A), norm="relative" if k % 4 == 1 else "absolute",
                        basis="lanczos" if lanczos else "arnoldi",
                        shape="hermitian" if lanczos else "general")
        problems.append((csr(A), v, t, settings, expm_multiply(t * sp.csr_matrix(A), v)))

    def solve(p):
        op, v, t, settings, _ = p
        return _engine.run(op, v, t, m=10, tol=1e-10, max_steps=10 ** 5, **settings)

    serial = [solve(p) for p in problems]
    for (w, st), p in zip(serial, problems):
        assert st.t_reached == p[2] and within(w, p[4], 1e-10, p[2], p[3]["norm"])
    barrier = threading.Barrier(8)
    results = [[] for _ in range(8)]

    def worker(k):
        barrier.wait()
        for _ in range(3):
            results[k].append(solve(problems[k]))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for runs, (ws, sts) in zip(results, serial):
        assert len(runs) == 3
        for w, st in runs:
            assert w.tobytes() == ws.tobytes() and same_stats(st, sts)


def test_the_run_leaves_the_interpreter_free():
    """Python code runs in another thread while a run is under way: its
    progress calls go on after the other thread has first seen one. The
    progress callable is a builtin, so the run itself executes no bytecode
    that would hand the interpreter over if the run kept it."""
    n = 100000  # long enough for many progress calls (about every 0.05 s) on a fast machine
    A = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="csr")
    seen = {}
    th = threading.Thread(target=lambda: run(A, np.ones(n), 10.0, m=4, tol=1e-12, max_steps=10 ** 9,
                                             progress=seen.__setitem__))
    th.start()
    while not seen and th.is_alive():
        time.sleep(1e-4)
    first = len(seen)
    while len(seen) == first and th.is_alive():
        pass
    grew = len(seen) > first
    th.join()
    assert first > 0 and grew


# ---- the relative norm at small tolerances --------------------------------

def _tridiagonal_schroedinger(n, c, v, t):
    """-i*H for H = c*tridiag(-1, 2, -1) and exp(-i*t*H) v from H's known
    eigenpairs in long double."""
    H = sp.diags([-c * np.ones(n - 1), 2 * c * np.ones(n), -c * np.ones(n - 1)], [-1, 0, 1], format="csr")
    j = np.arange(1, n + 1, dtype=np.longdouble)
    pi = np.arccos(np.longdouble(-1))
    lam = c * (2 - 2 * np.cos(j * pi / (n + 1)))
    S = np.sqrt(np.longdouble(2) / (n + 1)) * np.sin(np.outer(j, j) * pi / (n + 1))
    ref = S @ (np.exp(-1j * t * lam) * (S @ v.astype(np.clongdouble)))
    return sp.csr_matrix(-1j * H), ref.astype(complex)


@pytest.mark.parametrize("m,basis,shape", [(20, "arnoldi", "general"), (30, "arnoldi", "general"),
                                           (30, "lanczos", "-ih")])
def test_relative_norm_reaches_rounding_level_over_many_steps(m, basis, shape):
    # ||t*A|| = 4096: hundreds of steps whose sizes do not add up to t in
    # plain double sums (each ulp of time lost costs ||A|| in w); tol per unit
    # of time is used as given, no rescaling of A
    n, c, t = 300, 1024.0, 1.0
    v = _rng(5).standard_normal(n) + 0j
    A, ref = _tridiagonal_schroedinger(n, c, v, t)
    data = A.data
    w, st = _engine.run((A.indptr.astype(np.int64), A.indices, data), v, t, m=m, tol=1e-12,
                        anorm=4 * c, norm="relative", basis=basis, shape=shape, max_steps=5000)
    assert st.n_steps > 100 and st.tol == 1e-12 and st.err_floor == 2 * 2.0 ** -52
    assert np.linalg.norm(w - ref) / np.linalg.norm(ref) < 2 * 2.0 ** -52 * 4 * c * t


# ---- statistics in the caller's units --------------------------------------

@pytest.mark.parametrize("norm, scaled", [("relative", True), ("absolute", False)])
def test_backend_statistics_are_in_the_units_of_a(norm, scaled):
    """For the relative norm and ||A||_1 < 2 the engine runs on A / s with
    time s times faster: the backend's w is that run's, bit for bit, and its
    times (t_reached, t_breakdown, step sizes, the step records' t, size and
    next size) are that run's divided by s, every other statistic as it is."""
    from krylom_tools import backends
    from krylom_tools.matrix import as_csr

    A = 0.3 * non_normal(40, 0) / norm1(non_normal(40, 0))
    v = start(40, float)
    c = as_csr(A)
    backend = backends.engine_backend(c, norm1(A), norm)
    s = backend.scale
    assert (s != 1.0) == scaled
    kw = dict(m=6, basis="arnoldi", norm=norm, shape="general", max_steps=10 ** 4, collect_steps=True)
    w, got = backend.run(v, 7.0, tol=1e-10, anorm=norm1(A), progress=None, threads=1, **kw)
    # A / s in the entry order of the backend's arrays (the order of the sums)
    w_ref, ref = _engine.run((c.indptr, c.indices, c.data / s), v, 7.0 * s, tol=1e-10 / s,
                             anorm=norm1(A) / s, **kw)
    assert w.tobytes() == w_ref.tobytes()
    assert got.n_steps == ref.n_steps > 2 and got.n_runs == 1
    assert got.t_reached == 7.0
    times = ("t_reached", "t_breakdown", "min_step", "max_step")
    for name in times:
        assert getattr(got, name) == getattr(ref, name) / s, name
    for name in ("n_products", "n_rejections", "krylov_dim", "max_err", "sum_err", "err_floor", "tol",
                 "workspace_bytes", "peak_ratio", "final_ratio", "step_limit", "range"):
        assert getattr(got, name) == getattr(ref, name), name
    assert [r[:4] for r in got.steps] == [(r.t / s, r.step_size / s, r.err_loc, r.next_step / s)
                                         for r in ref.steps]
    assert [r[4:] for r in got.steps] == [(r.squarings, r.rejections, r.breakdown) for r in ref.steps]
