"""phi-functions: phi(k, Z) for small dense Z against closed forms in higher
precision, and phiv / expmv(b=...) against the exponential of the augmented
matrix, a dense ODE solution and the steady state."""
import functools
import math
import warnings

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp

from conftest import bench_accuracy
from krylom_tools import AccuracyWarning, StepLimitWarning, backends, expmv, phi, phiv
from krylom_tools.records import ROUNDING

pytestmark = pytest.mark.skipif(not backends.available(), reason="phi and phiv need the engine module")

mpmath = pytest.importorskip("mpmath")


def phi_scalar_mp(k, z, r=0):
    """The r-th derivative of phi_k at z, sum_{j>=r} j!/(j-r)! z^(j-r) / (j+k)!,
    in 80-digit arithmetic (the series' cancellation for |z| <= 40 stays far
    below 40 digits)."""
    with mpmath.workdps(80):
        z = mpmath.mpc(z)
        total, j = mpmath.mpf(0), r
        while True:
            term = mpmath.factorial(j) / mpmath.factorial(j - r) * z ** (j - r) / mpmath.factorial(j + k)
            total += term
            if j > 20 + abs(z) * 3 and abs(term) < mpmath.mpf(10) ** -60 * max(abs(total), 1):
                break
            j += 1
        return complex(total)


def jordan_phi_mp(k, lam, size):
    """phi_k of the Jordan block lam*I + N of the given size: the upper
    triangular Toeplitz matrix of phi_k^(r)(lam) / r!."""
    ref = np.zeros((size, size), dtype=complex)
    for r in range(size):
        value = phi_scalar_mp(k, lam, r) / math.factorial(r)
        for i in range(size - r):
            ref[i, i + r] = value
    return ref


def rel(x, ref):
    return np.linalg.norm(x - ref) / np.linalg.norm(ref)


DIAGONALS = [
    [1.0, -1.0, 0.5],
    [1e-9, -1e-12, 0.0],
    [-30.0, -5.0, 3.0],
    [-1.0 + 2.0j, 4.0j, 0.25 - 0.5j],
]


@pytest.mark.parametrize("k", [0, 1, 2, 3, 5])
@pytest.mark.parametrize("lams", DIAGONALS, ids=["mixed", "tiny", "wide", "complex"])
def test_phi_of_diagonal_matrices_is_phi_of_the_entries(k, lams):
    Z = np.diag(lams)
    got = phi(k, Z)
    ref = np.diag([phi_scalar_mp(k, lam) for lam in lams])
    assert got.dtype == (np.complex128 if np.iscomplexobj(Z) else np.float64)
    # entrywise relative: the diagonal keeps every phi_k(lam) to a few ulps of
    # the scaled and squared approximant
    d, dr = np.diag(got), np.diag(ref)
    assert np.all(np.abs(d - dr) <= 1e-13 * np.abs(dr))
    assert np.all(got[~np.eye(len(lams), dtype=bool)] == 0)


@pytest.mark.parametrize("k", [1, 2, 4])
@pytest.mark.parametrize("lam,size", [(0.0, 3), (-2.0, 4), (1.5 - 1.0j, 3), (-10.0, 2)])
def test_phi_of_jordan_blocks_holds_the_derivatives(k, lam, size):
    Z = lam * np.eye(size) + np.eye(size, k=1)
    ref = jordan_phi_mp(k, lam, size)
    assert rel(phi(k, Z), ref) <= 1e-13


@pytest.mark.parametrize("k", [1, 2, 3])
def test_phi_recursion_on_a_nonnormal_matrix(k):
    rng = np.random.default_rng(k)
    Z = rng.standard_normal((6, 6)) * 2 + np.triu(rng.standard_normal((6, 6)), 1) * 20
    # Z phi_k(Z) = phi_{k-1}(Z) - I / (k-1)!
    lhs = Z @ phi(k, Z)
    rhs = phi(k - 1, Z) - np.eye(6) / math.factorial(k - 1)
    assert rel(lhs, rhs) <= 1e-12


