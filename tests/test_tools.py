"""krylom_tools: expmv against dense exponentials for every input kind and
shape, tol as the relative accuracy of w, sequences of times, the step
budget, the trace and progress hooks, the errors, and the helpers for the
store and Matrix Market files."""
import math
import os
import re
import textwrap
import threading
import warnings

import numpy as np
import pytest
import scipy.io
import scipy.linalg as sl
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator, aslinearoperator

from conftest import CAPACITY, matrix_path, run_python, same_bits
import krylom_tools
from krylom_tools import KrylomError, expmv, load_store, read_mtx, smallest_tol
from krylom_tools import backends, matrix, tracing

try:
    from krylom_tools import _engine
except ImportError:  # built without the engine module
    _engine = None
needs_engine = pytest.mark.skipif(_engine is None, reason="the engine module is not built")


@pytest.fixture(autouse=True)
def _restore_store(store):
    yield


def make_problem(n=120, seed=7, complex_=True):
    """Non-normal sparse matrix with a spread spectrum, above the dense threshold."""
    rng = np.random.default_rng(seed)
    A = sp.random(n, n, density=0.05, random_state=seed, format="coo")
    if complex_:
        A = A + 1j * sp.random(n, n, density=0.03, random_state=seed + 1, format="coo")
    A = (2 * A - sp.diags(rng.uniform(0, 3, n))).tocoo()
    v = rng.standard_normal(n) + (1j * rng.standard_normal(n) if complex_ else 0)
    return A, v


def as_kind(A, kind):
    if kind == "csr_matrix":
        return sp.csr_matrix(A)
    if kind == "coo_array":
        return sp.coo_array(A)
    if kind == "dense":
        return A.toarray()
    if kind == "triplets":
        return (A.data, A.row, A.col, A.shape[0])
    if kind == "LinearOperator":
        return aslinearoperator(sp.csr_matrix(A))
    if kind == "callable":
        M = sp.csr_matrix(A)
        return lambda x: M @ x
    raise AssertionError(kind)


def rel_err(w, ref):
    return np.linalg.norm(w - ref) / np.linalg.norm(ref)


@pytest.mark.parametrize("kind", ["csr_matrix", "coo_array", "dense", "triplets",
                                  "LinearOperator", "callable"])
@pytest.mark.parametrize("t", [0.7, -0.4, 3.0])
def test_expmv_matches_dense_expm_for_each_input_kind(kind, t):
    if kind in ("LinearOperator", "callable") and not backends.available():
        pytest.skip("a matrix-free A needs the engine module")
    A, v = make_problem()
    w, info = expmv(as_kind(A, kind), v, t, tol=1e-10)
    ref = sl.expm(t * A.toarray()) @ v
    assert w.dtype == np.complex128 and w.shape == v.shape
    assert rel_err(w, ref) < 1e-8
    assert info.t_reached == t and not info.step_limit and info.n_steps >= 1
    assert info.method in ("arnoldi", "lanczos") and 1 <= info.m < 120


@pytest.mark.parametrize("A_complex, v_complex, dtype", [
    (False, False, np.float64), (True, False, np.complex128),
    (False, True, np.complex128), (True, True, np.complex128)])
def test_real_input_gives_real_output(A_complex, v_complex, dtype):
    A, _ = make_problem(complex_=A_complex)
    v = np.linspace(1.0, 2.0, 120) * (1 + 1j if v_complex else 1)
    w, info = expmv(A, v, 0.5, tol=1e-10)
    assert w.dtype == dtype
    assert rel_err(w, sl.expm(0.5 * A.toarray()) @ v) < 1e-8


@pytest.mark.parametrize("shape", [(120, 1), (120, 3)])
def test_block_of_vectors_is_column_by_column(shape):
    A, _ = make_problem()
    V = np.random.default_rng(1).standard_normal(shape)
    W, info = expmv(A, V, 0.9, tol=1e-10)
    assert W.shape == shape
    E = sl.expm(0.9 * A.toarray())
    for j in range(shape[1]):
        assert rel_err(W[:, j], E @ V[:, j]) < 1e-8
    single, part = expmv(A, V[:, 0], 0.9, tol=1e-10)
    assert np.array_equal(W[:, 0], single)
    assert info.n_steps >= shape[1] * part.n_steps


@pytest.mark.parametrize("times", [
    [0.0, 0.3, 0.3, 1.1, 2.5],      # forward, with a repeated time
    [1.0, 0.5, -0.25],              # backward through 0
    [-0.2, -0.6, -1.5],             # negative times
])
def test_sequence_of_times(times):
    A, v = make_problem()
    W, info = expmv(A, v, times, tol=1e-10)
    assert W.shape == (len(times), 120)
    for t, row in zip(times, W):
        assert rel_err(row, sl.expm(t * A.toarray()) @ v) < 1e-8
    assert len(info.intervals) == len(times)
    assert info.n_steps == sum(p.n_steps for p in info.intervals)
    assert info.t_reached == times[-1]


def test_sequence_and_block_give_a_three_dimensional_result():
    A, _ = make_problem()
    V = np.eye(120)[:, :2]
    W, _ = expmv(A, V, [0.5, 1.0], tol=1e-10)
    assert W.shape == (2, 120, 2)
    assert rel_err(W[1], sl.expm(A.toarray())[:, :2]) < 1e-8


@pytest.mark.parametrize("t", [[1.0, 0.5, 2.0], [[0.1, 0.2]], [], [0.0, math.nan], math.inf, "1"])
def test_bad_times_are_refused(t):
    A, v = make_problem()
    with pytest.raises(ValueError, match="t must|monotone"):
        expmv(A, v, t)


