"""The Krylov integrator through krylom.krylom: accuracy against dense
references, the statistics and their invariants, breakdown, step limit,
trace texts, and the guarded inputs."""
import re
import warnings

import numpy as np
import pytest
import scipy.linalg as sla
import scipy.sparse as sp

from conftest import matrix_path, set_store_sparse

STAT_NAMES = ["products", "exponentials", "squarings", "steps", "rejections", "breakdown", "mbrkdwn"]


def workspaces(n, m):
    return (np.zeros(n * (m + 2) + 5 * (m + 2) ** 2 + 7, complex),
            np.zeros(max(m + 2, 7), np.int32))


def run(km, A, v, t, m, tol=1e-10, anorm=None, itrace=0):
    """Loads A, integrates, returns (w, wsp, iwsp)."""
    set_store_sparse(A)
    n = A.shape[0]
    if anorm is None:
        anorm = abs(sp.csc_matrix(A)).sum(axis=0).max()
    wsp, iwsp = workspaces(n, m)
    w = km.krylom(m, t, np.asarray(v, complex), tol, anorm, wsp, iwsp, itrace, 0)
    return w, wsp, iwsp


def rng(seed=1):
    return np.random.default_rng(seed)


def laplacian_1d(n):
    return sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1]) * (n + 1) ** 2 / 1e4


def laplacian_2d(k):
    L = sp.diags([np.ones(k - 1), -2 * np.ones(k), np.ones(k - 1)], [-1, 0, 1])
    I = sp.identity(k)
    return sp.kron(L, I) + sp.kron(I, L)


def random_complex(n, seed=2):
    r = rng(seed)
    A = sp.random(n, n, density=0.08, random_state=seed, format="coo")
    vals = r.standard_normal(A.nnz) + 1j * r.standard_normal(A.nnz)
    return sp.coo_matrix((vals, (A.row, A.col)), shape=(n, n)) - 2 * sp.identity(n)


def schrodinger(n, seed=3):
    H = random_complex(n, seed)
    H = (H + H.conj().T) / 2
    return -1j * H


def markov(n, seed=4):
    r = rng(seed)
    Q = sp.random(n, n, density=0.1, random_state=seed, format="csr")
    Q.data = r.random(Q.nnz)
    Q.setdiag(0)
    Q.eliminate_zeros()
    return (Q - sp.diags(np.asarray(Q.sum(axis=0)).ravel())).tocoo()


def nilpotent(n):
    return sp.diags([np.ones(n - 1)], [1])


FAMILIES = {
    "random": (random_complex, 60),
    "lap1d": (laplacian_1d, 100),
    "lap2d": (laplacian_2d, 10),
    "schrodinger": (schrodinger, 80),
    "markov": (markov, 50),
    "nilpotent": (nilpotent, 45),
}


@pytest.mark.filterwarnings("error::RuntimeWarning")
@pytest.mark.parametrize("family", sorted(FAMILIES))
@pytest.mark.parametrize("m,t,tol", [
    (4, 0.3, 1e-6), (10, 1.0, 1e-10), (30, -2.5, 1e-12), (40, 1e-6, 1e-8), (20, 40.0, 1e-9),
])
def test_against_dense_exponential(km, store, family, m, t, tol):
    make, size = FAMILIES[family]
    A = sp.coo_matrix(make(size))
    n = A.shape[0]
    if m >= n:
        pytest.skip("m must stay below n")
    v = rng(5).standard_normal(n) + 1j * rng(6).standard_normal(n)
    ref = sla.expm(t * A.toarray()) @ v
    w, wsp, iwsp = run(km, A, v, t, m, tol)
    scale = max(np.linalg.norm(v), np.linalg.norm(ref), wsp[8].real * np.linalg.norm(v))
    assert w.shape == (n,) and w.dtype == np.complex128
    assert np.linalg.norm(w - ref) <= 50 * tol * max(1.0, abs(t)) * scale
    assert wsp[7].real == pytest.approx(t, rel=1e-14)
    # every attempt is an exponential; a step without breakdown costs m + 1 products
    assert iwsp[1] == iwsp[3] + iwsp[4]
    if iwsp[5] == 0:
        assert iwsp[0] == (m + 1) * iwsp[3]
    assert 0 < wsp[0].real <= wsp[1].real <= abs(t)


def test_t_zero_returns_v_without_products(km, store):
    A = laplacian_1d(20)
    v = rng().standard_normal(20) + 0j
    for t in (0.0, -0.0):
        w, wsp, iwsp = run(km, A, v, t, 5)
        assert np.array_equal(w, v)
        assert list(wsp[:8]) == [0] * 8 and wsp[8] == 1 and wsp[9] == 1
        assert list(iwsp[:7]) == [0, 0, 0, 0, 0, 0, 5]


