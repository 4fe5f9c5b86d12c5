"""expmv on the krylom module's store (krylom_tools.store.backend), the integrator
an interpreter without the engine module runs (a build with KRYLOM_ENGINE=OFF):
forced here by making backends.available() false, with references from
SciPy and closed forms."""
import sys
import threading
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.linalg import expm_multiply

from conftest import run_python
from krylom_tools import AccuracyWarning, RangeWarning, StepLimitWarning, backends, expmv

N = 300


@pytest.fixture
def on_store(monkeypatch, store):
    monkeypatch.setattr(backends, "available", lambda: False)


def norm(x):
    big = np.max(np.abs(x))  # scaled: ||w|| may lie below the range of its squares
    return float(big * np.linalg.norm(x / big)) if big > 0 else 0.0


def rel_err(w, ref):
    return norm(w - ref) / norm(ref)


def heat(n):
    h = 1.0 / (n + 1)
    return sp.csr_matrix(sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(n, n)) / h ** 2)


def convection(n, peclet):
    """1-D convection-diffusion: non-normal for a large Peclet number."""
    h = 1.0 / (n + 1)
    return sp.csr_matrix(sp.diags([(1 / h ** 2 + peclet / h) * np.ones(n - 1), -2 / h ** 2 * np.ones(n),
                                   (1 / h ** 2 - peclet / h) * np.ones(n - 1)], [-1, 0, 1]))


def schrodinger(n):
    x = np.linspace(-1.0, 1.0, n)
    return sp.csr_matrix(-1j * (-heat(n) + sp.diags(1e3 * x ** 2)))


# (id, A, v, t): heat decays by far (the relative norm restarts on w / ||w||),
# convection is non-normal, Schrodinger complex and norm-preserving.
CASES = [
    ("heat", heat(N), np.sin(np.linspace(0.0, 3.0, N)) + 1.0, 2e-3),
    ("heat-decay", heat(N), np.ones(N), 0.3),
    ("convection", convection(N, 60.0), np.ones(N), 1e-3),
    ("schrodinger", schrodinger(N), np.exp(-30 * np.linspace(-1.0, 1.0, N) ** 2) + 0j, 2e-3),
    # the diagonal's scalar part far below 0: ||w|| ends near 1e-177
    ("heat-shifted", heat(N) - 4e5 * sp.identity(N, format="csr"), np.ones(N), 1e-3),
]


