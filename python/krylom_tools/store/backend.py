"""The krylom module's integrator over its store, the integrator expmv runs
where the engine module is not built: complex Arnoldi with the absolute
norm; the relative norm and step budgets beyond its 500 steps are made of
restarts. It takes one vector and one signed time and returns (w,
RunStats)."""
from __future__ import annotations

import dataclasses
import math
import threading
import warnings
from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np

from ..constants import CAPACITY, STEP_LIMIT
from ..matrix import Csr, csr_norm1, norm2 as _norm2
from ..records import RunStats
from ..tracing import capture_fd1, parse_trace
from . import fill_store, workspace_bytes, workspace_sizes

__all__ = ["StoreBackend"]

Tally = Dict[str, Any]  # a run's statistics while its calls are counted
Progress = Optional[Callable[[float, int], bool]]


# krylom.krylom reads its matrix from the one store of the process: a run
# holds the lock for each call and fills the store again before it, so that
# runs in several threads take turns, each on its own matrix.
_STORE_LOCK = threading.Lock()
_MIN_NORMAL = 2.2250738585072014e-308
_LARGEST = 1.7976931348623157e308



class StoreBackend:
    """krylom.krylom over the module's store. Runs of more than 500 steps are
    successive calls; the relative norm is a call on w/||w|| per restart, with
    the tolerance tightened and the call repeated when w decays within it. A
    call whose w leaves the double range on its way (its result not finite,
    or its step sizes underflowing) is made again over half the time on
    w/||w||; a step budget below a call's 500 steps ends the run after the
    budget's last step."""

    name = "store"

    def __init__(self, op: Any, anorm: float, norm: str) -> None:
        import krylom

        if not isinstance(op, Csr):
            raise ValueError("a matrix-free A needs the engine module (krylom_tools._engine), "
                             "which is not built")
        if op.nnz > CAPACITY:
            raise ValueError("A has %d entries, more than the %d the matrix store holds, and the "
                             "engine module (krylom_tools._engine) is not built" % (op.nnz, CAPACITY))
        if op.n > np.iinfo(np.int32).max:
            raise ValueError("A is of order %d, too large for 32-bit indices" % op.n)
        rows = np.repeat(np.arange(1, op.n + 1, dtype=np.int32), np.diff(op.indptr))
        # The store holds A itself, not A - shift*I as the engine's runs take
        # it: its norm is A's, where the caller's estimate is smaller.
        self.anorm = csr_norm1(op)
        anorm = max(anorm, self.anorm)
        # For the relative norm the store holds A / s with s a power of 2 near
        # ||A|| (exact), and time runs s times faster: the integrator's
        # tolerance per unit of time then stays above its 2**-52 cut-off (at
        # least twice it for the smallest tol, since ||A|| / s >= 2).
        self.scale = 1.0
        if norm == "relative" and anorm > 0:
            self.scale = 2.0 ** (math.floor(math.log2(anorm)) - 1)
        self.triplets = (op.data.astype(np.complex128) / self.scale, rows,
                         op.indices.astype(np.int32) + 1, op.n)
        self.product = op.scipy().dot
        self.krylom = krylom
        self.n = op.n
        self.is_complex = op.is_complex
        self.m = -1

    def _call(self, w: np.ndarray, dt: float, m: int, tol: float, anorm: float,
              trace: bool) -> Optional[Tuple[np.ndarray, np.ndarray, np.ndarray, str]]:
        """One call of krylom.krylom from w over dt: (w at the end, wsp[:10],
        iwsp[:7], the trace text); None when w left the double range on its
        way."""
        from ..errors import is_krylom_error

        if m != self.m:
            lwsp, liwsp = workspace_sizes(self.n, m)
            self.wsp = np.zeros(lwsp, dtype=np.complex128)
            self.iwsp = np.zeros(liwsp, dtype=np.int32)
            self.m = m
        # fd 1 is captured always: the integrator writes its breakdown line
        # there; its step-limit warning is ours to give, after the restarts
        with _STORE_LOCK, capture_fd1() as captured, warnings.catch_warnings():
            warnings.filterwarnings("ignore", "krylom: step limit", RuntimeWarning)
            warnings.filterwarnings("ignore", "krylom: the result holds values that are not finite",
                                    RuntimeWarning)
            fill_store(*self.triplets)
            try:
                out = self.krylom.krylom(m, dt, w, tol, anorm, self.wsp, self.iwsp, int(trace), 0)
            except Exception as e:
                if not is_krylom_error(e):
                    raise
                if "null H" in str(e) and not np.any(self.product(w)):
                    # A w = 0: a breakdown at the first column; w stays w
                    return (w.copy(), np.array([0.0] * 7 + [abs(dt)] + [0.0] * 2),
                            np.array([1, 0, 0, 1, 0, 1, 1], np.int32), "")
                # w left the double range within the call: its step sizes
                # underflow, or its small exponential is given zeros or inf
                if any(text in str(e) for text in ("step size underflow", "null H", "H not finite")):
                    return None
                raise
        out = np.asarray(out)
        if not np.all(np.isfinite(out)):
            return None
        return out, self.wsp[:10].real.copy(), self.iwsp[:7].copy(), captured[0]

    def _within(self, w: np.ndarray, dt: float, m: int, tol: float, anorm: float, trace: bool,
                steps_left: int) -> Optional[Tuple[np.ndarray, np.ndarray, np.ndarray, str, bool]]:
        """_call, and where it takes more steps than steps_left, the call again
        over the time the first steps_left steps reached (the same steps, the
        last one ending there); the last item says so."""
        if steps_left >= STEP_LIMIT:
            got = self._call(w, dt, m, tol, anorm, trace)
            return None if got is None else got + (False,)
        sign = math.copysign(1.0, dt)
        got = self._call(w, dt, m, tol, anorm, True)
        if got is None or int(got[2][3]) <= steps_left:
            return None if got is None else got + (False,)
        ends = [st.t for st in parse_trace(got[3], 0.0, sign)]
        for k in range(steps_left, 0, -1):
            shorter = self._call(w, ends[k - 1], m, tol, anorm, True)
            if shorter is not None and int(shorter[2][3]) <= steps_left:
                return shorter + (True,)
        return w.copy(), np.zeros(10), np.zeros(7, np.int32), "", True

    def run(self, w: np.ndarray, dt: float, *, m: int, tol: float, anorm: float, basis: str,
            norm: str, shape: str, max_steps: int, progress: Progress,
            collect_steps: bool, threads: int) -> Tuple[np.ndarray, RunStats]:
        if basis != "arnoldi" or shape != "general":
            raise ValueError("the krylom module's integrator is Arnoldi on A; the engine module "
                             "(krylom_tools._engine) is not built")
        scale = self.scale
        dt, tol, anorm = dt * scale, tol / scale, max(anorm, self.anorm) / scale
        real = w.dtype.kind != "c" and not self.is_complex
        w = np.array(w, dtype=np.complex128)
        t_end, sign = abs(dt), math.copysign(1.0, dt)
        stats: Tally = dict(n_products=0, n_exponentials=0, n_squarings=0, n_steps=0,
                            n_rejections=0, breakdown=False, krylov_dim=m, t_breakdown=0.0,
                            min_step=0.0, max_step=0.0, max_err=0.0, sum_err=0.0, t_reached=0.0,
                            step_limit=False, interrupted=False, err_rel_max=0.0, range=0,
                            t_range=0.0)
        steps: list = []
        walk = _Walk(t_end=t_end, sign=sign, unit=norm == "relative", chunk=t_end)
        w_start = _norm2(w)
        peak = 1.0  # the largest ||w|| / ||v|| of the calls' steps
        while True:
            w_scale = _norm2(w) if walk.unit else 1.0
            if w_scale == 0.0:
                walk.done = t_end
                break
            call = self._restart(walk, w, w_scale, m, tol, anorm, norm, collect_steps,
                                 max_steps - stats["n_steps"])
            if w_start > 0:
                peak = max(peak, float(call.s[8]) * _norm2(w) / w_start)
            self._count(stats, steps, call, walk, norm, collect_steps)
            with np.errstate(over="ignore", under="ignore"):
                w = call.out * call.w_scale
            n_steps, reached, full = int(call.iw[3]), abs(float(call.s[7])), abs(call.span)
            walk.done += (full if (n_steps < STEP_LIMIT and not call.budget_spent) or reached >= full
                          else reached)
            if walk.done >= t_end * (1 - 1e-15):
                walk.done = t_end
            if walk.done >= t_end:
                break
            # w left the normal doubles before the end: below them it takes 0,
            # beyond the largest +-inf (the caller's), as the engine's runs
            size = _norm2(w)
            if not _MIN_NORMAL <= size <= _LARGEST:
                stats["range"] = -1 if size < _MIN_NORMAL else 1
                stats["t_range"] = sign * walk.done / scale
                walk.done = t_end
                break
            if call.budget_spent or stats["n_steps"] >= max_steps:
                stats["step_limit"] = True
                break
            if progress is not None and progress(sign * walk.done / scale, stats["n_steps"]) is False:
                stats["interrupted"] = True
                break
        stats["t_reached"] = sign * walk.done
        stats["peak_ratio"] = peak
        stats["final_ratio"] = _norm2(w) / w_start if w_start > 0 else 1.0
        for key in ("t_reached", "t_breakdown", "min_step", "max_step"):
            stats[key] /= scale
        if norm == "absolute":
            stats["max_err"] /= scale
            stats["sum_err"] /= scale
        stats["err_rel_max"] = stats["max_err"] if norm == "relative" else math.nan
        stats["err_floor"] = anorm * 2.0 ** -52  # the integrator's own, in its units
        stats["workspace_bytes"] = workspace_bytes(self.n, m)
        # real A and v: complex arithmetic on zero imaginary parts keeps them zero
        return (w.real.copy() if real else w), RunStats(**stats, tol=tol, n_runs=1, steps=tuple(steps))

    def _restart(self, walk: "_Walk", w: np.ndarray, w_scale: float, m: int, tol: float,
                 anorm: float, norm: str, trace: bool, steps_left: int) -> "_Call":
        """The call that goes on from w: over the time left or the walk's
        chunk, and shorter where w leaves the range within it or, for the
        relative norm, decays so far within it that its error relative to
        the end is above tol."""
        tol_call = tol if not walk.unit or norm == "relative" else max(tol / w_scale, 2.0 ** -51)
        t_end = walk.t_end
        while True:
            span = walk.sign * min(t_end - walk.done, walk.chunk)
            got = self._within(w / w_scale, span, m, tol_call, anorm, trace, steps_left)
            if got is None:
                if abs(span) <= t_end * 2.0 ** -40:
                    raise ValueError("A @ v is not finite: the integrator's w left the "
                                     "double range within a step")
                walk.chunk = abs(span) / 2
                if not walk.unit:
                    # the absolute norm runs on w itself until a call leaves the
                    # range; from then on on w / ||w||, its tolerance in those units
                    walk.unit = True
                    w_scale = _norm2(w)
                    tol_call = max(tol / w_scale, 2.0 ** -51)
                continue
            out, s, iw, text, budget_spent = got
            ratio = _norm2(out)
            # A happy breakdown in the call's first step ends it with the
            # integrator's nominal err_loc = tol at the start's ||w|| = 1
            # (the step is exact but for rounding): no shorter call does
            # better. Other errors count relative to ||w|| at the end.
            exact = bool(iw[5]) and int(iw[3]) == 1
            per_end = 1.0 if exact else ratio
            rel = float(s[5]) / per_end if per_end > 0 else math.inf
            call = _Call(out, s, iw, text, budget_spent, span, w_scale, per_end, rel)
            if (norm != "relative" or exact or budget_spent or not 0 < ratio < 0.5
                    or rel <= 1.2 * tol * abs(float(s[7]))):
                break
            if abs(span) <= t_end * 1e-6:
                break
            # w decayed within the call: again over a part in which it decays
            # by about a factor of 10, and so on from there
            shorter = abs(float(s[7])) * math.log(10.0) / -math.log(ratio)
            if shorter >= abs(span):
                break  # (0.1 < ratio: the part would be no shorter)
            walk.chunk = shorter
        if walk.unit and (ratio > 0.1 or norm != "relative") and walk.chunk < t_end:
            walk.chunk *= 2.0
        return call

    def _count(self, stats: Tally, steps: list, call: "_Call", walk: "_Walk", norm: str,
               collect_steps: bool) -> None:
        """Adds a call's statistics and steps to the run's."""
        s, iw, scale, sign = call.s, call.iw, self.scale, walk.sign
        if int(iw[3]):
            stats["min_step"] = min(stats["min_step"] or math.inf, float(s[0]))
            stats["max_step"] = max(stats["max_step"], float(s[1]))
            stats["max_err"] = max(stats["max_err"], float(s[4]) / call.per_end if norm == "relative"
                                   else float(s[4]) * call.w_scale)
        stats["sum_err"] += call.rel if norm == "relative" else float(s[5]) * call.w_scale
        for key, slot in (("n_products", 0), ("n_exponentials", 1), ("n_squarings", 2),
                          ("n_steps", 3), ("n_rejections", 4)):
            stats[key] += int(iw[slot])
        if iw[5] and not stats["breakdown"]:
            stats["breakdown"] = True
            stats["t_breakdown"] = sign * (walk.done + float(s[6]))
        stats["krylov_dim"] = int(iw[6])
        if collect_steps:
            for st in parse_trace(call.text, sign * walk.done, sign):
                steps.append((st.t / scale, st.step_size / scale, st.err_loc, st.next_step / scale,
                              st.squarings, st.rejections, st.breakdown))


@dataclasses.dataclass
class _Walk:
    """Where a run stands: the time done of t_end, the time one call may
    cover, and whether the calls run on w / ||w||."""
    t_end: float
    sign: float
    unit: bool
    chunk: float
    done: float = 0.0


@dataclasses.dataclass
class _Call:
    """One accepted call: w / w_scale at its end (out), wsp[:10], iwsp[:7],
    its trace text, whether the step budget ended it, its signed span, and
    its error relative to ||w|| at its end (rel; per_end that ||w||)."""
    out: np.ndarray
    s: np.ndarray
    iw: np.ndarray
    text: str
    budget_spent: bool
    span: float
    w_scale: float
    per_end: float
    rel: float
