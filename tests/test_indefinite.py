"""Symmetric (complex, real) and Hermitian indefinite solvers, through the
exported C entry points of the module's shared object."""
import ctypes

import numpy as np
import pytest

from conftest import ptr, run_python

# family -> (driver, factor, solve, element type, Hermitian?)
FAMILIES = {
    "zsy": ("zsysv", "zsifa", "zsisl", np.complex128, False),
    "dsy": ("dsysv", "dsifa", "dsisl", np.float64, False),
    "zhe": ("zhesv", "zhifa", "zhisl", np.complex128, True),
}
COMPLEX = ["zsy", "zhe"]

POISON = -7.25e300  # sentinel outside the upper triangle


def _int(v):
    return ctypes.byref(ctypes.c_int(v))


def packed(upper, lda=None, fill=POISON, dtype=np.complex128):
    """Column-major lda x n array holding the upper triangle of `upper`;
    the strict lower triangle and the rows below n hold `fill`."""
    upper = np.asarray(upper)
    n = upper.shape[0]
    lda = lda or max(1, n)
    a = np.full((lda, n), fill, dtype=dtype, order="F")
    for j in range(n):
        a[: j + 1, j] = upper[: j + 1, j]
    return a


def full_matrix(a, n, hermitian):
    """The full matrix that the upper triangle of a stands for."""
    u = np.triu(a[:n, :n])
    low = np.conj(u.T) if hermitian else u.T
    return u + np.tril(low, -1)


def factor(lib, fam, a):
    n = a.shape[1]
    ipiv = np.zeros(max(n, 1), np.int32)
    info = ctypes.c_int(-99)
    getattr(lib, FAMILIES[fam][1])(ptr(a), _int(a.shape[0]), _int(n), ptr(ipiv), ctypes.byref(info))
    return ipiv[:n], info.value


def solve(lib, fam, a, ipiv, b):
    getattr(lib, FAMILIES[fam][2])(ptr(a), _int(a.shape[0]), _int(a.shape[1]), ptr(ipiv), ptr(b))


def drive(lib, fam, a, b, nrhs=None, n=None):
    n = a.shape[1] if n is None else n
    nrhs = b.shape[1] if nrhs is None else nrhs
    ipiv = np.zeros(max(n, 1), np.int32)
    info = ctypes.c_int(-99)
    getattr(lib, FAMILIES[fam][0])(
        b"U", _int(n), _int(nrhs), ptr(a), _int(a.shape[0]), ptr(ipiv), ptr(b), _int(b.shape[0]),
        None, _int(0), ctypes.byref(info))
    return ipiv[:n], info.value


def pivot_kinds(ipiv):
    """Blocks of the pivot record from the last index up: '1', '1x' (1x1 with
    interchange), '2', '2x'."""
    kinds, k = [], len(ipiv)
    while k >= 1:
        q = ipiv[k - 1]
        if q > 0:
            kinds.append("1" if q == k else "1x")
            k -= 1
        else:
            assert k >= 2 and ipiv[k - 2] == q
            kinds.append("2" if q == 1 - k else "2x")
            k -= 2
    return kinds


def assert_outside_upper_unchanged(before, after):
    """Bytes of the strict lower triangle and of the rows below n unchanged."""
    outside = ~np.triu(np.ones(before.shape, bool))
    assert before[outside].tobytes() == after[outside].tobytes()


# ---- worked examples -------------------------------------------------------