@pytest.mark.parametrize("k,Z,match", [
    (-1, np.eye(2), "k must be"),
    (1.5, np.eye(2), "k must be"),
    (1, np.ones((2, 3)), "square"),
    (1, np.ones(3), "square"),
    (1, np.array([[1.0, np.nan], [0.0, 1.0]]), "not finite"),
    (1, np.array([["a"]]), "numbers"),
])
def test_phi_refuses_bad_input(k, Z, match):
    with pytest.raises(ValueError, match=match):
        phi(k, Z)


# ---- phiv -------------------------------------------------------------------

def laplacian_2d(side, scale=1.0):
    T = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(side, side))
    I = sp.eye(side)
    return (scale * (sp.kron(T, I) + sp.kron(I, T))).tocsr()


def convection_diffusion(n, peclet=40.0):
    h = 1.0 / (n + 1)
    return (sp.diags([1.0 + peclet * h, -2.0, 1.0 - peclet * h], [-1, 0, 1], shape=(n, n))
            / h ** 2).tocsr()


def schrodinger(n):
    x = np.linspace(-5, 5, n)
    H = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(n, n)) * 4 + sp.diags(x ** 2)
    return (-1j * H).tocsr()


def augmented_reference(A, B, t):
    """[I 0] expm(t M) [b_0; e_p], M = [[A, W], [0, J]], W = [b_p .. b_1]."""
    n, q = B.shape
    p = q - 1
    dtype = complex if np.iscomplexobj(A.data) or np.iscomplexobj(B) else float
    M = np.zeros((n + p, n + p), dtype=dtype)
    M[:n, :n] = A.toarray()
    M[:n, n:] = B[:, :0:-1]
    M[n:, n:] = np.eye(p, k=1)
    x0 = np.zeros(n + p, dtype=dtype)
    x0[:n] = B[:, 0]
    x0[-1] = 1.0
    return (scipy.linalg.expm(t * M) @ x0)[:n]


PROBLEMS = {
    "heat": lambda: laplacian_2d(12, 30.0),            # n = 144, symmetric
    "convection": lambda: convection_diffusion(130),   # far from normal
    "schrodinger": lambda: schrodinger(120),           # complex, -i H
    "small": lambda: convection_diffusion(40),         # the dense path
}


@pytest.mark.parametrize("name", list(PROBLEMS))
@pytest.mark.parametrize("p", [1, 2, 4])
@pytest.mark.parametrize("tnorm", [1.0, 30.0])
def test_phiv_is_the_augmented_exponential(name, p, tnorm):
    A = PROBLEMS[name]()
    n = A.shape[0]
    rng = np.random.default_rng(p)
    B = rng.standard_normal((n, p + 1))
    t = tnorm / abs(A).sum(axis=0).max()
    tol = 1e-9
    w, info = phiv(A, B, t, tol=tol)
    ref = augmented_reference(A, B, t)
    err = rel(w, ref)
    assert w.shape == (n,)
    assert w.dtype == (np.complex128 if name == "schrodinger" else np.float64)
    assert info.success
    # honest: the true error within 10 times the accuracy reported, itself within tol
    assert err <= 10 * info.accuracy
    assert info.accuracy <= 1.2 * tol


def phi_steps(A, B, t, tol, basis, shape, dimension="fixed", m=20):
    """The engine's time steps on A's own Krylov space, called directly: w
    and the stats (errors relative to ||w||)."""
    from krylom_tools import _engine

    n, q = B.shape
    p = q - 1
    A = A.tocsr()
    A.sort_indices()
    dtype = np.complex128 if np.iscomplexobj(A.data) or np.iscomplexobj(B) else np.float64
    W = np.ascontiguousarray(B[:, :0:-1].astype(dtype).ravel(order="F"))
    x0 = np.zeros(n + p, dtype=dtype)
    x0[:n] = B[:, 0]
    x0[-1] = 1.0
    op = (A.indptr.astype(np.int64), A.indices.astype(np.int32), A.data)
    x, stats = _engine.run_phi_steps(op, W, x0, t, m=m, tol=tol / abs(t),
                                     anorm=float(abs(A).sum(axis=0).max()), basis=basis,
                                     shape=shape, dimension=dimension)
    return x[:n], stats


STEP_PROBLEMS = {
    "heat": (lambda: laplacian_2d(12, 30.0), "lanczos", "hermitian"),
    "schrodinger": (lambda: schrodinger(120), "lanczos", "-ih"),
    "convection": (lambda: convection_diffusion(130), "arnoldi", "general"),
}


