"""exp(t*A) @ v for PETSc matrices distributed over MPI ranks.

`expmv(A, v, t)` runs the Krylov integrator on a petsc4py ``Mat`` A and
``Vec`` v on any communicator: every product is a MatMult, every dot product
and norm a global reduction, and the small exponential is computed on every
rank from the same reduced values, so that every rank takes the same step
decisions. It returns a new ``Vec`` w with the layout of v and an `Info`
record as `krylom_tools.expmv` does.

Arguments are checked collectively: a bad argument on any rank raises the
same exception on every rank. `main` is the distributed form of the
``krylom`` command (``mpirun -n 4 python -m krylom_tools.cli --petsc A.mtx
--t 1``); it ends the whole job with MPI_Abort when a rank fails.

The real PETSc build handles real data, the complex build complex data;
``bash tools/setup.sh petsc`` prepares an interpreter for each.
"""
from __future__ import annotations

import argparse
import dataclasses
import math
import numbers
import os
import sys
import time
import traceback
from typing import Any, Callable, List, Optional, Sequence, Tuple

_INSTALL = ("krylom_tools.petsc needs PETSc with petsc4py and MPI: run `bash tools/setup.sh petsc` "
            "(it installs Debian's libpetsc-real-dev, libpetsc-complex-dev, python3-petsc4py-real, "
            "python3-petsc4py-complex and openmpi-bin, and builds this package's PETSc extension) "
            "and use one of the interpreters it prints")

try:
    from petsc4py import PETSc
except ImportError as _e:  # not installed, or built for another NumPy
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

try:
    from .records import Info, Step
except ImportError:  # an older package layout
    from .core import Info, Step

__all__ = ["COMPLEX", "Info", "expmv", "main", "abort_on_error"]

STEP_LIMIT = _ext.STEP_LIMIT
DEFAULT_M = 30
METHODS = ("arnoldi", "lanczos")
SHAPES = ("general", "hermitian", "-ih", "+ih")
NORMS = ("absolute", "relative")


# -- collective agreement ----------------------------------------------------

def _fortran(comm: "PETSc.Comm") -> int:
    return int(comm.fortran)


def _agree(comm: "PETSc.Comm", error: Optional[BaseException]) -> None:
    """Collective: raise on every rank the error of the lowest rank that has
    one (same class, same message); return when no rank has one."""
    root = _ext.first_failing(_fortran(comm), error is not None)
    if root < 0:
        return
    text = ""
    if error is not None:
        text = "%s\n%s" % (type(error).__name__, error)
    text = _ext.broadcast_text(_fortran(comm), root, text)
    name, _, message = text.partition("\n")
    cls = {"ValueError": ValueError, "TypeError": TypeError, "FileNotFoundError": FileNotFoundError,
           "MemoryError": MemoryError}.get(name, RuntimeError)
    if error is not None and type(error) is cls and comm.rank == root:
        raise error
    raise cls(message if cls is not RuntimeError or name == "RuntimeError" else "%s: %s" % (name, message))


def _checked(comm: "PETSc.Comm", check: Callable[[], Any]) -> Any:
    """check() on every rank, then `_agree` on its outcome."""
    result, error = None, None
    try:
        result = check()
    except (ValueError, TypeError, OSError, MemoryError) as e:
        error = e
    _agree(comm, error)
    return result


def _same_on_all(comm: "PETSc.Comm", name: str, value: float) -> None:
    lo, hi = _ext.min_max(_fortran(comm), float(value))
    if not (lo == hi or (math.isnan(lo) and math.isnan(hi))):
        raise ValueError("%s differs across ranks (from %r to %r); pass the same value on every rank"
                         % (name, lo, hi))


# -- expmv --------------------------------------------------------------------