def skew_problem(n=300, spread=4e3):
    """A = -i H with H real symmetric tridiagonal, ||A||_1 about `spread`."""
    d = np.linspace(-1.0, 1.0, n) * spread / 2
    H = sp.diags([np.full(n - 1, 0.1 * spread / 4), d, np.full(n - 1, 0.1 * spread / 4)], [-1, 0, 1])
    return (-1j * H).tocsr()


@pytest.mark.parametrize("scale", [1.0, 1e-6, 1e-12])
def test_accuracy_is_relative_to_w_whatever_the_size_of_v(scale):
    A = skew_problem()
    v = scale * np.random.default_rng(3).standard_normal(300) / math.sqrt(300)
    tol = 1e-8
    w, info = expmv(A, v, 1.0, tol=tol)
    ref = sl.expm(A.toarray()) @ v
    assert rel_err(w, ref) < 10 * tol
    assert info.accuracy <= 1.2 * tol


def test_accuracy_does_not_depend_on_the_unit_of_time():
    # a Markov generator written per second and per nanosecond
    A, _ = make_problem(complex_=False)
    Q = sp.csr_matrix(abs(A))
    Q = Q - sp.diags(np.asarray(Q.sum(axis=0)).ravel())
    v = np.full(120, 1 / 120)
    ref = sl.expm(3.0 * Q.toarray()) @ v
    w1, i1 = expmv(Q, v, 3.0, tol=1e-12)
    w2, i2 = expmv(Q * 1e-9, v, 3.0e9, tol=1e-12)
    assert rel_err(w1, ref) < 1e-11 and rel_err(w2, ref) < 1e-11
    assert i2.accuracy <= 1.2e-12


def test_tol_below_what_double_delivers_is_refused_with_the_smallest_tol():
    A, v = make_problem()
    anorm = krylom_tools.norm1(A)
    floor = smallest_tol(anorm, 2.0)
    assert floor == pytest.approx(2.0 ** -52 * anorm * 2.0)
    with pytest.raises(ValueError, match="the smallest tol is %.3g" % floor):
        expmv(A, v, 2.0, tol=floor / 2)
    with pytest.raises(ValueError, match="smallest tol"):
        expmv(A, v, [1.0, -1.0], tol=floor / 2)  # the path 0 -> 1 -> -1 is 3 long
    # accepted within a few times the floor, but the rounding of the
    # products over the path can reach beyond it: said so
    with pytest.warns(krylom_tools.AccuracyWarning, match="floor of double precision"):
        w, info = expmv(A, v, 2.0, tol=2 * floor)
    assert rel_err(w, sl.expm(2.0 * A.toarray()) @ v) < 1e-12
    assert info.at_floor and info.accuracy == krylom_tools.records.ROUNDING * info.floor


@pytest.mark.parametrize("where, message", [
    ("A", "A has a value that is not finite"),
    ("A-inf", "A has a value that is not finite"),
    ("v", "v has an entry that is not finite"),
    ("v-inf", "v has an entry that is not finite"),
    ("t", "t must be finite"),
    ("op", "not finite"),
])
def test_values_that_are_not_finite_name_the_argument(where, message):
    A, v = make_problem()
    A = sp.csr_matrix(A)
    t = 1.0
    if where.startswith("A"):
        A = A.copy()
        A.data[5] = math.inf if where == "A-inf" else math.nan
    elif where.startswith("v"):
        v = v.copy()
        v[3] = math.inf if where == "v-inf" else math.nan
    elif where == "t":
        t = [0.5, math.nan]
    else:
        B = A.copy()
        B.data[5] = math.nan
        A = aslinearoperator(B)
    with pytest.raises(ValueError, match=message):
        expmv(A, v, t)


@pytest.mark.parametrize("kwargs, match", [
    ({"m": 0}, "m must be"),
    ({"m": 2.5}, "m must be"),
    ({"anorm": 0.0}, "anorm"),
    ({"anorm": -1.0}, "anorm"),
    ({"tol": -1e-8}, "tol"),
    ({"tol": 0.0}, "tol"),
    ({"tol": math.nan}, "tol"),
    ({"max_steps": 0}, "max_steps"),
    ({"method": "taylor"}, "method"),
    ({"error": "mixed"}, "error"),
    ({"structure": "unitary"}, "structure"),
    ({"method": "lanczos"}, "lanczos"),
])
def test_bad_parameters_are_refused(kwargs, match):
    A, v = make_problem()
    with pytest.raises(ValueError, match=match):
        expmv(A, v, 1.0, **kwargs)


def test_step_budget_continues_past_the_integrators_limit_and_warns_only_when_spent():
    d = 100j * np.linspace(-1, 1, 100)
    v = np.ones(100)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w, info = expmv(sp.diags(d), v, 10.0, m=5, tol=1e-8, method="arnoldi")
    assert info.n_steps > 500 and not info.step_limit
    assert rel_err(w, np.exp(10.0 * d) * v) < 1e-7
    with pytest.warns(krylom_tools.StepLimitWarning, match="step budget of 300 steps was spent"):
        w, info = expmv(sp.diags(d), v, 10.0, m=5, tol=1e-8, method="arnoldi", max_steps=300)
    assert info.step_limit and 300 <= info.n_steps < 300 + krylom_tools.STEP_LIMIT
    assert 0 < info.t_reached < 10.0
    assert rel_err(w, np.exp(info.t_reached * d) * v) < 1e-6
    assert "step budget of 300 steps spent: integrated only up to t =" in info.describe()


def test_happy_breakdown_writes_nothing(capfd):
    d = np.linspace(-1.0, 6.0, 100)
    v = np.zeros(100)
    v[[0, 1, 3]] = [1.0, 2.0, 1.0]  # 3 modes: an invariant subspace
    w, info = expmv(sp.diags(d), v, 1.5, m=6, method="arnoldi")
    assert np.allclose(w, np.exp(1.5 * d) * v, rtol=1e-12, atol=1e-14)
    assert info.breakdown and info.krylov_dim == 3 and info.t_breakdown == 0.0
    assert capfd.readouterr().out == ""


