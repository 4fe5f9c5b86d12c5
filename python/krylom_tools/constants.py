"""Constants of the integrator, as the engine module states them."""
from __future__ import annotations

try:
    from ._engine import CAPACITY, STEP_LIMIT  # noqa: F401
except ImportError:  # the engine module is not built: the krylom module's own values
    #: Number of entries the krylom module's matrix store holds.
    CAPACITY = 50000
    #: Steps after which one call of krylom.krylom returns a partial result.
    STEP_LIMIT = 500

__all__ = ["CAPACITY", "STEP_LIMIT"]