# (families, upper triangle, ipiv, factored upper triangle, b, solution)
EXAMPLES = [
    # 1x1 pivot with interchange
    (["dsy", "zsy"], [[4, 1], [0, 0]], [1, 1], [[-0.25, -0.25], [0, 4]], [10, 100], [100, -390]),
    # 2x2 pivot without interchange, a unchanged
    (["dsy", "zsy", "zhe"], [[0, 1], [0, 0]], [-1, -1], [[0, 1], [0, 0]], [10, 100], [100, 10]),
    # complex symmetric 1x1 with interchange
    (["zsy"], [[2, 1 + 1j], [0, 0]], [1, 1], [[-1j, -0.5 - 0.5j], [0, 2]], [10, 100],
     [50 - 50j, 5 + 95j]),
    # the same upper triangle as Hermitian
    (["zhe"], [[2, 1 + 1j], [0, 0]], [1, 1], [[-1, -0.5 + 0.5j], [0, 2]], [10, 100],
     [50 + 50j, -95 - 5j]),
    # Hermitian 2x2 without interchange
    (["zhe"], [[0, 1j], [0, 0]], [-1, -1], [[0, 1j], [0, 0]], [10, 100], [100j, -10j]),
    # n = 1: the diagonal used as stored, imaginary part included
    (["zhe", "zsy"], [[2j]], [1], [[2j]], [4], [-2j]),
    (["dsy"], [[-8]], [1], [[-8]], [2], [-0.25]),
]


@pytest.mark.parametrize(
    "fam,upper,ipiv,fact,b,x",
    [(f, *case[1:]) for case in EXAMPLES for f in case[0]],
)
def test_worked_examples(lib, fam, upper, ipiv, fact, b, x):
    dtype = FAMILIES[fam][3]
    a = packed(upper, dtype=dtype)
    piv, info = factor(lib, fam, a)
    assert info == 0
    assert list(piv) == ipiv
    n = len(ipiv)
    assert np.array_equal(np.triu(a), np.triu(np.array(fact, dtype))), np.triu(a)
    rhs = np.array(b, dtype)
    solve(lib, fam, a, piv, rhs)
    np.testing.assert_allclose(rhs, np.array(x, dtype), rtol=1e-15, atol=0)

    # the driver reaches the same factors and solution
    a2 = packed(upper, dtype=dtype)
    b2 = np.array(b, dtype).reshape(n, 1, order="F")
    piv2, info2 = drive(lib, fam, a2, b2)
    assert info2 == 0 and list(piv2) == ipiv
    assert np.array_equal(a2, a) and np.array_equal(b2[:, 0], rhs)


def test_hermitian_diagonal_cleared_in_example(lib):
    a = packed([[2, 1 + 1j], [0, 0]])
    factor(lib, "zhe", a)
    assert a[0, 0].imag == 0.0 and not np.signbit(a[0, 0].imag)


THREE = [[1, 2j, 1], [0, 0, 3], [0, 0, 0]]


def test_hermitian_three_by_three_example(lib):
    a = packed(THREE)
    ipiv, info = factor(lib, "zhe", a)
    assert info == 0 and list(ipiv) == [1, -2, -2]
    assert a[0, 0] == 1 and a[0, 0].imag == 0.0
    np.testing.assert_allclose(a[0, 1], -1 / 3, rtol=1e-15)
    np.testing.assert_allclose(a[0, 2], -2j / 3, rtol=1e-15)
    assert a[1, 1] == 0 and a[1, 2] == 3 and a[2, 2] == 0
    b = np.array([1, 2, 3], complex)
    solve(lib, "zhe", a, ipiv, b)
    np.testing.assert_allclose(b, [1 / 3 - 2j, 8 / 9 + 2j / 3, 2 + 2j / 9], rtol=1e-14)


def test_symmetric_three_by_three_differs_from_hermitian(lib):
    a = packed(THREE)
    ipiv, info = factor(lib, "zsy", a)
    assert info == 0 and list(ipiv) == [1, -2, -2]
    np.testing.assert_allclose(a[0, 0], 1 - 4j / 3, rtol=1e-15)


# ---- pivot choice ----------------------------------------------------------

ALPHA = 0.6403882032022076

