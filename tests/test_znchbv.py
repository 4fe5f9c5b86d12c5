"""znchbv: y := exp(t*H)*y for upper Hessenberg H by the (14, 14) rational
approximation in partial fractions, through the exported C entry point."""
import ctypes
import math

import numpy as np
import pytest
import scipy.linalg

from conftest import ptr, run_python, smith

THETA = [
    complex(-5.623144174753179, 1.1940692161124744),
    complex(-5.089346797282161, 3.588824392283769),
    complex(-3.9933713636530257, 6.004832090996047),
    complex(-2.2697854309585637, 8.461738817586934),
    complex(0.20875692975382787, 10.991261566220942),
    complex(3.7032734095759565, 13.656373192499188),
    complex(8.897771518773311, 16.630984283471207),
]
ALPHA = [
    complex(55.750331047154646, -204.2951182332203),
    complex(-93.86661141814021, 91.28744905274728),
    complex(46.99655801296869, -11.616711137482897),
    complex(-9.614266902865152, -2.641953060176462),
    complex(0.7527225785685074, 0.6703589103588162),
    complex(-0.018876373599373043, -0.034369265082467446),
    complex(0.00014305184392258158, 0.0002873920451904224),
]
ALPHA0 = 1.832169985281401e-12
POLES = THETA + [t.conjugate() for t in THETA]
RESIDUES = [complex(a.real / 2, a.imag / 2) for a in ALPHA + [a.conjugate() for a in ALPHA]]

SINGULAR = "Error - singular shifted matrix in ZNCHBV."


# ---- exact transcriptions of the arithmetic (no fused multiply-add in Python)

def cmul(a, b):
    return complex(a.real * b.real - a.imag * b.imag, a.real * b.imag + a.imag * b.real)


def sub(a, b):
    return complex(a.real - b.real, a.imag - b.imag)



def shifted(t, h, theta):
    return sub(complex(-(t * h.real), -(t * h.imag)), theta)


def accumulate(y, terms):
    """alpha0*y plus the pole terms, added in pole order."""
    out = [complex(ALPHA0 * v.real, ALPHA0 * v.imag) for v in y]
    for a, sol in zip(RESIDUES, terms):
        out = [v + cmul(a, s) for v, s in zip(out, sol)]
    return np.array(out)


# ---- calling the entry point

def znchbv(lib, t, H, y, ldh=None, wsp=None, m=None):
    """Runs znchbv on copies; H is padded to ldh rows. Returns the new y."""
    H = np.asarray(H, dtype=complex)
    m = H.shape[0] if m is None else m
    ldh = max(H.shape[0], 1) if ldh is None else ldh
    Hs = np.zeros((max(ldh, H.shape[0]), H.shape[1]), dtype=complex, order="F")
    Hs[: H.shape[0], :] = H
    yy = np.array(y, dtype=complex)
    if wsp is None:
        wsp = np.zeros(max(m * (m + 2), 1), dtype=complex)
    lib.znchbv(ctypes.byref(ctypes.c_int(m)), ctypes.byref(ctypes.c_double(t)), ptr(Hs),
               ctypes.byref(ctypes.c_int(ldh)), ptr(yy), ptr(wsp))
    return yy


def bits(a):
    return np.asarray(a, dtype=complex).view(np.uint64).tolist()


def arnoldi_hessenberg(A, v, m):
    """Square Hessenberg matrix of m Arnoldi steps (modified Gram-Schmidt)."""
    n = A.shape[0]
    V = np.zeros((n, m + 1), dtype=complex)
    H = np.zeros((m + 1, m), dtype=complex)
    V[:, 0] = v / np.linalg.norm(v)
    for j in range(m):
        w = A @ V[:, j]
        for i in range(j + 1):
            H[i, j] = np.vdot(V[:, i], w)
            w = w - H[i, j] * V[:, i]
        H[j + 1, j] = np.linalg.norm(w)
        V[:, j + 1] = w / H[j + 1, j]
    return H[:m, :m]


# ---- tests

@pytest.mark.parametrize(
    "t, h, y",
    [
        (1.0, -2.5 + 0j, 1.0 + 0j),
        (0.3, -7.0 + 1.5j, -0.25 + 3.0j),
        (-2.0, 1.25 - 0.5j, 1e-3 - 2.0j),
        (0.0, 4.0 + 4.0j, 1.0 + 1.0j),  # W = -theta for every pole
        (1e3, -1.0 + 0j, 2.0 + 0j),  # far on the axis: r -> alpha0
    ],
)
def test_order_one_is_the_partial_fraction_sum(lib, t, h, y):
    terms = [[smith(y, shifted(t, h, th))] for th in POLES]
    assert bits(znchbv(lib, t, [[h]], [y])) == bits(accumulate([y], terms))