def test_zero_vector_gives_zero(km, store):
    w, wsp, iwsp = run(km, laplacian_1d(20), np.zeros(20), 3.0, 5)
    assert not w.any()
    assert not wsp[:10].any()
    assert list(iwsp[:7]) == [0, 0, 0, 0, 0, 0, 5]


def test_negative_time(km, store):
    A = random_complex(40)
    v = rng().standard_normal(40) + 0j
    w, wsp, iwsp = run(km, A, v, -1.5, 12)
    assert np.allclose(w, sla.expm(-1.5 * A.toarray()) @ v, rtol=0, atol=1e-8 * np.linalg.norm(w))
    assert wsp[7].real == -1.5
    assert wsp[0].real > 0 and wsp[1].real > 0


def test_happy_breakdown(km, store, capfd):
    diag = np.array([-1.0, -2.0, -3.0, -0.5, -4.0, -6.0] + [-1.0] * 14)
    A = sp.diags(diag)
    v = np.zeros(20, complex)
    v[[0, 2, 5]] = [1.0, 2.0, -1.0]
    w, wsp, iwsp = run(km, A, v, 2.0, 8, tol=1e-9)
    out = capfd.readouterr().out
    assert re.fullmatch(r"happy breakdown: mbrkdwn = 3  h = \S+\n", out)
    assert np.allclose(w, np.exp(2.0 * diag) * v, rtol=1e-12, atol=1e-14)
    assert iwsp[3] == 1 and iwsp[5] == 1 and iwsp[6] == 3 and iwsp[0] == 3
    assert wsp[6] == 0
    anorm = 6.0
    assert wsp[4].real == max(1e-9, anorm * 2.0 ** -52)


def test_breakdown_threshold_follows_small_norms(km, store):
    """A slow process (norm near 1e-8) must not be declared invariant at once."""
    A = 1e-8 * laplacian_2d(8) * 1e4 / 81
    v = rng().random(64) + 0j
    t = 3e5
    w, wsp, iwsp = run(km, A, v, t, 10, tol=1e-10)
    ref = sla.expm(t * A.toarray()) @ v
    assert iwsp[5] == 0
    assert np.linalg.norm(w - ref) <= 1e-7 * np.linalg.norm(ref)


def test_step_limit_warns_and_reports_time(km, store):
    A = schrodinger(30) * 100
    v = np.ones(30, complex)
    with pytest.warns(RuntimeWarning, match="step limit"):
        w, wsp, iwsp = run(km, A, v, 1e3, 2, tol=1e-10)
    assert iwsp[3] == 500
    assert 0 < wsp[7].real < 1e3
    assert np.isfinite(w).all()


@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_m_equal_one(km, store):
    """m = 1 keeps a usable step exponent (1) in every row of the estimate; a
    one-dimensional Krylov space is a first-order method, so steps stay short."""
    A = random_complex(10)
    v = np.ones(10, complex)
    t = 1e-8
    w, wsp, iwsp = run(km, A, v, t, 1, tol=1e-8)
    assert iwsp[3] > 1 and wsp[7].real == pytest.approx(t, rel=1e-12)
    assert np.linalg.norm(w - sla.expm(t * A.toarray()) @ v) <= 1e-14 * np.linalg.norm(v)


def test_small_tolerance_is_raised(km, store):
    A = random_complex(30)
    v = np.ones(30, complex)
    w0, wsp0, _ = run(km, A, v, 1.0, 8, tol=0.0)
    w1, wsp1, _ = run(km, A, v, 1.0, 8, tol=2.0 ** -26)
    assert np.array_equal(w0, w1) and np.array_equal(wsp0[:10], wsp1[:10])


def test_first_step_size_formula(km, store, capfd):
    """First step: ((m+1)/2.72)^(m+1) * sqrt(6.28 (m+1)), then cut to two digits."""
    A = laplacian_1d(50)
    v = np.ones(50, complex)
    m, tol, anorm = 6, 1e-7, 4.0
    run(km, A, v, 1e3, m, tol=tol, anorm=anorm, itrace=1)
    out = capfd.readouterr().out.splitlines()
    fact = ((m + 1) / 2.72) ** (m + 1) * np.sqrt(6.28 * (m + 1))
    x = (1 / anorm) * (fact * tol / (4 * np.linalg.norm(v) * anorm)) ** (1 / m)
    e = np.log10(x) - 0.31622776601683794
    k = int(np.trunc(e + 0.5) if e > 0 else np.trunc(e - 0.5))
    p = 10.0 ** (k - 1)
    first = np.trunc(x / p + 0.55) * p
    tried = [float(l.split("=")[1]) for l in out if l.startswith(("t_step =", "step_size ="))]
    assert tried[0] == first


