"""The integrators expmv runs on: the engine module (krylom_tools._engine, any
size, real or complex, Arnoldi or Lanczos, relative or absolute error norm)
and, where the engine module is not built, the krylom module's own integrator
over its store (complex Arnoldi with the absolute norm; the relative norm and
step budgets beyond its 500 steps are made of restarts).

Both take one vector and one signed time and return (w, stats) with the
engine's statistics keys."""
from __future__ import annotations

import math
import warnings
from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np

from .constants import CAPACITY, STEP_LIMIT
from .matrix import Csr, Operator
from .tracing import capture_fd1, parse_trace

try:
    from . import _engine
except ImportError:  # built without the engine module
    _engine = None

__all__ = ["available", "engine_backend", "store_backend", "workspace_bytes"]

Stats = Dict[str, Any]
Progress = Optional[Callable[[float, int], bool]]


def available() -> bool:
    """True when the engine module is built."""
    return _engine is not None


def workspace_bytes(n: int, m: int, basis: str, is_complex: bool) -> int:
    """Bytes of the integrator's workspace for order n and dimension m."""
    if _engine is not None:
        return int(_engine.workspace_bytes(n, m, basis, is_complex))
    from .store import workspace_sizes

    lwsp, liwsp = workspace_sizes(n, m)  # krylom.krylom's complex and integer entries
    return 16 * lwsp + 4 * liwsp


class EngineBackend:
    """The engine module on a CSR matrix or a product function."""

    name = "engine"

    def __init__(self, op: Any, anorm: float, norm: str) -> None:
        # The engine takes the tolerance per unit of time as given, however
        # small, and A as it is: the CSR arrays are handed over in place. Only
        # for the relative norm and ||A|| < 2 it runs on A / s, s = 2**k near
        # ||A|| / 2 (exact), with time s times faster: the small exponential's
        # augmented unit entries would otherwise outweigh tau*H by far, and its
        # squarings (about log2 of tau) spoil the small tolerances.
        self.scale = 1.0
        if norm == "relative" and 0 < anorm < 2:
            self.scale = 2.0 ** (math.floor(math.log2(anorm)) - 1)
        scale = self.scale
        if isinstance(op, Csr):
            data = op.data if scale == 1.0 else np.ascontiguousarray(op.data / scale)
            self.op: Any = (op.indptr, op.indices, data)
        elif scale == 1.0:
            self.op = op.matvec
        else:
            self.op = lambda x: np.asarray(op.matvec(x)) / scale

    def run(self, w: np.ndarray, dt: float, *, m: int, tol: float, anorm: float, basis: str,
            norm: str, shape: str, max_steps: int, progress: Progress,
            collect_steps: bool, threads: int, shift: float = 0.0,
            control: str = "adaptive", dimension: str = "fixed") -> Tuple[np.ndarray, Stats]:
        scale = self.scale
        hook = progress
        if progress is not None and scale != 1.0:
            hook = lambda t_reached, steps: progress(t_reached / scale, steps)  # noqa: E731
        w, stats = _engine.run(self.op, w, dt * scale, m=m, tol=tol / scale, anorm=anorm / scale,
                               basis=basis, norm=norm, shape=shape, max_steps=max_steps,
                               progress=hook, collect_steps=collect_steps, threads=threads,
                               shift=shift / scale,
                               control=control, dimension=dimension)
        return w, self._unscaled(stats)

    def _unscaled(self, stats: Any) -> Stats:
        scale = self.scale
        stats = dict(stats)
        if scale != 1.0:
            for key in ("t_reached", "t_breakdown", "min_step", "max_step"):
                stats[key] = stats[key] / scale
            if "steps" in stats:
                stats["steps"] = [(r[0] / scale, r[1] / scale, r[2], r[3] / scale) + tuple(r[4:])
                                  for r in stats["steps"]]
        return stats

    @property
    def lockstep(self) -> bool:
        """True when several vectors can run in lockstep (a CSR matrix)."""
        return isinstance(self.op, tuple)

    def run_block(self, W: np.ndarray, dt: float, *, m: int, tol: float, anorm: float, basis: str,
                  norm: str, shape: str, max_steps: int, budget: int, progress: Progress,
                  collect_steps: bool, shift: float = 0.0, control: str = "adaptive",
                  dimension: str = "fixed") -> Tuple[np.ndarray, list]:
        """The rows of W (k, n) in lockstep on one thread: each row's result and
        stats as run() gives them with threads=1; all rows together take at
        most `budget` steps. progress gets the time every unfinished row has
        reached."""
        scale = self.scale
        hook = progress
        if progress is not None and scale != 1.0:
            hook = lambda t_reached, steps: progress(t_reached / scale, steps)  # noqa: E731
        out, stats = _engine.run_lockstep(self.op, np.ascontiguousarray(W), dt * scale, m=m,
                                          tol=tol / scale, anorm=anorm / scale, basis=basis,
                                          norm=norm, shape=shape, max_steps=max_steps,
                                          budget=budget, progress=hook,
                                          collect_steps=collect_steps, shift=shift / scale,
                                          control=control, dimension=dimension)
        return out, [self._unscaled(s) for s in stats]


