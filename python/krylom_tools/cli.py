"""The `krylom` command: w = exp(t*A) @ v for a Matrix Market file or a
built-in problem, at one time or a list or range of times, with a summary of
the run, an optional comparison with scipy.sparse.linalg.expm_multiply and a
plot of the steps."""
from __future__ import annotations

import argparse
import math
import os
import sys
import time
import warnings
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np
import scipy.sparse as sp

from . import driver, front, matrix
from ._version import __version__
from .diagnostics import StepLimitWarning
from .errors import is_krylom_error
from .examples import PROBLEMS, problem
from .records import Info

OPERATORS = ("A", "-A", "-iA", "A-I")
# bytes per entry of a sparse matrix read from a file (value, indices, COO and CSR copies)
_BYTES_PER_ENTRY = 64
# times of one range START:STOP:NUM: each is a result of n entries kept in memory
_MAX_TIMES = 10 ** 7


class CliError(Exception):
    """A failure reported as one line and exit status 1."""


def _finite(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text) from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError("must be finite, got %r" % text)
    return value


def _times(text: str) -> Tuple[float, ...]:
    """T, a list T1,T2,... or a range START:STOP:NUM (NUM evenly spaced
    times from START to STOP, both included)."""
    if ":" in text:
        parts = text.split(":")
        if len(parts) != 3:
            raise argparse.ArgumentTypeError("a range is START:STOP:NUM, got %r" % text)
        start, stop = _finite(parts[0]), _finite(parts[1])
        try:
            num = int(parts[2])
        except ValueError:
            raise argparse.ArgumentTypeError("NUM of a range must be an integer, got %r"
                                             % parts[2]) from None
        if num < 1:
            raise argparse.ArgumentTypeError("NUM of a range must be >= 1, got %d" % num)
        if num > _MAX_TIMES:
            raise argparse.ArgumentTypeError("NUM of a range must be at most %d, got %d"
                                             % (_MAX_TIMES, num))
        return tuple(float(x) for x in np.linspace(start, stop, num))
    values = tuple(_finite(p) for p in text.split(","))
    steps = np.diff(values)
    if np.any(steps < 0) and np.any(steps > 0):
        raise argparse.ArgumentTypeError("a list of times must be monotone, got %r" % text)
    return values


def _tolerance(text: str) -> float:
    value = _finite(text)
    if value <= 0:
        raise argparse.ArgumentTypeError("must be > 0, got %r" % text)
    return value


def _dimension(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not an integer: %r" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be >= 1, got %r" % text)
    return value


