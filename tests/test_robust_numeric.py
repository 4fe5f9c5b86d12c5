"""Numerical robustness: long runs, step-limit runs, entries near the limits of
the double range, and start vectors of wildly different magnitudes. Every
result is finite where the true answer is, or the run says why (the step-limit
RuntimeWarning, or krylom.error)."""
import ctypes
import os
import warnings

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp

from conftest import ptr, run_python, set_store_sparse



def workspaces(n, m):
    return np.zeros(n * (m + 2) + 5 * (m + 2) ** 2 + 7, complex), np.zeros(max(m + 2, 7), np.int32)


def integrate(km, A, t, v, m=20, tol=1e-10, anorm=None):
    """Runs krylom.krylom on the sparse A; returns (w, wsp, iwsp, warnings)."""
    set_store_sparse(A)
    n = A.shape[0]
    if anorm is None:
        anorm = float(abs(A).sum(axis=0).max())
    wsp, iwsp = workspaces(n, m)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w = km.krylom(m, t, np.asarray(v, complex), tol, anorm, wsp, iwsp, 0, 0)
    return w, wsp, iwsp, [c for c in caught if issubclass(c.category, RuntimeWarning)]


def laplacian_1d(n, neumann):
    L = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1]).tolil()
    if neumann:
        L[0, 0] = L[n - 1, n - 1] = -1
    return L.tocsr().astype(complex)


def laplacian_2d(k):
    """Dirichlet Laplacian on a k x k grid: n = k^2, about 5 n entries."""
    L1 = laplacian_1d(k, neumann=False)
    eye = sp.identity(k, format="csr")
    return (sp.kron(L1, eye) + sp.kron(eye, L1)).tocsr()


def step_limit_warnings(caught):
    return [str(c.message) for c in caught if "step limit" in str(c.message)]


# ---- long runs on diffusion matrices ----------------------------------------

@pytest.mark.parametrize("t", [1e3, 1e6, 1e9])
@pytest.mark.parametrize("neumann", [False, True], ids=["dirichlet", "neumann"])
def test_long_diffusion_runs_stay_finite_and_reach_the_steady_state(store, km, t, neumann):
    n = 100
    A = laplacian_1d(n, neumann)
    v = np.random.default_rng(0).standard_normal(n).astype(complex)
    w, wsp, iwsp, caught = integrate(km, A, t, v)
    assert np.isfinite(w).all()
    assert not step_limit_warnings(caught)
    assert wsp[7].real == t  # the whole interval was integrated
    # Diffusion never amplifies: ||exp(tA) v|| <= ||v||.
    assert np.linalg.norm(w) <= np.linalg.norm(v) * (1 + 1e-8)
    if neumann:
        # The mass is conserved on the way to the steady state, the mean.
        assert abs(w.sum() - v.sum()) <= 1e-2 * np.linalg.norm(v)
    if t <= 1e3:
        ref = scipy.linalg.expm(t * A.toarray()) @ v
    else:
        ref = np.full(n, v.mean()) if neumann else np.zeros(n)
    err = np.linalg.norm(w - ref)
    assert err <= min(10 * 1e-10 * t * np.linalg.norm(v), 1e-2 * np.linalg.norm(v))


def test_long_run_on_a_grid_that_fills_the_store(store, km):
    A = laplacian_2d(99)  # n = 9801, 48,807 entries
    assert A.nnz <= 50000
    v = np.random.default_rng(1).standard_normal(A.shape[0]).astype(complex)
    w, wsp, iwsp, caught = integrate(km, A, 1e9, v, m=30, tol=1e-8)
    assert np.isfinite(w).all() and not step_limit_warnings(caught)
    # Dirichlet: the slowest mode decays like exp(-1e9 * 2e-3); nothing is left.
    assert np.linalg.norm(w) <= 1e-6 * np.linalg.norm(v)


# ---- the step limit ---------------------------------------------------------

def test_step_limit_run_warns_and_returns_the_state_it_reached(store, km):
    n, m = 40, 2
    A = laplacian_1d(n, neumann=False) * 50
    v = np.random.default_rng(2).standard_normal(n).astype(complex)
    w, wsp, iwsp, caught = integrate(km, A, 10.0, v, m=m, tol=1e-14)
    reached = wsp[7].real
    assert iwsp[3] == 500 and 0 < reached < 10.0
    (message,) = step_limit_warnings(caught)
    assert "10" in message and repr(float(reached))[:6] in message
    assert np.isfinite(w).all()
    ref = scipy.linalg.expm(reached * A.toarray()) @ v
    assert np.linalg.norm(w - ref) <= 1e-6 * np.linalg.norm(v)


# ---- entries near the limits of the double range ----------------------------

# The error control is absolute per unit of time: with ||v|| or ||A|| near the
# overflow limit every estimate exceeds 1.2 * t_step * tol, the rejections (or
# the first step size) drive t_step below the smallest double, and the call ends
# with krylom.error "Error - step size underflow in KRYLOM." although exp(tA) v is
# finite. Reported; the sound outcome asserted here is a finite w or the warning.
STEP_COLLAPSE = pytest.mark.xfail(strict=True, raises=Exception,
                                  reason="finding: t_step collapses to 0: an error for a finite answer")