def _check_local(A: Any, v: Any, t: Any, tol: Any, m: Any, anorm: Any, method: str, shape: str,
                 norm: str, max_steps: Any) -> Tuple[float, float, Optional[int], Optional[float], int]:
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
    if shape not in SHAPES:
        raise ValueError("shape must be one of %s, got %r" % (", ".join(SHAPES), shape))
    if norm not in NORMS:
        raise ValueError("norm must be one of %s, got %r" % (", ".join(NORMS), norm))
    if shape in ("-ih", "+ih") and not COMPLEX:
        raise ValueError("shape %r needs complex vectors: use the complex PETSc build" % shape)
    if method == "lanczos" and shape == "general":
        raise ValueError("method 'lanczos' needs a Hermitian operator: give shape 'hermitian', "
                         "'-ih' or '+ih'")
    if isinstance(t, bool) or not isinstance(t, numbers.Real) or not math.isfinite(t):
        raise ValueError("t must be a finite number, got %r" % (t,))
    if isinstance(tol, bool) or not isinstance(tol, numbers.Real) or not (math.isfinite(tol) and tol >= 0):
        raise ValueError("tol must be a finite number >= 0, got %r" % (tol,))
    n = rows
    if m is not None:
        if not isinstance(m, numbers.Integral) or isinstance(m, bool) or (n > 1 and not 1 <= m <= n - 1):
            raise ValueError("m must be an integer in 1 .. n-1 = %d, got %r" % (n - 1, m))
        m = int(m)
    if anorm is not None:
        if isinstance(anorm, bool) or not isinstance(anorm, numbers.Real) or \
                not (math.isfinite(anorm) and anorm > 0):
            raise ValueError("anorm must be a finite number > 0, got %r" % (anorm,))
        anorm = float(anorm)
    if not isinstance(max_steps, numbers.Integral) or isinstance(max_steps, bool) or max_steps < 1:
        raise ValueError("max_steps must be an integer >= 1, got %r" % (max_steps,))
    local = v.getArray(readonly=True)
    if not np.all(np.isfinite(local)):
        raise ValueError("v has entries that are not finite")
    return float(t), float(tol), m, anorm, int(max_steps)


def _info(stats: dict, *, m: int, anorm: float, tol: float, seconds: float, method: str,
          norm: str, max_steps: int, t_from: float = 0.0) -> Info:
    sign = -1.0 if stats["t_reached"] < 0 else 1.0
    steps = tuple(Step(index=i + 1, t=t_from + sign * 0 + s[0], step_size=s[1], err_loc=s[2],
                       next_step=s[3], squarings=int(s[4]), rejections=int(s[5]), breakdown=bool(s[6]))
                  for i, s in enumerate(stats.get("steps", ())))
    values = dict(
        n_products=int(stats["n_products"]), n_exponentials=int(stats["n_exponentials"]),
        n_squarings=int(stats["n_squarings"]), n_steps=int(stats["n_steps"]),
        n_rejections=int(stats["n_rejections"]), t_reached=float(stats["t_reached"]),
        step_limit=bool(stats["step_limit"]), breakdown=bool(stats["breakdown"]),
        krylov_dim=int(stats["krylov_dim"]),
        t_breakdown=float(stats["t_breakdown"]) if stats["breakdown"] else None,
        min_step=float(stats["min_step"]), max_step=float(stats["max_step"]),
        max_err=float(stats["max_err"]), sum_err=float(stats["sum_err"]),
        m=m, anorm=anorm, tol=tol, seconds=seconds, steps=steps,
        method=method, why="chosen by the caller" if method else "", error=norm,
        max_steps=max_steps, memory=int(stats.get("workspace_bytes", 0)),
        interrupted=bool(stats.get("interrupted", False)),
    )
    names = {f.name for f in dataclasses.fields(Info)}
    return Info(**{k: val for k, val in values.items() if k in names})


