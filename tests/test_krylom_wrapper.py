"""The mechanics of krylom.krylom(...): conversion order and messages, the
length checks, the hidden result w, statistics in the caller's workspaces,
fatal conditions as krylom.error, the step-limit warning, the store check
and the caller's reference counts. The integrator's numbers are tested in
test_integrator.py."""
import sys
import warnings

import numpy as np
import pytest

from conftest import set_store

N, M = 6, 3
LWSP = N * (M + 2) + 5 * (M + 2) ** 2 + 7


def is_module_error(exc):
    return (type(exc).__module__, type(exc).__name__) == ("krylom", "error")


@pytest.fixture
def chain(km, store):
    """A small well-behaved matrix of order N: -2 on the diagonal, 1 beside it."""
    entries = [(-2, i, i) for i in range(1, N + 1)]
    entries += [(1, i, i + 1) for i in range(1, N)] + [(1, i + 1, i) for i in range(1, N)]
    set_store(entries, N)
    return store


def workspaces(n=N, m=M):
    return np.zeros(n * (m + 2) + 5 * (m + 2) ** 2 + 7, complex), np.zeros(max(m + 2, 7), np.int32)


def call(km, **kw):
    wsp, iwsp = workspaces()
    args = dict(m=M, t=0.5, v=np.linspace(1, 2, N), tol=1e-10, anorm=4.0, wsp=wsp, iwsp=iwsp,
                itrace=0, iflag=0)
    args.update(kw)
    return km.krylom(**args)


def test_result_and_statistics_in_place(km, chain):
    wsp, iwsp = workspaces()
    v = np.linspace(1, 2, N).astype(complex)
    w = km.krylom(M, 0.5, v, 1e-10, 4.0, wsp, iwsp, 0, 0)
    assert type(w) is np.ndarray and w.dtype == np.complex128 and w.shape == (N,)
    assert w.flags.f_contiguous and w.flags.owndata
    assert w is not v and np.array_equal(v, np.linspace(1, 2, N))
    assert wsp[7] == 0.5 and iwsp[3] >= 1 and iwsp[0] >= M


@pytest.mark.parametrize("make_wsp,make_iwsp,stats", [
    (lambda: np.zeros(LWSP, complex), lambda: np.zeros(7, np.int32), True),
    (lambda: np.zeros(LWSP, complex), lambda: np.zeros(7, np.uint32), True),
    (lambda: [0j] * LWSP, lambda: np.zeros(7, np.int32), "iwsp only"),
    (lambda: np.zeros(LWSP, complex), lambda: np.zeros(7, np.int64), "wsp only"),
    (lambda: np.zeros(LWSP, np.complex64), lambda: [0] * 7, False),
    (lambda: np.zeros(2 * LWSP, complex)[::2], lambda: np.zeros(7, np.int16), False),
])
def test_statistics_reach_only_arrays_used_in_place(km, chain, make_wsp, make_iwsp, stats):
    wsp, iwsp = make_wsp(), make_iwsp()
    w = km.krylom(M, 0.5, np.ones(N), 1e-10, 4.0, wsp, iwsp, 0, 0)
    assert w.shape == (N,)
    wsp_stats = np.asarray(wsp)[7] == 0.5
    iwsp_stats = np.asarray(iwsp)[3] >= 1
    expected = {True: (True, True), False: (False, False),
                "iwsp only": (False, True), "wsp only": (True, False)}[stats]
    assert (bool(wsp_stats), bool(iwsp_stats)) == expected
    if not expected[0]:
        assert not np.asarray(wsp).any()
    if not expected[1]:
        assert not np.asarray(iwsp).any()


def test_given_n_below_len_v_uses_its_head(km, store):
    set_store([(-1, i, i) for i in range(1, 6)] + [(0.5, 1, 5)], 5)
    v = np.r_[np.arange(1, 6), np.full(5, np.nan)].astype(complex)
    w = call(km, v=v, n=5, m=2)
    ref = call(km, v=v[:5].copy(), m=2)
    assert w.shape == (5,) and np.array_equal(w, ref)


