"""The accuracy expmv reports must hold: on non-normal matrices the true error
stays within 10 times info.accuracy or the run warns; exact results do not
warn; a scalar part of A costs nothing and loses nothing.

References: scipy.linalg.expm (eigh for symmetric A), itself checked against
mpmath's exponential at 40 digits on small members of each family."""
import math
import os
import warnings

import numpy as np
import pytest
import scipy.linalg as sla
import scipy.sparse as sp

from conftest import bench_accuracy
from krylom_tools import AccuracyWarning, backends, expmv, read_mtx

# Without the engine module expmv runs on krylom.krylom over the store: its
# step control and error estimate are the module's own.
needs_engine = pytest.mark.skipif(not backends.available(),
                                  reason="the engine module's adaptive step control")
store_estimate = pytest.mark.xfail(
    not backends.available(), strict=False,
    reason="krylom.krylom's error estimate does not hold on non-normal A, and without the engine "
           "no tighter run checks it")

MATRICES = os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "data", "matrices")
ROUNDING = 1e-13  # true errors below this are rounding, of the run or of the reference


def grcar(n, k=3):
    return sp.diags([-np.ones(n - 1)] + [np.ones(n - j) for j in range(k + 1)],
                    [-1] + list(range(k + 1)), format="csr")


def jordan(n, block, coupling):
    sup = np.full(n - 1, float(coupling))
    sup[block - 1::block] = 0.0
    return sp.diags([-np.ones(n), sup], [0, 1], format="csr")


def convection_diffusion(k, peclet, scheme):
    h = 1.0 / (k + 1)
    e = np.ones(k)
    D2 = sp.diags([e[1:], -2 * e, e[1:]], [-1, 0, 1]) / h ** 2
    D1 = (sp.diags([-e[1:], e], [-1, 0]) / h if scheme == "upwind"
          else sp.diags([-e[1:], e[1:]], [-1, 1]) / (2 * h))
    I = sp.identity(k)
    return sp.csr_matrix(sp.kron(I, D2) + sp.kron(D2, I) - peclet * (sp.kron(I, D1) + sp.kron(D1, I)))


def companion(n, seed=3):
    rng = np.random.default_rng(seed)
    A = sp.diags([np.ones(n - 1)], [-1], format="lil")
    A[0, :] = -np.abs(rng.standard_normal(n)) / np.arange(1, n + 1)
    return sp.csr_matrix(sp.csr_matrix(A) - sp.identity(n))


def laplacian(n):
    e = np.ones(n)
    return sp.diags([e[1:], -2 * e, e[1:]], [-1, 0, 1], format="csr")


def dense_reference(A, v, t):
    D = A.toarray()
    if A.dtype.kind == "f" and abs(A - A.T).max() == 0:
        lam, Q = np.linalg.eigh(D)
        return Q @ (np.exp(t * lam) * (Q.T @ v))
    return sla.expm(t * D) @ v


def relative_error(w, ref):
    return float(np.linalg.norm(w - ref) / np.linalg.norm(ref))


@pytest.mark.parametrize("A", [grcar(20), jordan(20, 10, 1.0), convection_diffusion(4, 300, "upwind"),
                               companion(20)], ids=["grcar", "jordan", "convdiff", "companion"])
def test_dense_references_agree_with_mpmath(A):
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 40
    t = 3.0 / float(abs(A).sum(axis=0).max()) * 4
    D = A.toarray()
    v = np.random.default_rng(4).standard_normal(D.shape[0])
    exact = mpmath.expm(mpmath.matrix((t * D).tolist())) * mpmath.matrix(v.tolist())
    exact = np.array([float(x) for x in exact])
    assert relative_error(dense_reference(A, v, t), exact) < 1e-13


NON_NORMAL = {
    "grcar": (grcar(150), (1.0, 5.0, 30.0)),
    "jordan10": (jordan(150, 10, 1.0), (5.0, 90.0)),
    "jordan20x3": (jordan(150, 20, 3.0), (2.0, 30.0)),
    "upwind-Pe1000": (convection_diffusion(11, 1000, "upwind"), (2e-4, 2e-3)),
    "central-Pe300": (convection_diffusion(11, 300, "central"), (1e-3, 1e-2)),
    "companion": (companion(150), (5.0, 20.0)),
}


