"""The Krylov dimension chosen per step: each basis ends at the first
dimension whose error estimate meets the step's tolerance (expmv's default
where m is not given), the work follows the tolerance, the result holds it,
and a given m stays a fixed m."""
import warnings

import numpy as np
import pytest
import scipy.linalg as sl
import scipy.sparse as sp

from krylom_tools import expmv

_engine = pytest.importorskip("krylom_tools._engine", reason="the engine module is not built")


def lap2(N, norm):
    """2-D Dirichlet Laplacian of order N*N scaled to ||A||_1 = norm."""
    e = np.ones(N)
    T = sp.diags([e[:-1], -2 * e, e[:-1]], [-1, 0, 1])
    I = sp.identity(N)
    return (sp.kron(I, T) + sp.kron(T, I)).tocsr() * (norm / 8.0)


def convdiff(N, norm):
    """Upwind-free central convection-diffusion: not normal, Arnoldi."""
    e = np.ones(N)
    T = sp.diags([e[:-1], -2 * e, e[:-1]], [-1, 0, 1])
    C = sp.diags([-e[:-1], e[:-1]], [-1, 1]) * (0.05 * N)
    I = sp.identity(N)
    A = (sp.kron(I, T + C) + sp.kron(T + C, I)).tocsr()
    return A * (norm / abs(A).sum(axis=0).max())


PROBLEMS = {
    "heat, Lanczos": lambda: lap2(24, 16.0),
    "-iH, complex Lanczos": lambda: (-1j * lap2(24, 8.0)).tocsr(),
    "convection-diffusion, Arnoldi": lambda: convdiff(24, 10.0),
}


def relative_error(w, ref):
    return float(np.linalg.norm(w - ref) / np.linalg.norm(ref))


@pytest.mark.parametrize("name", sorted(PROBLEMS))
def test_the_work_follows_the_tolerance_and_the_result_holds_it(name):
    A = PROBLEMS[name]()
    v = np.random.default_rng(3).standard_normal(A.shape[0])
    ref = sl.expm(A.toarray()) @ v
    products = {}
    for tol in (1e-5, 1e-8, 1e-11):
        w, info = expmv(A, v, 1.0, tol=tol)
        true = relative_error(w, ref)
        assert true <= tol, (tol, true)
        assert true <= 10 * max(info.accuracy, 1e-14), (tol, true, info.accuracy)
        assert 1 <= info.krylov_dim <= info.m and info.n_runs == 1
        products[tol] = info.n_products
    # (at this small order the checks are a few columns apart: their small
    # exponentials cost as much as several columns)
    assert products[1e-5] <= products[1e-8] <= products[1e-11], products
    assert products[1e-5] < products[1e-11], products


def test_a_step_ends_below_m_where_the_estimate_allows():
    A = lap2(30, 16.0)
    op = (A.indptr.astype(np.int64), A.indices, A.data)
    v = np.random.default_rng(4).standard_normal(A.shape[0])
    ref = sl.expm(A.toarray()) @ v
    args = dict(m=40, tol=1e-7, anorm=16.0, basis="lanczos", norm="relative", shape="hermitian")
    w_fixed, fixed = _engine.run(op, v, 1.0, **args)
    w_adapt, adapt = _engine.run(op, v, 1.0, dimension="adaptive", **args)
    assert fixed.krylov_dim == 40 and fixed.n_steps == adapt.n_steps == 1
    # one step: the columns it used and the product that estimates its error
    assert adapt.krylov_dim < 40 and adapt.n_products == adapt.krylov_dim + 1
    assert relative_error(w_adapt, ref) <= 1e-7 < 1e3 * relative_error(w_fixed, ref) + 1e-7
    # the checks' small exponentials are counted, each below m
    assert adapt.n_exponentials > 1


def test_a_given_m_is_a_fixed_m():
    A = lap2(20, 16.0)
    v = np.random.default_rng(5).standard_normal(A.shape[0])
    w, info = expmv(A, v, 1.0, tol=1e-4, m=25)
    assert info.krylov_dim == 25 and info.n_exponentials == info.n_steps + info.n_rejections
    op = (A.indptr.astype(np.int64), A.indices, A.data)
    args = dict(m=25, tol=1e-4, anorm=16.0, basis="lanczos", norm="relative", shape="hermitian")
    w_default, _ = _engine.run(op, v, 1.0, **args)
    w_fixed, _ = _engine.run(op, v, 1.0, dimension="fixed", **args)
    assert np.array_equal(w_default, w_fixed)
    with pytest.raises(ValueError, match="dimension must be 'fixed' or 'adaptive'"):
        _engine.run(op, v, 1.0, dimension="smallest", **args)