@functools.lru_cache(maxsize=None)
def step_problem(name, p, tnorm):
    """A, B, t and the reference of a problem of STEP_PROBLEMS."""
    A = STEP_PROBLEMS[name][0]()
    n = A.shape[0]
    B = np.random.default_rng(p).standard_normal((n, p + 1))
    t = tnorm / abs(A).sum(axis=0).max()
    if name == "schrodinger":
        t = -t  # backwards in time
    return A, B, t, augmented_reference(A, B, t)


@pytest.mark.parametrize("name", list(STEP_PROBLEMS))
@pytest.mark.parametrize("p", [1, 2, 4])
@pytest.mark.parametrize("tnorm", [0.5, 30.0, 400.0])
@pytest.mark.parametrize("dimension", ["fixed", "adaptive"])
def test_phi_steps_are_the_augmented_exponential(name, p, tnorm, dimension):
    _, basis, shape = STEP_PROBLEMS[name]
    A, B, t, ref = step_problem(name, p, tnorm)
    w, s = phi_steps(A, B, t, 1e-9, basis, shape, dimension)
    err = rel(w, ref)
    assert s.t_reached == t and not s.step_limit
    # the summed local errors (relative to ||w||) hold the true error
    assert err <= 10 * max(s.sum_err, 1e-15)
    assert s.sum_err <= 1.2e-9
    # p products for the sources in every step besides the basis
    assert s.n_products >= s.n_steps * (p + 1)


@pytest.mark.parametrize("sources", ["b_0 = 0", "b_1 = 0", "b_0 = b_1 = 0"])
@pytest.mark.parametrize("name", ["heat", "convection"])
def test_phi_steps_with_zero_vectors_among_the_columns(name, sources):
    make, basis, shape = STEP_PROBLEMS[name]
    A = make()
    n = A.shape[0]
    B = np.random.default_rng(5).standard_normal((n, 4))
    if "b_0" in sources:
        B[:, 0] = 0.0
    if "b_1" in sources:
        B[:, 1] = 0.0
    t = 50.0 / abs(A).sum(axis=0).max()
    w, s = phi_steps(A, B, t, 1e-10, basis, shape, "adaptive", m=30)
    assert rel(w, augmented_reference(A, B, t)) <= 10 * max(s.sum_err, 1e-15)


def test_phi_steps_of_a_source_in_an_invariant_subspace_are_exact():
    # A v = -v: the source's part of the state stays in span{v}, and the
    # basis breaks down at its first column
    A = sp.block_diag([laplacian_2d(10, 1.0), -sp.eye(50)]).tocsr()
    B = np.zeros((A.shape[0], 2))
    B[100:, 1] = 1.0
    t = 3.0
    w, s = phi_steps(A, B, t, 1e-10, "lanczos", "hermitian", m=20)
    exact = np.zeros(A.shape[0])
    exact[100:] = (1.0 - math.exp(-t))  # t phi_1(-t)
    assert s.breakdown
    assert rel(w, exact) <= 1e-14


def sparse_augmented_reference(A, B, t):
    """[I 0] exp(t M) [b_0; e_p] by SciPy's expm_multiply on the sparse M (for
    orders beyond the dense reference)."""
    import scipy.sparse.linalg

    n, q = B.shape
    p = q - 1
    J = sp.eye(p, k=1, format="csr")
    M = sp.bmat([[A, sp.csr_matrix(B[:, :0:-1])], [None, J]], format="csr")
    x0 = np.zeros(n + p, dtype=M.dtype)
    x0[:n] = B[:, 0]
    x0[-1] = 1.0
    return scipy.sparse.linalg.expm_multiply(t * M, x0)[:n]


LONG_PROBLEMS = {  # n >= 65536: the row-blocked space
    "heat": lambda: laplacian_2d(260, 1.0),              # Lanczos
    "convection": lambda: convection_diffusion(70000),   # Arnoldi
    "schrodinger": lambda: schrodinger(70000),           # complex, -i H
}


@pytest.mark.parametrize("name,long", [("heat", False), ("convection", False), ("schrodinger", False),
                                       ("heat", True), ("convection", True), ("schrodinger", True)])
