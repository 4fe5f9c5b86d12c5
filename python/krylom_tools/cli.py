"""The `krylom` command: w = exp(t*A) @ v for a Matrix Market file or a
built-in problem, with a summary of the run, an optional comparison with
scipy.sparse.linalg.expm_multiply and a plot of the step sizes."""
from __future__ import annotations

import argparse
import math
import os
import sys
import time
import warnings
from typing import List, Optional, Sequence

import numpy as np
import scipy.sparse as sp

from . import core
from .examples import PROBLEMS, problem

OPERATORS = ("A", "-A", "-iA", "A-I")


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


def _tolerance(text: str) -> float:
    value = _finite(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be >= 0, got %r" % text)
    return value


def _dimension(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not an integer: %r" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be >= 1, got %r" % text)
    return value


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="krylom",
        description="Compute w = exp(t*A) @ v by adaptive Krylov steps, for a Matrix Market "
                    "file or a built-in example, and report how the run went.",
        epilog="Examples: krylom --example heat --compare;  "
               "krylom cage8.mtx --op A-I --t 10 --v e1 --out w.npy")
    p.add_argument("matrix", nargs="?", metavar="MATRIX.mtx", help="Matrix Market file holding A")
    p.add_argument("--example", choices=sorted(PROBLEMS), help="run a built-in problem instead")
    p.add_argument("--t", type=_finite, metavar="T", help="time (required with a matrix file)")
    p.add_argument("--tol", type=_tolerance, metavar="TOL",
                   help="requested accuracy (default 1e-8, or the example's own)")
    p.add_argument("--m", type=_dimension, metavar="M",
                   help="largest Krylov dimension, 1 <= M <= n-1 (default min(30, n-1))")
    p.add_argument("--v", default=None, metavar="ones|random|e1|FILE.npy",
                   help="start vector (default: ones, or the example's own)")
    p.add_argument("--seed", type=int, default=0, help="seed of --v random (default 0)")
    p.add_argument("--op", choices=OPERATORS, default="A",
                   help="operator made from the file's matrix (default A)")
    p.add_argument("--out", metavar="W.npy", help="save w with numpy.save")
    p.add_argument("--compare", action="store_true",
                   help="also run scipy.sparse.linalg.expm_multiply; report error and time")
    p.add_argument("--plot", metavar="FILE.png",
                   help="plot accepted step sizes and local errors over time (needs matplotlib)")
    p.add_argument("--trace", action="store_true", help="print the integrator's trace")
    return p


def _join_option_values(argv: Sequence[str]) -> List[str]:
    # "--op -A" would read -A as an option; pass it as "--op=-A".
    out: List[str] = []
    it = iter(argv)
    for arg in it:
        if arg == "--op":
            value = next(it, None)
            out.append(arg if value is None else "--op=" + value)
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
        return np.ones(n, dtype=complex)
    if choice == "e1":
        v = np.zeros(n, dtype=complex)
        v[0] = 1.0
        return v
    if choice == "random":
        return np.random.RandomState(seed).standard_normal(n).astype(complex)
    if not os.path.isfile(choice):
        raise CliError("--v: %s is neither ones, random, e1 nor an existing .npy file" % choice)
    try:
        v = np.load(choice, allow_pickle=False)
    except Exception as e:
        raise CliError("--v: cannot read %s as a .npy file (%s)" % (choice, e)) from None
    if v.ndim != 1 or v.shape[0] != n or v.dtype.kind not in "biufc":
        raise CliError("--v: %s holds an array of shape %s and type %s; a numeric vector of length "
                       "n = %d is needed" % (choice, v.shape, v.dtype, n))
    return v.astype(complex)


def _need_matplotlib():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise CliError("--plot needs matplotlib, which is not installed "
                       "(pip install matplotlib, or pip install 'krylom[plot]')") from None
    return plt


def _plot(plt, info: core.Info, path: str, title: str) -> None:
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(7, 5.5))
    steps = info.steps
    t = [s.t for s in steps]
    top.semilogy(t, [s.step_size for s in steps], "o-", ms=3)
    top.set_ylabel("accepted step size")
    rejected = [s for s in steps if s.rejections]
    if rejected:
        top.semilogy([s.t for s in rejected], [s.step_size for s in rejected], "rx",
                     label="after rejections")
        top.legend()
    errors = [max(s.err_loc, 1e-300) for s in steps]
    bottom.semilogy(t, errors, "o-", ms=3, color="C1", label="local error")
    bottom.semilogy(t, [1.2 * info.tol * s.step_size for s in steps], "--", color="C2",
                    label="tolerated: 1.2 tol step")
    bottom.set_ylabel("local error")
    bottom.legend()
    bottom.set_xlabel("t (end of step)")
    top.set_title(title)
    for ax in (top, bottom):
        ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    try:
        fig.savefig(path)
    except (OSError, ValueError) as e:
        raise CliError("--plot: cannot write %s (%s)" % (path, e)) from None
    finally:
        plt.close(fig)