def test_iflag_and_tol_are_not_handed_back(km, chain):
    results = [call(km, iflag=f) for f in (0, 1, -7, 2 ** 40)]
    assert all(np.array_equal(results[0], r) for r in results[1:])
    tol = 1e-30  # raised inside to 2^-26, in the wrapper's own copy
    call(km, tol=tol)
    assert tol == 1e-30


def test_optional_arguments_by_position_keyword_or_none(km, chain):
    wsp, iwsp = workspaces()
    v = np.ones(N)
    ref = km.krylom(M, 0.5, v, 1e-10, 4.0, wsp, iwsp, 0, 0)
    assert np.array_equal(km.krylom(M, 0.5, v, 1e-10, 4.0, wsp, iwsp, 0, 0, N, LWSP, 7), ref)
    assert np.array_equal(km.krylom(M, 0.5, v, 1e-10, 4.0, wsp, iwsp, 0, 0, None, None, None), ref)
    assert np.array_equal(km.krylom(M, 0.5, v, 1e-10, 4.0, wsp, iwsp, 0, 0, liwsp=7, n=None), ref)


@pytest.mark.parametrize("kw,cls,message", [
    (dict(itrace=None), TypeError, "krylom.krylom() 8th argument (itrace) can't be converted to int"),
    (dict(wsp="x"), ValueError, None),
    (dict(wsp=np.zeros((0, 2))), "error", "failed in converting 6th argument `wsp' of krylom.krylom to C/Fortran array"),
    (dict(m=["a"]), ValueError, "krylom.krylom() 1st argument (m) can't be converted to int"),
    (dict(iwsp=np.zeros((2, 0, 2))), "error", "failed in converting 7th argument `iwsp' of krylom.krylom to C/Fortran array"),
    (dict(iflag=[]), IndexError, "krylom.krylom() 9th argument (iflag) can't be converted to int"),
    (dict(tol="tight"), ValueError, "krylom.krylom() 4th argument (tol) can't be converted to double"),
    (dict(t=None), TypeError, "krylom.krylom() 2nd argument (t) can't be converted to double"),
    (dict(anorm={}), TypeError, "krylom.krylom() 5th argument (anorm) can't be converted to double"),
    (dict(v=np.zeros((0, 3))), "error", "failed in converting 3rd argument `v' of krylom.krylom to C/Fortran array"),
    (dict(lwsp=None, n="?"), ValueError, "krylom.krylom() 1st keyword (n) can't be converted to int"),
    (dict(lwsp="?"), ValueError, "krylom.krylom() 2nd keyword (lwsp) can't be converted to int"),
    (dict(liwsp=[None]), TypeError, "krylom.krylom() 3rd keyword (liwsp) can't be converted to int"),
    (dict(lwsp=LWSP + 1), "error", f"(len(wsp)>=lwsp) failed for 2nd keyword lwsp: krylom:lwsp={LWSP + 1}"),
    (dict(n=N + 1), "error", "(len(v)>=n) failed for 1st keyword n: krylom:n=7"),
    (dict(liwsp=8), "error", "(len(iwsp)>=liwsp) failed for 3rd keyword liwsp: krylom:liwsp=8"),
    (dict(v=[]), ValueError, "failed to create intent(cache|hide)|optional array-- must have defined "
                             "dimensions but got (0,)"),
    (dict(n=-1), ValueError, "failed to create intent(cache|hide)|optional array-- must have defined "
                             "dimensions but got (-1,)"),
    (dict(m=0), "error", "bad sizes (in input of KRYLOM)"),
    (dict(lwsp=-1), "error", "bad sizes (in input of KRYLOM)"),
    (dict(liwsp=-5), "error", "bad sizes (in input of KRYLOM)"),
])
def test_failures(km, chain, kw, cls, message):
    with pytest.raises(Exception) as info:
        call(km, **kw)
    if cls == "error":
        assert is_module_error(info.value)
    else:
        assert type(info.value) is cls
    if message is not None:
        assert str(info.value) == message