def two_digits(x):
    """True when x has at most two significant digits (up to the rounding of
    the product of those digits with their power of ten)."""
    return abs(float("%.2g" % x) - x) <= 4e-16 * x


def test_trace_texts(km, store, capfd):
    A = random_complex(40)
    v = np.ones(40, complex)
    # an anorm far below the true norm makes the first steps too long: rejections
    w, wsp, iwsp = run(km, A, v, 5.0, 6, tol=1e-10, anorm=0.05, itrace=1)
    lines = capfd.readouterr().out.splitlines()
    assert iwsp[4] > 0
    accept = [re.compile(r"integration (\d+) -{33}"), re.compile(r"scale-square = (\d+)"),
              re.compile(r"step_size = (\S+)"), re.compile(r"err_loc   = (\S+)"),
              re.compile(r"next_step = (\S+)")]
    reject = [re.compile(r"t_step = (\S+)"), re.compile(r"err_loc = (\S+)"),
              re.compile(r"err_required = (\S+)"),
              re.compile(r"stepsize rejected, stepping down to: (\S+)")]
    i, steps, rejections = 0, 0, 0
    while i < len(lines):
        pattern = accept if lines[i].startswith("integration") else reject
        groups = [p.fullmatch(l) for p, l in zip(pattern, lines[i:i + len(pattern)])]
        assert all(groups), lines[i:i + len(pattern)]
        if pattern is accept:
            steps += 1
            assert int(groups[0].group(1)) == steps
            assert two_digits(float(groups[4].group(1)))
        else:
            rejections += 1
            assert two_digits(float(groups[3].group(1)))
        i += len(pattern)
    assert steps == iwsp[3] and rejections == iwsp[4]


def test_exp_inverse_on_stored_matrix(km, store):
    import scipy.io

    # skew-symmetric: exp(tA) is orthogonal, so nothing amplifies the errors
    A = sp.coo_matrix(scipy.io.mmread(matrix_path("plsk1919.mtx")))
    v = rng().standard_normal(A.shape[0]) + 0j
    w, wsp, _ = run(km, A, v, 5.0, 30, tol=1e-12)
    back, _, _ = run(km, A, w, -5.0, 30, tol=1e-12)
    assert abs(wsp[9].real - 1.0) <= 1e-10
    assert np.linalg.norm(back - v) <= 1e-9 * np.linalg.norm(v)


@pytest.mark.parametrize("kwargs,message", [
    (dict(m=0), "bad sizes (in input of KRYLOM)"),
    (dict(m=20), "bad sizes (in input of KRYLOM)"),
    (dict(lwsp_delta=-1), "bad sizes (in input of KRYLOM)"),
    (dict(liwsp=6, m=2), "bad sizes (in input of KRYLOM)"),
    (dict(anorm=0.0), "Error - anorm not a positive finite number in input of KRYLOM."),
    (dict(anorm=float("nan")), "Error - anorm not a positive finite number in input of KRYLOM."),
    (dict(t=float("inf")), "Error - t not finite in input of KRYLOM."),
    (dict(tol=float("nan")), "Error - tol not finite in input of KRYLOM."),
])
def test_refused_inputs_raise_without_writing(km, store, kwargs, message):
    n = 20
    set_store_sparse(laplacian_1d(n))
    m = kwargs.get("m", 5)
    wsp, iwsp = workspaces(n, max(m, 1))
    lwsp = n * (m + 2) + 5 * (m + 2) ** 2 + 7 + kwargs.get("lwsp_delta", 0)
    wsp = np.full(max(lwsp, len(wsp)), 7 + 7j)
    iwsp = np.full(max(m + 2, 7), 9, np.int32)
    liwsp = kwargs.get("liwsp", len(iwsp))
    with pytest.raises(Exception) as info:
        km.krylom(m, kwargs.get("t", 1.0), np.ones(n), kwargs.get("tol", 1e-8),
                  kwargs.get("anorm", 4.0), wsp, iwsp, 0, 0, n, lwsp, liwsp)
    assert type(info.value).__name__ == "error" and type(info.value).__module__ == "krylom"
    assert str(info.value) == message
    assert (wsp == 7 + 7j).all() and (iwsp == 9).all()


def test_empty_store_raises_null_h(km, store, capfd):
    store.nz[()] = 0
    store.n[()] = 10
    wsp, iwsp = workspaces(10, 3)
    with pytest.raises(Exception) as info:
        km.krylom(3, 1.0, np.ones(10), 1e-8, 1.0, wsp, iwsp, 0, 0)
    assert str(info.value) == "Error - null H in input of ZGPADM."
    assert capfd.readouterr().out.startswith("happy breakdown: mbrkdwn = 1  h = 0")