def test_trace_records_the_steps_and_writes_nothing(capfd):
    A, v = make_problem()
    w, info = expmv(A, v, -6.0, trace=True, method="arnoldi", m=20)
    assert capfd.readouterr().out == ""
    steps = info.steps
    assert len(steps) == info.n_steps >= 2
    assert [s.index for s in steps] == list(range(1, info.n_steps + 1))
    assert steps[-1].t == pytest.approx(-6.0, abs=1e-12)
    assert all(b.t < a.t for a, b in zip(steps, steps[1:]))  # negative time runs backwards
    assert min(s.step_size for s in steps) == info.min_step
    assert info.trace_text.count("integration ") == info.n_steps
    assert tracing.parse_trace(info.trace_text, 0.0, -1.0)[-1].t == pytest.approx(-6.0)
    assert np.array_equal(w, expmv(A, v, -6.0, method="arnoldi", m=20)[0])


def test_trace_parser_assigns_rejections_and_breakdowns_to_their_step():
    text = "\n".join([
        "integration 1 ---------------------------------", "scale-square = 0",
        "step_size = 0.25", "err_loc   = 1e-12", "next_step = 0.5",
        "t_step = 0.5", "err_loc = 0.001", "err_required = 1.2e-08",
        "stepsize rejected, stepping down to: 0.1",
        "t_step = 0.1", "err_loc = 1e-06", "err_required = 2.4e-09",
        "stepsize rejected, stepping down to: 0.02",
        "integration 2 ---------------------------------", "scale-square = 3",
        "step_size = 0.02", "err_loc   = 2e-10", "next_step = 0.03",
        "happy breakdown: mbrkdwn = 2  h = 1e-09",
        "integration 3 ---------------------------------", "scale-square = 1",
        "step_size = 0.73", "err_loc   = 1e-08", "next_step = inf", ""])
    steps = tracing.parse_trace(text, 2.0, 1.0)
    assert [(s.index, s.rejections, s.breakdown, s.squarings) for s in steps] == [
        (1, 0, False, 0), (2, 2, False, 3), (3, 0, True, 1)]
    assert [s.t for s in steps] == [2.25, 2.27, 2.27 + 0.73]
    assert steps[2].next_step == math.inf
    # written back, the acceptance lines parse to the same steps
    again = tracing.parse_trace(tracing.format_steps(steps), 2.0, 1.0)
    assert [(s.step_size, s.err_loc, s.next_step, s.squarings) for s in again] == [
        (s.step_size, s.err_loc, s.next_step, s.squarings) for s in steps]


def test_progress_callable_can_stop_the_run():
    A = skew_problem(spread=2e4)
    calls = []

    def progress(t_reached, steps):
        calls.append((t_reached, steps))
        return len(calls) < 2

    w, info = expmv(A, np.ones(300), 1.0, tol=1e-10, method="arnoldi", m=10, progress=progress)
    assert calls and info.interrupted and info.t_reached < 1.0
    assert rel_err(w, sl.expm(info.t_reached * A.toarray()) @ np.ones(300)) < 1e-8
    assert "interrupted at t =" in info.describe()


def test_progress_bar_goes_to_standard_error(capfd):
    pytest.importorskip("tqdm")
    A, v = make_problem()
    w, info = expmv(A, v, 1.0, progress=True)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("n", [1, 2, 3, 5])
def test_small_orders_are_exact(n):
    rng = np.random.default_rng(n)
    A = rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))
    v = rng.standard_normal(n)
    W, info = expmv(A, v, [0.5, 2.0], tol=1e-14)
    for t, row in zip([0.5, 2.0], W):
        assert rel_err(row, sl.expm(t * A) @ v) < 1e-13
    assert info.method in ("dense", "exact")


@pytest.mark.parametrize("method", ["auto", "arnoldi"])
def test_m_of_at_least_n_is_refused_unless_the_method_is_dense(method):
    A, v = make_problem()
    with pytest.raises(ValueError, match=r"m must be an integer in 1 \.\. n-1 = 119 .*got 120"):
        expmv(A, v, 1.0, m=120, method=method)
    w, info = expmv(A, v, 1.0, m=120, method="dense")
    assert info.method == "dense"
    assert rel_err(w, sl.expm(A.toarray()) @ v) < 1e-13


@pytest.mark.parametrize("A, v", [
    (sp.coo_matrix((100, 100)), np.ones(100)),                               # A = 0
    (sp.diags([np.ones(99)], [1], shape=(100, 100)), np.eye(100)[0]),          # v in null(A)
])
def test_zero_product_returns_v_without_integrating(A, v):
    W, info = expmv(A, v, [0.5, 2.0])
    assert np.array_equal(W, [v, v])
    assert info.n_steps == 0 and info.t_reached == 2.0 and info.method == "exact"


def test_info_says_method_accuracy_and_memory():
    A, v = make_problem()
    w, info = expmv(A, v, 1.0, tol=1e-9)
    text = info.describe()
    assert text.startswith("krylom: %d steps (%d rejected step sizes)" % (info.n_steps,
                                                                         info.n_rejections))
    assert "method %s, m = %d" % (info.method, info.m) in text
    assert "accuracy reached" in text
    assert 0 < info.accuracy <= 1.2e-9
    assert info.memory >= 120 * (info.m + 1) * 16
    assert info.seconds > 0


@pytest.fixture(params=["engine", "numpy"])
def facts(request, monkeypatch):
    """The norm and the structure test from the engine module, and without it."""
    if request.param == "engine" and matrix._engine is None:
        pytest.skip("engine module not built")
    if request.param == "numpy":
        monkeypatch.setattr(matrix, "_engine", None)
    return request.param