@store_estimate
@pytest.mark.parametrize("tol", [1e-6, 1e-10])
@pytest.mark.parametrize("name", sorted(NON_NORMAL))
def test_non_normal_error_within_ten_times_reported_or_warned(name, tol):
    A, times = NON_NORMAL[name]
    v = np.random.default_rng(7).standard_normal(A.shape[0])
    for t in times:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            w, info = expmv(A, v, t, tol=tol)
        warned = any(issubclass(c.category, AccuracyWarning) for c in caught)
        true = relative_error(w, dense_reference(A, v, t))
        if warned:
            assert "can vouch for" in info.describe() or info.at_floor
        else:
            assert true <= 10 * max(info.accuracy, ROUNDING), (t, true, info.accuracy)
            assert true <= 10 * tol, (t, true)


def test_exact_breakdown_is_not_warned():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w, info = expmv(-sp.identity(200, format="csr"), np.ones(200), 1.0)
    assert np.max(np.abs(w - math.exp(-1.0))) < 1e-15
    assert info.accuracy < 1e-14
    assert "limited by double precision" not in info.describe()


@needs_engine
@pytest.mark.parametrize("method", ["arnoldi", "lanczos"])
def test_breakdown_step_records_the_residual_it_drops(method):
    # an invariant subspace of dimension 2: the breakdown step is exact
    A = sp.csr_matrix(sp.block_diag([sp.csr_matrix([[-1.0, 0.3], [0.3, -2.0]]), -sp.identity(148)]))
    v = np.zeros(150)
    v[:2] = 1.0
    w, info = expmv(A, v, 2.0, tol=1e-8, method=method, trace=True)
    assert info.breakdown
    assert info.steps[-1].err_loc < 1e-14  # not tol
    assert relative_error(w, dense_reference(A, v, 2.0)) < 1e-14


def laplacian_modes(n, *js):
    """Sum of the eigenvectors j of laplacian(n), and their eigenvalues."""
    k = np.arange(1, n + 1)
    modes = [np.sin(j * np.pi * k / (n + 1)) * np.sqrt(2.0 / (n + 1)) for j in js]
    return modes, [-2.0 + 2.0 * math.cos(j * np.pi / (n + 1)) for j in js]


@pytest.mark.parametrize("t", [1.0, 20.0, 50.0])
def test_dense_path_accuracy_holds_where_w_decays_faster_than_exp_ta(t):
    # below n = 97 w = expm(tA) @ v: its error is a backward error times
    # ||exp(tA)|| ||v|| / ||w||, huge for v in the quickly decaying modes
    n = 50
    (fast,), (lam,) = laplacian_modes(n, n)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, info = expmv(laplacian(n) - 6.0 * sp.identity(n, format="csr"), fast, t)
    assert info.method == "dense"
    ref = math.exp((lam - 6.0) * t) * fast
    scale = np.max(np.abs(ref))
    true = relative_error(w / scale, ref / scale)
    warned = any(issubclass(c.category, AccuracyWarning) for c in caught)
    assert true <= 10 * info.accuracy or (warned and not info.success)
    assert warned == (info.accuracy > 1.2e-8)

@pytest.mark.parametrize("n", [30, 60])
def test_dense_path_accuracy_holds_far_from_normal(n):
    # ||tA||_1 = 10: SciPy's exponential of this Grcar matrix (its newer
    # scaling rule) errs some ten times beyond the backward error bound
    # (measured at 40 digits)
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 40
    A, t = grcar(n), 2.0
    v = np.random.default_rng(1).standard_normal(n)
    w, info = expmv(A, v, t, tol=1e-10)
    assert info.method == "dense"
    exact = mpmath.expm(mpmath.matrix((t * A.toarray()).tolist())) * mpmath.matrix(v.tolist())
    true = relative_error(w, np.array([float(x) for x in exact]))
    assert true <= info.accuracy


