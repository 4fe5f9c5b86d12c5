"""Pade exponential zgpadm through the exported C entry point."""
import ctypes
import math

import numpy as np
import pytest
import scipy.linalg

from conftest import ptr, run_python, same_bits


def _i(v):
    return ctypes.byref(ctypes.c_int(v))


def padm(lib, h, t, degree=6, ldh=None, lwsp=None, wsp_fill=0.0, extra=0):
    """Runs zgpadm on H (any layout; copied into a column-major buffer with
    leading dimension ldh, padding NaN). Returns a dict with the result matrix,
    the raw outputs and the buffers after the call."""
    h = np.asarray(h, dtype=complex)
    m = h.shape[0]
    ldh = ldh or max(m, 1)
    hbuf = np.full((ldh, max(m, 1)), complex(np.nan, np.nan), order="F")
    hbuf[:m, :m] = h
    lwsp = lwsp or 4 * m * m + degree + 1
    wsp = np.full(lwsp + extra, wsp_fill, dtype=complex)
    ipiv = np.zeros(max(m, 1), np.int32)
    result_pos, nsq, iflag = ctypes.c_int(-1), ctypes.c_int(-1), ctypes.c_int(-5)
    hsave = hbuf.copy(order="F")
    lib.zgpadm(_i(degree), _i(m), ctypes.byref(ctypes.c_double(t)), ptr(hbuf), _i(ldh), ptr(wsp),
               _i(lwsp), ptr(ipiv), ctypes.byref(result_pos), ctypes.byref(nsq),
               ctypes.byref(iflag))
    pos = result_pos.value
    result = wsp[pos - 1:pos - 1 + m * m].reshape((m, m), order="F")
    return dict(result=result, pos=pos, nsq=nsq.value, iflag=iflag.value, wsp=wsp, ipiv=ipiv,
                h_before=hsave, h_after=hbuf)



def rel_err(x, ref):
    return np.abs(x - ref).max() / max(np.abs(ref).max(), 1e-300)


ROT = np.array([[0, -1], [1, 0]], dtype=complex)
JORDAN = np.diag([1.0, 1.0, 1.0], 1).astype(complex)  # 4x4 nilpotent
DIAG = np.diag([1 + 2j, -3 + 0.5j, 0.1j])


def rot(t):
    return np.array([[math.cos(t), -math.sin(t)], [math.sin(t), math.cos(t)]])


def jordan(t):
    return np.eye(4) + t * JORDAN + t ** 2 / 2 * JORDAN @ JORDAN + t ** 3 / 6 * JORDAN @ JORDAN @ JORDAN


@pytest.mark.parametrize("h,t,closed", [
    (ROT, 0.3, rot(0.3)),
    (ROT, 2.5, rot(2.5)),
    (ROT, -7.0, rot(-7.0)),
    (JORDAN, 2.0, jordan(2.0)),
    (JORDAN, -0.01, jordan(-0.01)),
    (DIAG, 0.7, np.diag(np.exp(0.7 * np.diag(DIAG)))),
    (DIAG, -1.3, np.diag(np.exp(-1.3 * np.diag(DIAG)))),
], ids=["rot.3", "rot2.5", "rot-7", "jordan2", "jordan-.01", "diag.7", "diag-1.3"])
def test_closed_forms(lib, h, t, closed):
    r = padm(lib, h, t)
    assert r["iflag"] == 0
    assert rel_err(r["result"], closed) < 1e-14
    assert rel_err(r["result"], scipy.linalg.expm(t * h)) < 1e-14


@pytest.mark.parametrize("t,nsq,pos", [(0.4, 0, 9), (0.6, 1, 10), (1.5, 2, 9), (-6.0, 3, 10)])
def test_order_one(lib, t, nsq, pos):
    h = 0.4 + 0.3j  # |h| = 0.5
    r = padm(lib, [[h]], t)
    assert (r["nsq"], r["pos"]) == (nsq, pos)
    # Each squaring may double the relative rounding of the scaled approximant.
    assert abs(r["result"][0, 0] - np.exp(t * h)) <= 2.3e-16 * 2 ** (nsq + 2) * abs(np.exp(t * h))


def skew_hermitian(m, rng):
    b = rng.standard_normal((m, m)) + 1j * rng.standard_normal((m, m))
    return (b - b.conj().T) / 2


