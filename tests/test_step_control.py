"""The integrator's step control pinned against an independent transcription.

`reference` below integrates in plain NumPy: dense products, modified
Gram-Schmidt, a degree-6 Pade exponential with scaling and squaring of its
own, the three-row error estimate, the acceptance test and the step rounding.
It records the statistics and the step sizes the trace shows. The module must
agree: the integer statistics exactly, the step sizes to a few ulps. Its
breakdown test is the module's: a new Krylov vector of norm h ends the basis
when h <= 1e-7 * min(1, anorm) and the residual left out, ||w|| * h, is
within tol.

The two computations differ in the last bits of every product and
exponential, so each problem of the table is chosen to keep every decision of
the controller (acceptance, estimate row, breakdown, squaring count, rounding
digit) well away from its threshold; the reference measures these margins and
the test refuses a problem that comes too close.
"""
import math
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import set_store_sparse

STEP_LIMIT = 500
EPS = 2.0 ** -52
LN2 = 0.6931471805599453

# The controller's constants.
CONSTANTS = dict(
    accept=1.2,        # err_required = accept * t_step * tol
    safety=0.9,        # next proposal = safety * t_step * (t_step*tol/err)^exponent
    digit=0.55,        # rounding: trunc(x/p + digit), the last digit raised from 0.45
    half=0.5,          # rounding of the decimal exponent, halves away from zero
    shift=0.31622776601683794,  # sqrt(0.1): leading digits below ~6.55 keep two digits
    e_approx=2.72,     # first step: ((m+1)/2.72)^(m+1) * sqrt(6.28 (m+1))
    two_pi_approx=6.28,
    switch=10.0,       # p1 > 10 p2: the estimate is p2
    breakdown=1e-7,    # happy breakdown when the new vector's norm is at most this
)

# Decisions closer than this (relative) to their threshold make a problem unfit:
# the transcription and the module would be allowed to take different branches.
MARGIN = 1e-7


class Decisions:
    """The closest call of a run (relative distance of a quantity from its
    threshold), the estimate rows used, and whether a step without estimate
    proposed its successor with an exponent carried over from an earlier step."""

    def __init__(self):
        self.worst = math.inf
        self.where = None
        self.rows = set()
        self.carried = False

    def note(self, value, threshold, what):
        """Relative distance of value from threshold."""
        if not (math.isfinite(value) and math.isfinite(threshold)) or threshold == 0:
            return
        d = abs(value - threshold) / abs(threshold)
        if d < self.worst:
            self.worst, self.where = d, what

    def integer(self, x, what):
        """Relative distance of x from the nearest integer, where trunc or
        floor of x is taken."""
        if math.isfinite(x):
            d = min(x - math.floor(x), math.ceil(x) - x) / max(abs(x), 1.0)
            if d < self.worst:
                self.worst, self.where = d, what


def pade6(H, t, margins):
    """exp(t*H) by the diagonal degree-6 Pade approximant of t*H / 2^nsq,
    squared nsq times; returns (F, nsq)."""
    order = H.shape[0]
    h_norm = abs(t * np.abs(H).sum(axis=1).max())
    ratio = math.log(h_norm) / LN2
    nsq = max(0, int(ratio) + 2)
    if ratio > -3:
        margins.integer(ratio, "squaring count")
    scale = t / 2 ** nsq
    degree = 6
    cf = [1.0]
    for k in range(1, degree + 1):
        cf.append(cf[-1] * (degree + 1 - k) / (k * (2 * degree + 1 - k)))
    eye = np.eye(order)
    X2 = (scale * scale) * (H @ H)
    P = cf[degree - 1] * eye
    Q = cf[degree] * eye
    polys = [Q, P]
    for j in range(degree - 2, -1, -1):
        turn = (degree - 2 - j) % 2
        polys[turn] = polys[turn] @ X2 + cf[j] * eye
    even, odd = polys[0], scale * (polys[1] @ H)
    F = eye + 2.0 * np.linalg.solve(even - odd, odd)
    for _ in range(nsq):
        F = F @ F
    return F, nsq


def round_step(x, c, margins):
    """One or two significant digits, as every proposed step size is cut."""
    if not (x > 0) or math.isinf(x):
        return x
    e = math.log10(x) - c["shift"]
    k = math.trunc(e + c["half"]) if e > 0 else math.trunc(e - c["half"])
    margins.integer(e + c["half"], "rounding exponent")
    p = 10.0 ** (k - 1)
    q = x / p + c["digit"]
    margins.integer(q, "rounding digit")
    return math.trunc(q) * p