@pytest.mark.parametrize("form", ["coo", "csr"])  # rows as given, and sorted: two code paths
@pytest.mark.parametrize("kind, expected", [
    ("symmetric", "hermitian"), ("hermitian", "hermitian"), ("skew", "-ih"),
    ("skew-hermitian", "-ih"), ("general", "general"), ("mirror missing", "general"),
    ("skew, real diagonal", "general")])
def test_structure_is_detected_from_the_entries(kind, expected, form, facts):
    B = sp.random(30, 30, density=0.2, random_state=4)
    C = sp.random(30, 30, density=0.2, random_state=5)
    S = (B + B.T).tolil()
    i, j = next((i, j) for i, j in zip(*S.nonzero()) if i != j)
    S[i, j] = 0.0
    S = S.tocsr()
    S.eliminate_zeros()
    M = {"symmetric": B + B.T, "hermitian": B + B.T + 1j * (C - C.T), "skew": B - B.T,
         "skew-hermitian": B - B.T + 1j * (C + C.T), "general": B, "mirror missing": S,
         "skew, real diagonal": B - B.T + sp.identity(30)}[kind]
    M = sp.coo_matrix(M) if form == "coo" else sp.csr_matrix(M)
    assert matrix.structure(matrix.as_csr(M)) == expected


@pytest.mark.parametrize("n", [50, 200])  # the dense path and the Krylov path
def test_csr_with_duplicates_out_of_order_is_read_not_rewritten(n):
    # every entry of a symmetric matrix split into two halves, rows in random order:
    # the structure test must not sum the caller's arrays in place
    rng = np.random.default_rng(1)
    S = sp.random(n, n, density=0.1, random_state=3)
    S = (S + S.T).tocoo()
    r, c = np.tile(S.row, 2), np.tile(S.col, 2)
    d = np.concatenate([S.data / 2, S.data / 2])
    perm = rng.permutation(len(r))
    r, c, d = r[perm], c[perm], d[perm]
    order = np.argsort(r, kind="stable")
    indptr = np.concatenate([[0], np.cumsum(np.bincount(r, minlength=n))]).astype(np.int32)
    A = sp.csr_matrix((d[order], c[order].astype(np.int32), indptr), shape=(n, n))
    arrays = [a.copy() for a in (A.indptr, A.indices, A.data)]
    v = np.ones(n)
    w, info = expmv(A, v, 1.0, tol=1e-10)
    assert all(np.array_equal(a, b) for a, b in zip(arrays, (A.indptr, A.indices, A.data)))
    ref = sl.expm(S.toarray()) @ v
    assert np.linalg.norm(w - ref) <= 1e-9 * np.linalg.norm(ref)
    assert matrix.structure(matrix.as_csr(A)) == "hermitian"


def test_absolute_arnoldi_reproduces_krylom_krylom_bit_for_bit(km):
    A, v = make_problem(n=300)
    A = A.tocoo()
    m, t, tol = 20, 0.8, 1e-9
    anorm = krylom_tools.norm1(A)
    load_store(A)
    lwsp, liwsp = krylom_tools.workspace_sizes(300, m)
    wsp = np.zeros(lwsp, complex)
    iwsp = np.zeros(liwsp, np.int32)
    ref = km.krylom(m, t, v, tol, anorm, wsp, iwsp, 0, 0)
    w, info = expmv(A, v, t, method="arnoldi", error="absolute", m=m, tol=tol, anorm=anorm)
    assert np.array_equal(w, ref)
    assert (info.n_products, info.n_exponentials, info.n_squarings, info.n_steps,
            info.n_rejections) == tuple(int(x) for x in iwsp[:5])
    assert (info.min_step, info.max_step, info.max_err, info.sum_err) == tuple(
        float(x) for x in wsp[[0, 1, 4, 5]].real)


def test_krylom_error_is_the_modules_class(km):
    with pytest.raises(KrylomError, match="bad sizes|failed"):
        km.krylom(1, 0.0, np.zeros(1, complex), 0.0, 1.0, np.zeros(1, complex),
                  np.zeros(1, np.int32), 0, 0, lwsp=2)
    assert KrylomError.__module__ == "krylom" and KrylomError.__name__ == "error"


def test_load_store_writes_one_based_entries(km):
    A, _ = make_problem(n=40)
    n, nz = load_store((A.data, A.row, A.col, 40))
    assert (n, nz) == (40, A.nnz)
    c = km.cmat
    assert int(c.n) == 40 and int(c.nz) == A.nnz
    assert np.array_equal(c.ia[:nz], A.row + 1) and np.array_equal(c.ja[:nz], A.col + 1)
    x = np.arange(40) + 1j
    y = np.zeros(40, complex)
    km.zgcoov(x, y)
    assert np.allclose(y, A @ x, rtol=1e-14)


def test_load_store_keeps_explicit_zeros_and_duplicates():
    A = sp.coo_matrix(([0.0, 1.0, 2.0], ([0, 1, 1], [0, 1, 1])), shape=(2, 2))
    assert load_store(A) == (2, 3)
    assert load_store(np.array([[0.0, 1.0], [0.0, 2.0]])) == (2, 2)  # dense: nonzeros only


