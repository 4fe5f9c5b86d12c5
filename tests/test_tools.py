"""krylom_tools: expmv against dense exponentials for every input kind, the
sequence-of-times mode, the statistics record, the trace, and loading the
store and Matrix Market files."""
import dataclasses
import math

import numpy as np
import pytest
import scipy.io
import scipy.linalg as sl
import scipy.sparse as sp

from conftest import CAPACITY, matrix_path
import krylom_tools
from krylom_tools import core, expmv, load_store, read_mtx


@pytest.fixture(autouse=True)
def _restore_store(store):
    yield


def make_problem(n=40, seed=7):
    """Non-normal complex sparse matrix with a spread spectrum."""
    rng = np.random.default_rng(seed)
    A = sp.random(n, n, density=0.15, random_state=seed, format="coo")
    A = A + 1j * sp.random(n, n, density=0.1, random_state=seed + 1, format="coo")
    A = (2 * A - sp.diags(rng.uniform(0, 3, n))).tocoo()
    v = rng.standard_normal(n) + 1j * rng.standard_normal(n)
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
    raise AssertionError(kind)


def rel_err(w, ref):
    return np.linalg.norm(w - ref) / np.linalg.norm(ref)


@pytest.mark.parametrize("kind", ["csr_matrix", "coo_array", "dense", "triplets"])
@pytest.mark.parametrize("t", [0.7, -0.4, 3.0])
def test_expmv_matches_dense_expm_for_each_input_kind(kind, t):
    A, v = make_problem()
    w, info = expmv(as_kind(A, kind), v, t, tol=1e-10)
    ref = sl.expm(t * A.toarray()) @ v
    assert w.dtype == np.complex128 and w.shape == v.shape
    assert rel_err(w, ref) < 1e-8
    assert info.t_reached == t and not info.step_limit
    assert info.n_steps >= 1


def test_real_vector_and_explicit_m_anorm():
    A, _ = make_problem()
    v = np.arange(40.0)
    w, info = expmv(A, v, 0.5, m=39, anorm=2 * core.norm1(A), tol=1e-10)
    assert rel_err(w, sl.expm(0.5 * A.toarray()) @ v) < 1e-8
    assert info.m == 39 and info.anorm == 2 * core.norm1(A)


def test_statistics_are_read_from_their_slots():
    A, v = make_problem()
    w, info = expmv(A, v, 4.0)
    assert not info.breakdown and info.t_breakdown is None
    assert info.krylov_dim == info.m == 30
    # every step makes m + 1 products; every attempt one small exponential
    assert info.n_products == (info.m + 1) * info.n_steps
    assert info.n_exponentials == info.n_steps + info.n_rejections
    assert 0 < info.min_step <= info.max_step <= 4.0
    assert info.max_err <= info.sum_err <= info.n_steps * info.max_err * (1 + 1e-12)
    assert info.seconds > 0
    with pytest.raises(dataclasses.FrozenInstanceError):
        info.n_steps = 0


def test_norm1_is_the_largest_column_sum():
    A = sp.coo_matrix(([3.0, -4j, 1.0, 1.0], ([0, 1, 1, 1], [0, 0, 1, 1])), shape=(2, 2))
    assert core.norm1(A) == 7.0  # column 0: |3| + |-4i|; column 1: |1 + 1|


def test_sequence_of_times_equals_successive_single_calls():
    A, v = make_problem()
    times = [0.0, 0.3, 0.3, 1.1, 2.5]
    W, info = expmv(A, v, times, tol=1e-10)
    assert W.shape == (5, 40)
    assert np.array_equal(W[0], v) and np.array_equal(W[1], W[2])
    prev, t_prev, parts = v, 0.0, []
    for t, row in zip(times, W):
        single, part = expmv(A, prev, t - t_prev, tol=1e-10)
        assert np.array_equal(row, single)  # the same calls in the same order
        parts.append(part)
        prev, t_prev = row, t
    for t, row in zip(times, W):
        assert rel_err(row, sl.expm(t * A.toarray()) @ v) < 1e-8
    assert len(info.intervals) == 5
    assert info.n_steps == sum(p.n_steps for p in parts)
    assert info.n_products == sum(p.n_products for p in parts)
    assert info.sum_err == pytest.approx(sum(p.sum_err for p in parts))
    assert info.max_step == max(p.max_step for p in parts)
    assert info.t_reached == 2.5


@pytest.mark.parametrize("t", [[1.0, 0.5], [[0.1, 0.2]], [], [0.0, math.nan], math.inf])
def test_bad_times_are_refused(t):
    A, v = make_problem()
    with pytest.raises(ValueError):
        expmv(A, v, t)


def test_happy_breakdown_is_reported_with_its_dimension(capfd):
    d = np.array([-1.0, -0.5, 0.25, 2.0, 3.0, 4.0, 5.0, 6.0])
    v = np.array([1.0, 2.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0])  # 3 modes: an invariant subspace
    w, info = expmv(sp.diags(d), v, 1.5, m=6)
    assert np.allclose(w, np.exp(1.5 * d) * v, rtol=1e-12, atol=1e-14)
    assert info.breakdown and info.krylov_dim == 3 and info.n_steps == 1
    assert info.t_breakdown == 0.0
    assert "happy breakdown: mbrkdwn = 3" in capfd.readouterr().out