def expmv(A: "PETSc.Mat", v: "PETSc.Vec", t: float, *, tol: float = 1e-8, method: str = "arnoldi",
          m: Optional[int] = None, anorm: Optional[float] = None, shape: Optional[str] = None,
          norm: str = "absolute", max_steps: int = STEP_LIMIT,
          collect_steps: bool = False) -> Tuple["PETSc.Vec", Info]:
    """w = exp(t*A) @ v for a distributed PETSc matrix; collective over A's
    communicator.

    Parameters
    ----------
    A : petsc4py.PETSc.Mat
        Square matrix of order n (any type with MatMult: AIJ, shell, ...).
        For shape '-ih' or '+ih', A is the Hermitian H of the operator -i*H
        or +i*H.
    v : petsc4py.PETSc.Vec
        Start vector with A's column layout (``A.createVecRight()``); only read.
    t : float
        Signed time.
    tol : float
        Requested accuracy (local error per unit of time for the absolute
        norm, relative to ||w|| for the relative norm).
    method : 'arnoldi' or 'lanczos'
        Arnoldi with modified Gram-Schmidt (one global reduction per
        coefficient), or the three-term Lanczos recurrence for Hermitian
        operators (two reductions per basis vector).
    m : int, optional
        Largest Krylov dimension, 1 <= m <= n-1; default min(30, n-1).
    anorm : float, optional
        Positive norm estimate of A; default its 1-norm (MatNorm), which
        shell matrices must supply here.
    shape : 'general', 'hermitian', '-ih' or '+ih', optional
        What the operator is; default 'general' for Arnoldi and 'hermitian'
        for Lanczos.
    norm : 'absolute' or 'relative'
        Error norm of the step control.
    max_steps : int
        Step budget; the run stops there with ``info.step_limit`` True.
    collect_steps : bool
        Record the accepted steps in ``info.steps``.

    Returns
    -------
    w : petsc4py.PETSc.Vec
        New vector with v's layout.
    info : Info
        Statistics of the run, the same on every rank.

    Raises
    ------
    TypeError, ValueError
        On every rank, when any rank's arguments are wrong or the ranks
        disagree on t, tol, m, anorm, method, shape or norm.
    """
    comm = A.getComm() if isinstance(A, PETSc.Mat) else PETSc.COMM_WORLD
    if shape is None:
        shape = "hermitian" if method == "lanczos" else "general"
    t, tol, m, anorm, max_steps = _checked(
        comm, lambda: _check_local(A, v, t, tol, m, anorm, method, shape, norm, max_steps))

    def consistent() -> None:
        for name, value in (("t", t), ("tol", tol), ("m", -1 if m is None else m),
                            ("anorm", -1.0 if anorm is None else anorm),
                            ("method", METHODS.index(method)), ("shape", SHAPES.index(shape)),
                            ("norm", NORMS.index(norm)), ("max_steps", max_steps)):
            _same_on_all(comm, name, value)
    _checked(comm, consistent)

    n = A.getSize()[0]
    if m is None:
        m = min(DEFAULT_M, n - 1)
    if anorm is None:
        anorm = _checked(comm, lambda: _matrix_norm(A))
    w = v.duplicate()
    start = time.perf_counter()
    if n == 1 or t == 0.0:
        stats = _exact(A, v, w, t, n)
    else:
        stats = _ext.run(A.handle, v.handle, w.handle, t, m=m, tol=tol, anorm=anorm, basis=method,
                         norm=norm, shape=shape, max_steps=max_steps, collect_steps=collect_steps)
    seconds = time.perf_counter() - start
    return w, _info(stats, m=m, anorm=anorm, tol=tol, seconds=seconds, method=method, norm=norm,
                    max_steps=max_steps)


def _matrix_norm(A: "PETSc.Mat") -> float:
    try:
        value = A.norm(PETSc.NormType.NORM_1)
    except PETSc.Error:
        raise ValueError("A's 1-norm cannot be computed for a Mat of type %r: pass anorm" % A.getType())
    if not math.isfinite(value):
        raise ValueError("A has entries that are not finite (1-norm %r)" % value)
    return value if value > 0 else 1.0


def _exact(A: "PETSc.Mat", v: "PETSc.Vec", w: "PETSc.Vec", t: float, n: int) -> dict:
    """t = 0: w = v; n = 1: w = exp(t*a11)*v. Nothing to integrate."""
    if t == 0.0:
        v.copy(w)
    else:
        d = A.getDiagonal()
        local = d.getArray(readonly=True)
        w.setArray(np.exp(t * local) * v.getArray(readonly=True))
    return dict(n_products=0, n_exponentials=0, n_squarings=0, n_steps=0, n_rejections=0,
                t_reached=t, step_limit=False, breakdown=False, krylov_dim=0, t_breakdown=0.0,
                min_step=0.0, max_step=0.0, max_err=0.0, sum_err=0.0)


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


# -- the command ---------------------------------------------------------------

OPERATORS = ("A", "-A", "-iA", "A-I")


def _read_rows(path: str, op: str, comm: "PETSc.Comm"):
    """Every rank reads the file and keeps its own block of rows (PETSc's
    default layout): no rank holds the whole matrix in PETSc form."""
    from .core import read_mtx
    import scipy.sparse as sp

    M = read_mtx(path)
    if M.shape[0] != M.shape[1]:
        raise ValueError("%s: A must be square, got %d x %d" % (path, M.shape[0], M.shape[1]))
    if op == "-A":
        M = -M
    elif op == "-iA":
        M = -1j * M
    elif op == "A-I":
        M = M - sp.identity(M.shape[0], dtype=M.dtype, format="coo")
    if np.iscomplexobj(M.data) and not COMPLEX:
        if np.any(M.data.imag != 0):
            raise ValueError("%s: complex entries (or --op -iA) need the complex PETSc build's "
                             "interpreter" % path)
        M = M.real
    return sp.csr_matrix(M)