@pytest.mark.parametrize("A, match", [
    (sp.identity(CAPACITY + 1, format="coo"), "50001 entries, more than the 50000"),
    (sp.coo_matrix((3, 4)), "square"),
    (np.ones((2, 3)), "square"),
    (np.ones(3), "2-D"),
    (([1.0, 2.0], [0, 3], [0, 1], 3), "rows must lie in 0 .. n-1"),
    (([1.0, 2.0], [0, 1], [-1, 1], 3), "cols must lie"),
    (([1.0, 2.0], [0, 1], [0], 3), "same length"),
    (([1.0], [0.5], [0], 3), "integers"),
])
def test_load_store_refuses_bad_matrices_and_leaves_the_store(km, A, match):
    load_store(sp.diags([1.0, 2.0, 3.0]))
    before = km.cmat.a[:3].copy(), int(km.cmat.nz), int(km.cmat.n)
    with pytest.raises(ValueError, match=match):
        load_store(A)
    assert np.array_equal(km.cmat.a[:3], before[0])
    assert (int(km.cmat.nz), int(km.cmat.n)) == before[1:]


def test_expmv_leaves_the_store_alone(km):
    if not backends.available():
        pytest.skip("without the engine module expmv runs on the store")
    load_store(sp.diags([1.0, 2.0, 3.0]))
    before = km.cmat.a[:3].copy(), int(km.cmat.nz), int(km.cmat.n)
    A, v = make_problem()
    expmv(A, v, 1.0)
    assert np.array_equal(km.cmat.a[:3], before[0])
    assert (int(km.cmat.nz), int(km.cmat.n)) == before[1:]


def test_norm1_is_the_largest_column_sum(facts):
    A = sp.coo_matrix(([3.0, -4j, 1.0, 1.0], ([0, 1, 1, 1], [0, 0, 1, 1])), shape=(2, 2))
    assert krylom_tools.norm1(A) == 7.0  # column 0: |3| + |-4i|; column 1: |1 + 1|
    # repeated entries that cancel in part, in a CSR as given and summed
    B = sp.random(40, 40, density=0.2, random_state=6).tocoo()
    rows, cols = np.tile(B.row, 2), np.tile(B.col, 2)
    vals = np.concatenate([2.0 * B.data, -1.5 * B.data])
    indptr = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=40))])
    order = np.argsort(rows, kind="stable")
    repeated = sp.csr_matrix((vals[order], cols[order], indptr), shape=(40, 40))
    expected = np.abs(0.5 * B.toarray()).sum(axis=0).max()
    for M in (repeated, sp.csr_matrix(repeated.toarray())):
        assert krylom_tools.norm1(matrix.as_csr(M)) == pytest.approx(expected, rel=1e-15)
    M = sp.random(50, 50, density=0.1, random_state=2)
    assert krylom_tools.norm1(aslinearoperator(M)) == pytest.approx(krylom_tools.norm1(M))


@pytest.mark.parametrize("name, nnz, dtype, relation", [
    ("gr_30_30.mtx", 7744, np.float64, lambda A: A - A.T),        # integer symmetric
    ("bcspwr10.mtx", 21842, np.float64, lambda A: A - A.T),       # pattern symmetric
    ("plsk1919.mtx", 9662, np.float64, lambda A: A + A.T),        # skew-symmetric
    ("mhd1280b.mtx", 22778, np.complex128, lambda A: A - A.conj().T),  # Hermitian
    ("qc324.mtx", 26730, np.complex128, lambda A: A - A.T),       # complex symmetric
    ("west0989.mtx", 3537, np.float64, None),                      # 19 explicit zeros
])
def test_read_mtx_expands_storage(name, nnz, dtype, relation):
    A = read_mtx(matrix_path(name))
    assert sp.issparse(A) and A.format == "coo"
    assert A.nnz == nnz and A.dtype == dtype
    if relation is not None:
        assert abs(relation(A.tocsr())).max() == 0
    if name == "bcspwr10.mtx":
        assert np.all(A.data == 1.0)


def test_read_mtx_reports_missing_and_foreign_files(tmp_path):
    with pytest.raises(FileNotFoundError, match="no such file"):
        read_mtx(tmp_path / "absent.mtx")
    bad = tmp_path / "bad.mtx"
    bad.write_text("1 2 3\n4 5 6\n")
    with pytest.raises(ValueError, match="not a Matrix Market file"):
        read_mtx(bad)


def test_read_mtx_dense_array_file(tmp_path):
    path = tmp_path / "dense.mtx"
    M = np.array([[1.0, 0.0], [2.0, 3.0]])
    scipy.io.mmwrite(str(path), M)
    assert np.array_equal(read_mtx(path).toarray(), M)


def test_public_names_and_version():
    for name in krylom_tools.__all__:
        assert hasattr(krylom_tools, name)
    assert krylom_tools.default_m(10) == 9 and krylom_tools.default_m(1000) == 30
    assert krylom_tools.workspace_sizes(100, 30) == (100 * 32 + 5 * 32 ** 2 + 7, 32)
    assert krylom_tools.workspace_sizes(10, 2) == (10 * 4 + 5 * 16 + 7, 7)
    from importlib import metadata
    try:
        installed = metadata.version("krylom")
    except metadata.PackageNotFoundError:
        pytest.skip("package metadata not installed")
    assert krylom_tools.__version__ == installed


def test_warnings_are_the_package_classes_and_runtime_warnings():
    for cls in (krylom_tools.AccuracyWarning, krylom_tools.StepLimitWarning, krylom_tools.RangeWarning):
        assert issubclass(cls, krylom_tools.KrylomWarning) and issubclass(cls, RuntimeWarning)
    A = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(400, 400), format="csr") * -1e3
    with pytest.warns(krylom_tools.StepLimitWarning):
        expmv(A, np.ones(400), 1.0, max_steps=2)


# ---- safety: whatever the caller does, a result or a clear error ------------

def laplacian_1d(n):
    return sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="csr")


def bad_csr(what):
    """A SciPy CSR matrix of order 200 whose index arrays were spoiled after
    construction (SciPy does not check them again)."""
    A = sp.random(200, 200, density=0.05, format="csr", random_state=0)
    if what == "column":
        A.indices[3] = 10 ** 6
    elif what == "negative":
        A.indices[3] = -1
    elif what == "indptr":
        A.indptr[50] = A.indptr[52]
    else:
        A.indptr[-1] = 10 ** 6
    return A


