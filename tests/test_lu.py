"""General LU solvers (zgesv/zgefa/zgesl, dgesv/dgefa/dgesl) through the
exported C entry points."""
import ctypes

import numpy as np
import pytest

from conftest import ptr, run_python, same_bits, smith

FAMILIES = {"z": np.complex128, "d": np.float64}


def _i(v):
    return ctypes.byref(ctypes.c_int(v))


def gesv(lib, fam, a, b, nrhs=None, lda=None, ldb=None, n=None):
    """Calls the driver on Fortran-ordered copies; returns (a, ipiv, b, info)."""
    n = a.shape[0] if n is None else n
    a = np.asfortranarray(a, dtype=FAMILIES[fam]).copy(order="F")
    b = np.asfortranarray(b, dtype=FAMILIES[fam]).copy(order="F")
    ipiv = np.full(max(n, 1), -99, np.int32)
    info = ctypes.c_int(-7)
    getattr(lib, fam + "gesv")(
        _i(n), _i(b.shape[1] if nrhs is None else nrhs), ptr(a), _i(lda or max(n, 1)), ptr(ipiv),
        ptr(b), _i(ldb or max(n, 1)), ctypes.byref(info))
    return a, ipiv, b, info.value


def gefa(lib, fam, a, lda=None):
    n = a.shape[0]
    a = np.asfortranarray(a, dtype=FAMILIES[fam]).copy(order="F")
    ipiv = np.full(max(n, 1), -99, np.int32)
    info = ctypes.c_int(-7)
    getattr(lib, fam + "gefa")(ptr(a), _i(lda or max(n, 1)), _i(n), ptr(ipiv), ctypes.byref(info))
    return a, ipiv, info.value


def gesl(lib, fam, a, ipiv, b, job, n=None, lda=None):
    b = np.array(b, dtype=FAMILIES[fam])
    n = a.shape[0] if n is None else n
    getattr(lib, fam + "gesl")(ptr(a), _i(lda or max(n, 1)), _i(n), ptr(ipiv), ptr(b), _i(job))
    return b


def random_system(fam, n, nrhs, seed):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, n)) + n * np.eye(n) * 0.5
    b = rng.standard_normal((n, nrhs))
    if fam == "z":
        a = a + 1j * rng.standard_normal((n, n))
        b = b + 1j * rng.standard_normal((n, nrhs))
    return a, b




@pytest.mark.parametrize("fam", ["z", "d"])
@pytest.mark.parametrize("n,nrhs", [(1, 1), (2, 3), (5, 1), (17, 4), (40, 2)])
def test_driver_solves_like_numpy(lib, fam, n, nrhs):
    a0, b0 = random_system(fam, n, nrhs, seed=n * 10 + nrhs)
    a, ipiv, x, info = gesv(lib, fam, a0, b0)
    assert info == 0
    np.testing.assert_allclose(x, np.linalg.solve(a0, b0), rtol=1e-12, atol=1e-12)
    # Pivots are 1-based rows at or below their step, the last one is n.
    assert all(k + 1 <= p <= n for k, p in enumerate(ipiv))
    assert ipiv[-1] == n