def _budget(text: str) -> int:
    value = _dimension(text)
    if value > driver.MAX_STEPS_LIMIT:
        raise argparse.ArgumentTypeError("must be at most %d, got %r" % (driver.MAX_STEPS_LIMIT, text))
    return value


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="krylom",
        description="Compute w = exp(t*A) @ v by adaptive Krylov steps, for a Matrix Market "
                    "file or a built-in example, and report how the run went.",
        epilog="Examples: krylom --example heat --compare;  "
               "krylom cage8.mtx --op A-I --t 10 --v e1 --out w.npy;  "
               "krylom cage8.mtx --op A-I --t 0:10:11 --out W.npy;  "
               "krylom heat.mtx --t 100 --v e1 --source ones")
    p.add_argument("matrix", nargs="?", metavar="MATRIX.mtx", help="Matrix Market file holding A")
    p.add_argument("--version", action="version", version="krylom %s" % __version__)
    p.add_argument("--example", choices=sorted(PROBLEMS), help="run a built-in problem instead")
    p.add_argument("--t", type=_times, metavar="T",
                   help="time, a monotone list T1,T2,... or a range START:STOP:NUM "
                        "(required with a matrix file)")
    p.add_argument("--tol", type=_tolerance, metavar="TOL",
                   help="relative accuracy of w (default 1e-8, or the example's own)")
    p.add_argument("--m", type=_dimension, metavar="M",
                   help="Krylov dimension, 1 <= M <= n-1 (default: chosen by the cost model)")
    p.add_argument("--v", default=None, metavar="ones|random|e1|FILE.npy",
                   help="start vector (default: ones, or the example's own)")
    p.add_argument("--seed", type=int, default=0, help="seed of --v random (default 0)")
    p.add_argument("--source", default=None, metavar="ones|FILE.npy",
                   help="a source b: solve u' = A u + b, u(0) = v (a vector of length n; an "
                        "(n, q) array is the polynomial b(t) = sum_j b[:, j] t^j / j!)")
    p.add_argument("--op", choices=OPERATORS, default="A",
                   help="operator made from the file's matrix (default A)")
    p.add_argument("--max-steps", type=_budget, default=driver.DEFAULT_MAX_STEPS, metavar="N",
                   help="step budget of the run (default %d)" % driver.DEFAULT_MAX_STEPS)
    p.add_argument("--out", metavar="W.npy",
                   help="save w with numpy.save to exactly this file (one row per time for "
                        "several times)")
    p.add_argument("--compare", action="store_true",
                   help="also run scipy.sparse.linalg.expm_multiply; report error and time")
    p.add_argument("--plot", metavar="FILE.png",
                   help="plot accepted step sizes and local errors over time (needs matplotlib)")
    p.add_argument("--trace", action="store_true", help="print the accepted steps as trace lines")
    p.add_argument("--progress", action="store_true",
                   help="show a progress bar on standard error for runs longer than a second")
    p.add_argument("--petsc", metavar="MATRIX.mtx",
                   help="run distributed over MPI ranks with PETSc instead (under mpirun; needs "
                        "petsc4py; `krylom --petsc --help` lists its options)")
    return p


def _join_option_values(argv: Sequence[str]) -> List[str]:
    # "--op -A" or "--t -1" would read the value as an option; pass "--op=-A".
    out: List[str] = []
    it = iter(argv)
    for arg in it:
        if arg in ("--op", "--t"):
            value = next(it, None)
            out.append(arg if value is None else arg + "=" + value)
        else:
            out.append(arg)
    return out


def _operator(A: sp.spmatrix, op: str) -> sp.coo_matrix:
    if op == "-A":
        A = -A
    elif op == "-iA":
        A = -1j * A
    elif op == "A-I":
        A = A - sp.identity(A.shape[0], dtype=A.dtype, format="coo")
    return sp.coo_matrix(A)


def _start_vector(choice: str, n: int, seed: int) -> np.ndarray:
    if choice == "ones":
        return np.ones(n)
    if choice == "e1":
        v = np.zeros(n)
        v[0] = 1.0
        return v
    if choice == "random":
        return np.random.RandomState(seed).standard_normal(n)
    v = _load_vector(choice)
    if v.ndim != 1 or v.shape[0] != n or v.dtype.kind not in "biufc":
        raise CliError("--v: %s holds an array of shape %s and type %s; a numeric vector of length "
                       "n = %d is needed" % (choice, v.shape, v.dtype, n))
    return v.astype(complex) if v.dtype.kind == "c" else v.astype(float)


def _load_vector(path: str, option: str = "--v") -> np.ndarray:
    if not os.path.isfile(path):
        choices = "ones, random, e1" if option == "--v" else "ones"
        raise CliError("%s: %s is neither %s nor an existing .npy file" % (option, path, choices))
    try:
        return np.load(path, allow_pickle=False)
    except Exception as e:
        raise CliError("%s: cannot read %s as a .npy file (%s)" % (option, path, e)) from None


def _source(choice: str, n: int) -> np.ndarray:
    if choice == "ones":
        return np.ones(n)
    b = _load_vector(choice, "--source")
    if b.ndim not in (1, 2) or b.shape[0] != n or b.dtype.kind not in "biufc" or b.size == 0:
        raise CliError("--source: %s holds an array of shape %s and type %s; a numeric vector of "
                       "length n = %d (or an (n, q) array) is needed" % (choice, b.shape, b.dtype, n))
    return b.astype(complex) if b.dtype.kind == "c" else b.astype(float)


