"""exp(t*A) @ v for PETSc matrices distributed over MPI ranks.

`expmv(A, v, t)` runs the Krylov integrator on a petsc4py ``Mat`` A and
``Vec`` v on any communicator: every product is a MatMult, every dot product
and norm a global reduction, and the small exponential is computed on every
rank from the same reduced values, so that every rank takes the same step
decisions. It returns a new ``Vec`` w with the layout of v and an `Info`
record as `krylom_tools.expmv` does.

Arguments are checked collectively: a bad argument on any rank raises the
same exception on every rank. The distributed form of the ``krylom``
command (``mpirun -n 4 python -m krylom_tools.cli --petsc A.mtx --t 1``) is
built on `distribute`, `gather` and `abort_on_error`, which ends the whole
job with MPI_Abort when a rank fails.

The real PETSc build handles real data, the complex build complex data;
``bash tools/setup.sh petsc`` prepares an interpreter for each.
"""
from __future__ import annotations

import builtins
import dataclasses
import math
import numbers
import sys
import time
import traceback
import warnings
from typing import Any, Callable, Optional, Tuple

_INSTALL = ("krylom_tools.petsc needs PETSc with petsc4py and MPI: run `bash tools/setup.sh petsc` "
            "(it installs Debian's libpetsc-real-dev, libpetsc-complex-dev, python3-petsc4py-real, "
            "python3-petsc4py-complex and openmpi-bin, and builds this package's PETSc extension) "
            "and use one of the interpreters it prints")

try:
    from petsc4py import PETSc
except (ImportError, ValueError) as _e:  # not installed, or built for another NumPy
    raise ImportError("%s (importing petsc4py failed: %s)" % (_INSTALL, _e)) from None

import numpy as np

COMPLEX = np.dtype(PETSc.ScalarType).kind == "c"
try:
    if COMPLEX:
        from . import _petsc_complex as _ext
    else:
        from . import _petsc_real as _ext
except ImportError as _e:
    raise ImportError("%s (the extension for the %s PETSc build is missing: %s)"
                      % (_INSTALL, "complex" if COMPLEX else "real", _e)) from None

from . import planning
from .diagnostics import RangeWarning
from .driver import DEFAULT_MAX_STEPS, Facts, beyond_range, tolerance
from .records import Info, RunStats, vouched
from .tracing import format_steps, steps_from_records

__all__ = ["COMPLEX", "ERRORS", "Info", "METHODS", "STRUCTURES", "abort_on_error", "checked",
           "distribute", "expmv", "first_failing_status", "gather"]

METHODS = ("auto", "arnoldi", "lanczos")
STRUCTURES = ("general", "hermitian", "-ih", "+ih")
ERRORS = ("relative", "absolute")


# -- collective agreement ----------------------------------------------------

def _fortran(comm: "PETSc.Comm") -> int:
    return int(comm.fortran)


def _agree(comm: "PETSc.Comm", error: Optional[BaseException]) -> None:
    """Collective: raise on every rank the error of the lowest rank that has
    one (the same class, by name, and the same message); return when no rank
    has one."""
    root = _ext.first_failing(_fortran(comm), error is not None)
    if root < 0:
        return
    text = "%s\n%s" % (type(error).__name__, error) if error is not None else ""
    text = _ext.broadcast_text(_fortran(comm), root, text)
    name, _, message = text.partition("\n")
    if comm.rank == root and error is not None:
        raise error
    cls = getattr(builtins, name, None)
    if isinstance(cls, type) and issubclass(cls, Exception):
        raise cls(message)
    raise RuntimeError("%s: %s" % (name, message))


def checked(comm: "PETSc.Comm", check: Callable[[], Any]) -> Any:
    """check() on every rank, then `_agree` on its outcome."""
    result, error = None, None
    try:
        result = check()
    except Exception as e:  # whatever it is, no rank may go on alone
        error = e
    _agree(comm, error)
    return result