# One bad value per argument, in the order the wrapper converts and checks them.
BAD_IN_ORDER = [
    ("itrace", None, "krylom.krylom() 8th argument (itrace) can't be converted to int"),
    ("wsp", np.zeros((0, 2)), "failed in converting 6th argument `wsp' of krylom.krylom to C/Fortran array"),
    ("m", None, "krylom.krylom() 1st argument (m) can't be converted to int"),
    ("iwsp", np.zeros((0, 2)), "failed in converting 7th argument `iwsp' of krylom.krylom to C/Fortran array"),
    ("iflag", None, "krylom.krylom() 9th argument (iflag) can't be converted to int"),
    ("tol", None, "krylom.krylom() 4th argument (tol) can't be converted to double"),
    ("t", None, "krylom.krylom() 2nd argument (t) can't be converted to double"),
    ("anorm", None, "krylom.krylom() 5th argument (anorm) can't be converted to double"),
    ("v", np.zeros((0, 2)), "failed in converting 3rd argument `v' of krylom.krylom to C/Fortran array"),
    ("lwsp", LWSP + 1, f"(len(wsp)>=lwsp) failed for 2nd keyword lwsp: krylom:lwsp={LWSP + 1}"),
    ("n", N + 1, f"(len(v)>=n) failed for 1st keyword n: krylom:n={N + 1}"),
    ("liwsp", 99, "(len(iwsp)>=liwsp) failed for 3rd keyword liwsp: krylom:liwsp=99"),
]


@pytest.mark.parametrize("first,later", [(i, j) for i in range(len(BAD_IN_ORDER))
                                         for j in range(i + 1, len(BAD_IN_ORDER))])
def test_the_first_bad_argument_in_order_is_named(km, chain, first, later):
    name1, value1, message = BAD_IN_ORDER[first]
    name2, value2, _ = BAD_IN_ORDER[later]
    with pytest.raises(Exception) as info:
        call(km, **{name1: value1, name2: value2})
    assert str(info.value) == message


def test_w_is_made_before_the_integrator_checks(km, chain):
    with pytest.raises(ValueError, match=r"got \(0,\)$"):
        call(km, v=[], m=0)


def test_fatal_condition_leaves_the_interpreter_running(km, chain):
    for _ in range(3):
        with pytest.raises(Exception) as info:
            call(km, m=N)
        assert str(info.value) == "bad sizes (in input of KRYLOM)"
    assert call(km).shape == (N,)


def shortest(x):
    for digits in (15, 16, 17):
        text = "%.*g" % (digits, x)
        if float(text) == x:
            break
    return text


@pytest.fixture
def stiff(km, store):
    """A rotation of speed 100 with m = 1: the step limit cuts a run of t = 100."""
    set_store([(100, 1, 2), (-100, 2, 1)], 2)


def run_stiff(km, t):
    wsp, iwsp = workspaces(2, 1)
    w = km.krylom(1, t, [1, 0], 1e-10, 100.0, wsp, iwsp, 0, 0)
    return w, wsp, iwsp


@pytest.mark.parametrize("t", [100.0, -100.0])
def test_step_limit_warning(km, stiff, t):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w, wsp, iwsp = run_stiff(km, t)
    reached = wsp[7].real
    assert iwsp[3] == 500 and 0 < abs(reached) < abs(t) and np.sign(reached) == np.sign(t)
    assert [(c.category, str(c.message)) for c in caught] == [
        (RuntimeWarning, f"krylom: step limit of 500 steps reached at t = {shortest(reached)} "
                         f"before t = {shortest(t)}")]
    assert w.shape == (2,) and np.isfinite(w).all()


def test_no_warning_when_the_last_step_lands_on_t(km, stiff):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, wsp, _ = run_stiff(km, 100.0)
    reached = wsp[7].real
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w, wsp, iwsp = run_stiff(km, reached)
    assert iwsp[3] == 500 and wsp[7].real == reached and w.shape == (2,)


def test_step_limit_warning_as_error(km, stiff):
    wsp, iwsp = workspaces(2, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="^krylom: step limit of 500 steps"):
            km.krylom(1, 100.0, [1, 0], 1e-10, 100.0, wsp, iwsp, 0, 0)
    # The integrator had run: its statistics are in the caller's arrays.
    assert iwsp[3] == 500 and 0 < wsp[7].real < 100