@pytest.mark.parametrize("sign", [1, -1])
@pytest.mark.parametrize("tnorm,kind", [
    (1e-3, "general"), (0.1, "general"), (1.0, "general"), (10.0, "general"),
    (1e2, "skew"), (1e4, "skew"), (1e6, "skew"),
])
def test_random_against_scipy(lib, sign, tnorm, kind):
    rng = np.random.default_rng(int(tnorm * 1000) % 997 + (sign > 0))
    m = 7
    h = skew_hermitian(m, rng) if kind == "skew" else (
        rng.standard_normal((m, m)) + 1j * rng.standard_normal((m, m)))
    h /= np.abs(h).sum(axis=1).max()
    t = sign * tnorm
    r = padm(lib, h, t)
    ref = scipy.linalg.expm(t * h)
    # Squaring amplifies the rounding of the scaled approximant about 2^nsq times.
    assert rel_err(r["result"], ref) < 1e-14 * max(1.0, tnorm) * 10
    assert r["pos"] == (8 + m * m if r["nsq"] % 2 == 0 else 8 + 2 * m * m)
    if kind == "skew":
        u = r["result"]
        assert np.abs(u.conj().T @ u - np.eye(m)).max() < 1e-14 * max(1.0, tnorm) * 10


@pytest.mark.parametrize("h,t,nsq", [
    ([[1j]], 0.2, 0), ([[1j]], 0.3, 1), ([[1j]], 0.75, 2), ([[1j]], 1.5, 2),
    ([[1j]], 3.0, 3), ([[1j]], 1000.0, 11), ([[-1j]], -1000.0, 11), ([[-1.0]], -0.3, 1),
    # The norm uses the modulus: |3+4i| = 5 (|Re|+|Im| would be 7 and give 3).
    ([[3 + 4j, 0], [0, 1]], 0.3, 2),
    # Row sums, not column sums: rows (2, 0) give 3 (columns would give 2).
    ([[1, 1], [0, 0]], 1.5, 3),
])
def test_scaling_exponent(lib, h, t, nsq):
    r = padm(lib, h, t)
    assert r["nsq"] == nsq
    h = np.asarray(h, dtype=complex)
    assert rel_err(r["result"], scipy.linalg.expm(t * h)) < 1e-14 * 2 ** nsq


def pade_coefficients(degree):
    """The recurrence in its stated order: multiply, then divide by the integer."""
    cf = [1.0]
    for k in range(1, degree + 1):
        cf.append(cf[-1] * (degree + 1 - k) / (k * (2 * degree + 1 - k)))
    return cf


def test_degree_six_coefficients(lib):
    r = padm(lib, [[0.3, 0.1], [0.2, -0.4]], 1.0)
    cf = r["wsp"][:7]
    assert not cf.imag.any()
    np.testing.assert_allclose(cf.real, [1, 1 / 2, 5 / 44, 1 / 66, 1 / 792, 1 / 15840, 1 / 665280],
                               rtol=2e-16)
    assert same_bits(cf.real, pade_coefficients(6))


# Degrees 4, 7, 8 and 10 are ones where dividing first would change bits.
@pytest.mark.parametrize("degree", [2, 3, 4, 5, 7, 8, 10])
def test_other_degrees(lib, degree):
    rng = np.random.default_rng(degree)
    h = rng.standard_normal((4, 4)) + 1j * rng.standard_normal((4, 4))
    h /= np.abs(h).sum(axis=1).max()
    for t, nsq in ((0.2, 0), (3.0, 3)):  # nsq = 0: odd degrees take the negation
        r = padm(lib, h, t, degree=degree)
        assert r["nsq"] == nsq
        assert same_bits(r["wsp"][:degree + 1].real, pade_coefficients(degree))
        assert r["pos"] in {degree + 2 + k * 16 for k in (1, 2, 3)}
        # Error of the (d, d) approximant on ||X|| < 1/2, grown by the squarings.
        tol = {2: 1e-2, 3: 1e-4}.get(degree, 1e-12)
        assert rel_err(r["result"], scipy.linalg.expm(t * h)) < tol


@pytest.mark.parametrize("c", [2.0 ** 29 * 1.5, 2.0 ** 40, 1e200, 1e308, -1e308])
def test_large_norms_beyond_thirty_squarings(lib, c):
    """exp of a 2x2 nilpotent block is I + N exactly at every scale, also where
    2^nsq exceeds 32 bits or the double range."""
    r = padm(lib, [[0, c], [0, 0]], 1.0)
    assert r["nsq"] == int(math.log(abs(c)) / 0.6931471805599453) + 2
    np.testing.assert_array_equal(r["result"], [[1, c], [0, 1]])


def test_leading_dimension_padding_and_input_untouched(lib):
    rng = np.random.default_rng(5)
    h = rng.standard_normal((5, 5)) + 1j * rng.standard_normal((5, 5))
    plain = padm(lib, h, 2.0)
    padded = padm(lib, h, 2.0, ldh=9)  # padding rows are NaN
    assert same_bits(padded["result"], plain["result"])
    assert (padded["pos"], padded["nsq"]) == (plain["pos"], plain["nsq"])
    assert same_bits(padded["h_after"], padded["h_before"])
    assert same_bits(plain["h_after"], plain["h_before"])