def _distribute(M, comm: "PETSc.Comm") -> "PETSc.Mat":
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


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="krylom --petsc",
        description="w = exp(t*A) @ v for a Matrix Market file, distributed over the MPI ranks "
                    "with PETSc (run under mpirun).")
    p.add_argument("--petsc", required=True, metavar="MATRIX.mtx", help="Matrix Market file holding A")
    p.add_argument("--t", required=True, type=float, metavar="T", help="time")
    p.add_argument("--tol", type=float, default=1e-8, metavar="TOL", help="requested accuracy (1e-8)")
    p.add_argument("--m", type=int, metavar="M", help="largest Krylov dimension (min(30, n-1))")
    p.add_argument("--method", choices=METHODS, default="arnoldi", help="Krylov process (arnoldi)")
    p.add_argument("--shape", choices=SHAPES, help="what the operator is (general, or hermitian for lanczos)")
    p.add_argument("--norm", choices=NORMS, default="absolute", help="error norm (absolute)")
    p.add_argument("--op", choices=OPERATORS, default="A", help="operator made from the file's matrix (A)")
    p.add_argument("--v", default="ones", choices=("ones", "e1", "random"), help="start vector (ones)")
    p.add_argument("--seed", type=int, default=0, help="seed of --v random (0)")
    p.add_argument("--out", metavar="W.npy", help="save w (gathered on rank 0) with numpy.save")
    return p


def _start_vector(A: "PETSc.Mat", choice: str, seed: int) -> "PETSc.Vec":
    v = A.createVecRight()
    lo, hi = v.getOwnershipRange()
    n = v.getSize()
    if choice == "ones":
        v.set(1.0)
    elif choice == "e1":
        v.set(0.0)
        if lo == 0 and hi > 0:
            v.setValue(0, 1.0)
        v.assemble()
    else:  # the same vector on any number of ranks
        v.setArray(np.random.RandomState(seed).standard_normal(n)[lo:hi])
    return v


def _gather(w: "PETSc.Vec") -> Optional[np.ndarray]:
    scatter, whole = PETSc.Scatter.toZero(w)
    scatter.scatter(w, whole, PETSc.InsertMode.INSERT_VALUES, PETSc.ScatterMode.FORWARD)
    out = whole.getArray().copy() if w.getComm().rank == 0 else None
    scatter.destroy()
    whole.destroy()
    return out


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command under mpirun; rank 0 prints. Returns the exit status."""
    comm = PETSc.COMM_WORLD
    abort_on_error(comm)
    args = build_parser().parse_args(sys.argv[1:] if argv is None else argv)
    say = (lambda text: print(text, flush=True)) if comm.rank == 0 else (lambda text: None)
    try:
        M = _checked(comm, lambda: _read_rows(args.petsc, args.op, comm))
        A = _distribute(M, comm)
        n, nz = M.shape[0], M.nnz
        del M
        v = _start_vector(A, args.v, args.seed)
        start = time.perf_counter()
        w, info = expmv(A, v, args.t, tol=args.tol, m=args.m, method=args.method, shape=args.shape,
                        norm=args.norm)
        seconds = time.perf_counter() - start
    except (ValueError, TypeError, OSError) as e:  # raised alike on every rank
        say("krylom: error: %s" % e)
        return 1
    say("matrix %s (operator %s): n = %d, nz = %d, t = %g, %d MPI ranks, %s PETSc"
        % (os.path.basename(args.petsc), args.op, n, nz, args.t, comm.size,
           "complex" if COMPLEX else "real"))
    say("||w||_2 = %.12g   (||v||_2 = %.12g)" % (w.norm(), v.norm()))
    say(info.describe())
    say("time: %.4f s" % seconds)
    if args.out:
        whole = _gather(w)
        if comm.rank == 0:
            np.save(args.out, whole)
        say("w written to %s" % (args.out if args.out.endswith(".npy") else args.out + ".npy"))
    if info.step_limit:
        say("krylom: error: the step limit stopped the run at t = %.6g before t = %g"
            % (info.t_reached, args.t))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