def test_scalar_approximates_exp_on_the_whole_half_axis(lib):
    # r(x) for x = -t*h >= 0: its error is floored by alpha0 = r(inf) and the
    # fitted residues keep it within a hair of that floor everywhere.
    xs = np.concatenate([[0.0], np.logspace(-6, 7, 4000)])
    err = max(abs(znchbv(lib, x, [[-1.0]], [1.0])[0] - math.exp(-x)) for x in xs)
    assert err <= 1.01 * ALPHA0
    assert err >= 0.99 * ALPHA0  # far out only the constant term is left, and it is applied


def _negative_definite(n, rng):
    Q = np.linalg.qr(rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n)))[0]
    return -(Q * rng.uniform(0.0, 1.0, n)) @ Q.conj().T  # spectrum in (-1, 0]


def _nonsymmetric_near_axis(n, rng):
    A = _negative_definite(n, rng)
    S = rng.standard_normal((n, n))
    return A + 0.005 * (S - S.T)  # small skew part: |Im| of the eigenvalues below 0.02


@pytest.mark.parametrize(
    "make, n, m, t, ldh_pad",
    [
        (_negative_definite, 60, 10, 1.0, 0),
        (_negative_definite, 60, 20, 40.0, 3),
        (_negative_definite, 200, 30, 150.0, 0),
        (_nonsymmetric_near_axis, 80, 15, 40.0, 1),
    ],
)
def test_arnoldi_hessenberg_against_expm(lib, make, n, m, t, ldh_pad):
    rng = np.random.default_rng(n + m)
    A = make(n, rng)
    H = arnoldi_hessenberg(A, rng.standard_normal(n) + 1j * rng.standard_normal(n), m)
    y = rng.standard_normal(m) + 1j * rng.standard_normal(m)
    got = znchbv(lib, t, H, y, ldh=m + ldh_pad)
    want = scipy.linalg.expm(t * H) @ y
    # exp(tH)y can be tiny next to y: the approximation's error is relative to y.
    assert np.linalg.norm(got - want) <= 5 * ALPHA0 * np.linalg.norm(y)


@pytest.mark.parametrize("seed, t, sub_scale", [(0, 0.8, 20.0), (1, -1.5, 20.0), (2, 0.05, 1.0)])
def test_general_hessenberg_is_the_sum_of_shifted_solves(lib, seed, t, sub_scale):
    # Large subdiagonal entries force row exchanges in the elimination; the
    # result must still be alpha0*y + sum of (alpha(k)/2) (-tH - theta(k) I)^-1 y.
    rng = np.random.default_rng(seed)
    m = 9
    H = np.triu(rng.standard_normal((m, m)) + 1j * rng.standard_normal((m, m)), -1)
    H[np.arange(1, m), np.arange(m - 1)] *= sub_scale
    y = rng.standard_normal(m) + 1j * rng.standard_normal(m)
    sols = [np.linalg.solve(-t * H - th * np.eye(m), y) for th in POLES]
    want = ALPHA0 * y + sum(r * x for r, x in zip(RESIDUES, sols))
    scale = sum(abs(r) * np.linalg.norm(x) for r, x in zip(RESIDUES, sols))
    assert np.linalg.norm(znchbv(lib, t, H, y) - want) <= 1e-14 * scale


def test_below_subdiagonal_and_workspace_contents_are_not_read(lib):
    rng = np.random.default_rng(7)
    m = 6
    H = np.triu(rng.standard_normal((m, m)) + 1j * rng.standard_normal((m, m)), -1)
    y = rng.standard_normal(m) + 1j * rng.standard_normal(m)
    clean = znchbv(lib, 0.7, H, y)
    poisoned = H.copy()
    poisoned[np.tril_indices(m, -2)] = complex(np.nan, np.nan)
    wsp = np.full(m * (m + 2), complex(np.nan, np.inf))
    assert bits(znchbv(lib, 0.7, poisoned, y, wsp=wsp)) == bits(clean)
    # The shifted matrix left in the workspace is cleared below its subdiagonal.
    W = wsp[: m * m].reshape((m, m), order="F")
    assert np.all(W[np.tril_indices(m, -2)] == 0)