def test_workspace_contents_do_not_matter_and_nothing_beyond_is_written(lib):
    rng = np.random.default_rng(6)
    h = rng.standard_normal((4, 4)) + 1j * rng.standard_normal((4, 4))
    clean = padm(lib, h, 5.0)
    poisoned = padm(lib, h, 5.0, wsp_fill=complex(np.nan, np.inf), extra=3)
    assert same_bits(poisoned["result"], clean["result"])
    assert poisoned["iflag"] == 0
    tail = poisoned["wsp"][-3:]
    assert np.isnan(tail.real).all() and np.isinf(tail.imag).all()


def test_single_nonzero_element_is_not_null(lib):
    h = np.zeros((3, 3), complex)
    h[2, 0] = 1e-300j
    r = padm(lib, h, 1.0)
    np.testing.assert_array_equal(r["result"], np.eye(3) + h)


# ---- paths that end the process ------------------------------------------

CHILD = """
import ctypes, math
inf, nan = math.inf, math.nan
lib = ctypes.CDLL({path!r})
I = lambda v: ctypes.byref(ctypes.c_int(v))
m, degree, ldh, lwsp, t = {m}, {degree}, {ldh}, {lwsp}, {t!r}
# Buffers are capped: the size checks come before any access.
values = {h}
h = (ctypes.c_double * max(min(2 * ldh * m, 4096), 2 * len(values), 2))()
for k, (re, im) in enumerate(values):
    h[2 * k], h[2 * k + 1] = re, im
wsp = (ctypes.c_double * min(2 * max(lwsp, 1), 4096))()
ipiv = (ctypes.c_int * 64)()
pos, nsq, iflag = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
lib.zgpadm(I(degree), I(m), ctypes.byref(ctypes.c_double(t)), h, I(ldh), wsp, I(lwsp), ipiv,
           ctypes.byref(pos), ctypes.byref(nsq), ctypes.byref(iflag))
print("returned", pos.value, nsq.value, iflag.value)
"""


def child_code(lib, m, degree, ldh, lwsp, t, h):
    pairs = [(complex(v).real, complex(v).imag) for v in h]
    return CHILD.format(path=lib._name, m=m, degree=degree, ldh=ldh, lwsp=lwsp, t=t, h=pairs)


BAD = "bad sizes (in input of ZGPADM)"
NULL = "Error - null H in input of ZGPADM."
NOT_FINITE = "Error - H not finite in input of ZGPADM."
ONE = [1.0, 0.0, 0.0, 1.0]


@pytest.mark.parametrize("m,degree,ldh,lwsp,t,h,message", [
    (2, 6, 2, 4 * 4 + 6, 1.0, ONE, BAD),           # one entry short
    (2, 6, 1, 4 * 4 + 7, 1.0, ONE, BAD),           # ldh < m
    (2, 1, 2, 100, 1.0, ONE, BAD),                 # degree below 2
    (2, 0, 2, 100, 1.0, ONE, BAD),
    (2, -3, 2, 100, 1.0, ONE, BAD),
    (30000, 6, 30000, 2 ** 31 - 1, 1.0, [], BAD),  # 4m^2 beyond 32 bits
    (2, 6, 2, 23, 0.0, ONE, NULL),                 # t = 0
    (2, 6, 2, 23, 1.0, [0, 0, 0, 0], NULL),        # H = 0
    (0, 6, 0, 7, 1.0, [], NULL),                   # m < 1
    (-2, 6, 1, 23, 1.0, [], NULL),
    (2, 6, 2, 23, 1.0, [1, 0, 0, math.inf], NOT_FINITE),
    (2, 6, 2, 23, 1.0, [math.nan, 0, 0, 1], NOT_FINITE),  # a NaN row among finite ones
    (1, 6, 1, 11, 1.0, [complex(0, math.nan)], NOT_FINITE),
    (2, 6, 2, 23, math.inf, ONE, NOT_FINITE),
    (2, 6, 2, 23, math.nan, ONE, NOT_FINITE),
    (2, 6, 2, 23, 1e300, [1e300, 0, 0, 1], NOT_FINITE),   # |t|*||H|| overflows
])
def test_fatal_paths_end_process(lib, m, degree, ldh, lwsp, t, h, message):
    status, out, err = run_python(child_code(lib, m, degree, ldh, lwsp, t, h))
    assert (status, out, err) == (1, "", message + "\n")


def test_child_harness_returns_at_minimum_workspace(lib):
    # H = I: norm 1, nsq = 2, result in block 1 at 8 + m^2.
    code = child_code(lib, 2, 6, 2, 4 * 4 + 7, 1.0, ONE)
    assert run_python(code) == (0, "returned 12 2 0\n", "")