# (upper triangle, ipiv): each case isolates one branch of the choice.
PIVOT_CASES = [
    # d >= alpha*lambda: 1x1 at k, no interchange
    ([[5, 1], [0, 0.6404]], [1, 2]),
    # d just below alpha*lambda, a(p,p) large: 1x1 with interchange
    ([[5, 1], [0, 0.6403]], [1, 1]),
    # a(p,p) small, d >= (lambda/sigma)*(alpha*lambda): 1x1 without interchange
    # (then k = 2 meets a 2x2 block on 1, 2)
    ([[1, 4, 0], [0, 0, 1], [0, 0, 0.5]], [-1, -1, 3]),
    # the same with d below the bound: 2x2 on 2, 3 (p = k-1)
    ([[1, 4, 0], [0, 0, 1], [0, 0, 0.1]], [1, -2, -2]),
    # 2x2 on 2, 3 with interchange of p = 1 and 2
    ([[0, 0, 1], [0, 3, 0], [0, 0, 0]], [1, -1, -1]),
    # equal largest sizes in column 3: the lower index is p
    ([[5, 0, 1], [0, 5, -1], [0, 0, 0]], [1, 2, 1]),
]


@pytest.mark.parametrize("fam", list(FAMILIES))
@pytest.mark.parametrize("upper,ipiv", PIVOT_CASES)
def test_pivot_choice(lib, fam, upper, ipiv):
    dtype = FAMILIES[fam][3]
    a = packed(upper, dtype=dtype)
    full = full_matrix(a, a.shape[1], FAMILIES[fam][4])
    piv, info = factor(lib, fam, a)
    assert info == 0 and list(piv) == ipiv
    b = np.arange(1, a.shape[1] + 1, dtype=dtype)
    ref = np.linalg.solve(full, b)
    solve(lib, fam, a, piv, b)
    np.testing.assert_allclose(b, ref, rtol=1e-13, atol=1e-13)


def test_alpha_boundary_is_the_rounded_constant(lib):
    # d = alpha*lambda exactly is "not below": no interchange; one ulp less interchanges.
    below = np.nextafter(ALPHA, 0.0)
    piv, _ = factor(lib, "dsy", packed([[5, 1], [0, ALPHA]], dtype=np.float64))
    assert list(piv) == [1, 2]
    piv, _ = factor(lib, "dsy", packed([[5, 1], [0, below]], dtype=np.float64))
    assert list(piv) == [1, 1]


@pytest.mark.parametrize("fam", COMPLEX)
@pytest.mark.parametrize(
    "col,p",
    [
        ([1 + 1j, 2], 1),  # equal |Re|+|Im|: the lower index
        ([1 + 1j, 1.9], 1),  # |Re|+|Im| decides, not the modulus (which would pick 2)
        ([1 + 1j, 2.1], 2),
    ],
)
def test_complex_pivot_measure(lib, fam, col, p):
    # Column 3 above a zero diagonal; a(1,1), a(2,2) large, so step k = 3
    # interchanges p and 3, and ipiv(3) shows which entry was largest.
    upper = [[50, 0, col[0]], [0, 50, col[1]], [0, 0, 0]]
    piv, info = factor(lib, fam, packed(upper))
    assert info == 0 and piv[2] == p


@pytest.mark.parametrize("fam", COMPLEX)
@pytest.mark.parametrize(
    "diag,ipiv",
    [
        (0.4 + 0.4j, [1, 2]),  # |Re|+|Im| = 0.8 >= alpha (the modulus 0.57 is not)
        (0.3 + 0.3j, [1, 1]),  # 0.6 < alpha: interchange
    ],
)
def test_complex_diagonal_measure(lib, fam, diag, ipiv):
    piv, info = factor(lib, fam, packed([[50, 1], [0, diag]]))
    assert info == 0 and list(piv) == ipiv


# ---- random matrices against numpy.linalg.solve ----------------------------


def random_upper(rng, n, fam, diag_scale):
    cplx = FAMILIES[fam][3] is np.complex128
    m = rng.standard_normal((n, n))
    if cplx:
        m = m + 1j * rng.standard_normal((n, n))
    m = np.triu(m)
    d = np.diag(m) * diag_scale
    if FAMILIES[fam][4]:
        d = d.real  # a Hermitian matrix has a real diagonal
    m[np.diag_indices(n)] = d
    return m