def scaled_problem():
    n = 30
    A = (sp.random(n, n, density=0.2, random_state=3) - 2 * sp.eye(n)).astype(complex).tocsr()
    v = np.ones(n, complex)
    return A, v, scipy.linalg.expm(A.toarray()) @ v


@pytest.mark.parametrize("s", [1e100, 1e150, 1e155, 1e160, 1e200, pytest.param(1e300, marks=STEP_COLLAPSE),
                               1e-100, 1e-150, 1e-160, 1e-200, 1e-300])
def test_matrix_entries_near_the_limits_give_finite_results_or_the_warning(store, km, s):
    """exp((1/s)(sA)) v = exp(A) v is finite whatever s. Before the Pade
    exponential formed its products on the scaled matrix, s = 1e155 and 1e160
    came back NaN with no warning (H*H overflowed)."""
    A, v, ref = scaled_problem()
    w, wsp, iwsp, caught = integrate(km, A * s, 1 / s, v, m=10)
    assert np.isfinite(w).all()
    if step_limit_warnings(caught):
        # The run stopped early and says where; w is exp(reached * sA) v.
        reached = wsp[7].real
        assert 0 <= reached < 1 / s
    else:
        # The error control is absolute per unit of time: the bound is tol*|t|*||v||.
        assert np.linalg.norm(w - ref) <= 10 * 1e-10 * (1 / s) * np.linalg.norm(v) + 1e-6 * np.linalg.norm(ref)


# ---- the Pade exponential at the limits (the root of the NaN above) ----------

def test_collapsing_step_ends_with_the_integrators_own_message(store, km):
    """The case of STEP_COLLAPSE as it stands: rejections drive t_step to 0,
    and krylom.krylom stops with its own text, not the engine's."""
    A, v, _ = scaled_problem()
    with pytest.raises(Exception) as info:
        integrate(km, A * 1e300, 1e-300, v, m=10)
    assert (type(info.value).__module__, type(info.value).__name__) == ("krylom", "error")
    assert str(info.value) == "Error - step size underflow in KRYLOM."


def pade(lib, h, t):
    h = np.asarray(h, complex, order="F")
    m = h.shape[0]
    wsp = np.zeros(4 * m * m + 7, complex)
    ipiv = np.zeros(m, np.int32)
    pos, nsq, iflag = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    I = lambda v: ctypes.byref(ctypes.c_int(v))
    lib.zgpadm(I(6), I(m), ctypes.byref(ctypes.c_double(t)), ptr(h), I(m), ptr(wsp), I(len(wsp)),
               ptr(ipiv), ctypes.byref(pos), ctypes.byref(nsq), ctypes.byref(iflag))
    return wsp[pos.value - 1:pos.value - 1 + m * m].reshape((m, m), order="F")


@pytest.mark.parametrize("s", [1e155, 1e200, 1e300, 1e306, 1e-155, 1e-200, 1e-300])
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_pade_of_a_huge_or_tiny_matrix_times_a_reciprocal_factor(lib, s, sign):
    """exp(t H) depends on t*H alone. With ||H|| near the overflow or the
    underflow limit and t = 1/||H|| the scaled square scale^2 * (H*H) overflowed
    or underflowed: NaN for 1e155, silently wrong for 1e300 and for 1e-200."""
    rng = np.random.default_rng(4)
    h0 = rng.standard_normal((5, 5)) + 1j * rng.standard_normal((5, 5))
    t = sign * 3.0
    ref = scipy.linalg.expm(t * h0)
    got = pade(lib, h0 * s, t / s)
    assert np.isfinite(got).all()
    assert np.abs(got - ref).max() <= 1e-12 * np.abs(ref).max()


def test_pade_in_the_ordinary_range_is_bit_for_bit_the_direct_form(lib):
    """The scaled-copy form is only taken at the limits: inside the range the
    result is the one of the stated products (checked here against the same
    matrix at a power-of-two scale, where both forms are exact transforms)."""
    rng = np.random.default_rng(5)
    h = rng.standard_normal((6, 6)) + 1j * rng.standard_normal((6, 6))
    base = pade(lib, h, 0.7)
    for k in (-400, -100, 100, 400):
        assert pade(lib, h * 2.0 ** k, 0.7 * 2.0 ** -k).tobytes() == base.tobytes()


# ---- start vectors of wildly different magnitudes ---------------------------

@pytest.mark.parametrize("pattern", [
    [1.0, 1e-300], [1e-300, 1e-310], [1e100, 1.0], [1e-150, 1e150],
    pytest.param([1e300, 1e-300], marks=STEP_COLLAPSE), pytest.param([1e306, 1.0], marks=STEP_COLLAPSE),
])
def test_start_vectors_of_wild_magnitudes(store, km, pattern):
    A, _, _ = scaled_problem()
    n = A.shape[0]
    v = np.resize(np.array(pattern, complex), n)
    w, wsp, iwsp, caught = integrate(km, A, 1.0, v, m=10)
    assert np.isfinite(w).all()
    if not step_limit_warnings(caught):
        # Compare in a scaled frame, where the reference itself stays in range.
        s = 1 / np.abs(v).max()
        ref = scipy.linalg.expm(A.toarray()) @ (v * s)
        assert np.linalg.norm(w * s - ref) <= 1e-6 * np.linalg.norm(ref)