@pytest.mark.parametrize("error", ["relative", "absolute"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_the_store_meets_the_tolerance(on_store, case, error):
    _, A, v, t = case
    tol = 1e-8
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, info = expmv(A, v, t, tol=tol, error=error, method="arnoldi")
    ref = expm_multiply(t * A, v)
    assert info.t_reached == t and not info.step_limit
    # the relative tolerance holds for w; the absolute one per unit time, of
    # the size of ||v||
    bound = 10 * tol if error == "relative" else 10 * tol * abs(t) * norm(v) / norm(ref)
    assert rel_err(w, ref) <= max(bound, 1e-13)
    if error == "relative":  # met, or said to be missed
        warned = any(issubclass(c.category, AccuracyWarning) for c in caught)
        assert info.accuracy <= 1.2 * tol or (info.at_floor and warned)


def test_more_steps_than_one_call_takes(on_store):
    """The integrator stops after 500 steps; the store backend calls it again
    from w over the time left."""
    A, v, t = convection(N, 60.0), np.ones(N), 5e-4
    w, info = expmv(A, v, t, tol=1e-8, m=3, method="arnoldi", max_steps=5000)
    assert info.n_steps > 500 and not info.step_limit
    assert rel_err(w, expm_multiply(t * A, v)) <= 1e-7


# A happy breakdown: v in an invariant subspace of dimension k of a diagonal
# A, so that w = exp(t*lam) v entry by entry.
BREAKDOWNS = [(lam, k, error) for lam in (-1.2, -5.0, 0.4) for k in (1, 3) for error in ("relative", "absolute")]


@pytest.mark.parametrize("lam, k, error", BREAKDOWNS)
def test_a_happy_breakdown_ends_the_run(lam, k, error):
    # In a fresh interpreter: a run that does not end fails the test on the
    # timeout instead of holding up the suite.
    status, out, err = run_python("""
        import warnings
        import numpy as np, scipy.sparse as sp
        from krylom_tools import AccuracyWarning, backends, expmv
        backends.available = lambda: False
        warnings.simplefilter("error")
        n = 60
        d = np.linspace(-3.0, 1.0, n)
        d[:%(k)d] = %(lam)r * np.arange(1, %(k)d + 1)
        v = np.zeros(n)
        v[:%(k)d] = 1.0
        w, info = expmv(sp.diags(d), v, 1.0, tol=1e-8, method="arnoldi", error=%(error)r)
        exact = np.exp(d) * v
        print(float(np.linalg.norm(w - exact) / np.linalg.norm(exact)), info.breakdown, info.n_steps,
              info.accuracy, info.t_reached)
    """ % dict(lam=lam, k=k, error=error), timeout=60)
    assert status == 0, err
    err_w, breakdown, n_steps, accuracy, reached = out.split()
    assert float(err_w) <= 1e-13
    assert breakdown == "True" and n_steps == "1" and float(reached) == 1.0
    if error == "relative":  # the integrator's nominal error of a breakdown step, in its units
        assert 0 < float(accuracy) <= 1e-8


def test_the_store_and_the_engine_agree(store, monkeypatch):
    """The same run on both integrators: the same w to the tolerance."""
    if not backends.available():
        pytest.skip("the engine module is not built")
    _, A, v, t = CASES[2]
    w_engine, _ = expmv(A, v, t, tol=1e-10, method="arnoldi")
    monkeypatch.setattr(backends, "available", lambda: False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w_store, _ = expmv(A, v, t, tol=1e-10, method="arnoldi")
    assert rel_err(w_store, w_engine) <= 1e-9


_I = sp.identity(N, format="csr")


@pytest.mark.parametrize("A, t, expect, error", [
    (800.0 * _I, 1.0, "inf", "relative"),
    (800.0 * _I, 1.0, "inf", "absolute"),
    (-800.0 * _I, 1.0, "zero", "relative"),
    (-800.0 * _I, 1.0, "zero", "absolute"),
    (heat(N) - 2e5 * _I, 1e-2, "zero", "relative"),
    (-744.0 * _I, 1.0, "subnormal", "relative"),
])
def test_w_beyond_the_double_range_is_the_ieee_result_with_a_warning(on_store, A, t, expect, error):
    v = np.linspace(1.0, 2.0, N)
    with pytest.warns(RangeWarning) as record:
        w, info = expmv(A, v, t, error=error, method="arnoldi")
    assert info.t_reached == t
    if expect == "inf":
        assert np.all(np.isposinf(w)) and "beyond the largest double" in str(record[0].message)
    elif expect == "zero":
        assert not np.any(w) and "underflowed to 0" in str(record[0].message)
    else:
        assert np.allclose(w, np.exp(-744.0) * v, rtol=0.2) and "below the normal" in str(record[0].message)


def test_a_large_w_on_its_way_is_integrated_on_w_over_its_norm(on_store):
    # the absolute norm on w itself overflows within the first call
    w, info = expmv(800.0 * _I, np.ones(N), [0.5, 0.8], error="absolute", method="arnoldi")
    np.testing.assert_allclose(w, [np.full(N, np.exp(400.0)), np.full(N, np.exp(640.0))], rtol=1e-12)


@pytest.mark.parametrize("max_steps", [1, 7, 499, 501])
def test_a_step_budget_below_one_call_is_kept(on_store, max_steps):
    A, v, t = convection(N, 60.0), np.ones(N), 5e-4
    with pytest.warns(StepLimitWarning):
        w, info = expmv(A, v, t, tol=1e-8, m=3, method="arnoldi", max_steps=max_steps)
    assert info.step_limit and info.n_steps == max_steps and 0 < info.t_reached < t
    ref = expm_multiply(info.t_reached * A, v)
    assert rel_err(w, ref) <= 1e-7


def test_v_in_the_null_space_stays_v(on_store):
    A = sp.diags([np.ones(N - 1)], [1], shape=(N, N), format="csr")
    v = np.eye(N)[0]
    for error in ("relative", "absolute"):
        w, info = expmv(A, v, [0.5, 2.0], error=error, method="arnoldi")
        assert np.array_equal(w, [v, v]) and info.t_reached == 2.0


def test_threads_take_turns_at_the_store(on_store):
    """One store per process: runs in several threads each see their own A."""
    cases = [(heat(N), 2e-3), (convection(N, 60.0), 1e-3), (schrodinger(N), 2e-3)]
    v = np.exp(-30 * np.linspace(-1.0, 1.0, N) ** 2)
    alone = [expmv(A, v, t, tol=1e-8, method="arnoldi")[0] for A, t in cases]
    together = [[None] * len(cases) for _ in range(4)]

    def run(k):
        for i, (A, t) in enumerate(cases):
            together[k][i] = expmv(A, v, t, tol=1e-8, method="arnoldi")[0]

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # the threads take turns between any two calls
    try:
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(interval)
    for results in together:
        assert all(w.tobytes() == ref.tobytes() for w, ref in zip(results, alone))