@pytest.mark.parametrize("what, match", [
    ("column", "column index 1000000 at entry 3"),
    ("negative", "column index -1 at entry 3"),
    ("indptr", "indptr decreases at row 50"),
    ("last", "indptr\\[n\\] = 1000000"),
])
@pytest.mark.parametrize("options", [{}, {"anorm": 2.0}, {"anorm": 2.0, "method": "arnoldi"},
                                     {"anorm": 2.0, "structure": "general"}])
def test_csr_index_arrays_are_checked_before_any_product(what, match, options):
    # in a subprocess: before the check, anorm= made the first product run
    # on the caller's arrays (an interpreter death)
    code = """
        import numpy as np, scipy.sparse as sp
        from krylom_tools import expmv
        from test_tools import bad_csr
        try:
            expmv(bad_csr(%r), np.ones(200), 1.0, **%r)
        except ValueError as e:
            print(e)
    """ % (what, options)
    status, out, err = run_python("import sys; sys.path[:0] = %r\n" % [os.path.dirname(__file__)]
                                  + textwrap.dedent(code))
    assert status == 0, err
    assert re.search(match, out) and out.startswith("A: ")


def lap2d_csr(k):
    return sp.csr_matrix(sp.kron(laplacian_1d(k), sp.identity(k)) + sp.kron(sp.identity(k), laplacian_1d(k)))


def mutate_during_runs():
    """The caller's CSR index arrays spoiled while expmv runs: by its progress
    callback between steps, and by another thread while the GIL is released.
    Prints "ok" when every run gave a result or refused A (before the private
    copies the products read the spoiled arrays: a SIGSEGV)."""
    # t = 1000: a run of about half a second, long enough for several calls
    # of the callback (it is called at most every 0.05 s of work)
    A, v = lap2d_csr(80), np.random.default_rng(0).standard_normal(80 * 80)
    w_ref, _ = expmv(A.copy(), v, 1000.0, tol=1e-10, m=8)
    calls = []

    def spoil(t, steps):
        calls.append(t)
        A.indices[:] = 10 ** 9
        A.indptr[1:] = 0
    w, _ = expmv(A, v, 1000.0, tol=1e-10, m=8, progress=spoil)
    assert calls and same_bits(w, w_ref)

    A = lap2d_csr(80)
    stop = threading.Event()

    def meddle():
        rng = np.random.default_rng(1)
        while not stop.is_set():
            A.indices[rng.integers(len(A.indices))] = rng.integers(-10 ** 9, 10 ** 9)
            A.indptr[rng.integers(1, len(A.indptr))] = rng.integers(-10 ** 9, 10 ** 9)
    thread = threading.Thread(target=meddle)
    thread.start()
    try:
        for _ in range(10):
            try:
                w, _ = expmv(A, v, 1.0, tol=1e-8, method="arnoldi")
            except ValueError as e:  # a spoiled copy is refused
                assert str(e).startswith("A: "), e
            else:
                assert np.all(np.isfinite(w))
    finally:
        stop.set()
        thread.join()
    print("ok")


def test_index_arrays_changed_during_the_run_cannot_reach_the_products():
    status, out, err = run_python("import sys; sys.path[:0] = %r\nimport test_tools\n"
                                  "test_tools.mutate_during_runs()" % [os.path.dirname(__file__)])
    assert status == 0 and out.strip() == "ok", err[-2000:]


@pytest.mark.parametrize("threads", [0, -1, 1.5, True, "2", 2 ** 31, 2 ** 63])
def test_invalid_threads_is_a_value_error_naming_it(threads):
    with pytest.raises(ValueError, match="^threads must be an integer in 1 .. 2147483647"):
        expmv(laplacian_1d(200), np.ones(200), 0.1, threads=threads)


@needs_engine  # more entries than the store holds
def test_threads_beyond_the_machine_are_cut_to_it():
    # a team of 2**31 - 1 threads once ended the process (libgomp out of memory)
    n = 1 << 16
    A, v = laplacian_1d(n), np.ones(n)
    w1, _ = expmv(A, v, 0.5, threads=1)
    w, _ = expmv(A, v, 0.5, threads=2 ** 31 - 1)
    assert same_bits(w, w1)


def _null_row_matrix(n=300):
    A = laplacian_1d(n).tolil()
    A[0, :] = 0
    A[:, 0] = 0
    return A.tocsr()


@needs_engine
@pytest.mark.parametrize("basis", ["arnoldi", "lanczos"])
@pytest.mark.parametrize("norm", ["relative", "absolute"])
def test_engine_takes_a_null_krylov_matrix_as_the_identity(basis, norm):
    # A v = 0: exp(tA) v = v exactly (the Pade routine stops on "null H")
    A = _null_row_matrix()
    v = np.zeros(300)
    v[0] = 1.0
    op = (A.indptr.astype(np.int64), A.indices, A.data)
    w, st = _engine.run(op, v, 1.0, m=10, tol=1e-8, anorm=4.0, basis=basis, norm=norm,
                        shape="hermitian")
    assert same_bits(w, v) and st.breakdown


@pytest.mark.parametrize("t", [5e-324, -5e-324, 1e-300, [0.0, 5e-324, 1e-300, 1e-20]])
@pytest.mark.parametrize("error", ["relative", "absolute"])
def test_times_below_what_changes_w(t, error):
    A, v = laplacian_1d(300), np.linspace(1, 2, 300)
    w, info = expmv(A, v, t, error=error)
    ts = np.atleast_1d(t)
    ref = np.array([v + ti * (A @ v) for ti in ts])
    assert np.allclose(w, ref if np.ndim(t) else ref[0], rtol=2 ** -52, atol=0)