@pytest.mark.parametrize("s", [0, 100, 200, 400])
def test_shifted_laplacian_costs_and_loses_nothing(s):
    n = 200
    L = laplacian(n)
    v = np.ones(n)
    _, base = expmv(L, v, 1.0, tol=1e-10)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w, info = expmv(sp.csr_matrix(L - s * sp.identity(n)), v, 1.0, tol=1e-10)
    lam, Q = np.linalg.eigh(L.toarray())
    # the reference scaled by e^s: ||w|| itself may lie below the range of norms
    ref = Q @ (np.exp(lam) * (Q.T @ v))
    assert relative_error(w * math.exp(s), ref) <= 1e-10
    if backends.available():  # the engine takes s out of its small exponentials
        assert info.n_products <= base.n_products


@needs_engine
def test_steps_grow_at_most_five_times_over_the_last():
    # a slow start (the first step's error far below tol) must not lead to
    # a jump that the next estimate cannot judge
    A, _ = NON_NORMAL["upwind-Pe1000"]
    v = np.random.default_rng(7).standard_normal(A.shape[0])
    _, info = expmv(A, v, 2e-3, tol=1e-10, m=10, trace=True)
    sizes = [s.step_size for s in info.steps]
    assert len(sizes) > 3
    assert all(b <= 5.0 * a * (1 + 1e-12) for a, b in zip(sizes[:-1], sizes[1:]))


@store_estimate
def test_estimate_holds_where_the_terms_do_not_decrease():
    # With the smaller of the two error terms taken where the second is not
    # the smaller, these runs reported accuracies far below their true error
    # (tols4000: 5e-9 true at tol 1e-10, reported 4e-13).
    path = os.path.join(MATRICES, "tols4000.mtx")
    if not os.path.exists(path):
        pytest.skip("the shared test matrices are absent")
    A = sp.csr_matrix(read_mtx(path))
    v = np.random.default_rng(113).standard_normal(A.shape[0])
    t = 4.27e-4
    # SciPy's expm_multiply is accurate to about 1e-15 here
    from scipy.sparse.linalg import expm_multiply

    ref = expm_multiply(t * A, v)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, info = expmv(A, v, t, tol=1e-10)
    true = relative_error(w, ref)
    assert true <= 10 * 1e-10 or any(issubclass(c.category, AccuracyWarning) for c in caught)
    assert true <= 10 * max(info.accuracy, ROUNDING)


def single_run(info):
    return info.n_runs == 1


@pytest.mark.parametrize("t", [1.0, 100.0, 1e4])
def test_problems_whose_figure_holds_are_run_once(t):
    from krylom_tools import examples

    chain = examples.markov(200)
    _, info = expmv(chain.A.tocsr(), chain.v, t, tol=1e-10)
    assert single_run(info) and info.accuracy <= 1e-10
    heat = examples.heat(30)
    _, info = expmv(heat.A.tocsr(), heat.v, t * 1e-3, tol=1e-9)
    assert single_run(info) and info.accuracy <= 1e-9