@pytest.mark.parametrize("fam", ["z", "d"])
@pytest.mark.parametrize("job", [1, -3])
@pytest.mark.parametrize("n", [1, 3, 12])
def test_transposed_solve(lib, fam, job, n):
    """job != 0 solves A^H x = b (complex) or A^T x = b (real)."""
    a0, b0 = random_system(fam, n, 1, seed=100 + n)
    a, ipiv, info = gefa(lib, fam, a0)
    assert info == 0
    x = gesl(lib, fam, a, ipiv, b0[:, 0], job)
    np.testing.assert_allclose(x, np.linalg.solve(a0.conj().T, b0[:, 0]), rtol=1e-12, atol=1e-12)
    # job = 0 on the same factors is the plain system.
    x0 = gesl(lib, fam, a, ipiv, b0[:, 0], 0)
    np.testing.assert_allclose(x0, np.linalg.solve(a0, b0[:, 0]), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("fam", ["z", "d"])
def test_resolving_with_returned_factors_matches_driver_bitwise(lib, fam):
    a0, b0 = random_system(fam, 9, 3, seed=7)
    a, ipiv, x, _ = gesv(lib, fam, a0, b0)
    for j in range(3):
        assert same_bits(gesl(lib, fam, a, ipiv, b0[:, j], 0), x[:, j])
    # The driver's factors are those of the factor routine.
    af, ipivf, _ = gefa(lib, fam, a0)
    assert same_bits(af, a) and same_bits(ipivf, ipiv)


@pytest.mark.parametrize("fam,column,pivot_row", [
    ("z", [3, 2 + 2j], 2),          # |Re|+|Im| = 4 beats 3, although |2+2i| < 3
    ("z", [1 + 1j, 2], 1),          # tie in |Re|+|Im|: first row, not the larger modulus
    ("z", [0.5, -1j, 1 - 0j], 2),   # tie between rows 2 and 3
    ("d", [-2, 2, 1], 1),           # |x| ties go to the first row
    ("d", [1, -3, 2], 2),
])
def test_pivot_measure(lib, fam, column, pivot_row):
    n = len(column)
    a0 = np.eye(n, dtype=FAMILIES[fam])
    a0[:, 0] = column
    a0[0, 1:] = 1
    a, ipiv, info = gefa(lib, fam, a0)
    assert ipiv[0] == pivot_row
    assert a[0, 0] == column[pivot_row - 1]


@pytest.mark.parametrize("pivot", [3 + 4j, 2 + 2j, 5 - 1j, 4 + 0j, 1e300 + 3e-300j, -0.5j])
def test_multiplier_is_smith_quotient(lib, pivot):
    """The stored multiplier is -1/a(k,k) by Smith's division, scaled onto 1."""
    a0 = np.array([[pivot, 1], [1, 1]], dtype=complex)
    if abs(pivot.real) + abs(pivot.imag) <= 1:
        a0[1, 0] = 0.25
    a, ipiv, info = gefa(lib, "z", a0)
    assert ipiv[0] == 1
    expected = smith(complex(-1, 0), pivot)
    if a0[1, 0] == 1:
        # Exact value; the sign of a zero part is the BLAS scaling's business.
        assert a[1, 0] == expected
    else:
        np.testing.assert_allclose(a[1, 0], 0.25 * expected, rtol=1e-15)


@pytest.mark.parametrize("job", [0, 1])
@pytest.mark.parametrize("aval,bval", [
    (3 + 4j, 1 - 2j), (2 + 2j, 7 + 1j), (5 - 1j, -3j), (1e-300 + 1e300j, 2 + 3j), (4 + 0j, 1 + 1j),
])
def test_order_one_divides_by_smith(lib, job, aval, bval):
    a, ipiv, info = gefa(lib, "z", np.array([[aval]]))
    assert (ipiv[0], info) == (1, 0)
    x = gesl(lib, "z", a, ipiv, [bval], job)
    assert same_bits(x[0], smith(bval, aval if job == 0 else aval.conjugate()))
    if job == 0:
        assert same_bits(gesv(lib, "z", np.array([[aval]]), np.array([[bval]]))[2][0, 0], x[0])


@pytest.mark.parametrize("fam", ["z", "d"])
@pytest.mark.parametrize("matrix,info,ipiv", [
    ([[0.0]], 1, [1]),
    ([[0, 1, 2], [0, 3, 4], [0, 5, 7]], 1, [1, 3, 3]),   # zero column at step 1 only
    ([[1, 1, 1], [1, 1, 2], [1, 1, 3]], 2, [1, 2, 3]),   # zero at step 2, later steps go on
    ([[0, 1, 1], [0, 1, 1], [0, 0, 0]], 3, [1, 2, 3]),   # a later zero replaces info
    ([[0, 0], [0, 0]], 2, [1, 2]),
])
def test_zero_pivots_recorded_in_info(lib, fam, matrix, info, ipiv):
    a0 = np.array(matrix, dtype=FAMILIES[fam])
    a, piv, got = gefa(lib, fam, a0)
    assert got == info
    assert list(piv) == ipiv


def test_zero_pivot_step_is_skipped_and_factorisation_continues(lib):
    a0 = np.array([[0, 1, 2], [0, 3, 4], [0, 5, 7]], dtype=float)
    a, ipiv, info = gefa(lib, "d", a0)
    # Step 1 made no scaling or elimination; step 2 pivoted row 3 and eliminated.
    np.testing.assert_array_equal(a[:, 0], [0, 0, 0])
    np.testing.assert_array_equal(a[0], [0, 1, 2])
    assert a[1, 1] == 5 and a[1, 2] == 7 and a[2, 1] == 3 * (-1.0 / 5)
    np.testing.assert_allclose(a[2, 2], 4 - 0.6 * 7, rtol=1e-13)


@pytest.mark.parametrize("fam", ["z", "d"])
@pytest.mark.parametrize("nrhs", [0, -2])
def test_nonpositive_nrhs_factors_only(lib, fam, nrhs):
    a0, _ = random_system(fam, 4, 1, seed=3)
    b0 = np.full((4, 2), np.nan, dtype=FAMILIES[fam])
    a, ipiv, b, info = gesv(lib, fam, a0, b0, nrhs=nrhs)
    af, ipivf, _ = gefa(lib, fam, a0)
    assert info == 0
    assert same_bits(a, af) and same_bits(ipiv, ipivf)
    assert same_bits(b, b0)


@pytest.mark.parametrize("fam", ["z", "d"])
def test_leading_dimensions_leave_gaps_untouched(lib, fam):
    n, nrhs, lda, ldb = 5, 3, 8, 7
    a0, b0 = random_system(fam, n, nrhs, seed=11)
    dt = FAMILIES[fam]
    abuf = np.full((lda, n), np.nan, dtype=dt, order="F")
    abuf[:n] = a0
    bbuf = np.full((ldb, nrhs), -1234.5, dtype=dt, order="F")
    bbuf[:n] = b0
    a, ipiv, b, info = gesv(lib, fam, abuf, bbuf, lda=lda, ldb=ldb, n=n)
    ar, ipivr, br, _ = gesv(lib, fam, a0, b0)
    assert info == 0
    assert same_bits(a[:n], ar) and same_bits(ipiv, ipivr) and same_bits(b[:n], br)
    assert np.isnan(a[n:]).all()
    assert (b[n:] == -1234.5).all()


@pytest.mark.parametrize("fam", ["z", "d"])
def test_order_zero_touches_nothing(lib, fam):
    dt = FAMILIES[fam]
    a = np.full((1, 1), 5, dt)
    b = np.full((1, 1), 6, dt)
    ipiv = np.full(1, -99, np.int32)
    info = ctypes.c_int(-7)
    getattr(lib, fam + "gesv")(_i(0), _i(1), ptr(a), _i(1), ptr(ipiv), ptr(b), _i(1),
                               ctypes.byref(info))
    assert info.value == 0 and a[0, 0] == 5 and b[0, 0] == 6 and ipiv[0] == -99
    info.value = -7
    getattr(lib, fam + "gefa")(ptr(a), _i(1), _i(0), ptr(ipiv), ctypes.byref(info))
    assert info.value == 0 and a[0, 0] == 5 and ipiv[0] == -99
    getattr(lib, fam + "gesl")(ptr(a), _i(1), _i(0), ptr(ipiv), ptr(b), _i(0))
    assert b[0, 0] == 6


def test_real_data_agrees_across_families(lib):
    a0, b0 = random_system("d", 10, 2, seed=21)
    az, ipz, xz, _ = gesv(lib, "z", a0, b0)
    ad, ipd, xd, _ = gesv(lib, "d", a0, b0)
    assert same_bits(ipz, ipd)
    np.testing.assert_allclose(az.real, ad, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(xz.real, xd, rtol=1e-13, atol=1e-15)
    assert not az.imag.any() and not xz.imag.any()


# ---- paths that end the process ------------------------------------------

CHILD = """
import ctypes, sys
lib = ctypes.CDLL({path!r})
I = lambda v: ctypes.byref(ctypes.c_int(v))
z = (ctypes.c_double * 2 * 16)()
d = (ctypes.c_double * 16)()
a = z if {fam!r} == "z" else d
b = (ctypes.c_double * 2 * 16)() if {fam!r} == "z" else (ctypes.c_double * 16)()
for k in range({zero_fill}, 16):
    if {fam!r} == "z":
        a[k][0] = (k + 1.0) ** 2
    else:
        a[k] = (k + 1.0) ** 2
ipiv = (ctypes.c_int * 16)()
info = ctypes.c_int(0)
{call}
sys.stdout.write("returned\\n")
"""

SV = "lib.{f}gesv(I({n}), I(1), a, I({lda}), ipiv, b, I({ldb}), ctypes.byref(info))"
FA = "lib.{f}gefa(a, I({lda}), I({n}), ipiv, ctypes.byref(info))"
SL = "lib.{f}gesl(a, I({lda}), I({n}), ipiv, b, I(0))"


def _bad_sizes_cases():
    cases = []
    for f in ("z", "d"):
        up = f.upper()
        cases += [
            (f, SV.format(f=f, n=-1, lda=1, ldb=1), f"bad sizes (in input of {up}GESV)"),
            (f, SV.format(f=f, n=3, lda=2, ldb=3), f"bad sizes (in input of {up}GESV)"),
            (f, SV.format(f=f, n=3, lda=3, ldb=2), f"bad sizes (in input of {up}GESV)"),
            (f, SV.format(f=f, n=0, lda=1, ldb=0), f"bad sizes (in input of {up}GESV)"),
            (f, FA.format(f=f, n=-2, lda=1), f"bad sizes (in input of {up}GEFA)"),
            (f, FA.format(f=f, n=2, lda=1), f"bad sizes (in input of {up}GEFA)"),
            (f, FA.format(f=f, n=0, lda=0), f"bad sizes (in input of {up}GEFA)"),
            (f, SL.format(f=f, n=-1, lda=1), f"bad sizes (in input of {up}GESL)"),
            (f, SL.format(f=f, n=4, lda=3), f"bad sizes (in input of {up}GESL)"),
        ]
    return cases


@pytest.mark.parametrize("fam,call,message", [
    ("z", SV.format(f="z", n=1, lda=1, ldb=1), "Error in ZGESV (LU factorisation)"),
    ("d", SV.format(f="d", n=1, lda=1, ldb=1), "Error in DGESV (LU factorisation)"),
    ("z", SV.format(f="z", n=3, lda=3, ldb=3), "Error in ZGESV (LU factorisation)"),
    ("d", SV.format(f="d", n=3, lda=3, ldb=3), "Error in DGESV (LU factorisation)"),
] + _bad_sizes_cases())
def test_fatal_paths_end_process(lib, fam, call, message):
    # The singular cases: a(1..3) = 0 makes the first column zero (n = 3) or
    # a(1,1) = 0 (n = 1). Bad sizes are checked before a is read.
    code = CHILD.format(path=lib._name, fam=fam, zero_fill=3, call=call)
    status, out, err = run_python(code)
    assert (status, out, err) == (1, "", message + "\n")


def test_child_harness_returns_on_valid_input(lib):
    """The subprocess harness itself runs to the end for a regular system."""
    code = CHILD.format(path=lib._name, fam="z", zero_fill=0,
                        call=SV.format(f="z", n=3, lda=4, ldb=3) + "\nassert info.value == 0")
    assert run_python(code) == (0, "returned\n", "")