def test_the_dimension_adapts_over_many_steps_and_with_a_shift():
    # ||tA|| = 4e3: many steps of at most m columns; the shift (the constant
    # diagonal) taken out of the small exponential at every check too
    A = lap2(16, 4e3)
    v = np.random.default_rng(6).standard_normal(A.shape[0])
    ref = sl.expm(A.toarray()) @ v
    w, info = expmv(A, v, 1.0, tol=1e-8)
    assert info.n_steps > 1 and relative_error(w, ref) <= 1e-8
    shifted = (A - 50.0 * sp.identity(A.shape[0])).tocsr()
    w_s, info_s = expmv(shifted, v, 1.0, tol=1e-8)
    assert relative_error(w_s, np.exp(-50.0) * ref) <= 1e-8
    # the same small problems but for the rounding of the shift, which may
    # move decisions of the step control at a threshold (here the shifted run
    # retries a few steps the other does not)
    assert abs(info_s.n_products - info.n_products) <= 0.25 * info.n_products


def nine_point(N, norm):
    """-(8 u_ij - its eight neighbours) on an N*N grid, scaled to ||A||_1 =
    norm: Hermitian, and at ||A|| = 100 the error estimates of successive
    dimensions fall by only about half per column."""
    e = np.ones(N)
    B = sp.diags([e[:-1], e, e[:-1]], [-1, 0, 1])
    A = (sp.kron(B, B) - 9.0 * sp.identity(N * N)).tocsr()
    return A * (norm / abs(A).sum(axis=0).max())


@pytest.fixture(scope="module")
def slow_fall():
    """A, v and exp(A) v, the reference by the eigendecomposition, checked
    against the Pade exponential."""
    A = nine_point(30, 100.0)
    v = np.random.default_rng(3).standard_normal(A.shape[0])
    lam, Q = np.linalg.eigh(A.toarray())
    ref = Q @ (np.exp(lam) * (Q.T @ v))
    assert relative_error(sl.expm(A.toarray()) @ v, ref) < 1e-12
    return A, v, ref


@pytest.mark.parametrize("tol", [1e-6, 1e-8, 1e-10])
def test_a_basis_ended_early_reports_an_accuracy_that_covers_its_error(slow_fall, tol):
    # The first term left out underestimates the error where the terms fall
    # slowly: the later columns add about as much again.
    A, v, ref = slow_fall
    w, info = expmv(A, v, 1.0, tol=tol)
    true = relative_error(w, ref)
    assert info.method == "lanczos" and info.krylov_dim < info.m
    assert true <= info.accuracy <= tol, (true, info.accuracy)


@pytest.mark.parametrize("t", [0.02, 0.1, 0.25])
def test_a_breakdown_step_with_a_shift_reports_the_error_of_w(t):
    # v an eigenvector of a Laplacian with its constant diagonal taken out as
    # the shift: the first column spans an invariant subspace, and the
    # step's coefficient is that of the shifted exponential, exp(-shift*t)
    # times the true one (up to 1e200 here): the recorded error must be of w.
    N = 16
    A = lap2(N, 4e3)
    x = np.sin(np.pi * np.arange(1, N + 1) / (N + 1))
    v = np.kron(x, x)
    lam = float(v @ (A @ v) / (v @ v))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w, info = expmv(A, v, t, tol=1e-8)
    assert info.breakdown and info.n_steps == 1
    assert relative_error(w, np.exp(t * lam) * v) <= 1e-12
    assert info.accuracy <= 1e-10, info.accuracy


@pytest.mark.parametrize("tol", [1e-6, 1e-10])
def test_steps_sized_for_m_skip_the_checks_that_cannot_pay(tol):
    # -iH with ||tA||_1 = 2e3: many steps, each sized for m by the basis
    # before it; such a step ends within a few columns of m if at all, so it
    # is checked near m only (a handful of small exponentials per step, not
    # one every few columns), and the result still holds tol
    k = 400
    x = np.linspace(-10.0, 10.0, k)
    h = x[1] - x[0]
    H = sp.diags([-0.5, 1.0, -0.5], [-1, 0, 1], shape=(k, k)) / h ** 2 + sp.diags(x ** 2 / 2)
    A = (-1j * H).tocsr()
    t = 2e3 / abs(A).sum(axis=0).max()
    rng = np.random.default_rng(8)
    v = rng.standard_normal(k) + 1j * rng.standard_normal(k)
    ref = sl.expm(t * A.toarray()) @ v
    w, info = expmv(A, v, t, tol=tol)
    true = relative_error(w, ref)
    assert true <= tol and true <= max(info.accuracy, 1e-14), (true, info.accuracy)
    assert info.n_steps > 10 and info.n_exponentials <= 2 * (info.n_steps + info.n_rejections), info