@pytest.mark.parametrize("fam", list(FAMILIES))
def test_random_indefinite_against_numpy(lib, fam):
    """Zero, weak and full diagonals; every kind of pivot block must occur."""
    rng = np.random.default_rng(20240611 + len(fam) + FAMILIES[fam][4])
    dtype, herm = FAMILIES[fam][3], FAMILIES[fam][4]
    seen = set()
    for n in (3, 4, 7, 12, 25):
        for diag_scale in (0.0, 0.3, 1.0):
            upper = random_upper(rng, n, fam, diag_scale)
            lda, ldb, nrhs = n + 2, n + 3, 3
            a = packed(upper, lda=lda, dtype=dtype)
            full = full_matrix(a, n, herm)
            b = np.full((ldb, nrhs), POISON, dtype=dtype, order="F")
            b[:n] = rng.standard_normal((n, nrhs))
            if dtype is np.complex128:
                b[:n] += 1j * rng.standard_normal((n, nrhs))
            ref = np.linalg.solve(full, b[:n])
            ipiv, info = drive(lib, fam, a, b)
            assert info == 0
            seen.update(pivot_kinds(ipiv))
            np.testing.assert_allclose(b[:n], ref, rtol=1e-10, atol=1e-10 * np.abs(ref).max())
            assert np.all(b[n:] == POISON), "rows of b below n changed"
            if herm:
                # every diagonal entry is real on input and is cleared after each update
                assert np.all(np.diag(a[:n, :n]).imag == 0.0)
    assert seen == {"1", "1x", "2", "2x"}, seen


# ---- twin agreement --------------------------------------------------------


@pytest.mark.parametrize("diag_scale", [0.0, 0.3, 1.0])
def test_real_symmetric_through_all_three_drivers(lib, diag_scale):
    rng = np.random.default_rng(11)
    n, nrhs = 15, 2
    upper = random_upper(rng, n, "dsy", diag_scale)
    b0 = rng.standard_normal((n, nrhs))
    results = {}
    for fam in FAMILIES:
        dtype = FAMILIES[fam][3]
        a = packed(upper, dtype=dtype)
        b = np.array(b0, dtype, order="F")
        ipiv, info = drive(lib, fam, a, b)
        assert info == 0
        results[fam] = (ipiv, a, b)
    ipiv_d, a_d, x_d = results["dsy"]
    for fam in COMPLEX:
        ipiv, a, x = results[fam]
        assert np.array_equal(ipiv, ipiv_d)
        assert np.all(np.triu(a).imag == 0.0) and np.all(x.imag == 0.0)
        np.testing.assert_allclose(np.triu(a).real, np.triu(a_d), rtol=1e-13, atol=1e-13)
        np.testing.assert_allclose(x.real, x_d, rtol=1e-12, atol=1e-12)
    # the two complex families do the same arithmetic on real data
    assert np.array_equal(results["zsy"][2], results["zhe"][2])


def test_hermitian_matrix_needs_the_hermitian_solver(lib):
    rng = np.random.default_rng(5)
    n = 9
    upper = random_upper(rng, n, "zhe", 0.3)
    herm = full_matrix(packed(upper), n, True)
    sym = full_matrix(packed(upper), n, False)
    b0 = rng.standard_normal((n, 1)) + 1j * rng.standard_normal((n, 1))
    x_herm = np.linalg.solve(herm, b0)
    x_sym = np.linalg.solve(sym, b0)

    b = b0.copy(order="F")
    drive(lib, "zhe", packed(upper), b)
    np.testing.assert_allclose(b, x_herm, rtol=1e-11, atol=1e-11)

    b = b0.copy(order="F")
    drive(lib, "zsy", packed(upper), b)
    np.testing.assert_allclose(b, x_sym, rtol=1e-11, atol=1e-11)
    assert not np.allclose(b, x_herm, rtol=1e-3)


# ---- only the upper triangle -----------------------------------------------