class StoreBackend:
    """krylom.krylom over the module's store. Runs of more than 500 steps are
    successive calls; the relative norm is a call on w/||w|| per restart, with
    the tolerance tightened and the call repeated when w decays within it."""

    name = "store"

    def __init__(self, op: Any, anorm: float, norm: str) -> None:
        import krylom

        from .store import load_store

        if not isinstance(op, Csr):
            raise ValueError("a matrix-free A needs the engine module (krylom_tools._engine), "
                             "which is not built")
        if op.nnz > CAPACITY:
            raise ValueError("A has %d entries, more than the %d the matrix store holds, and the "
                             "engine module (krylom_tools._engine) is not built" % (op.nnz, CAPACITY))
        rows = np.repeat(np.arange(op.n, dtype=np.int64), np.diff(op.indptr))
        # For the relative norm the store holds A / s with s a power of 2 near
        # ||A|| (exact), and time runs s times faster: the integrator's
        # tolerance per unit of time then stays above its 2**-52 cut-off (at
        # least twice it for the smallest tol, since ||A|| / s >= 2).
        self.scale = 1.0
        if norm == "relative" and anorm > 0:
            self.scale = 2.0 ** (math.floor(math.log2(anorm)) - 1)
        load_store((op.data.astype(np.complex128) / self.scale, rows, op.indices.astype(np.int64),
                    op.n))
        self.krylom = krylom
        self.n = op.n
        self.is_complex = op.is_complex
        self.m = -1

    def _call(self, w: np.ndarray, dt: float, m: int, tol: float, anorm: float,
              trace: bool) -> Tuple[np.ndarray, np.ndarray, np.ndarray, str]:
        from .store import workspace_sizes

        if m != self.m:
            lwsp, liwsp = workspace_sizes(self.n, m)
            self.wsp = np.zeros(lwsp, dtype=np.complex128)
            self.iwsp = np.zeros(liwsp, dtype=np.int32)
            self.m = m
        # fd 1 is captured always: the integrator writes its breakdown line
        # there; its step-limit warning is ours to give, after the restarts
        with capture_fd1() as captured, warnings.catch_warnings():
            warnings.filterwarnings("ignore", "krylom: step limit", RuntimeWarning)
            out = self.krylom.krylom(m, dt, w, tol, anorm, self.wsp, self.iwsp, int(trace), 0)
        return np.asarray(out), self.wsp[:10].real.copy(), self.iwsp[:7].copy(), captured[0]

    def run(self, w: np.ndarray, dt: float, *, m: int, tol: float, anorm: float, basis: str,
            norm: str, shape: str, max_steps: int, progress: Progress,
            collect_steps: bool, threads: int) -> Tuple[np.ndarray, Stats]:
        if basis != "arnoldi" or shape != "general":
            raise ValueError("the krylom module's integrator is Arnoldi on A; the engine module "
                             "(krylom_tools._engine) is not built")
        scale = self.scale
        dt, tol, anorm = dt * scale, tol / scale, anorm / scale
        real = w.dtype.kind != "c" and not self.is_complex
        w = np.array(w, dtype=np.complex128)
        t_end, sign = abs(dt), math.copysign(1.0, dt)
        stats: Stats = dict(n_products=0, n_exponentials=0, n_squarings=0, n_steps=0,
                            n_rejections=0, breakdown=False, krylov_dim=m, t_breakdown=0.0,
                            min_step=0.0, max_step=0.0, max_err=0.0, sum_err=0.0, t_reached=0.0,
                            step_limit=False, interrupted=False, err_rel_max=0.0)
        steps: list = []
        done = 0.0
        chunk = t_end  # for the relative norm: the time one call may cover
        while True:
            w_scale = float(np.linalg.norm(w)) if norm == "relative" else 1.0
            if w_scale == 0.0:
                done = t_end
                break
            while True:
                remaining = sign * min(t_end - done, chunk)
                out, s, iw, text = self._call(w / w_scale, remaining, m, tol, anorm, collect_steps)
                ratio = float(np.linalg.norm(out))
                # A happy breakdown in the call's first step ends it with the
                # integrator's nominal err_loc = tol at the start's ||w|| = 1
                # (the step is exact but for rounding): no shorter call does
                # better. Other errors count relative to ||w|| at the end.
                exact = bool(iw[5]) and int(iw[3]) == 1
                per_end = 1.0 if exact else ratio
                rel = float(s[5]) / per_end if per_end > 0 else math.inf
                if (norm != "relative" or exact or not 0 < ratio < 0.5
                        or rel <= 1.2 * tol * abs(float(s[7]))):
                    break
                if abs(remaining) <= t_end * 1e-6:
                    break
                # w decayed within the call: again over a part in which it decays
                # by about a factor of 10, and so on from there
                shorter = abs(float(s[7])) * math.log(10.0) / -math.log(ratio)
                if shorter >= abs(remaining):
                    break  # (0.1 < ratio: the part would be no shorter)
                chunk = shorter
            if norm == "relative" and ratio > 0.1 and chunk < t_end:
                chunk *= 2.0
            n_steps = int(iw[3])
            reached = abs(float(s[7]))
            if n_steps:
                stats["min_step"] = min(stats["min_step"] or math.inf, float(s[0]))
                stats["max_step"] = max(stats["max_step"], float(s[1]))
                stats["max_err"] = max(stats["max_err"], float(s[4]) / (per_end if norm == "relative" else 1.0))
            stats["sum_err"] += rel if norm == "relative" else float(s[5])
            for key, slot in (("n_products", 0), ("n_exponentials", 1), ("n_squarings", 2),
                              ("n_steps", 3), ("n_rejections", 4)):
                stats[key] += int(iw[slot])
            if iw[5] and not stats["breakdown"]:
                stats["breakdown"] = True
                stats["t_breakdown"] = sign * (done + float(s[6]))
            stats["krylov_dim"] = int(iw[6])
            if collect_steps:
                for st in parse_trace(text, sign * done, sign):
                    steps.append((st.t / scale, st.step_size / scale, st.err_loc, st.next_step / scale,
                                  st.squarings, st.rejections, st.breakdown))
            w = out * w_scale
            full = abs(remaining)
            done = (done + full if n_steps < STEP_LIMIT or reached >= full else done + reached)
            if done >= t_end * (1 - 1e-15):
                done = t_end
            if done >= t_end:
                break
            if stats["n_steps"] >= max_steps:
                stats["step_limit"] = True
                break
            if progress is not None and progress(sign * done / scale, stats["n_steps"]) is False:
                stats["interrupted"] = True
                break
        stats["t_reached"] = sign * done
        for key in ("t_reached", "t_breakdown", "min_step", "max_step"):
            stats[key] /= scale
        if norm == "absolute":
            stats["max_err"] /= scale
            stats["sum_err"] /= scale
        stats["err_rel_max"] = stats["max_err"] if norm == "relative" else math.nan
        stats["err_floor"] = anorm * 2.0 ** -52  # the integrator's own, in its units
        stats["workspace_bytes"] = workspace_bytes(self.n, m, "arnoldi", True)
        if collect_steps:
            stats["steps"] = steps
        # real A and v: complex arithmetic on zero imaginary parts keeps them zero
        return (w.real.copy() if real else w), stats


def engine_backend(op: Any, anorm: float, norm: str) -> EngineBackend:
    return EngineBackend(op, anorm, norm)


def store_backend(op: Any, anorm: float, norm: str) -> StoreBackend:
    return StoreBackend(op, anorm, norm)