def _order_two(h21, h22, y, exchange):
    """Transcription of the m = 2 case with t = 1 and H(1,1) = H(1,2) = 0;
    exchange(W(2,1), W(1,1)) decides the row exchange; the row update is the
    unfused y + (-tau)*x of the routine's own loop."""
    w21 = complex(-h21.real, -h21.imag)
    terms = []
    for theta in POLES:
        w11, w22 = shifted(1.0, 0j, theta), shifted(1.0, h22, theta)
        v1, v2 = y
        if exchange(w21, w11):  # rows (w11, 0) and (w21, w22) trade places
            tau = smith(w11, w21)
            v1, v2 = v2, sub(v1, cmul(tau, v2))
            x2 = smith(v2, sub(0j, cmul(tau, w22)))
            terms.append([smith(sub(v1, cmul(w22, x2)), w21), x2])
        else:
            tau = smith(w21, w11)
            x2 = smith(sub(v2, cmul(tau, v1)), w22)
            terms.append([smith(v1, w11), x2])
    return accumulate(y, terms)


@pytest.mark.parametrize(
    "h21, exchanged",
    [
        # |W(2,1)| = |theta(1)| = |W(1,1)| for theta(1) and theta(8): no exchange
        (THETA[0].conjugate(), False),
        # 5.8 beats |theta(1)| = 5.749 in modulus though not in |Re| + |Im| (6.817)
        (5.8 + 0j, True),
    ],
    ids=["equal-moduli", "modulus-not-abs1"],
)
def test_row_exchange_only_on_strictly_larger_modulus(lib, h21, exchanged):
    h22 = -0.75 + 0.5j
    y = [1.0 + 0.25j, -0.5 + 2.0j]
    got = znchbv(lib, 1.0, [[0.0, 0.0], [h21, h22]], y)
    kept = _order_two(h21, h22, y, lambda low, diag: False)
    # Every other pole has |theta(k)| >= 6.2, so this exchanges at theta(1), theta(8) only.
    moved = _order_two(h21, h22, y, lambda low, diag: abs(low) >= abs(diag))
    assert bits(kept) != bits(moved)  # the decision shows in the bits
    # The elimination is ours alone (no BLAS rounding), so both paths compare
    # bit for bit with their transcriptions.
    assert bits(got) == bits(moved if exchanged else kept)


def test_second_call_gives_the_same_bits(lib):
    rng = np.random.default_rng(3)
    m = 8
    H = np.triu(rng.standard_normal((m, m)) + 1j * rng.standard_normal((m, m)), -1)
    y = rng.standard_normal(m) + 1j * rng.standard_normal(m)
    first = znchbv(lib, -1.3, H, y)
    assert bits(znchbv(lib, -1.3, H, y)) == bits(first)


@pytest.mark.parametrize("m", [0, -4])
def test_order_below_one_leaves_y_alone(lib, m):
    y = np.array([1.5 - 2.0j, complex(np.nan, 0.0)])
    before = bits(y)
    # Null H and workspace, ldh 0: nothing may be read or checked.
    lib.znchbv(ctypes.byref(ctypes.c_int(m)), ctypes.byref(ctypes.c_double(1.0)), None,
               ctypes.byref(ctypes.c_int(0)), ptr(y), None)
    assert bits(y) == before


FATAL = """
import ctypes, numpy as np, krylom
lib = ctypes.CDLL(krylom.__file__)
m, ldh, t = {m}, {ldh}, {t}
H = np.zeros((max(ldh, m), m), dtype=complex, order="F")
H[:m, :m] = np.array({H}, dtype=complex)
y = np.ones(m, dtype=complex)
wsp = np.zeros(m * (m + 2), dtype=complex)
p = lambda a: a.ctypes.data_as(ctypes.c_void_p)
lib.znchbv(ctypes.byref(ctypes.c_int(m)), ctypes.byref(ctypes.c_double(t)), p(H),
           ctypes.byref(ctypes.c_int(ldh)), p(y), p(wsp))
print("returned")
"""

_T1 = THETA[0]


@pytest.mark.parametrize(
    "m, ldh, t, H, message",
    [
        (3, 2, 1.0, [[-1, 0, 0], [0, -1, 0], [0, 0, -1]], "bad sizes (in input of ZNCHBV)"),
        # -t*h - theta(1) = 0 exactly for the first pole
        (1, 1, 1.0, [[-_T1]], SINGULAR),
        # zero column in the elimination: W(1,1) = W(2,1) = 0
        (2, 2, 1.0, [[-_T1, 1.0], [0.0, -2.0]], SINGULAR),
        # W(2,2) = 0 reaches the back substitution
        (2, 2, 1.0, [[-2.0, 0.0], [0.0, -_T1]], SINGULAR),
    ],
)
def test_fatal_paths_end_the_process(m, ldh, t, H, message):
    status, out, err = run_python(FATAL.format(m=m, ldh=ldh, t=t, H=H))
    assert (status, out, err) == (1, "", message + "\n")