def _same_on_all(comm: "PETSc.Comm", name: str, value: float) -> None:
    lo, hi = _ext.min_max(_fortran(comm), float(value))
    if not (lo == hi or (math.isnan(lo) and math.isnan(hi))):
        raise ValueError("%s differs across ranks (from %r to %r); pass the same value on every rank"
                         % (name, lo, hi))


# -- expmv --------------------------------------------------------------------

def _is_number(x: Any) -> bool:
    return isinstance(x, numbers.Real) and not isinstance(x, bool)


def _check_local(A: Any, v: Any, t: Any, tol: Any, m: Any, anorm: Any, method: str,
                 structure: Optional[str], error: str, max_steps: Any) -> None:
    """The checks of one rank's arguments; raises what is wrong."""
    if not isinstance(A, PETSc.Mat):
        raise TypeError("A must be a petsc4py Mat, got %s" % type(A).__name__)
    if not isinstance(v, PETSc.Vec):
        raise TypeError("v must be a petsc4py Vec, got %s" % type(v).__name__)
    rows, cols = A.getSize()
    if rows != cols:
        raise ValueError("A must be square, got %d x %d" % (rows, cols))
    if v.getSize() != cols:
        raise ValueError("v must have length n = %d, got %d" % (cols, v.getSize()))
    if v.getOwnershipRange() != A.getOwnershipRangeColumn():
        raise ValueError("v's layout (rows %d..%d on this rank) differs from A's column layout (%d..%d); "
                         "make v with A.createVecRight()"
                         % (v.getOwnershipRange() + A.getOwnershipRangeColumn()))
    if method not in METHODS:
        raise ValueError("method must be one of %s, got %r" % (", ".join(METHODS), method))
    if structure is not None and structure not in STRUCTURES:
        raise ValueError("structure must be one of %s, got %r" % (", ".join(STRUCTURES), structure))
    if error not in ERRORS:
        raise ValueError("error must be 'relative' or 'absolute', got %r" % (error,))
    if structure in ("-ih", "+ih") and not COMPLEX:
        raise ValueError("structure %r needs complex vectors: use the complex PETSc build" % structure)
    if method == "lanczos" and structure == "general":
        raise ValueError("method='lanczos' needs a Hermitian A or A = -i H, i H with H Hermitian")
    if not _is_number(t) or not math.isfinite(t):
        raise ValueError("t must be a finite number, got %r" % (t,))
    if not _is_number(tol) or not (math.isfinite(tol) and tol > 0):
        raise ValueError("tol must be a finite number > 0, got %r" % (tol,))
    if m is not None and (not isinstance(m, numbers.Integral) or isinstance(m, bool)
                          or not 1 <= m <= max(1, rows - 1)):
        raise ValueError("m must be an integer in 1 .. n-1 = %d, got %r" % (rows - 1, m))
    if anorm is not None and (not _is_number(anorm) or not (math.isfinite(anorm) and anorm > 0)):
        raise ValueError("anorm must be a finite number > 0, got %r" % (anorm,))
    if not isinstance(max_steps, numbers.Integral) or isinstance(max_steps, bool) or max_steps < 1:
        raise ValueError("max_steps must be an integer >= 1, got %r" % (max_steps,))
    if not np.all(np.isfinite(v.getArray(readonly=True))):
        raise ValueError("v has values that are not finite")


def _matrix_norm(A: "PETSc.Mat") -> float:
    try:
        value = A.norm(PETSc.NormType.NORM_1)
    except PETSc.Error:
        raise ValueError("the 1-norm of a Mat of type %r cannot be computed: pass anorm" % A.getType())
    if not math.isfinite(value):
        raise ValueError("A has values that are not finite (its 1-norm is %r)" % value)
    return value


def _structure_of(A: "PETSc.Mat") -> str:
    """'hermitian' when A equals its conjugate transpose exactly, else
    'general' (also for Mats that cannot tell)."""
    try:
        same = A.isHermitian(0.0) if COMPLEX else A.isSymmetric(0.0)
    except PETSc.Error:  # not implemented for this Mat type: A - A^H formed once
        try:
            D = A.transpose(PETSc.Mat())  # (without a Mat given, petsc4py transposes A in place)
            if COMPLEX:
                D.conjugate()
            D.axpy(-1.0, A)
            same = D.norm(PETSc.NormType.NORM_INFINITY) == 0.0
            D.destroy()
        except PETSc.Error:  # no transpose either (a shell Mat): declare it
            return "general"
    return "hermitian" if same else "general"