def reference(A, v, t, m, tol, anorm, c=CONSTANTS):
    """Integrates w' = A w from 0 to t; returns (iwsp[0:7], wsp[0:10] real,
    trace), trace a list of ("tried"|"rejected"|"accepted"|"next", size), and
    the worst decision margin."""
    A = np.asarray(A, dtype=complex)
    n = A.shape[0]
    margins = Decisions()
    t_end, t_sign = abs(t), math.copysign(1.0, t)
    if tol <= EPS:
        tol = 2.0 ** -26
    err_floor = anorm * EPS
    w = np.array(v, dtype=complex)
    w_norm = v_norm = w_peak = np.linalg.norm(w)
    exponent = 1.0 / m
    breakdown_tol = c["breakdown"] * min(1.0, anorm)
    min_step, max_step, max_err, sum_err, t_breakdown, t_done = t_end, 0.0, 0.0, 0.0, 0.0, 0.0
    products = exponentials = squarings = steps = rejections = broken = 0
    augment, mb = 2, m
    trace = []

    fact = ((m + 1) / c["e_approx"]) ** (m + 1) * math.sqrt(c["two_pi_approx"] * (m + 1))
    next_step = round_step((1.0 / anorm) * (fact * tol / (4.0 * v_norm * anorm)) ** (1.0 / m),
                           c, margins)
    while True:
        steps += 1
        rest = t_end - t_done
        margins.note(next_step, rest, "step against rest of interval")
        t_step = next_step if next_step < rest else rest
        V = np.zeros((n, m + 1), dtype=complex)
        H = np.zeros((m + 2, m + 2), dtype=complex)
        V[:, 0] = w * (1.0 / w_norm)
        av_norm = 0.0
        breakdown = False
        for j in range(m):
            products += 1
            y = A @ V[:, j]
            for i in range(j + 1):
                H[i, j] = np.vdot(V[:, i], y)
                y = y - H[i, j] * V[:, i]
            h_sub = np.linalg.norm(y)
            if h_sub < 1e3 * breakdown_tol:
                margins.note(h_sub, breakdown_tol, "breakdown")
                margins.note(h_sub * w_norm, tol, "breakdown residual")
            if h_sub <= breakdown_tol and h_sub * w_norm <= tol:
                augment, broken, mb, t_breakdown = 0, 1, j + 1, t_done
                t_step = t_end - t_done
                breakdown = True
                break
            H[j + 1, j] = h_sub
            V[:, j + 1] = y * (1.0 / h_sub)
        if not breakdown:
            products += 1
            av_norm = np.linalg.norm(A @ V[:, m])
        H[m + 1, m] = 1.0
        order = mb + augment

        while True:
            exponentials += 1
            F, nsq = pade6(H[:order, :order], t_sign * t_step, margins)
            squarings += nsq
            if augment == 0:
                err = tol
                margins.carried |= exponent != 1.0 / m and t_step != 1.0
                break
            p1 = abs(F[m, 0]) * w_norm
            p2 = abs(F[m + 1, 0]) * w_norm * av_norm
            margins.note(p1, c["switch"] * p2, "estimate row p1 : 10 p2")
            margins.note(p1, p2, "estimate row p1 : p2")
            if p1 > c["switch"] * p2:
                err, exponent = p2, 1.0 / m
                margins.rows.add(1)
            elif p1 > p2:
                err, exponent = p1 * p2 / (p1 - p2), 1.0 / m
                margins.rows.add(2)
            else:
                err, exponent = p1, 1.0 / (m - 1)
                margins.rows.add(3)
            required = c["accept"] * t_step * tol
            margins.note(err, required, "acceptance")
            if not err > required:
                break
            trace.append(("rejected", t_step))
            t_step = round_step(c["safety"] * t_step * (t_step * tol / err) ** exponent, c, margins)
            trace.append(("tried", t_step))
            rejections += 1

        k = mb + max(0, augment - 1)
        w = w_norm * (V[:, :k] @ F[:k, 0])
        w_norm = np.linalg.norm(w)
        w_peak = max(w_peak, w_norm)
        next_step = round_step(c["safety"] * t_step * (t_step * tol / err) ** exponent, c, margins)
        t_done = t_done + t_step
        err = max(err, err_floor)
        trace += [("accepted", t_step), ("next", next_step)]
        sum_err += err
        max_step, min_step, max_err = max(max_step, t_step), min(min_step, t_step), max(max_err, err)
        if steps > STEP_LIMIT - 1 or t_done >= t_end:
            break

    istats = [products, exponentials, squarings, steps, rejections, broken, mb]
    stats = [min_step, max_step, 0.0, 0.0, max_err, sum_err, t_breakdown, t_sign * t_done,
             w_peak / v_norm, w_norm / v_norm]
    return istats, stats, trace, margins


def module_trace(lines):
    """The step sizes of the module's trace, in the reference's form."""
    kinds = {"t_step =": "rejected", "stepsize rejected, stepping down to:": "tried",
             "step_size =": "accepted", "next_step =": "next"}
    out = []
    for line in lines:
        for text, kind in kinds.items():
            if line.startswith(text):
                out.append((kind, float(line[len(text):])))
    return out


# ---- the problems