@pytest.mark.parametrize("p", [1, 2])
def test_phiv_gives_the_same_bits_on_any_number_of_threads(name, long, p):
    A = LONG_PROBLEMS[name]() if long else PROBLEMS[name]()
    n = A.shape[0]
    B = np.random.default_rng(p).standard_normal((n, p + 1))
    t = 16.0 / abs(A).sum(axis=0).max()
    tol = 1e-8
    runs = [phiv(A, B, t, tol=tol, threads=k) for k in (1, 2, 4)]
    w, info = runs[0]
    for w_k, info_k in runs[1:]:
        assert np.array_equal(w_k, w)
        assert (info_k.n_products, info_k.n_steps, info_k.accuracy) == (info.n_products, info.n_steps,
                                                                         info.accuracy)
    ref = sparse_augmented_reference(A, B, t) if long else augmented_reference(A, B, t)
    assert info.success
    assert rel(w, ref) <= 10 * info.accuracy
    assert info.accuracy <= 1.2 * tol


@pytest.mark.parametrize("p", [1, 2, 4])
@pytest.mark.parametrize("kind", ["hermitian", "-ih"])
def test_phiv_on_a_normal_matrix_matches_higher_precision(p, kind):
    # diagonal A: w_i = sum_k t^k phi_k(t lambda_i) b_k,i, each in 80 digits
    n = 120
    rng = np.random.default_rng(p + 10)
    t = 0.7
    if kind == "hermitian":
        lam = -np.sort(rng.random(n)) * 40.0 / t
        lam[:3] = [0.0, -1e-9, -35.0 / t]
    else:
        lam = -1j * (rng.random(n) - 0.5) * 60.0 / t
    A = sp.diags(lam).tocsr()
    B = rng.standard_normal((n, p + 1))
    w, info = phiv(A, B, t, tol=1e-10)
    ref = np.array([sum(t ** k * phi_scalar_mp(k, t * lam[i]) * B[i, k] for k in range(p + 1))
                    for i in range(n)])
    assert info.method == "lanczos"
    assert info.success
    assert rel(w, ref) <= 10 * info.accuracy
    assert info.accuracy <= 1.2e-10


def phi_closed_mp(k, x):
    """phi_k(x) of a real x as (e^x - sum_{j<k} x^j/j!) / x^k in 150 digits
    (its cancellation for |x| <= 1e-9 and k <= 4 stays below 60 digits)."""
    with mpmath.workdps(150):
        x = mpmath.mpf(x)
        if x == 0:
            return 1.0 / math.factorial(k)
        poly = sum(x ** j / mpmath.factorial(j) for j in range(k))
        return float((mpmath.exp(x) - poly) / x ** k)


@pytest.mark.parametrize("p", [2, 4])
def test_phiv_on_a_hermitian_matrix_at_a_tight_tol_matches_higher_precision(p):
    # ||tA||_1 = 300, tol 1e-12 (15 times the smallest tol): the steps on A's
    # own space, their rounding within what they report
    n, t, tol = 120, 0.7, 1e-12
    rng = np.random.default_rng(p + 20)
    lam = -np.sort(rng.random(n)) * 300.0 / t
    lam[:3] = [0.0, -1e-9, -300.0 / t]
    A = sp.diags(lam).tocsr()
    B = rng.standard_normal((n, p + 1))
    w, info = phiv(A, B, t, tol=tol)
    ref = np.array([sum(t ** k * phi_closed_mp(k, t * lam[i]) * B[i, k] for k in range(p + 1))
                    for i in range(n)])
    assert info.method == "lanczos"
    assert rel(w, ref) <= info.accuracy <= 1.2 * tol