@needs_engine
def test_engine_run_at_a_time_whose_product_with_h_underflows():
    A, v = laplacian_1d(300), np.ones(300)
    op = (A.indptr.astype(np.int64), A.indices, A.data)
    for basis in ("arnoldi", "lanczos"):
        w, _ = _engine.run(op, v, 5e-324, m=10, tol=1e-8, anorm=4.0, basis=basis, shape="hermitian")
        assert np.allclose(w, v, rtol=4 * 2 ** -52, atol=0)  # ||v|| * (v / ||v||)


@needs_engine  # a matrix-free A
@pytest.mark.parametrize("kind", ["callable", "linear_operator", "callable-complex"])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_operator_turning_not_finite_during_the_run_names_it(kind, bad):
    n, calls = 300, [0]
    L = laplacian_1d(n)

    def f(x):
        calls[0] += 1
        y = L @ np.asarray(x)
        if calls[0] > 8:
            y[5] = bad
        return y
    A = LinearOperator((n, n), matvec=f, dtype=float) if kind == "linear_operator" else f
    v = np.ones(n) * (1 + 1j if kind.endswith("complex") else 1)
    with pytest.raises(ValueError, match="^A @ x is not finite for a finite x during the run: the operator A"):
        expmv(A, v, 1.0, anorm=4.0)


@pytest.mark.parametrize("t, kw, match", [
    (1e308, {}, "^tol = 1e-08 is below .* ||A||_1"),
    (1.0, {"anorm": 1e300}, "^tol = 1e-08 is below .*anorm \\* \\|t\\|"),
])
def test_extreme_norms_and_times_are_value_errors_naming_the_argument(t, kw, match):
    with pytest.raises(ValueError, match=match):
        expmv(laplacian_1d(300), np.ones(300), t, **kw)


def test_huge_time_with_the_absolute_norm_plans_without_overflow():
    # the cost model once raised OverflowError "math range error"
    with pytest.warns(krylom_tools.StepLimitWarning):
        w, info = expmv(laplacian_1d(300), np.ones(300), 1e308, error="absolute", max_steps=50)
    assert info.step_limit and np.all(np.isfinite(w))


def convection_diffusion(n, peclet):
    h = 1.0 / (n + 1)
    return sp.diags([(1 / h ** 2 + peclet / (2 * h)) * np.ones(n - 1), -2 / h ** 2 * np.ones(n),
                     (1 / h ** 2 - peclet / (2 * h)) * np.ones(n - 1)], [-1, 0, 1], format="csr")


_I300 = sp.identity(300, format="csr")


@pytest.mark.parametrize("A, t, expect, error", [
    # w decays below the normal doubles mid-run (the run once ended in "H not
    # finite in input of DGPADM" or spent its step budget on rounding)
    (convection_diffusion(300, 100), 10.0, "zero", "relative"),
    (convection_diffusion(300, 100), [0.01, 10.0], "zero", "relative"),
    (-800.0 * _I300, 1.0, "zero", "relative"),
    (-800.0 * _I300, 1.0, "zero", "absolute"),
    (800.0 * _I300, 1.0, "inf", "relative"),
    (800.0 * _I300, 1.0, "inf", "absolute"),
    (800.0 * _I300, [0.5, 1.0, 2.0], "inf", "relative"),
    (-744.0 * _I300, 1.0, "subnormal", "relative"),
])
def test_underflow_and_overflow_are_ieee_results_with_a_range_warning(A, t, expect, error):
    v = np.ones(300)
    with pytest.warns(krylom_tools.RangeWarning) as record:
        w, info = expmv(A, v, t, error=error)
    last = w[-1] if np.ndim(t) else w
    if expect == "zero":
        assert not np.any(last) and "underflowed to 0" in str(record[0].message)
    elif expect == "inf":
        assert np.all(np.isposinf(last)) and "beyond the largest double" in str(record[0].message)
        if np.ndim(t):
            assert np.allclose(w[0], np.exp(400.0), rtol=1e-12)
    else:
        assert np.allclose(last, np.exp(-744.0), rtol=0.2) and "below the normal" in str(record[0].message)
    assert not any("DGPADM" in str(r.message) or "ZGPADM" in str(r.message) for r in record)


@pytest.mark.parametrize("t", [0.002, 0.005, 0.02, 0.1, 1.0])
def test_expm_multiply_on_the_heat_example_at_every_time(t):
    import scipy.sparse.linalg as sla
    from krylom_tools import examples, expm_multiply

    P = examples.heat(30)  # mu = trace/n = -3844: the shifted problem grows by exp(3844 t)
    A = P.A.tocsr()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w = expm_multiply(A, P.v, start=0.0, stop=t, num=3, endpoint=True)
    ref = sl.expm(t * A.toarray()) @ P.v
    assert np.linalg.norm(w[-1] - ref) <= 1e-12 * np.linalg.norm(ref)
    assert np.allclose(w, sla.expm_multiply(A, P.v, start=0.0, stop=t, num=3, endpoint=True),
                       rtol=1e-11, atol=1e-13 * np.linalg.norm(P.v))