@needs_engine
@pytest.mark.parametrize("name, t", [("upwind-Pe1000", 2e-3), ("central-Pe300", 1e-2), ("grcar", 30.0)])
def test_decaying_or_growing_w_on_non_normal_a_is_checked_by_a_further_run(name, t):
    A, _ = NON_NORMAL[name]
    v = np.random.default_rng(7).standard_normal(A.shape[0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, info = expmv(A, v, t, tol=1e-8)
    ratio = np.linalg.norm(w) / np.linalg.norm(v)
    assert not 1e-2 <= ratio <= 1e2
    assert not single_run(info)
    true = relative_error(w, dense_reference(A, v, t))
    assert true <= 10 * max(info.accuracy, ROUNDING)
    if not any(issubclass(c.category, AccuracyWarning) for c in caught):
        assert info.accuracy <= 1.2e-8 and info.success


# Runs the amplification check settles, by a loose run's measure of how the
# local errors reach t or by tighter runs: decaying w (convection-diffusion
# down to 5e-9 of ||v||, a companion matrix) and Jordan blocks.
@needs_engine
@pytest.mark.parametrize("name, t", [("upwind-Pe1000", 5e-4), ("upwind-Pe1000", 1e-3),
                                     ("upwind-Pe1000", 2e-3), ("central-Pe300", 1e-2),
                                     ("companion", 200.0), ("jordan20x3", 20.0)])
@pytest.mark.parametrize("tol", [1e-6, 1e-10])
def test_checked_runs_are_within_what_they_report(name, t, tol):
    A, _ = NON_NORMAL[name]
    v = np.random.default_rng(7).standard_normal(A.shape[0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, info = expmv(A, v, t, tol=tol)
    assert not single_run(info)
    true = relative_error(w, dense_reference(A, v, t))
    assert true <= max(info.accuracy, ROUNDING), (true, info.accuracy)
    if not any(issubclass(c.category, AccuracyWarning) for c in caught):
        assert info.accuracy <= 1.2 * tol and true <= tol


@needs_engine
def test_breakdown_estimate_on_jordan_blocks_is_pessimistic():
    # Known: a breakdown step's estimate, tau * h_sub * |F(j)| relative to
    # ||w|| at the step's start, ignores that the dropped residual decays with
    # w; on Jordan blocks it is 10**5 times the true error, above tol.
    A = jordan(150, 10, 1.0)
    v = np.random.default_rng(7).standard_normal(150)
    with pytest.warns(AccuracyWarning, match="floor of double precision"):
        w, info = expmv(A, v, 20.0, tol=1e-8)
    assert info.breakdown and info.n_steps == 1
    assert relative_error(w, dense_reference(A, v, 20.0)) < 1e-12 < info.accuracy


@needs_engine
@pytest.mark.parametrize("scale, t", [(1.0, 10.0), (1e3, 10.0), (1e3, 100.0)])
def test_a_hand_built_augmented_system_near_its_steady_state(scale, t):
    # [[A, b], [0, 0]] from [0; 1] (u' = A u + b by hand), heat of norm 1.6e5,
    # long past its steady state. Where b is large the last entry is far
    # below ||w||; the nearly steady w then had a residual 1e3 times below
    # the error of its Rayleigh quotient, and a breakdown taken on it came
    # out 30 times less accurate than reported, above tol, unwarned. At
    # t = 100 tol is 2.3 times the floor, and the rounding repeated at every
    # step of the steady w is above it.
    n = 200
    A = sp.diags([np.ones(n - 1), -2.0 * np.ones(n), np.ones(n - 1)], [-1, 0, 1]) * (n + 1.0) ** 2
    b = scale * np.ones(n)
    M = sp.bmat([[A, b.reshape(-1, 1)], [None, sp.csr_matrix((1, 1))]], format="csr")
    x0 = np.zeros(n + 1)
    x0[-1] = 1.0
    j = np.arange(1, n + 1)
    Q = np.sqrt(2.0 / (n + 1)) * np.sin(np.outer(j, j) * np.pi / (n + 1))
    lam = -4.0 * (n + 1.0) ** 2 * np.sin(j * np.pi / (2.0 * (n + 1))) ** 2
    exact = np.append(Q @ (np.expm1(t * lam) / lam * (Q.T @ b)), 1.0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        x, info = expmv(M, x0, t, tol=1e-8)
    assert info.method == "arnoldi"
    assert relative_error(x, exact) <= info.accuracy
    assert caught or relative_error(x, exact) <= 1e-8


accuracy_survey = bench_accuracy


def long_double_reference(A, v, t):
    """exp(tA) v by bench/accuracy.py's Taylor sums in long double, for the
    far-from-normal problems whose float64 exponential is not accurate
    enough to judge a run by."""
    survey = accuracy_survey()
    if not survey.LONG_DOUBLE:
        pytest.skip("long double is not wider than double here")
    return survey.taylor_long_double(A, v, t, 0.5)


# w grows by 1e48 and its error stops falling with tol at some 1e-10 (the
# rounding Grcar's matrix amplifies); the check's last two runs, at one
# tolerance, share much of that error.
@needs_engine
@pytest.mark.parametrize("tol", [1e-10, 1e-12])
def test_check_at_the_floor_is_not_below_the_error_it_shares(tol):
    A = grcar(100)
    v = np.sin(np.linspace(0.0, 3.0, 100)) + 0.1
    t = 300.0 / float(abs(A).sum(axis=0).max())
    ref = long_double_reference(A, v, t)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, info = expmv(A, v, t, tol=tol)
    true = float(np.linalg.norm((w - ref).astype(np.float64)) / np.linalg.norm(ref.astype(np.float64)))
    assert true <= info.accuracy, (true, info.accuracy)
    if not any(issubclass(c.category, AccuracyWarning) for c in caught):
        assert true <= tol


# v already lies along -Grcar's slowest-decaying mode (exp(100 A) applied to
# a random vector): w keeps its norm over t = 100 while other directions grow
# by some 1e16, and so do the steps' rounding errors in them. Neither w's
# growth nor its peak shows it.
@needs_engine
@pytest.mark.parametrize("tol", [1e-6, 1e-10])
def test_errors_amplified_beyond_the_growth_of_w_are_reported(tol):
    A = -grcar(150)
    v0 = np.random.default_rng(0).standard_normal(150)
    v = long_double_reference(A, v0, 100.0).astype(np.float64)
    ref = long_double_reference(A, v, 100.0).astype(np.float64)
    assert 0.1 < np.linalg.norm(ref) / np.linalg.norm(v) < 10.0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, info = expmv(A, v, 100.0, tol=tol)
    true = relative_error(w, ref)
    assert true <= info.accuracy, (true, info.accuracy)
    if not any(issubclass(c.category, AccuracyWarning) for c in caught):
        assert true <= tol


# With error="absolute" each step's error is absolute; where w grows by
# orders of magnitude, an error made early grows with it, so its size
# relative to ||w|| at its step is what reaches t.
@needs_engine
@pytest.mark.parametrize("A, s", [(-grcar(100), 100.0), (-grcar(100), 300.0), (grcar(100), 30.0)],
                         ids=["-grcar-100", "-grcar-300", "grcar-30"])
@pytest.mark.parametrize("tol", [1e-6, 1e-10])
def test_absolute_norm_accuracy_holds_where_w_grows(A, s, tol):
    t = s / float(abs(A).sum(axis=0).max())
    rng = np.random.default_rng(3)
    V = rng.standard_normal((A.shape[0], 2))
    for j in range(2):
        ref = long_double_reference(A, V[:, j], t)
        nref = np.linalg.norm(ref.astype(np.float64))
        assert nref > 1e3 * np.linalg.norm(V[:, j])  # w grows
        w, info = expmv(A, V[:, j], t, tol=tol, error="absolute")
        true = float(np.linalg.norm((w - ref).astype(np.float64)) / nref)
        assert true <= info.accuracy, (j, true, info.accuracy)
    # the columns in one call: each its own run, the total at least each one's
    W, info = expmv(A, V, t, tol=tol, error="absolute")
    for j in range(2):
        ref = long_double_reference(A, V[:, j], t)
        true = float(np.linalg.norm((W[:, j] - ref).astype(np.float64))
                     / np.linalg.norm(ref.astype(np.float64)))
        assert true <= info.accuracy, (j, true, info.accuracy)


# phiv of (c A, [b_0, c b_1, c^2 b_2, ..]) at t / c is phiv of (A, B) at t:
# where c ||A|| is far below 1 the steps' rounding grows with t itself.
@needs_engine
@pytest.mark.parametrize("p", [1, 2])
@pytest.mark.parametrize("c", [1e-9, 1e-12])
def test_phiv_accuracy_holds_for_a_matrix_of_tiny_norm(p, c):
    from krylom_tools import phiv

    A = jordan(150, 10, 1.0)
    t = 0.5
    B = np.random.default_rng(0).standard_normal((150, p + 1))
    M, x0 = accuracy_survey().augmented(A, B)
    ref = long_double_reference(M, x0, t)[:150].astype(np.float64)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, info = phiv(A * c, B * c ** np.arange(p + 1), t / c, tol=1e-10)
    true = relative_error(w, ref)
    assert true <= info.accuracy, (true, info.accuracy)
    if not any(issubclass(x.category, AccuracyWarning) for x in caught):
        assert true <= 1e-10


# Without tol the drop-in aims at the floor and says nothing of reaching it;
# a result whose accuracy is held far above the floor is news (Jordan blocks
# over t = 150: w decays by 1e-52 and its error stays far above 1e-13).
@needs_engine
@pytest.mark.parametrize("t, warned", [(5.0, False), (150.0, True)])
def test_drop_in_warns_far_above_the_floor_only(t, warned):
    from krylom_tools import expm_multiply

    A = jordan(150, 10, 1.0)
    v = np.random.default_rng(4).standard_normal(150)
    ref = long_double_reference(A, v, t).astype(np.float64)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w = expm_multiply(sp.csr_matrix(t * A), v)
    got = [c for c in caught if issubclass(c.category, AccuracyWarning)]
    assert bool(got) == warned, [str(c.message) for c in got]
    true = relative_error(w, ref)
    assert (true > 1e-9) == warned, true


# A sequence of times carries each time's error into the next interval,
# where exp(dt A) may shrink it far less than it shrinks w (a far-from-normal
# A whose w decays by orders of magnitude between the times): each time's
# accuracy must hold at that time, or the run warns.
@needs_engine
@pytest.mark.parametrize("tol, empty_last_row", [(1e-6, False), (1e-8, False), (1e-8, True)])
def test_time_sequence_accuracy_holds_at_each_time(tol, empty_last_row):
    survey = accuracy_survey()
    A = survey.convection_diffusion_2d(12, 1000, "upwind")
    if empty_last_row:  # the bounds' row sums end on rows without entries
        A = A.tolil()
        A[A.shape[0] - 1, :] = 0
        A = sp.csr_matrix(A)
        A.eliminate_zeros()
    v = np.random.default_rng(2).standard_normal(A.shape[0])
    t = 300.0 / float(abs(A).sum(axis=0).max())
    times = [t / 3, 2 * t / 3, t]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        W, info = expmv(A, v, times, tol=tol)
    warned = any(issubclass(c.category, AccuracyWarning) for c in caught)
    for i, ti in enumerate(times):
        ref = long_double_reference(A, v, ti)
        true = float(np.linalg.norm((W[i] - ref).astype(np.float64)) / np.linalg.norm(ref.astype(np.float64)))
        if not warned and true > ROUNDING:
            assert true <= info.intervals[i].accuracy and true <= tol, (i, true, info.intervals[i].accuracy)


# A Markov generator's exp(dt A) is a contraction in the 1-norm, so the error
# a time carries grows by at most sqrt(n) in the 2-norm over any interval:
# the bound holds without running a time again from the start.
@needs_engine
def test_time_sequence_of_a_markov_generator_carries_its_error():
    survey = accuracy_survey()
    A = survey.markov(200)
    v = np.random.default_rng(1).random(A.shape[0])
    t = 100.0 / float(abs(A).sum(axis=0).max())
    times = [t / 3, 2 * t / 3, t]
    W, info = expmv(A, v, times, tol=1e-8)
    assert info.n_runs == len(times)
    for i, ti in enumerate(times):
        ref = long_double_reference(A, v, ti).astype(np.float64)
        true = float(np.linalg.norm(W[i] - ref) / np.linalg.norm(ref))
        assert true <= max(info.intervals[i].accuracy, ROUNDING) and info.intervals[i].accuracy <= 1e-8


# The columns of one call give the results and accuracies of the columns run
# alone, where a time is run again from the start too.
@needs_engine
def test_time_sequence_columns_run_as_alone():
    survey = accuracy_survey()
    A = survey.convection_diffusion_2d(12, 1000, "upwind")
    V = np.random.default_rng(5).standard_normal((A.shape[0], 3))
    t = 300.0 / float(abs(A).sum(axis=0).max())
    times = [t / 3, 2 * t / 3, t]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", AccuracyWarning)
        W, info = expmv(A, V, times, tol=1e-8)
        for j in range(V.shape[1]):
            w, one = expmv(A, V[:, j], times, tol=1e-8)
            assert np.array_equal(W[:, :, j], w)
            for i in range(len(times)):
                assert info.intervals[i].accuracy >= one.intervals[i].accuracy