def expmv(A: "PETSc.Mat", v: "PETSc.Vec", t: float, *, tol: float = 1e-8, m: Optional[int] = None,
          anorm: Optional[float] = None, method: str = "auto", structure: Optional[str] = None,
          error: str = "relative", max_steps: int = DEFAULT_MAX_STEPS,
          trace: bool = False) -> Tuple["PETSc.Vec", Info]:
    """Compute w = exp(t*A) @ v for a distributed PETSc matrix; collective
    over A's communicator. The arguments mean what they mean for
    `krylom_tools.expmv`.

    Parameters
    ----------
    A : petsc4py.PETSc.Mat
        Square matrix of order n, of any type with MatMult (AIJ, shell, ...).
        With structure '-ih' or '+ih', A is the matrix itself (-i*H or i*H).
    v : petsc4py.PETSc.Vec
        Start vector with A's column layout (``A.createVecRight()``); only read.
    t : float
        Signed time.
    tol : float
        Accuracy of w relative to ||w|| (``error="relative"``), or the local
        error per unit of time (``error="absolute"``, as krylom.krylom).
    m : int, optional
        Krylov dimension, 1 <= m <= n-1. Default: the package's cost model.
    anorm : float, optional
        Norm estimate of A. Default: its 1-norm (MatNorm); a shell Mat must
        pass it.
    method : {"auto", "arnoldi", "lanczos"}
        "auto": Lanczos for Hermitian A (tested exactly with MatIsHermitian)
        or a declared structure, Arnoldi otherwise. Arnoldi costs one global
        reduction per Gram-Schmidt coefficient, j+1 for basis column j;
        Lanczos two per column.
    structure : {"general", "hermitian", "-ih", "+ih"}, optional
        Declares the structure of A instead of testing it.
    error : {"relative", "absolute"}
        The error norm.
    max_steps : int
        Step budget; ``info.step_limit`` tells when it was spent.
    trace : bool
        Record the accepted steps in ``info.steps``.

    Returns
    -------
    w : petsc4py.PETSc.Vec
        A new vector with v's layout.
    info : Info
        Statistics of the run, the same on every rank.

    Raises
    ------
    TypeError, ValueError
        On every rank alike, when the arguments of any rank are wrong or
        the ranks pass different t, tol, m, anorm, method, structure, error
        or max_steps.

    Notes
    -----
    One time per call (integrate further from w for a sequence of times).
    There is no progress callback: a callback runs on each rank's own
    clock and could not stop all ranks at the same step. A SIGINT that
    reaches one rank during the run ends the whole job (MPI_Abort, status
    130); under mpirun, Ctrl-C ends the job through mpirun itself.
    """
    started = time.perf_counter()
    comm = A.getComm() if isinstance(A, PETSc.Mat) else PETSc.COMM_WORLD
    _check_all(comm, A, v, t, tol, m, anorm, method, structure, error, max_steps)
    f = _facts(comm, A, float(t), float(tol), m, anorm, method, structure, error, int(max_steps), trace)
    w, stats, method_used, why = _run(f, A, v, float(t))
    info = _info(f, stats, v, w, float(t), method_used, why, time.perf_counter() - started)
    _warn_range(w, v)
    return w, info


def _check_all(comm: "PETSc.Comm", A: Any, v: Any, t: Any, tol: Any, m: Any, anorm: Any, method: str,
               structure: Optional[str], error: str, max_steps: Any) -> None:
    """Collective: every rank's arguments checked, then the same on every
    rank."""
    checked(comm, lambda: _check_local(A, v, t, tol, m, anorm, method, structure, error, max_steps))

    def same() -> None:
        for name, value in (("t", t), ("tol", tol), ("m", -1 if m is None else m),
                            ("anorm", -1.0 if anorm is None else anorm),
                            ("method", METHODS.index(method)),
                            ("structure", -1 if structure is None else STRUCTURES.index(structure)),
                            ("error", ERRORS.index(error)), ("max_steps", max_steps)):
            _same_on_all(comm, name, value)
    checked(comm, same)