def _output_path(option: str, path: str, suffix: str) -> str:
    """The file an output option writes (savefig adds the suffix when it is
    missing; "" writes exactly path), checked before any computation."""
    target = path if path.endswith(suffix) else path + suffix
    if os.path.isdir(path) or os.path.isdir(target):
        raise CliError("%s: %s is a directory; give a file name" % (option, path))
    parent = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(parent):
        raise CliError("%s: cannot write %s (no such directory: %s)" % (option, path, parent))
    if not os.access(parent, os.W_OK) or (os.path.exists(target) and not os.access(target, os.W_OK)):
        raise CliError("%s: cannot write %s (permission denied)" % (option, path))
    return target


def save(path: str, array: np.ndarray) -> None:
    """numpy.save to exactly path (no suffix added); CliError when the file
    cannot be written whole."""
    try:
        with open(path, "wb") as f:
            np.save(f, array)
    except OSError as e:
        raise CliError("--out: cannot write %s (%s)" % (path, e.strerror or e)) from None


def _need_matplotlib():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise CliError("--plot needs matplotlib, which is not installed "
                       "(pip install matplotlib, or pip install 'krylom[plot]')") from None
    return plt


def _plot(plt, info: Info, path: str, title: str, times: Sequence[float], span: float) -> None:
    """Accepted step sizes and local errors over time, each drawn as a
    constant over its step; the output times marked; tol, m and method in a
    text box."""
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(7.5, 6.5))
    steps = info.steps
    ends = np.array([s.t for s in steps])
    sizes = np.array([s.step_size for s in steps])
    sign = 1.0 if not len(times) or times[-1] >= 0 else -1.0
    edges = np.concatenate([[ends[0] - sign * sizes[0]], ends]) if len(steps) else np.zeros(1)
    if len(steps):
        top.stairs(sizes, edges, baseline=None, color="C0", lw=1.5, label="accepted step size")
        rejected = [s for s in steps if s.rejections]
        if rejected:
            top.plot([s.t - sign * s.step_size / 2 for s in rejected],
                     [s.step_size for s in rejected], "rx", label="accepted after smaller tries")
    top.set_yscale("log")
    top.set_ylabel("step size")
    unit = "relative to ||w||" if info.error == "relative" else "absolute"
    if len(steps):
        errors = np.maximum([s.err_loc for s in steps], 1e-300)
        bottom.stairs(errors, edges, baseline=None, color="C1", lw=2, zorder=3,
                      label="estimated local error of the step")
        # the acceptance test: err_loc <= 1.2 * step * tol per unit of time, the
        # relative tol spread over the path in time
        per_time = info.tol / span if info.error == "relative" and span else info.tol
        bottom.stairs(1.2 * per_time * sizes, edges, baseline=None, color="C2", ls="--",
                      label="largest local error a step may have")
    if info.err_floor > 0:
        bottom.axhline(info.err_floor, color="C3", ls=":", zorder=1,
                       label="least error double precision records (%.2g)" % info.err_floor)
    bottom.set_yscale("log")
    bottom.set_ylabel("local error (%s)" % unit)
    bottom.set_xlabel("t")
    if len(times) > 1:
        for ax in (top, bottom):
            for k, ti in enumerate(times):
                ax.axvline(ti, color="0.5", lw=0.8, ls="-.", label="output time" if k == 0 else None)
    cut = info.step_limit or info.interrupted
    if cut:
        for ax in (top, bottom):
            ax.axvline(info.t_reached, color="C3", lw=1.5)
        bottom.annotate("run cut at t = %.4g (asked %.4g)" % (info.t_reached, times[-1]),
                        xy=(info.t_reached, 0.5), xycoords=("data", "axes fraction"),
                        ha="right", color="C3")
    top.legend(fontsize="small", loc="best")
    bottom.legend(fontsize="small", loc="best")
    facts = "tol = %.2g (%s), method %s" % (info.tol, "relative to ||w||" if info.error == "relative"
                                           else "absolute, per unit time", info.method)
    if info.m:
        facts += ", m = %d" % info.m
    facts += "\n%d steps, %d rejected, accuracy reached %.2g" % (info.n_steps, info.n_rejections,
                                                                info.accuracy)
    top.set_title("%s\n%s" % (title, facts), fontsize="medium")
    for ax in (top, bottom):
        ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    try:
        fig.savefig(path)
    except (OSError, ValueError) as e:
        raise CliError("--plot: cannot write %s (%s)" % (path, e)) from None
    finally:
        plt.close(fig)