@pytest.mark.parametrize("t", [100.0, 1e3, 1e4, 1e5])
def test_expm_multiply_on_a_markov_chain_reaches_its_stationary_distribution(t):
    from krylom_tools import examples, expm_multiply, norm1, smallest_tol

    P = examples.markov(200)
    pi = examples.stationary(200, 0.8, 1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w = expm_multiply(t * P.A.tocsr(), P.v)
    # The mass is kept, and the stationary distribution reached, to within
    # the floor of double precision over the path (which the rounding of some
    # BLAS kernels reaches at t = 1e4).
    bound = max(1e-11, 4 * smallest_tol(norm1(P.A), t))
    assert abs(w.sum() - 1.0) < bound
    if t >= 1e4:
        assert np.abs(w - pi).sum() < bound
    else:
        ref = sl.expm(t * P.A.toarray()) @ P.v
        assert np.abs(w - ref).sum() < 1e-11


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(tol="x"), TypeError, "^tol must be a real number"),
    (dict(tol=None), TypeError, "^tol must be a real number"),
    (dict(tol=[1e-8]), TypeError, "^tol must be a real number"),
    (dict(anorm="x"), TypeError, "^anorm must be a real number"),
    (dict(anorm=[1.0]), TypeError, "^anorm must be a real number"),
    (dict(trace="x"), ValueError, "^trace must be True or False"),
])
def test_invalid_arguments_are_errors_naming_them(kwargs, error, match):
    kwargs = dict(dict(A=laplacian_1d(200), v=np.ones(200), t=0.1), **kwargs)
    with pytest.raises(error, match=match):
        expmv(**kwargs)


def test_expm_multiply_names_a_trace_that_is_not_a_number():
    from krylom_tools import expm_multiply

    with pytest.raises(TypeError, match="^traceA must be a number"):
        expm_multiply(laplacian_1d(200), np.ones(200), traceA="x")


def _record_case(case):
    """A, v and expmv's settings of a run whose record ends in the given way."""
    n = 200
    A = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(n, n), format="csr")
    v = np.cos(np.arange(n) * 0.1)
    kw = {}
    if case == "breakdown":
        A = sp.diags(np.arange(1.0, n + 1), format="csr")
        v = np.zeros(n)
        v[:3] = 1.0  # an invariant subspace of dimension 3
    elif case == "budget":
        kw = dict(max_steps=1, m=2)
    elif case == "zero":
        v = np.zeros(n)
    elif case == "trace":
        kw = dict(trace=True, m=5)
    return A, v, kw


@pytest.mark.parametrize("case", ["ordinary", "breakdown", "budget", "zero", "trace"])
def test_the_total_of_one_run_is_that_run(case, monkeypatch):
    """combine of a single Info hands it back (or a copy with the overrides):
    every field equal to what the sums over the runs give."""
    import dataclasses

    from krylom_tools import records

    A, v, kw = _record_case(case)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, info = expmv(A, v, 3.0, tol=1e-8, **kw)
    part = dataclasses.replace(info, intervals=())
    fast = records.combine([part], seconds=0.5)
    monkeypatch.setattr(records, "_total_of_itself", lambda p: False)
    summed = records.combine([part], seconds=0.5)
    for field in dataclasses.fields(records.Info):
        a, b = getattr(fast, field.name), getattr(summed, field.name)
        assert a == b or (a != a and b != b), field.name
        assert type(a) is type(b), field.name


@pytest.mark.parametrize("case", ["ordinary", "breakdown", "budget", "zero", "trace", "vouched",
                                  "floor", "complex", "block"])
def test_the_record_of_one_time_is_that_of_a_sequence_of_it(case):
    """expmv at t and at [t] run alike: the record of the one time has every
    field of the sequence's total except the time and the intervals, and
    every field of Info as its constructor sets them."""
    import dataclasses

    from krylom_tools import records

    A, v, kw = _record_case(case)
    t, tol = 3.0, 1e-8
    if case in ("vouched", "floor"):
        # the estimates below ROUNDING * floor: the accuracy told is raised to
        # it, above tol for "floor"
        t, tol = 30.0, 1e-12 if case == "vouched" else 1e-13
    elif case == "complex":
        A = -1j * A
    elif case == "block":
        v = np.column_stack([v, v[::-1]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        w1, one = expmv(A, v, t, tol=tol, **kw)
        w2, seq = expmv(A, v, [t], tol=tol, **kw)
    assert np.array_equal(w1, w2[0])
    assert one.at_floor == (case == "floor")
    assert one.intervals == () and len(seq.intervals) == 1
    for field in dataclasses.fields(records.Info):
        if field.name in ("seconds", "intervals"):
            continue
        a, b = getattr(one, field.name), getattr(seq, field.name)
        assert a == b or (a != a and b != b), field.name
        assert type(a) is type(b), field.name
    part = seq.intervals[0]
    assert set(vars(part)) == {f.name for f in dataclasses.fields(records.Info)}
    rebuilt = records.Info(**{f.name: getattr(part, f.name) for f in dataclasses.fields(records.Info)})
    assert repr(rebuilt) == repr(part)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("second, words", [
    (0.0, "underflowed to 0"), (1e-310, "below the normal doubles"),
    (np.inf, "grew beyond the largest double"), (np.nan, "grew beyond the largest double"),
    (-3.0, None)])
# the entry in a short result, in the rows the reduction takes in passes of
# several rows, in the rows left over after them
@pytest.mark.parametrize("n, row", [(50, 17), (1283, 700), (1283, 1282), (1024, 1023)])
def test_range_warning_of_one_column_among_several(dtype, second, words, n, row):
    from krylom_tools import driver

    # results of 3 times for 4 columns: only the last column of the last time
    # carries `second` (its start vector is not 0)
    out = np.ones((3, n, 4), dtype=dtype)
    out[2, :, 3] = 0.0
    out[2, row, 3] = second
    V = np.ones((n, 4), dtype=dtype)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        driver.warn_range(out, V, 1)
    texts = [str(c.message) for c in caught if issubclass(c.category, krylom_tools.RangeWarning)]
    if words is None:
        assert texts == []
    else:
        assert len(texts) == 1 and words in texts[0]
    # a column that starts at 0 and stays there is no underflow
    V[:, 3] = 0.0
    out[2, :, 3] = 0.0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        driver.warn_range(out, V, 1)
    assert not caught