@pytest.mark.parametrize("fam", list(FAMILIES))
@pytest.mark.parametrize("uplo", [b"U", b"L"])
def test_lower_triangle_ignored_and_unchanged(lib, fam, uplo):
    dtype = FAMILIES[fam][3]
    rng = np.random.default_rng(3)
    n = 8
    upper = random_upper(rng, n, fam, 0.3)
    b0 = np.asfortranarray(rng.standard_normal((n, 2)).astype(dtype))

    clean = packed(upper, lda=n + 1, fill=0, dtype=dtype)
    b_clean = b0.copy(order="F")
    ipiv_clean, _ = drive(lib, fam, clean, b_clean)

    poisoned = packed(upper, lda=n + 1, fill=np.nan, dtype=dtype)
    lower = ~np.triu(np.ones(poisoned.shape, bool))
    poisoned[lower] = rng.standard_normal(lower.sum()) * 1e200
    poisoned[n, :] = np.nan  # padding rows below n
    before = poisoned.copy(order="F")
    b = b0.copy(order="F")
    ipiv = np.zeros(n, np.int32)
    info = ctypes.c_int(-1)
    getattr(lib, FAMILIES[fam][0])(
        uplo, _int(n), _int(2), ptr(poisoned), _int(n + 1), ptr(ipiv), ptr(b), _int(n), None,
        _int(0), ctypes.byref(info))
    assert info.value == 0
    assert_outside_upper_unchanged(before, poisoned)
    assert np.array_equal(np.triu(poisoned[:n]), np.triu(clean[:n]))
    assert np.array_equal(ipiv, ipiv_clean) and np.array_equal(b, b_clean)


# ---- zero pivots, empty and degenerate calls -------------------------------

# (upper triangle, info, ipiv)
ZERO_PIVOTS = [
    ([[1, 0], [0, 0]], 2, [1, 2]),
    ([[0, 0], [0, 0]], 1, [1, 2]),
    ([[0]], 1, [1]),
    ([[1, 0, 0], [0, 0, 0], [0, 0, 1]], 2, [1, 2, 3]),
    ([[0, 0, 0], [0, 0, 0], [0, 0, 1]], 1, [1, 2, 3]),
    ([[0, 0, 0], [0, 1, 0], [0, 0, 0]], 1, [1, 2, 3]),
    # two zero columns: info is the smaller index
    ([[1, 0, 0, 0], [0, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 0]], 2, [1, 2, 3, 4]),
    # a zero column above a 2x2 block
    ([[0, 0, 0], [0, 0, 1], [0, 0, 0]], 1, [1, -2, -2]),
]


@pytest.mark.parametrize("fam", list(FAMILIES))
@pytest.mark.parametrize("upper,info,ipiv", ZERO_PIVOTS)
def test_zero_pivot_columns(lib, fam, upper, info, ipiv):
    a = packed(upper, dtype=FAMILIES[fam][3])
    before = a.copy(order="F")
    piv, got = factor(lib, fam, a)
    assert got == info and list(piv) == ipiv
    # nothing here needs an elimination that changes a value
    assert np.array_equal(a, before)


@pytest.mark.parametrize("fam", list(FAMILIES))
def test_order_zero_touches_nothing(lib, fam):
    dtype = FAMILIES[fam][3]
    a = np.full((1, 1), 3.0, dtype)
    b = np.full((1, 2), 5.0, dtype, order="F")
    ipiv = np.full(1, 77, np.int32)
    info = ctypes.c_int(-5)
    getattr(lib, FAMILIES[fam][0])(
        b"U", _int(0), _int(2), ptr(a), _int(1), ptr(ipiv), ptr(b), _int(1), None, _int(0),
        ctypes.byref(info))
    assert info.value == 0 and a[0, 0] == 3 and ipiv[0] == 77 and np.all(b == 5)

    info = ctypes.c_int(-5)
    getattr(lib, FAMILIES[fam][1])(ptr(a), _int(1), _int(0), ptr(ipiv), ctypes.byref(info))
    assert info.value == 0 and a[0, 0] == 3 and ipiv[0] == 77
    getattr(lib, FAMILIES[fam][2])(ptr(a), _int(1), _int(0), ptr(ipiv), ptr(b))
    assert np.all(b == 5)


