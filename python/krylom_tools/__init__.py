"""krylom_tools: exp(t*A) @ v in one call on top of the `krylom` extension.

`expmv` loads a SciPy sparse, dense or triplet matrix into the module's store,
sizes the workspaces, runs the Krylov integrator and returns w with an `Info`
record of the run. `read_mtx` reads Matrix Market files; the `krylom` command
(`krylom_tools.cli`) wraps both.
"""
# The compiled part (_engine) may lie in another krylom_tools directory on
# sys.path, such as a CMake build directory beside the sources.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

from .core import (CAPACITY, STEP_LIMIT, Info, Step, default_m, expmv, load_store, norm1,
                   read_mtx, workspace_sizes)

__all__ = ["CAPACITY", "STEP_LIMIT", "Info", "Step", "default_m", "expmv", "load_store", "norm1",
           "read_mtx", "workspace_sizes"]