@pytest.mark.parametrize("name,tnorm,p,tol,method", [
    ("heat", 30.0, 1, 1e-13, "lanczos"), ("heat", 30.0, 2, 1e-11, "lanczos"),
    ("heat", 30.0, 2, 1e-12, "arnoldi"), ("heat", 30.0, 4, 1e-12, "arnoldi"),
    ("heat", 3e3, 4, 3e-12, "lanczos"), ("heat", 30.0, 4, 2e-14, "arnoldi"),
    ("heat", 300.0, 2, 5e-13, "lanczos"), ("heat", 300.0, 4, 1e-12, "lanczos"),
    ("heat", 300.0, 4, 5e-13, "arnoldi"),
    ("schrodinger", 30.0, 1, 1e-13, "lanczos"), ("schrodinger", 300.0, 2, 3e-12, "lanczos"),
    ("schrodinger", 300.0, 2, 1.5e-12, "arnoldi"), ("schrodinger", 300.0, 4, 1e-11, "lanczos"),
    ("schrodinger", 300.0, 4, 5e-12, "arnoldi"),
])
def test_phiv_at_tight_tolerances_on_a_normal_matrix(name, tnorm, p, tol, method):
    # with two sources or more a tight tol, or one near the smallest tol
    # (2^-52 ||tA||_1: 6.7e-13 at 3000, 6.7e-14 at 300), runs on the
    # augmented operator, whose Arnoldi steps do not round the cancelling
    # polynomial terms; the steps go nearer for a Hermitian A, below 1e-12
    # too from ||tA||_1 = 64 on (down to 4 and 10 times the floor for p = 2
    # and p = 4). A tol within ROUNDING times the floor is met but not vouched
    # for: said so.
    A, B, t, ref = step_problem(name, p, tnorm)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, info = phiv(A, B, t, tol=tol)
    assert info.method == method
    assert rel(w, ref) <= min(10 * info.accuracy, tol)
    assert info.accuracy <= 1.2 * max(tol, ROUNDING * info.floor)
    near_floor = ROUNDING * info.floor > 1.2 * tol
    assert [c.category for c in caught] == [AccuracyWarning] * near_floor


@pytest.mark.parametrize("tnorm,p,tol", [
    (1.0, 2, 1e-12), (1.0, 4, 3e-14), (8.0, 4, 1e-12), (8.0, 4, 3e-13), (16.0, 2, 1e-12),
    (16.0, 2, 2e-13), (30.0, 2, 1e-12), (30.0, 4, 1e-12), (400.0, 2, 1e-12), (400.0, 4, 1e-11),
])
def test_phiv_at_tight_tolerances_on_a_nonnormal_matrix(tnorm, p, tol):
    # a general A takes the steps on its own space at tight tols up to
    # ||tA||_1 = 16 (p = 2) or 8 (p >= 3) and down to 30 or 100 times the
    # floor, their rounding part of what they report; beyond, the augmented
    # operator
    A, B, t, ref = step_problem("convection", p, tnorm)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, info = phiv(A, B, t, tol=tol)
    assert info.method == "arnoldi"
    assert rel(w, ref) <= min(10 * info.accuracy, tol)
    assert info.accuracy <= 1.2 * max(tol, ROUNDING * info.floor)
    near_floor = ROUNDING * info.floor > 1.2 * tol
    assert [c.category for c in caught] == [AccuracyWarning] * near_floor


def test_phiv_reports_the_rounding_of_cancelling_source_terms():
    # Schroedinger at ||tA||_1 = 1e4, p = 4: about 240 steps of |h| ||A|| near
    # 40, where the terms h^j / j! w_j and the phi_4 term cancel; their
    # rounding, not the Krylov error, sets w's error, and the report must
    # cover it.
    n = 1024
    x = np.linspace(-10, 10, n)
    h = x[1] - x[0]
    H = sp.diags([-0.5, 1.0, -0.5], [-1, 0, 1], shape=(n, n)) / h ** 2 + sp.diags(x ** 2 / 2)
    A = (-1j * H).tocsr()
    rng = np.random.default_rng(4)
    B = rng.standard_normal((n, 5)) + 1j * rng.standard_normal((n, 5))
    t = 1e4 / float(abs(A).sum(axis=0).max())
    ref = sparse_augmented_reference(A, B, t)
    # the reference checked by a second route, two half steps: within a tenth
    # of the error judged (SciPy's norm estimate is randomised, so the two
    # routes' difference varies between runs, 9e-12 to 2.2e-11 seen)
    half = sparse_augmented_reference(A, B, t / 2)
    B_half = B.copy()
    B_half[:, 0] = half
    for k in range(1, 5):  # the sources' Taylor coefficients at t/2
        B_half[:, k] = sum(B[:, k + j] * (t / 2) ** j / math.factorial(j) for j in range(5 - k))
    assert rel(sparse_augmented_reference(A, B_half, t / 2), ref) < 1e-10
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", AccuracyWarning)
        w, info = phiv(A, B, t, tol=1e-8)
    assert info.method == "lanczos"
    assert rel(w, ref) <= info.accuracy <= 1e-8