@pytest.mark.parametrize("change,message", [
    (dict(nz=-1), "krylom: nz = -1 is outside 0..50000"),
    (dict(nz=50001), "krylom: nz = 50001 is outside 0..50000"),
    (dict(n=N - 1), f"krylom: store n = {N - 1} differs from n = {N} of the call"),
    (dict(n=0), f"krylom: store n = 0 differs from n = {N} of the call"),
    (dict(ia={3: N + 1}), f"krylom: ia(3) = {N + 1} exceeds n = {N}"),
    (dict(ja={16: 0}), "krylom: ja(16) = 0 is below 1"),
    (dict(ia={1: -2 ** 31}), "krylom: ia(1) = -2147483648 is below 1"),
])
def test_store_checked_before_the_run(km, chain, change, message):
    for k, value in change.get("ia", {}).items():
        chain.ia[k - 1] = value
    for k, value in change.get("ja", {}).items():
        chain.ja[k - 1] = value
    if "nz" in change:
        chain.nz[()] = change["nz"]
    if "n" in change:
        chain.n[()] = change["n"]
    wsp, iwsp = np.full(LWSP, 3j), np.full(7, 5, np.int32)
    with pytest.raises(Exception) as info:
        km.krylom(M, 0.5, np.ones(N), 1e-10, 4.0, wsp, iwsp, 0, 0)
    assert is_module_error(info.value)
    assert str(info.value) == message
    assert (wsp == 3j).all() and (iwsp == 5).all()


def test_store_check_ignores_entries_beyond_nz(km, chain):
    chain.ia[chain.nz:] = -1
    chain.ja[chain.nz:] = 10 ** 6
    assert call(km).shape == (N,)


def big_wsp_over(view):
    """A complex workspace of LWSP elements that starts in the given int32 view."""
    return view[: 4 * LWSP].view(complex)


@pytest.mark.parametrize("make,message", [
    (lambda c, wsp, iwsp: dict(wsp=big_wsp_over(c.ia)), "krylom: wsp overlaps the index fields of the store"),
    (lambda c, wsp, iwsp: dict(wsp=big_wsp_over(c.ja[-4 * LWSP:])),
     "krylom: wsp overlaps the index fields of the store"),
    (lambda c, wsp, iwsp: dict(iwsp=c.ia), "krylom: iwsp overlaps the index fields of the store"),
    (lambda c, wsp, iwsp: dict(iwsp=c.ja[100:120]), "krylom: iwsp overlaps the index fields of the store"),
    (lambda c, wsp, iwsp: dict(wsp=wsp, iwsp=wsp[-4:].view(np.int32)), "krylom: wsp and iwsp overlap"),
])
def test_workspaces_may_not_alias_the_store_or_each_other(km, chain, make, message):
    wsp, iwsp = workspaces()
    saved = chain.ia.copy(), chain.ja.copy()
    with pytest.raises(Exception) as info:
        call(km, **make(chain, wsp, iwsp))
    assert is_module_error(info.value) and str(info.value) == message
    assert np.array_equal(chain.ia, saved[0]) and np.array_equal(chain.ja, saved[1])


def test_workspace_over_the_store_values_is_allowed(km, chain):
    saved = chain.a.copy()
    w = call(km, wsp=chain.a[1000:1000 + LWSP])
    assert w.shape == (N,) and chain.a[1007] == 0.5
    chain.a[:] = saved


@pytest.mark.parametrize("kw", [
    dict(), dict(itrace=None), dict(m=[]), dict(wsp=np.zeros((0, 2))), dict(v="x"),
    dict(n=N + 1), dict(liwsp=99), dict(v=[]), dict(m=0), dict(iwsp="bad"), dict(n=-1),
])
def test_reference_counts_unchanged(km, chain, kw):
    wsp, iwsp = workspaces()
    args = dict(m=M, t=0.5, v=np.ones(N), tol=1e-10, anorm=4.0, wsp=wsp, iwsp=iwsp, itrace=0, iflag=0)
    args.update(kw)
    objs = list(args.values())
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(3):
        try:
            km.krylom(**args)
        except Exception:
            pass
    assert [sys.getrefcount(o) for o in objs] == before


def test_wrong_arguments_name_the_function(km):
    with pytest.raises(TypeError, match=r"krylom\.krylom"):
        km.krylom(1, 2, 3)
    with pytest.raises(TypeError, match=r"krylom\.krylom"):
        km.krylom(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13)
    with pytest.raises(TypeError, match=r"krylom\.krylom"):
        call(km, nonesuch=1)
