"""krylom_tools: exp(t*A) @ v in one call on top of the `krylom` extension.

`expmv` loads a SciPy sparse, dense or triplet matrix into the module's store,
sizes the workspaces, runs the Krylov integrator and returns w with an `Info`
record of the run. `read_mtx` reads Matrix Market files; the `krylom` command
(`krylom_tools.cli`) wraps both.
"""
from .core import (CAPACITY, STEP_LIMIT, Info, Step, default_m, expmv, load_store, norm1,
                   read_mtx, workspace_sizes)

__all__ = ["CAPACITY", "STEP_LIMIT", "Info", "Step", "default_m", "expmv", "load_store", "norm1",
           "read_mtx", "workspace_sizes"]