@pytest.mark.parametrize("p", [1, 2, 4])
def test_phiv_at_several_times_on_a_hermitian_matrix(p):
    A = laplacian_2d(12, 30.0)
    n = A.shape[0]
    B = np.random.default_rng(p + 20).standard_normal((n, p + 1))
    anorm = abs(A).sum(axis=0).max()
    times = np.array([0.3, 4.0, 40.0, 400.0]) / anorm
    W, info = phiv(A, B, times, tol=1e-9)
    assert info.method == "lanczos" and len(info.intervals) == len(times)
    for i, ti in enumerate(times):
        err = rel(W[i], augmented_reference(A, B, ti))
        assert err <= 10 * info.intervals[i].accuracy
        assert info.intervals[i].accuracy <= 1.2e-9


@pytest.mark.parametrize("p", [1, 3])
def test_phiv_agrees_with_the_dense_phi_functions(p):
    A = convection_diffusion(110)
    n = A.shape[0]
    rng = np.random.default_rng(7)
    B = rng.standard_normal((n, p + 1)) + 1j * rng.standard_normal((n, p + 1))
    t = 2e-3
    w, info = phiv(A, B, t, tol=1e-10)
    Ad = A.toarray()
    ref = sum(t ** k * phi(k, t * Ad) @ B[:, k] for k in range(p + 1))
    assert w.dtype == np.complex128
    assert rel(w, ref) <= 10 * max(info.accuracy, 1e-13)


def test_phiv_polynomial_source_matches_a_dense_ode_solution():
    from scipy.integrate import solve_ivp

    A = convection_diffusion(120, peclet=20.0)
    n = A.shape[0]
    rng = np.random.default_rng(3)
    B = rng.standard_normal((n, 4))  # u(0), then g(t) = b_1 + b_2 t + b_3 t^2 / 2
    times = np.array([2e-4, 5e-4, 1e-3])
    Ad = A.toarray()

    def rhs(s, u):
        return Ad @ u + B[:, 1] + B[:, 2] * s + B[:, 3] * s ** 2 / 2

    sol = solve_ivp(rhs, (0, times[-1]), B[:, 0], t_eval=times, method="DOP853",
                    rtol=1e-13, atol=1e-13)
    W, info = phiv(A, B, times, tol=1e-10)
    assert W.shape == (3, n)
    assert len(info.intervals) == 3
    for i in range(3):
        # the ODE solver's own error is about 1e-13 at these settings
        assert rel(W[i], sol.y[:, i]) <= 1e-11


@pytest.mark.parametrize("side", [10, 20])
def test_constant_source_reaches_the_steady_state(side):
    A = laplacian_2d(side)
    n = A.shape[0]
    b = np.random.default_rng(side).random(n)
    steady = -sp.linalg.spsolve(A.tocsc(), b)
    # the slowest mode decays as exp(-2 pi^2 t / (side + 1)^2 * ...): t = 5e3 is far past it
    v = np.zeros(n)
    w, info = expmv(A, v, 5e3, b=b, tol=1e-10)
    assert rel(w, steady) <= 1e-8
    w2, _ = phiv(A, np.column_stack([v, b]), 5e3, tol=1e-10)
    assert rel(w2, steady) <= 1e-8


