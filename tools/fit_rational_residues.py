#!/usr/bin/env python3
"""Residues of the (14, 14) rational approximation of exp(-x) used by znchbv.

r(x) = alpha0 + sum_{k=1..14} (alpha(k)/2) / (x - theta(k)), with the poles
theta(1..7) and alpha0 fixed (theta(7+k) = conj(theta(k)), alpha(7+k) =
conj(alpha(k))). For real x this is

    r(x) = alpha0 + Re sum_{k=1..7} alpha(k) / (x - theta(k)),

which is linear in the 14 real unknowns Re alpha(k), Im alpha(k). They are
fitted to exp(-x) on x >= 0 in the minimax sense:

1. x = L (1 + u) / (1 - u) maps u in [-1, 1) onto [0, inf); a Chebyshev grid
   in u (plus x = 0) samples the whole half-axis, the far tail included.
2. Lawson's iteration (weighted least squares, each weight multiplied by the
   error it produced) in double precision finds the minimax weights.
3. The same iteration, continued in mpmath at 50 digits from those weights,
   removes the rounding noise of double precision from the coefficients.
4. The coefficients are rounded to double; the error of r with exactly these
   double constants is measured in mpmath on a dense grid, each local extremum
   refined by golden-section search; the tail x -> inf tends to alpha0.

Prints the constants as C++ initialisers and the maximum error over [0, inf),
both in exact arithmetic and as the partial-fraction sum evaluates in double.
Run: python3 tools/fit_rational_residues.py   (about a minute)
"""
import math

import mpmath as mp
import numpy as np

THETA = [
    complex(-5.623144174753179, 1.1940692161124744),
    complex(-5.089346797282161, 3.588824392283769),
    complex(-3.9933713636530257, 6.004832090996047),
    complex(-2.2697854309585637, 8.461738817586934),
    complex(0.20875692975382787, 10.991261566220942),
    complex(3.7032734095759565, 13.656373192499188),
    complex(8.897771518773311, 16.630984283471207),
]
ALPHA0 = 1.832169985281401e-12

MAP_SCALE = 10.0
GRID_POINTS = 2000
DOUBLE_SWEEPS = 3000
MP_SWEEPS = 40
mp.mp.dps = 50


def grid():
    j = np.arange(GRID_POINTS)
    u = np.cos(np.pi * (j + 0.5) / GRID_POINTS)[::-1]
    return np.concatenate([[0.0], MAP_SCALE * (1 + u) / (1 - u)])


def basis_double(x):
    g = 1.0 / (x[:, None] - np.array(THETA)[None, :])
    return np.hstack([g.real, -g.imag])


def lawson_double(x):
    """Minimax weights on the grid, in double precision."""
    a = basis_double(x)
    b = np.exp(-x) - ALPHA0
    w = np.full(len(x), 1.0 / len(x))
    for _ in range(DOUBLE_SWEEPS):
        sw = np.sqrt(w)
        c = np.linalg.lstsq(a * sw[:, None], b * sw, rcond=None)[0]
        w = w * np.abs(a @ c - b)
        w /= w.sum()
    return w


def mp_theta():
    return [mp.mpc(mp.mpf(t.real), mp.mpf(t.imag)) for t in THETA]


def basis_mp(xs):
    th = mp_theta()
    rows = []
    for x in xs:
        g = [1 / (x - t) for t in th]
        rows.append([gi.real for gi in g] + [-gi.imag for gi in g])
    return np.array(rows, dtype=object)


def lawson_mp(x, w):
    """Continues Lawson's iteration in extended precision."""
    xs = [mp.mpf(float(v)) for v in x]
    a = basis_mp(xs)
    b = np.array([mp.exp(-v) - mp.mpf(ALPHA0) for v in xs], dtype=object)
    w = np.array([mp.mpf(float(v)) for v in w], dtype=object)
    for _ in range(MP_SWEEPS):
        aw = a * w[:, None]
        c = mp.lu_solve(mp.matrix((a.T @ aw).tolist()), mp.matrix(list(aw.T @ b)))
        c = np.array([c[i] for i in range(c.rows)], dtype=object)
        e = a @ c - b
        w = w * np.array([abs(v) for v in e], dtype=object)
        w = w / sum(w)
    return c


def error_exact(alpha, x):
    """r(x) - exp(-x) with the double constants taken as exact."""
    x = mp.mpf(x)
    s = mp.mpf(ALPHA0)
    for t, a in zip(mp_theta(), alpha):
        s += (mp.mpc(a.real, a.imag) / (x - t)).real
    return s - mp.exp(-x)


def error_double(alpha, x):
    """r(x) - exp(-x) with the sum formed in double, as the m = 1 solve does."""
    s = ALPHA0
    for t, a in zip(THETA, alpha):
        s += (a / (x - t)).real
    return s - math.exp(-x)


def max_error(alpha):
    """Maximum of |r - exp(-x)| over [0, inf): dense scan in the mapped
    variable, each local extremum refined by golden-section search."""
    n = 20000
    us = [-1 + 2 * i / n for i in range(n)]
    to_x = lambda u: MAP_SCALE * (1 + u) / (1 - u)
    f = lambda u: abs(error_exact(alpha, to_x(u)))
    vals = [f(u) for u in us]
    best = max(vals[0], mp.mpf(ALPHA0))  # x = 0 and the limit x -> inf
    arg = 0.0
    if vals[0] < best:
        arg = math.inf
    gr = (mp.sqrt(5) - 1) / 2
    for i in range(1, n - 1):
        if vals[i] >= vals[i - 1] and vals[i] >= vals[i + 1]:
            lo, hi = mp.mpf(us[i - 1]), mp.mpf(us[i + 1])
            for _ in range(60):
                m1, m2 = hi - gr * (hi - lo), lo + gr * (hi - lo)
                if f(m1) > f(m2):
                    hi = m2
                else:
                    lo = m1
            v = f((lo + hi) / 2)
            if v > best:
                best, arg = v, float(to_x((lo + hi) / 2))
    return best, arg


def main():
    x = grid()
    w = lawson_double(x)
    c = lawson_mp(x, w)
    alpha = [complex(float(c[k]), float(c[7 + k])) for k in range(7)]

    print("// alpha(1..7), real part, imaginary part")
    for a in alpha:
        print("    {%s, %s}," % (repr(a.real), repr(a.imag)))

    best, arg = max_error(alpha)
    print("max |r(x) - exp(-x)| over x >= 0 (exact arithmetic): %.6e at x = %g" % (best, arg))
    print("alpha0 = %.6e, ratio %.4f" % (ALPHA0, best / mp.mpf(ALPHA0)))
    xs = np.concatenate([[0.0], np.logspace(-4, 9, 200001)])
    ed = max(abs(error_double(alpha, v)) for v in xs)
    print("max |r(x) - exp(-x)| on a log grid, sum formed in double: %.6e" % ed)


if __name__ == "__main__":
    main()