@pytest.mark.parametrize("A, v", [
    (sp.coo_matrix((5, 5)), np.ones(5)),                                    # A = 0
    (sp.diags([1.0, 1.0, 1.0, 1.0], 1, shape=(5, 5)), np.eye(5)[0]),          # v in null(A)
])
def test_zero_product_returns_v_without_integrating(A, v):
    W, info = expmv(A, v, [0.5, 2.0])
    assert np.array_equal(W, [v, v])
    assert info.n_steps == 0 and info.t_reached == 2.0


def test_zero_vector_and_order_one():
    w, info = expmv(sp.diags([2.0, 3.0]), np.zeros(2), 1.0)
    assert np.array_equal(w, np.zeros(2)) and info.n_steps == 0
    w, info = expmv(np.array([[-1 + 2j]]), [3.0], 0.5)
    assert w == pytest.approx(3.0 * np.exp(0.5 * (-1 + 2j)), rel=1e-15)


def test_step_limit_returns_the_partial_result():
    d = 100j * np.linspace(-1, 1, 50)
    v = np.ones(50)
    with pytest.warns(RuntimeWarning, match="step limit"):
        w, info = expmv(sp.diags(d), v, 10.0, m=5)
    assert info.step_limit and info.n_steps == core.STEP_LIMIT
    assert 0 < info.t_reached < 10.0
    assert np.allclose(w, np.exp(info.t_reached * d) * v, atol=1e-6)


def test_step_limit_in_a_sequence_continues_from_the_time_reached():
    d = 100j * np.linspace(-1, 1, 50)
    with pytest.warns(RuntimeWarning):
        W, info = expmv(sp.diags(d), np.ones(50), [5.0, 6.0], m=5)
    first, second = info.intervals
    assert first.step_limit and second.step_limit
    assert second.t_reached > first.t_reached
    assert info.t_reached == second.t_reached
    assert np.allclose(W[1], np.exp(second.t_reached * d), atol=1e-6)


@pytest.mark.parametrize("kwargs, match", [
    ({"m": 0}, "m must be"),
    ({"m": 40}, "m must be"),
    ({"m": 2.5}, "m must be"),
    ({"anorm": 0.0}, "anorm"),
    ({"anorm": -1.0}, "anorm"),
    ({"tol": -1e-8}, "tol"),
    ({"tol": math.nan}, "tol"),
])
def test_bad_parameters_are_refused(kwargs, match):
    A, v = make_problem()
    with pytest.raises(ValueError, match=match):
        expmv(A, v, 1.0, **kwargs)


def test_trace_is_captured_and_parsed(capfd):
    A, v = make_problem()
    w, info = expmv(A, v, -6.0, trace=True)
    assert capfd.readouterr().out == ""  # captured, not passed through
    assert "integration 1 ---------------------------------" in info.trace_text
    steps = info.steps
    assert len(steps) == info.n_steps
    assert [s.index for s in steps] == list(range(1, info.n_steps + 1))
    assert steps[-1].t == pytest.approx(-6.0, abs=1e-12)
    assert all(b.t < a.t for a, b in zip(steps, steps[1:]))  # negative time runs backwards
    assert min(s.step_size for s in steps) == info.min_step
    assert max(s.err_loc for s in steps) == info.max_err
    # the trace does not change the result
    assert np.array_equal(w, expmv(A, v, -6.0)[0])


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
    steps = core._parse_trace(text, 2.0, 1.0)
    assert [(s.index, s.rejections, s.breakdown, s.squarings) for s in steps] == [
        (1, 0, False, 0), (2, 2, False, 3), (3, 0, True, 1)]
    assert [s.t for s in steps] == [2.25, 2.27, 2.27 + 0.73]
    assert steps[2].next_step == math.inf


def test_trace_with_rejections_on_a_make_problem():
    A = -read_mtx(matrix_path("young1c.mtx"))
    w, info = expmv(A, np.ones(A.shape[0]), 0.05, trace=True)
    assert info.n_rejections >= 1
    assert sum(s.rejections for s in info.steps) == info.n_rejections
    assert info.trace_text.count("stepsize rejected, stepping down to:") == info.n_rejections


def test_load_store_writes_one_based_entries(km):
    A, _ = make_problem()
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
    with pytest.raises(ValueError, match=match):
        expmv(A, np.ones(3), 1.0)
    assert np.array_equal(km.cmat.a[:3], before[0])
    assert (int(km.cmat.nz), int(km.cmat.n)) == before[1:]


def test_store_fits_exactly_its_capacity():
    n, nz = load_store(sp.identity(CAPACITY, format="coo"))
    assert nz == CAPACITY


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


def test_public_names():
    assert krylom_tools.expmv is expmv
    assert krylom_tools.default_m(10) == 9 and krylom_tools.default_m(1000) == 30
    assert krylom_tools.workspace_sizes(100, 30) == (100 * 32 + 5 * 32 ** 2 + 7, 32)
    assert krylom_tools.workspace_sizes(10, 2) == (10 * 4 + 5 * 16 + 7, 7)