def test_expmv_with_a_source_per_column_and_a_polynomial_source():
    A = convection_diffusion(100)
    n = A.shape[0]
    rng = np.random.default_rng(11)
    V = rng.standard_normal((n, 2))
    Bc = rng.standard_normal((n, 2))
    t = 1e-3
    W, info = expmv(A, V, t, b=Bc, tol=1e-10)
    assert W.shape == (n, 2)
    for j in range(2):
        ref = augmented_reference(A, np.column_stack([V[:, j], Bc[:, j]]), t)
        assert rel(W[:, j], ref) <= 1e-9
    # one source for every column
    W1, _ = expmv(A, V, t, b=Bc[:, 0], tol=1e-10)
    ref = augmented_reference(A, np.column_stack([V[:, 1], Bc[:, 0]]), t)
    assert rel(W1[:, 1], ref) <= 1e-9
    # b(t) = b_0 + b_1 t: B = [v, b_0, b_1]
    Bp = rng.standard_normal((n, 2))
    w, _ = expmv(A, V[:, 0], t, b=Bp, tol=1e-10)
    ref = augmented_reference(A, np.column_stack([V[:, 0], Bp]), t)
    assert rel(w, ref) <= 1e-9


def test_zero_sources_are_the_exponential():
    A = convection_diffusion(100)
    v = np.random.default_rng(0).standard_normal(100)
    w, info = phiv(A, np.column_stack([v, np.zeros((100, 2))]), 1e-3)
    ref, _ = expmv(A, v, 1e-3)
    assert np.array_equal(w, ref)


@pytest.mark.parametrize("B,match", [
    (np.ones(100), r"shape \(n, p \+ 1\)"),
    (np.ones((99, 2)), r"shape \(n, p \+ 1\)"),
    (np.ones((100, 0)), r"shape \(n, p \+ 1\)"),
    (np.ones((100, 2, 1)), r"shape \(n, p \+ 1\)"),
    (np.array([[np.nan, 1.0]] * 100), "not finite"),
    (np.broadcast_to(np.ones((100, 1)), (100, 10 ** 15)), "memory"),
])
def test_phiv_refuses_bad_input(B, match):
    with pytest.raises(ValueError, match=match):
        phiv(convection_diffusion(100), B, 1.0)


@pytest.mark.parametrize("kwargs,match", [
    (dict(b=np.ones(99)), "b must be"),
    (dict(b=np.ones((100, 3, 2))), "b must be"),
    (dict(b=np.array([np.inf] + [0.0] * 99)), "not finite"),
])
def test_expmv_refuses_a_bad_source(kwargs, match):
    with pytest.raises(ValueError, match=match):
        expmv(convection_diffusion(100), np.ones(100), 1.0, **kwargs)


def test_phiv_refuses_a_matrix_free_operator():
    A = convection_diffusion(100)
    with pytest.raises(ValueError, match="stored matrix"):
        phiv(lambda x: A @ x, np.ones((100, 2)), 1.0)


@pytest.mark.parametrize("call,name", [
    (lambda A, b: phiv(A, np.column_stack([np.zeros(len(b)), b]), 10.0, max_steps=2), "phiv"),
    (lambda A, b: expmv(A, np.zeros(len(b)), 10.0, b=b, max_steps=2), "expmv"),
])
def test_a_spent_budget_warns_naming_the_function_from_the_callers_line(call, name):
    A = convection_diffusion(100)
    b = np.ones(100)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, info = call(A, b)
    assert info.step_limit and not info.success and 0 < info.t_reached < 10.0
    limit = [c for c in caught if issubclass(c.category, StepLimitWarning)][0]
    assert str(limit.message).startswith(name + ": the step budget of 2 steps")
    assert all(c.filename == __file__ for c in caught)
    # w is the result at the time reached
    ref = augmented_reference(A, np.column_stack([np.zeros(100), b]), info.t_reached)
    assert rel(w, ref) <= 1e-6


def heat_1d_exact(n):
    """The Dirichlet 1-D heat matrix scaled by (n+1)^2 and u(t) of
    u' = A u + b, u(0) = v, from its sine transform (eigenpairs in closed form)."""
    A = sp.diags([np.ones(n - 1), -2.0 * np.ones(n), np.ones(n - 1)], [-1, 0, 1],
                 format="csr") * (n + 1.0) ** 2
    j = np.arange(1, n + 1)
    Q = np.sqrt(2.0 / (n + 1)) * np.sin(np.outer(j, j) * np.pi / (n + 1))
    lam = -4.0 * (n + 1.0) ** 2 * np.sin(j * np.pi / (2.0 * (n + 1))) ** 2

    def exact(v, b, t):
        return Q @ (np.exp(t * lam) * (Q.T @ v) + np.expm1(t * lam) / lam * (Q.T @ b))
    return A, exact