def _file_problem(args: argparse.Namespace) -> Tuple[sp.coo_matrix, str]:
    try:
        rows, cols, entries = matrix.mtx_header(args.matrix)
    except (OSError, ValueError) as e:
        raise CliError(str(e)) from None
    if rows != cols:
        raise CliError("%s: A must be square, got %d x %d" % (args.matrix, rows, cols))
    m = args.m or 30
    needed = 8 * rows * (m + 6) + _BYTES_PER_ENTRY * entries
    available = _available_memory()
    if available is not None and needed > available:
        raise CliError("%s: n = %d with %d entries needs about %s of memory (basis and matrix), "
                       "more than the %s available" % (args.matrix, rows, entries, _bytes(needed),
                                                       _bytes(available)))
    try:
        A = _operator(matrix.read_mtx(args.matrix), args.op)
    except (OSError, ValueError) as e:
        raise CliError(str(e)) from None
    return A, "matrix %s (operator %s)" % (os.path.basename(args.matrix), args.op)


def _available_memory() -> Optional[int]:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return int(os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
    except (ValueError, OSError, AttributeError):
        return None


def _bytes(count: float) -> str:
    for unit in ("bytes", "kB", "MB", "GB", "TB", "PB"):
        if count < 1024 or unit == "PB":
            return "%.3g %s" % (count, unit)
        count /= 1024.0
    return "%.3g" % count


def run(args: argparse.Namespace) -> int:
    plt = _need_matplotlib() if args.plot else None
    out_path = _output_path("--out", args.out, "") if args.out else None
    plot_path = _output_path("--plot", args.plot, ".png") if args.plot else None
    if args.v not in (None, "ones", "random", "e1"):
        _load_vector(args.v)  # a bad file is found before the matrix is read
    if args.source not in (None, "ones"):
        _load_vector(args.source, "--source")
    if args.source is not None and args.compare:
        raise CliError("--compare: expm_multiply has no source; run without --source to compare")
    if args.example:
        prob = problem(args.example)
        A, title = prob.A, prob.title
        times = (prob.t,) if args.t is None else args.t
        tol = prob.tol if args.tol is None else args.tol
        if args.tol is None:
            tol = _example_tol(prob.tol, matrix.norm1(A), times)
        m = prob.m if args.m is None else args.m
        v = prob.v if args.v is None else _start_vector(args.v, A.shape[0], args.seed)
        properties = prob.properties
    else:
        A, title = _file_problem(args)
        times = args.t
        tol, m = 1e-8 if args.tol is None else args.tol, args.m
        v = _start_vector(args.v or "ones", A.shape[0], args.seed)
        properties = None
    n = A.shape[0]
    if m is not None and n > 1 and m > n - 1:
        raise CliError("--m %d: must be at most n-1 = %d for this matrix" % (m, n - 1))
    available = _available_memory()
    needed = 16 * n * len(times)
    if len(times) > 1 and available is not None and needed > available:
        raise CliError("--t: %d times of n = %d entries need about %s of memory, more than the %s "
                       "available" % (len(times), n, _bytes(needed), _bytes(available)))
    anorm = matrix.norm1(A)
    t_arg = times[0] if len(times) == 1 else list(times)
    extra = {} if args.source is None else dict(b=_source(args.source, n))

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        start = time.perf_counter()
        W, info = front.expmv(A, v, t_arg, tol=tol, m=m, anorm=anorm or None,
                               max_steps=args.max_steps, progress=args.progress,
                               trace=args.trace or bool(args.plot), **extra)
        seconds = time.perf_counter() - start
    for warning in caught:
        if not (issubclass(warning.category, StepLimitWarning) and info.step_limit):
            print("krylom: warning: %s" % warning.message, file=sys.stderr)

    rows = W.reshape(len(times), n)
    w = rows[-1]
    t_last = times[-1]
    if args.trace:
        sys.stdout.write(info.trace_text)
    print("%s: n = %d, nz = %d, t = %s, ||t A||_1 = %.3g"
          % (title, n, A.nnz, _times_text(times), abs(t_last) * anorm))
    if len(times) > 1:
        parts = info.intervals
        for ti, row, part in zip(times, rows, parts):
            print("  t = %-12g ||w||_2 = %.12g%s" % (ti, np.linalg.norm(row),
                                                     "  (cut)" if part.step_limit else ""))
    print("||w||_2 = %.12g   (||v||_2 = %.12g%s)" % (np.linalg.norm(w), np.linalg.norm(v),
          "" if args.source is None else ", source %s" % args.source))
    if properties is not None:
        for line in properties(w):
            print(line)
    print(info.describe())
    timing = "time: krylom %.4f s" % seconds
    if args.compare:
        timing += _compare(A, v, times, rows, info)
    print(timing)
    if out_path is not None:
        save(out_path, W.reshape(len(times), n) if len(times) > 1 else w)
        print("w written to %s" % out_path)
    if plt is not None and plot_path is not None:
        span = float(np.abs(np.diff(np.concatenate([[0.0], times]))).sum())
        _plot(plt, info, plot_path, "%s, t = %s" % (title, _times_text(times)), times, span)
        print("plot written to %s" % plot_path)
    if info.step_limit:
        raise CliError("the step budget of %d steps stopped the run at t = %.6g before t = %g (w is "
                       "the result at that time); try a larger --max-steps, --m or --tol"
                       % (info.max_steps, info.t_reached, t_last))
    return 0


def _example_tol(tol: float, anorm: float, times: Sequence[float]) -> float:
    """The example's own tol, or, where the times asked for take it below
    what double precision delivers, ten times that floor (said on standard
    error)."""
    span = float(np.abs(np.diff(np.concatenate([[0.0], times]))).sum())
    floor = driver.smallest_tol(anorm, span)
    if tol >= 2 * floor:
        return tol
    taken = float("%.1g" % (10 * floor))
    print("krylom: note: the example's tol = %.2g is below what double precision delivers at "
          "t = %s (%.2g); tol = %.2g is taken instead (give --tol to choose)"
          % (tol, _times_text(times), floor, taken), file=sys.stderr)
    return taken


def _times_text(times: Sequence[float]) -> str:
    if len(times) == 1:
        return "%g" % times[0]
    if len(times) <= 4:
        return ", ".join("%g" % x for x in times)
    return "%g .. %g (%d times)" % (times[0], times[-1], len(times))


def _compare(A: sp.spmatrix, v: np.ndarray, times: Sequence[float], rows: np.ndarray,
             info: Info) -> str:
    """Relative error of each result against expm_multiply at the time it
    reached (a cut run is compared where it stopped)."""
    from scipy.sparse.linalg import expm_multiply

    csr = sp.csr_matrix(A)
    reached = [part.t_reached for part in info.intervals] if len(times) > 1 else [info.t_reached]
    start = time.perf_counter()
    refs = [expm_multiply(tr * csr, v) for tr in reached]
    t_scipy = time.perf_counter() - start
    worst = 0.0
    for row, ref in zip(rows, refs):
        scale = float(np.linalg.norm(ref))
        worst = max(worst, float(np.linalg.norm(row - ref)) / (scale if scale > 0 else 1.0))
    where = "" if reached[-1] == times[-1] else " at the time reached, t = %.6g" % reached[-1]
    label = "relative error against scipy.sparse.linalg.expm_multiply%s" % where
    if len(times) > 1:
        label += " (largest over %d times)" % len(times)
    print("%s: %.3e" % (label, worst))
    seconds = info.seconds
    return ", expm_multiply %.4f s (ratio %.1fx)" % (t_scipy, t_scipy / seconds if seconds else math.inf)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the `krylom` command; returns the exit status."""
    # --- distributed run over MPI ranks (krylom_tools.petsc) ---
    args = list(sys.argv[1:] if argv is None else argv)
    if any(a == "--petsc" or a.startswith("--petsc=") for a in args):
        try:
            from . import petsc
        except ImportError as e:
            print("krylom: error: --petsc: %s" % e, file=sys.stderr)
            return 1
        return petsc_main(petsc, args)
    # ---
    try:
        status = _main(argv)
        sys.stdout.flush()
        return status
    except KeyboardInterrupt:
        print("krylom: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # the reader went away (| head): no traceback, and none at exit either
        _drop_stdout()
        return 1
    except OSError as e:  # standard output on a full disk, /dev/full ...
        print("krylom: error: cannot write standard output (%s)" % (e.strerror or e), file=sys.stderr)
        _drop_stdout()
        return 1


def _drop_stdout() -> None:
    """Point file descriptor 1 at /dev/null: what is still buffered for it
    goes there at exit instead of failing again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass


def _main(argv: Optional[Sequence[str]]) -> int:
    parser = build_parser()
    args = parser.parse_args(_join_option_values(sys.argv[1:] if argv is None else argv))
    if (args.matrix is None) == (args.example is None):
        parser.error("give either a MATRIX.mtx file or --example NAME")
    if args.matrix is not None and args.t is None:
        parser.error("--t T is required with a matrix file")
    if args.example is not None and args.op != "A":
        parser.error("--op applies to a matrix file; the examples define their own operator")
    try:
        return run(args)
    except (CliError, ValueError) as e:
        print("krylom: error: %s" % e, file=sys.stderr)
    except MemoryError as e:
        print("krylom: error: not enough memory%s" % (": %s" % e if str(e) else ""), file=sys.stderr)
    except Exception as e:
        if not is_krylom_error(e):
            raise
        print("krylom: error: %s" % e, file=sys.stderr)
    return 1


# -- the distributed command (krylom_tools.petsc) ---------------------------------

def _petsc_parser(rank: int) -> argparse.ArgumentParser:
    from .petsc import ERRORS, METHODS, STRUCTURES

    class Parser(argparse.ArgumentParser):
        """Usage errors said once, by rank 0; every rank exits alike."""

        def _print_message(self, message: str, file: Any = None) -> None:
            if rank == 0:
                super()._print_message(message, file)

    p = Parser(
        prog="krylom --petsc",
        description="Compute w = exp(t*A) @ v for a Matrix Market file, distributed over the MPI "
                    "ranks with PETSc (run it under mpirun; rank 0 reports).")
    p.add_argument("--petsc", required=True, metavar="MATRIX.mtx", help="Matrix Market file holding A")
    p.add_argument("--t", required=True, type=float, metavar="T", help="time")
    p.add_argument("--tol", type=float, default=1e-8, metavar="TOL",
                   help="accuracy of w relative to ||w|| (default 1e-8)")
    p.add_argument("--m", type=int, metavar="M", help="Krylov dimension (default: the cost model's)")
    p.add_argument("--method", choices=METHODS, default="auto", help="Krylov process (default auto)")
    p.add_argument("--structure", choices=STRUCTURES, help="declare the structure of A")
    p.add_argument("--error", choices=ERRORS, default="relative", help="error norm (default relative)")
    p.add_argument("--op", choices=OPERATORS, default="A",
                   help="operator made from the file's matrix (default A)")
    p.add_argument("--v", default="ones", choices=("ones", "e1", "random"),
                   help="start vector (default ones)")
    p.add_argument("--seed", type=int, default=0, help="seed of --v random (default 0)")
    p.add_argument("--max-steps", type=_budget, default=driver.DEFAULT_MAX_STEPS, metavar="N",
                   help="step budget")
    p.add_argument("--out", metavar="W.npy",
                   help="save w, gathered on rank 0, with numpy.save to exactly this file")
    return p


def _petsc_rows(path: str, op: str, complex_build: bool) -> sp.csr_matrix:
    """The file's matrix (with --op applied) as SciPy CSR. Every rank reads
    the whole file and then hands only its own block of rows to PETSc
    (`krylom_tools.petsc.distribute`): the file must fit into each rank's
    memory once."""
    M = matrix.read_mtx(path)
    if M.shape[0] != M.shape[1]:
        raise ValueError("%s: A must be square, got %d x %d" % (path, M.shape[0], M.shape[1]))
    M = _operator(M, op)
    if np.iscomplexobj(M.data) and not complex_build:
        if np.any(M.data.imag != 0):
            raise ValueError("%s: complex entries (or --op -iA) need the complex PETSc build's "
                             "interpreter" % path)
        M = M.real
    return sp.csr_matrix(M)


def petsc_main(petsc: Any, argv: Sequence[str]) -> int:
    """The command on every rank of an MPI job; rank 0 reports. Returns the
    exit status (the same on every rank). An exception that escapes on one
    rank, Ctrl-C included, ends the whole job (`petsc.abort_on_error`)."""
    comm = petsc.PETSc.COMM_WORLD
    petsc.abort_on_error(comm)
    args = _petsc_parser(comm.rank).parse_args(_join_option_values(argv))
    say = (lambda text: print(text, flush=True)) if comm.rank == 0 else (lambda text: None)
    try:
        M = petsc.checked(comm, lambda: _petsc_rows(args.petsc, args.op, petsc.COMPLEX))
        n, nz = M.shape[0], M.nnz
        A = petsc.distribute(M, comm)
        del M
        v = A.createVecRight()
        lo, hi = v.getOwnershipRange()
        # the whole vector on every rank, each keeping its part: the same v on any number of ranks
        v.setArray(_start_vector(args.v, n, args.seed)[lo:hi])
        w, info = petsc.expmv(A, v, args.t, tol=args.tol, m=args.m, method=args.method,
                              structure=args.structure, error=args.error, max_steps=args.max_steps)
    except (ValueError, TypeError, OSError) as e:  # raised alike on every rank
        if comm.rank == 0:
            print("krylom: error: %s" % e, file=sys.stderr, flush=True)
        return 1
    w_norm, v_norm = w.norm(), v.norm()
    say("matrix %s (operator %s): n = %d, nz = %d, t = %g, ||t A||_1 = %.3g; %d MPI rank%s, %s PETSc"
        % (os.path.basename(args.petsc), args.op, n, nz, args.t, abs(args.t) * info.anorm, comm.size,
           "" if comm.size == 1 else "s", "complex" if petsc.COMPLEX else "real"))
    say("||w||_2 = %.12g   (||v||_2 = %.12g)" % (w_norm, v_norm))
    say(info.describe())
    say("time: %.4f s" % info.seconds)
    if args.out:
        whole = petsc.gather(w)
        status = 0
        if comm.rank == 0:
            try:
                save(args.out, whole)
            except CliError as e:
                print("krylom: error: %s" % e, file=sys.stderr, flush=True)
                status = 1
            else:
                say("w written to %s" % args.out)
        if petsc.first_failing_status(comm, status):
            return 1
    if info.step_limit:
        if comm.rank == 0:
            print("krylom: error: the step budget stopped the run at t = %.6g before t = %g (w is the "
                  "result at that time)" % (info.t_reached, args.t), file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
