"""The integrators expmv runs on: the engine module (krylom_tools._engine, any
size, real or complex, Arnoldi or Lanczos, relative or absolute error norm)
and, where the engine module is not built, the krylom module's own integrator
over its store (krylom_tools.store.backend).

Both take one vector and one signed time and return (w, RunStats)."""
from __future__ import annotations

import math
from typing import Any, Callable, List, Optional, Tuple

import numpy as np

from .matrix import Csr
from .records import RunStats

try:
    from . import _engine
except ImportError:  # built without the engine module
    _engine = None

__all__ = ["available", "engine_backend", "store_backend", "workspace_bytes"]

Progress = Optional[Callable[[float, int], bool]]


def available() -> bool:
    """True when the engine module is built."""
    return _engine is not None


def workspace_bytes(n: int, m: int, basis: str, is_complex: bool) -> int:
    """Bytes of the integrator's workspace for order n and dimension m."""
    if _engine is not None:
        return int(_engine.workspace_bytes(n, m, basis, is_complex))
    from . import store

    return store.workspace_bytes(n, m)  # krylom.krylom's, the one integrator then


def padm(M: np.ndarray) -> np.ndarray:
    """exp(M) of a square dense M by the engine's small exponential, the
    (6, 6) Pade approximant scaled by ||M||_inf alone; ValueError where the
    engine declines M."""
    from . import _engine

    order = M.shape[0]
    E, _ = _engine.padm(np.ascontiguousarray(M.ravel(order="F")), order)
    return E.reshape(order, order, order="F")


class EngineBackend:
    """The engine module on a CSR matrix or a product function."""

    name = "engine"

    def __init__(self, op: Any, anorm: float, norm: str) -> None:
        # The engine takes the tolerance per unit of time as given, however
        # small, and A as it is: the Csr's arrays (its values, private index
        # copies) are handed over without a copy. Only for the relative norm
        # and ||A|| < 2 it runs on A / s, s = 2**k near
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
            control: str = "adaptive", dimension: str = "fixed") -> Tuple[np.ndarray, RunStats]:
        scale = self.scale
        hook = progress
        if progress is not None and scale != 1.0:
            hook = lambda t_reached, steps: progress(t_reached / scale, steps)  # noqa: E731
        w, stats = _engine.run(self.op, w, dt * scale, m=m, tol=tol / scale, anorm=anorm / scale,
                               basis=basis, norm=norm, shape=shape, max_steps=max_steps,
                               progress=hook, collect_steps=collect_steps, threads=threads,
                               shift=shift / scale,
                               control=control, dimension=dimension)
        return w, RunStats.from_engine(stats, scale)

    @property
    def lockstep(self) -> bool:
        """True when several vectors can run in lockstep (a CSR matrix)."""
        return isinstance(self.op, tuple)

    def run_block(self, W: np.ndarray, dt: float, *, m: int, tol: float, anorm: float, basis: str,
                  norm: str, shape: str, max_steps: int, budget: int, progress: Progress,
                  collect_steps: bool, shift: float = 0.0, control: str = "adaptive",
                  dimension: str = "fixed",
                  out: Optional[np.ndarray] = None) -> Tuple[np.ndarray, List[RunStats]]:
        """The rows of W (k, n) in lockstep on one thread: each row's result and
        stats as run() gives them with threads=1; all rows together take at
        most `budget` steps. progress gets the time every unfinished row has
        reached. The results go into out (C-contiguous (k, n), apart from W)
        where it is given."""
        scale = self.scale
        hook = progress
        if progress is not None and scale != 1.0:
            hook = lambda t_reached, steps: progress(t_reached / scale, steps)  # noqa: E731
        out, stats = _engine.run_lockstep(self.op, np.ascontiguousarray(W), dt * scale, m=m,
                                          tol=tol / scale, anorm=anorm / scale, basis=basis,
                                          norm=norm, shape=shape, max_steps=max_steps,
                                          budget=budget, progress=hook,
                                          collect_steps=collect_steps, shift=shift / scale,
                                          control=control, dimension=dimension, out=out)
        return out, [RunStats.from_engine(s, scale) for s in stats]


def engine_backend(op: Any, anorm: float, norm: str) -> EngineBackend:
    return EngineBackend(op, anorm, norm)


def store_backend(op: Any, anorm: float, norm: str) -> Any:
    from .store.backend import StoreBackend

    return StoreBackend(op, anorm, norm)