def diagonal(*values):
    return np.diag(np.array(values, dtype=complex))


def coupled(n):
    """A non-normal complex matrix with spectrum in the left half plane."""
    i, j = np.indices((n, n))
    A = ((3 * i + 5 * j) % 7 - 3) / 4.0 + 1j * ((2 * i + j) % 5 - 2) / 5.0
    return A - 2.0 * np.eye(n)


def near_invariant(delta, sign=1.0):
    """diag(-1, -1.5, -2, -3) (times sign) with e2 and e3 coupled by delta:
    span(e1, e2) is invariant but for delta, so the second Krylov vector of
    a start in it has a norm of about 2.8*delta."""
    A = sign * diagonal(-1.0, -1.5, -2.0, -3.0)
    A[1, 2] = A[2, 1] = delta
    return A


ONES4 = np.array([1.0, 1.0, 0.0, 0.0])

# (A, v, t, m, tol, anorm)
PROBLEMS = {
    # anorm placed so that the first step lies 1.5e-5 (relative) below a
    # rounding boundary: e or 2*pi for 2.72 or 6.28 move it across
    "first-step": (coupled(5), np.ones(5), 2.0, 4, 1e-6, 2.96925496247),
    # anorm far too small: the first attempt is the whole interval, then
    # rejections, one with err_loc/(t_step*tol) = 1.27
    "rejections": (coupled(7), np.ones(7), 0.148, 4, 1e-5, 0.01),
    # the second Krylov vector (norm ~6e-8) is left out only once
    # ||w|| * h <= tol: a happy breakdown in the third step, whose proposal
    # uses the exponent 1/(m-1) of the step before; negative t
    "breakdown": (near_invariant(2e-8, -1.0), ONES4, -6.0, 2, 2e-8, 1.0),
    # the same with a vector of norm ~3e-7: above the breakdown threshold,
    # stepped normally to the end
    "near-breakdown": (near_invariant(1e-7), ONES4, 6.0, 2, 2e-8, 1.0),
    # a slow flow: steps from 2.8 up to 100, cut to one digit and to two
    "large-steps": (0.01 * coupled(5), np.ones(5), 300.0, 4, 1e-6, 0.05),
    # a few hundred steps through all three estimate rows
    "long-run": (coupled(6), np.ones(6), 20.0, 3, 1e-8, 0.05),
    # 500 steps short of t
    "step-limit": (coupled(6), np.ones(6), 8.0, 3, 1e-11, 0.05),
}


def ulps(x, k=4):
    """A few ulps of x: the step sizes are cut to two digits by the same
    operations on both sides, and the time reached sums them in one order."""
    return k * EPS * abs(x)


@pytest.mark.parametrize("name", sorted(PROBLEMS))
def test_statistics_and_steps_follow_the_transcription(km, store, capfd, name):
    A, v, t, m, tol, anorm = PROBLEMS[name]
    want_i, want, want_trace, margins = reference(A, v, t, m, tol, anorm)
    assert margins.worst > MARGIN, (margins.worst, margins.where)

    set_store_sparse(sp.coo_matrix(A))
    n = A.shape[0]
    wsp = np.zeros(n * (m + 2) + 5 * (m + 2) ** 2 + 7, complex)
    iwsp = np.zeros(max(m + 2, 7), np.int32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the step-limit warning
        km.krylom(m, t, np.asarray(v, complex), tol, anorm, wsp, iwsp, 1, 0)
    got_trace = module_trace(capfd.readouterr().out.splitlines())

    assert list(iwsp[:7]) == want_i
    for slot in (0, 1, 7):
        assert abs(wsp[slot].real - want[slot]) <= ulps(want[slot]), slot
    assert [k for k, _ in got_trace] == [k for k, _ in want_trace]
    for (kind, got), (_, size) in zip(got_trace, want_trace):
        assert abs(got - size) <= ulps(size), (kind, got, size)
    # The largest and summed local error estimates are small entries of the
    # exponentials, known to far fewer digits than a few ulps (they agree to
    # about 1e-12 in these problems); a wrong floor, row or sum moves them by more.
    for slot in (4, 5):
        assert wsp[slot].real == pytest.approx(want[slot], rel=1e-9), slot


def test_table_reaches_every_branch_of_the_controller():
    """The problems together take every path the controller has."""
    runs = {name: reference(*problem) for name, problem in PROBLEMS.items()}
    rows = set().union(*(d.rows for _, _, _, d in runs.values()))
    assert rows == {1, 2, 3}
    assert any(i[4] > 0 for i, _, _, _ in runs.values())                # rejections
    assert any(i[5] == 1 and d.carried for i, _, _, d in runs.values())  # breakdown, exponent kept
    assert any(i[3] == STEP_LIMIT and s[7] < PROBLEMS[name][2]
               for name, (i, s, _, _) in runs.items())                   # step limit short of t
    assert any(PROBLEMS[name][2] < 0 for name in runs)