# ---- start vectors and entries at the ends of the double range ---------------
# Found here and mended in the integrator: 4*v_norm*anorm overflowed in the
# first step size (a zero proposal, then 'null H'); 1/w_norm and 1/h_sub
# overflowed for subnormal norms ('H not finite' for a finite answer).

def test_start_vector_near_overflow_with_finite_answer(store, km):
    A, _, ref = scaled_problem()
    v = np.full(A.shape[0], 1e307, complex)
    w, wsp, iwsp, caught = integrate(km, A * 0.01, 1.0, v, m=10)
    assert np.isfinite(w).all() or step_limit_warnings(caught)


def test_subnormal_start_vector(store, km):
    A, _, _ = scaled_problem()
    v = np.full(A.shape[0], 1e-320, complex)
    w, wsp, iwsp, caught = integrate(km, A, 1.0, v, m=10)
    assert np.isfinite(w).all()


def test_subnormal_matrix_entries(store, km):
    A, v, _ = scaled_problem()
    w, wsp, iwsp, caught = integrate(km, A * 1e-320, 1.0, v, m=10)
    assert np.isfinite(w).all()
    assert np.linalg.norm(w - v) <= 1e-12 * np.linalg.norm(v)


# Found here: err_required underflowed for a subnormal t_step, a NaN estimate
# was accepted and w came back NaN with neither warning nor error; a result
# that is not finite now comes with a RuntimeWarning.
def test_huge_decaying_diagonal_is_not_nan_without_word(store, km):
    n = 50
    A = sp.identity(n, format="csr").astype(complex) * -1e300
    v = np.ones(n, complex)
    try:
        w, wsp, iwsp, caught = integrate(km, A, 1.0, v)
    except Exception as e:  # krylom.error is not in the namespace
        assert (type(e).__module__, type(e).__name__) == ("krylom", "error")
        return
    assert np.isfinite(w).all() or caught


# Found here: m near 2^31 overflowed m + 2 and 5*(m+2)^2 in the size check.
@pytest.mark.parametrize("m", [2 ** 31 - 1, 2 ** 31 - 2, -2 ** 31, 1_500_000_000])
def test_huge_krylov_dimension_is_refused_without_overflow(m):
    status, out, err = run_python(f"""
        import numpy as np, krylom
        c = krylom.cmat
        c.a[:4] = -1; c.ia[:4] = c.ja[:4] = np.arange(1, 5); c.nz[()] = 4; c.n[()] = 4
        try:
            krylom.krylom({m}, 1.0, np.ones(4, complex), 1e-7, 4.0, np.zeros(1000, complex),
                          np.zeros(100, np.int32), 0, 0)
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert status == 0, err
    assert out.strip() == "error bad sizes (in input of KRYLOM)"


# ---- norms of long vectors at the limits of the double range ---------------

@pytest.mark.parametrize("method, n", [("lanczos", 20000), ("arnoldi", 70000)])
@pytest.mark.parametrize("dtype", [float, complex])
@pytest.mark.parametrize("k_v, k_a", [(600, 0), (-600, 0), (0, 500), (0, -600), (-1000, 500)])
def test_long_vectors_scaled_to_the_limits_scale_the_result(method, n, dtype, k_v, k_a):
    """exp((t/s) (s A)) (c v) = c exp(tA) v for powers of two s, c. On vectors
    long enough for the engine's row blocks (Lanczos from 8192 entries on,
    Arnoldi from 65536), whose norms sum plain squares, squares beyond the
    double range must take the scaled norm: otherwise the norm of c v or of
    the basis of s A overflows (an error) or underflows (a false breakdown)."""
    pytest.importorskip("krylom_tools._engine")
    from krylom_tools import expmv

    lower = 1.0 if method == "lanczos" else 1.5  # 1.5: non-normal, Arnoldi
    A = sp.diags([lower, -2.0, 1.0], [-1, 0, 1], shape=(n, n), format="csr")
    if dtype is complex:
        A = (A + sp.diags([0.5j, -0.5j], [-1, 1], shape=(n, n))).tocsr()  # Hermitian for Lanczos
    v = np.cos(np.arange(n) * 0.01) + (0.3j * np.sin(np.arange(n) * 0.02) if dtype is complex else 0)
    base, _ = expmv(A, v, 3.0, tol=1e-10)
    s, c = 2.0 ** k_a, 2.0 ** k_v
    w, info = expmv(A * s, v * c, 3.0 / s, tol=1e-10)
    assert np.isfinite(w).all() and info.success
    assert info.method == method
    assert np.linalg.norm(w / c - base) <= 1e-8 * np.linalg.norm(base)