def run(args: argparse.Namespace) -> None:
    plt = _need_matplotlib() if args.plot else None
    if args.example:
        prob = problem(args.example)
        A, title = prob.A, prob.title
        t = prob.t if args.t is None else args.t
        tol = prob.tol if args.tol is None else args.tol
        m = prob.m if args.m is None else args.m
        v = prob.v if args.v is None else _start_vector(args.v, A.shape[0], args.seed)
        properties = prob.properties
    else:
        try:
            A = _operator(core.read_mtx(args.matrix), args.op)
        except (OSError, ValueError) as e:
            raise CliError(str(e)) from None
        n = A.shape[0]
        if A.shape[0] != A.shape[1]:
            raise CliError("%s: A must be square, got %d x %d" % (args.matrix, A.shape[0], A.shape[1]))
        if A.nnz > core.CAPACITY:
            raise CliError("%s: %d entries, more than the %d the matrix store holds"
                           % (args.matrix, A.nnz, core.CAPACITY))
        title = "matrix %s (operator %s)" % (os.path.basename(args.matrix), args.op)
        t, tol, m = args.t, 1e-8 if args.tol is None else args.tol, args.m
        v = _start_vector(args.v or "ones", n, args.seed)
        properties = None
    n = A.shape[0]
    if m is not None and n > 1 and m > n - 1:
        raise CliError("--m %d: must be at most n-1 = %d for this matrix" % (m, n - 1))
    anorm = core.norm1(A)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        start = time.perf_counter()
        w, info = core.expmv(A, v, t, tol=tol, m=m, anorm=anorm or None,
                             trace=args.trace or bool(args.plot))
        seconds = time.perf_counter() - start
    for warning in caught:
        if not (issubclass(warning.category, RuntimeWarning) and info.step_limit):
            print("krylom: warning: %s" % warning.message, file=sys.stderr)

    if args.trace:
        sys.stdout.write(info.trace_text)
    print("%s: n = %d, nz = %d, t = %g, ||t A||_1 = %.3g" % (title, n, A.nnz, t, abs(t) * anorm))
    print("||w||_2 = %.12g   (||v||_2 = %.12g)" % (np.linalg.norm(w), np.linalg.norm(v)))
    if properties is not None:
        for line in properties(w):
            print(line)
    print(info.describe())
    timing = "time: krylom %.4f s" % seconds
    if args.compare:
        from scipy.sparse.linalg import expm_multiply

        tA = t * sp.csr_matrix(A)
        start = time.perf_counter()
        ref = expm_multiply(tA, v)
        t_scipy = time.perf_counter() - start
        scale = np.linalg.norm(ref)
        err = np.linalg.norm(w - ref) / (scale if scale > 0 else 1.0)
        print("relative error against scipy.sparse.linalg.expm_multiply: %.3e" % err)
        timing += ", expm_multiply %.4f s (ratio %.1fx)" % (t_scipy, t_scipy / seconds)
    print(timing)
    if args.out:
        try:
            np.save(args.out, w)
        except OSError as e:
            raise CliError("--out: cannot write %s (%s)" % (args.out, e.strerror or e)) from None
        print("w written to %s" % (args.out if args.out.endswith(".npy") else args.out + ".npy"))
    if plt is not None:
        _plot(plt, info, args.plot, "%s, t = %g" % (title, t))
        print("plot written to %s" % args.plot)
    if info.step_limit:
        raise CliError("the %d-step limit stopped the run at t = %.6g before t = %g (w is the "
                       "result at that time); try a larger --m or --tol"
                       % (core.STEP_LIMIT, info.t_reached, t))


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the `krylom` command; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(_join_option_values(sys.argv[1:] if argv is None else argv))
    if (args.matrix is None) == (args.example is None):
        parser.error("give either a MATRIX.mtx file or --example NAME")
    if args.matrix is not None and args.t is None:
        parser.error("--t T is required with a matrix file")
    if args.example is not None and args.op != "A":
        parser.error("--op applies to a matrix file; the examples define their own operator")
    try:
        run(args)
    except CliError as e:
        print("krylom: error: %s" % e, file=sys.stderr)
        return 1
    except ValueError as e:
        print("krylom: error: %s" % e, file=sys.stderr)
        return 1
    except Exception as e:
        if type(e).__module__ != "krylom":  # the extension's own error class
            raise
        print("krylom: error: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