@pytest.mark.parametrize("fam", list(FAMILIES))
@pytest.mark.parametrize("nrhs", [0, -3])
def test_no_right_hand_sides_still_factors(lib, fam, nrhs):
    dtype = FAMILIES[fam][3]
    upper = random_upper(np.random.default_rng(1), 6, fam, 0.3)
    a = packed(upper, dtype=dtype)
    ref = packed(upper, dtype=dtype)
    ipiv_ref, _ = factor(lib, fam, ref)
    b = np.full((6, 1), 9.0, dtype, order="F")
    ipiv, info = drive(lib, fam, a, b, nrhs=nrhs)
    assert info == 0 and np.array_equal(ipiv, ipiv_ref) and np.array_equal(a, ref)
    assert np.all(b == 9)


# ---- process-ending paths --------------------------------------------------

CHILD = """
import ctypes
import numpy as np
import krylom

lib = ctypes.CDLL(krylom.__file__)
I = lambda v: ctypes.byref(ctypes.c_int(v))
P = lambda x: x.ctypes.data_as(ctypes.c_void_p)
a = np.zeros(64, np.{dtype})
a[:{na}] = {avals}
b = np.ones(64, np.{dtype})
ipiv = np.zeros(64, np.int32)
info = ctypes.c_int(0)
n, nrhs, lda, ldb = {n}, {nrhs}, {lda}, {ldb}
kind = "{kind}"
f = lib.{name}
if kind == "sv":
    f(b"U", I(n), I(nrhs), P(a), I(lda), P(ipiv), P(b), I(ldb), None, I(0), ctypes.byref(info))
elif kind == "fa":
    f(P(a), I(lda), I(n), P(ipiv), ctypes.byref(info))
else:
    f(P(a), I(lda), I(n), P(ipiv), P(b))
print("returned", info.value)
"""


def run_child(name, n, lda, ldb=None, nrhs=1, avals=(0.0,)):
    fam = next(f for f, names in FAMILIES.items() if name in names[:3])
    kind = name[-2:] if name[-2:] in ("sv", "fa") else "sl"
    code = CHILD.format(
        dtype=np.dtype(FAMILIES[fam][3]).name, na=len(avals), avals=list(avals), n=n, nrhs=nrhs,
        lda=lda, ldb=lda if ldb is None else ldb, kind=kind, name=name)
    return run_python(code)


SINGULAR = [
    ("zsysv", "Error in ZSYSV (LDL' factorisation)"),
    ("dsysv", "Error in DSYSV (LDL' factorisation)"),
    ("zhesv", "Error in ZHESV (LDL' factorisation)"),
]


@pytest.mark.parametrize("name,message", SINGULAR)
@pytest.mark.parametrize(
    "n,nrhs,avals",
    [
        (1, 1, (0.0,)),  # a(1,1) = 0
        (2, 2, (1.0, 0.0, 0.0, 0.0)),  # zero column 2
        (2, 0, (1.0, 0.0, 0.0, 0.0)),  # no right-hand side, still stops
    ],
)
def test_driver_stops_on_zero_pivot(name, message, n, nrhs, avals):
    status, out, err = run_child(name, n=n, lda=n, nrhs=nrhs, avals=avals)
    assert (status, out, err) == (1, "", message + "\n")


def test_driver_returns_for_regular_matrix():
    # The child harness itself: a regular matrix is solved and the call returns.
    status, out, err = run_child("zhesv", n=1, lda=1, avals=(2.0,))
    assert (status, out, err) == (0, "returned 0\n", "")


ROUTINES = [name for names in FAMILIES.values() for name in names[:3]]


def _size_cases():
    for name in ROUTINES:
        yield name, dict(n=-1, lda=1)
        yield name, dict(n=3, lda=2)
        yield name, dict(n=0, lda=0)
        if name.endswith("sv"):
            yield name, dict(n=3, lda=3, ldb=2)
            yield name, dict(n=0, lda=1, ldb=0)


@pytest.mark.parametrize("name,sizes", list(_size_cases()))
def test_bad_sizes_stop(name, sizes):
    status, out, err = run_child(name, **sizes)
    assert (status, out, err) == (1, "", "bad sizes (in input of %s)\n" % name.upper())