def _facts(comm: "PETSc.Comm", A: "PETSc.Mat", t: float, tol: float, m: Optional[int],
           anorm: Optional[float], method: str, structure: Optional[str], error: str, max_steps: int,
           trace: bool) -> Facts:
    """Collective: the norm, the tolerances, the structure and the plan, the
    same on every rank."""
    n = A.getSize()[0]
    norm_name = "||A||_1" if anorm is None else "anorm"
    anorm = float(anorm) if anorm is not None else checked(comm, lambda: _matrix_norm(A))
    span = abs(t)
    # the same values on every rank: a tol too small raises on every rank
    floor, tol_per_time = tolerance(error, tol, anorm, span, norm_name)
    if structure is not None:
        shape, detected = structure, False
    elif method in ("auto", "lanczos"):
        shape, detected = _structure_of(A), True
    else:
        shape, detected = "general", False
    if method == "lanczos" and shape == "general":
        raise ValueError("method='lanczos' needs a Hermitian A or A = -i H, i H with H Hermitian "
                         "(pass structure=... to declare it)")
    # (petsc4py 3.18's Mat.getInfo reads its result wrongly: counted here)
    local_nnz = _ext.local_nonzeros(A.handle)
    nnz = _ext.sum_all(_fortran(comm), local_nnz)
    if _ext.first_failing(_fortran(comm), local_nnz < 0) >= 0:
        nnz = float(max(10 * n, 20000))
    plan = planning.plan(method, m, n, nnz, COMPLEX, shape, detected, anorm, tol_per_time,
                         span if span > 0 else 1.0, share=-(-n // comm.size))
    return Facts(A, plan, anorm, tol, tol_per_time, floor, error, max_steps, trace, span=span)


def _run(f: Facts, A: "PETSc.Mat", v: "PETSc.Vec", t: float) -> Tuple["PETSc.Vec", RunStats, str, str]:
    """w = exp(t*A) v in a new Vec: (w, the run's stats, the method used, why)."""
    plan = f.plan
    n = A.getSize()[0]
    w = v.duplicate()
    if n == 1 or t == 0.0:
        _exact(A, v, w, t)
        return w, RunStats.nothing_run(t, 2.0 ** -52 * f.anorm), "exact", "t = 0" if t == 0.0 else "n = 1"
    dimension = plan.dimension if f.error == "relative" else "fixed"
    stats = RunStats.from_engine(_ext.run(A.handle, v.handle, w.handle, t, m=plan.m, tol=f.tol_per_time,
                                          anorm=f.anorm, basis=plan.basis, norm=f.error, shape=plan.shape,
                                          max_steps=f.max_steps, collect_steps=f.trace, dimension=dimension))
    # the same flag on every rank: w left the double range before t
    if stats.range > 0:
        w.setArray(beyond_range(np.array(w.getArray(readonly=True))))
    elif stats.range < 0:
        w.set(0.0)
    return w, stats, plan.basis, plan.why


def _info(f: Facts, stats: RunStats, v: "PETSc.Vec", w: "PETSc.Vec", t: float, method_used: str, why: str,
          seconds: float) -> Info:
    norm_v = norm_w = 1.0
    if f.error != "relative":
        norm_v, norm_w = v.norm(), w.norm()
    steps = steps_from_records(stats.steps, 0.0) if f.trace else ()
    info = vouched(Info.from_stats(stats, t_from=0.0, dt=t, method=method_used, m=f.plan.m, why=why,
                                   anorm=f.anorm, tol=f.tol, floor=f.floor, error=f.error,
                                   max_steps=f.max_steps, seconds=seconds, norm_v=norm_v, norm_w=norm_w,
                                   steps=steps, trace_text=format_steps(steps) if f.trace else ""), f.tol)
    if method_used == "exact":
        info = dataclasses.replace(info, accuracy=0.0, at_floor=False)
    return info


def _warn_range(w: "PETSc.Vec", v: "PETSc.Vec") -> None:
    """RangeWarning, on every rank alike (global norms), when w underflowed
    to 0, lies below the normal doubles or is not finite."""
    largest = w.norm(PETSc.NormType.NORM_INFINITY)
    if not math.isfinite(largest):
        message = "w grew beyond the largest double (1.8e308): its entries are inf (or nan)"
    elif largest == 0.0 and v.norm(PETSc.NormType.NORM_INFINITY) > 0.0:
        message = "w underflowed to 0: exp(t*A) @ v is below the smallest double (4.9e-324)"
    elif 0.0 < largest < 2.2250738585072014e-308:
        message = "w lies below the normal doubles (2.2e-308): its entries have lost precision to underflow"
    else:
        return
    warnings.warn("expmv: " + message, RangeWarning, stacklevel=3)


def _exact(A: "PETSc.Mat", v: "PETSc.Vec", w: "PETSc.Vec", t: float) -> None:
    """t = 0: w = v; n = 1: w = exp(t*a11)*v. Nothing to integrate."""
    if t == 0.0:
        v.copy(w)
    else:
        d = A.getDiagonal()
        w.setArray(np.exp(t * d.getArray(readonly=True)) * v.getArray(readonly=True))
        d.destroy()


# -- failing ranks -------------------------------------------------------------

def abort_on_error(comm: Optional["PETSc.Comm"] = None) -> None:
    """Make an uncaught exception on any rank (Ctrl-C included) end the whole
    MPI job: the traceback is printed with the rank's number, then
    MPI_Abort stops every rank instead of leaving them waiting."""
    comm = comm or PETSc.COMM_WORLD

    def hook(cls, value, tb):
        sys.stdout.flush()
        text = "".join(traceback.format_exception(cls, value, tb))
        sys.stderr.write("krylom: rank %d of %d failed:\n%s" % (comm.rank, comm.size, text))
        sys.stderr.flush()
        _ext.abort(_fortran(comm), 130 if issubclass(cls, KeyboardInterrupt) else 1)

    sys.excepthook = hook


# -- helpers of the distributed command (krylom_tools.cli) --------------------

def distribute(M: Any, comm: Optional["PETSc.Comm"] = None) -> "PETSc.Mat":
    """An AIJ Mat on comm (default COMM_WORLD) from a square SciPy sparse
    matrix M that every rank holds: each rank takes its block of rows in
    PETSc's default layout. Collective."""
    comm = comm or PETSc.COMM_WORLD
    M = M.tocsr()
    n = M.shape[0]
    layout = PETSc.Vec().createMPI((PETSc.DECIDE, n), comm=comm)
    lo, hi = layout.getOwnershipRange()
    layout.destroy()
    block = M[lo:hi]
    block.sort_indices()
    A = PETSc.Mat().createAIJ(((hi - lo, n), (hi - lo, n)), comm=comm,
                              csr=(block.indptr.astype(PETSc.IntType), block.indices.astype(PETSc.IntType),
                                   block.data.astype(PETSc.ScalarType)))
    A.assemble()
    return A


def gather(w: "PETSc.Vec") -> Optional[np.ndarray]:
    """The whole of w as an array on rank 0 (None on the other ranks). Collective."""
    scatter, whole = PETSc.Scatter.toZero(w)
    scatter.scatter(w, whole, PETSc.InsertMode.INSERT_VALUES, PETSc.ScatterMode.FORWARD)
    out = whole.getArray().copy() if w.getComm().rank == 0 else None
    scatter.destroy()
    whole.destroy()
    return out


def first_failing_status(comm: "PETSc.Comm", status: int) -> bool:
    """Collective: True on every rank when any rank's status is nonzero."""
    return _ext.first_failing(_fortran(comm), status != 0) >= 0