@pytest.mark.skipif(not backends.available(), reason="the engine module is not built")
@pytest.mark.parametrize("start", ["zero", "random"])
@pytest.mark.parametrize("t,tol", [(1.0, 1e-8), (10.0, 1e-8), (10.0, 1e-6), (100.0, 1e-6)])
def test_a_source_near_its_steady_state_is_as_accurate_as_reported(start, t, tol):
    # ||tA|| up to 1.6e7: w settles at -A^-1 b long before t, where a tail of
    # the augmented vector far smaller than w let the error reach 20 times
    # the reported accuracy (and tol) without a warning
    n = 200
    A, exact = heat_1d_exact(n)
    b = np.ones(n)
    v = np.zeros(n) if start == "zero" else np.random.default_rng(3).standard_normal(n)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, info = expmv(A, v, t, b=b, tol=tol)
    true = rel(w, exact(v, b, t))
    assert true <= 2.0 * info.accuracy
    assert info.accuracy <= tol and not caught



@functools.lru_cache(maxsize=None)
def _bench_accuracy():
    """bench/accuracy.py, where long double is wider than double."""
    module = bench_accuracy()
    if not module.LONG_DOUBLE:
        pytest.skip("long double is double here")
    return module


def grown_problem(name, n, p, tnorm, seed):
    acc = _bench_accuracy()
    A = sp.csr_matrix(-acc.grcar(n) if name == "-grcar" else acc.jordan(n, 20, -1.0, 3.0))
    B = np.random.default_rng(seed).standard_normal((n, p + 1))
    return A, B, tnorm / float(abs(A).sum(axis=0).max())


@functools.lru_cache(maxsize=None)
def long_double_phi(name, n, p, tnorm, seed, fraction):
    """w at fraction * t by long-double Taylor sums of the augmented matrix
    over substeps of ||hM||_1 <= 0.5, and its relative difference from
    substeps of 0.25."""
    acc = _bench_accuracy()
    A, B, t = grown_problem(name, n, p, tnorm, seed)
    M, x0 = acc.augmented(A, B)
    w = acc.taylor_long_double(M, x0, fraction * t, 0.5)[:n]
    w2 = acc.taylor_long_double(M, x0, fraction * t, 0.25)[:n]
    size = np.linalg.norm(np.asarray(w, dtype=float))
    return np.asarray(w, dtype=float), float(np.linalg.norm(np.asarray(w - w2, dtype=float))) / size


def honest(w, info, ref, caught):
    """The true error within 1.05 times the accuracy reported, or a warning."""
    warned = any(issubclass(c.category, AccuracyWarning) for c in caught)
    return warned or rel(w, ref) <= 1.05 * info.accuracy


@pytest.mark.parametrize("name,seed", [("jordan20x3", 0), ("jordan20x3", 1), ("-grcar", 0)])
def test_phiv_checks_a_nonnormal_w_that_grows_past_its_bound(name, seed):
    # the augmented operator's second run starts with the tail the size of the
    # grown w: ||x|| barely grows and the run's own check of amplification
    # does not see w grow by orders from b_0
    A, B, t = grown_problem(name, 120, 2, 100.0, seed)
    ref, spread = long_double_phi(name, 120, 2, 100.0, seed, 1.0)
    assert spread <= 1e-15
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, info = phiv(A, B, t, tol=1e-12)
    assert honest(w, info, ref, caught)


@pytest.mark.parametrize("tol", [1e-6, 1e-10])
def test_phiv_sequence_on_a_nonnormal_matrix_carries_amplified_errors(tol):
    # each time starts from the previous result: its error, relative to a
    # w that the far-from-normal A does not amplify alike, grows by orders
    # over the next interval
    A, B, t = grown_problem("-grcar", 100, 1, 1000.0, 5)
    fractions = (0.25, 0.5, 1.0)
    refs = [long_double_phi("-grcar", 100, 1, 1000.0, 5, f) for f in fractions]
    assert max(spread for _, spread in refs) <= 1e-3 * tol
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        W, info = phiv(A, B, [f * t for f in fractions], tol=tol)
    for i, (ref, _) in enumerate(refs):
        assert honest(W[i], info.intervals[i], ref, caught), i
