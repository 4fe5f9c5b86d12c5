"""Heat equation in the unit cube, distributed over MPI ranks with PETSc:
u' = A u with the 7-point Laplacian on an N x N x N grid (zero boundary
values). Every rank builds its own block of rows of A directly; no rank ever
holds the whole matrix. u(0) is a sum of a few grid sine modes, whose exact
solution exp(t*lambda)*mode is known, so the result is checked against it.

    mpirun -n 4 PYTHON examples/heat3d_petsc.py [N] [T] [arnoldi|lanczos]

(PYTHON as printed by `bash tools/setup.sh petsc`; as root add
--allow-run-as-root --oversubscribe to mpirun.)
"""
import sys
import time

import numpy as np

try:
    from krylom_tools.petsc import expmv  # says what to install when PETSc is missing
    from petsc4py import PETSc
except ImportError as e:
    sys.exit("heat3d_petsc.py: %s" % e)

# (p, q, r, coefficient) of the sine modes in u(0)
MODES = ((1, 1, 1, 1.0), (2, 1, 1, 0.5), (1, 3, 2, -0.25), (3, 3, 3, 0.125), (5, 2, 4, 0.0625),
         (7, 1, 6, -0.03125))


def laplacian3d(N, comm=PETSc.COMM_WORLD):
    """The 7-point Laplacian with spacing h = 1/(N+1) as an AIJ Mat of order
    N^3, each rank filling its own rows (index i + N*(j + N*k))."""
    n = N ** 3
    A = PETSc.Mat().create(comm=comm)
    A.setSizes(((PETSc.DECIDE, n), (PETSc.DECIDE, n)))
    A.setType(PETSc.Mat.Type.AIJ)
    A.setUp()
    lo, hi = A.getOwnershipRange()
    inv_h2 = float(N + 1) ** 2
    g = np.arange(lo, hi, dtype=np.int64)
    i, j, k = g % N, (g // N) % N, g // (N * N)
    rows, cols, vals = [g], [g], [np.full(g.size, -6.0 * inv_h2)]
    for coord, stride in ((i, 1), (j, N), (k, N * N)):
        for sign in (-1, 1):
            inside = (coord + sign >= 0) & (coord + sign < N)
            rows.append(g[inside])
            cols.append(g[inside] + sign * stride)
            vals.append(np.full(int(inside.sum()), inv_h2))
    rows, cols, vals = np.concatenate(rows), np.concatenate(cols), np.concatenate(vals)
    order = np.lexsort((cols, rows))
    rows, cols, vals = rows[order] - lo, cols[order], vals[order]
    indptr = np.zeros(hi - lo + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=hi - lo), out=indptr[1:])
    A.destroy()
    A = PETSc.Mat().createAIJ(((hi - lo, n), (hi - lo, n)), comm=comm,
                              csr=(indptr.astype(PETSc.IntType), cols.astype(PETSc.IntType),
                                   vals.astype(PETSc.ScalarType)))
    A.assemble()
    return A


def _grid(v, N):
    lo, hi = v.getOwnershipRange()
    g = np.arange(lo, hi, dtype=np.int64)
    h = 1.0 / (N + 1)
    return (g % N + 1) * h, ((g // N) % N + 1) * h, (g // (N * N) + 1) * h


def modes(v, N, t=0.0):
    """Fill v with the sum of MODES, each decayed by exp(t*lambda) (its exact
    evolution under the grid Laplacian)."""
    x, y, z = _grid(v, N)
    h = 1.0 / (N + 1)
    out = np.zeros(x.size)
    for p, q, r, c in MODES:
        lam = -4.0 / h ** 2 * (np.sin(p * np.pi * h / 2) ** 2 + np.sin(q * np.pi * h / 2) ** 2
                               + np.sin(r * np.pi * h / 2) ** 2)
        out += c * np.exp(t * lam) * np.sin(p * np.pi * x) * np.sin(q * np.pi * y) * np.sin(r * np.pi * z)
    v.setArray(out.astype(PETSc.ScalarType))
    return v


def bump(v, N):
    """A smooth start vector that is no finite sum of modes: 64 x(1-x) y(1-y) z(1-z)."""
    x, y, z = _grid(v, N)
    v.setArray((64.0 * x * (1 - x) * y * (1 - y) * z * (1 - z)).astype(PETSc.ScalarType))
    return v


def main(N=40, t=0.01, method="lanczos"):
    comm = PETSc.COMM_WORLD
    start = time.perf_counter()
    A = laplacian3d(N, comm)
    built = time.perf_counter() - start
    v = modes(A.createVecRight(), N)
    w, info = expmv(A, v, t, method=method, tol=1e-10)
    exact = modes(A.createVecRight(), N, t)
    err = (w - exact).norm() / exact.norm()
    w_norm, v_norm = w.norm(), v.norm()  # collective: on every rank
    if comm.rank == 0:
        print("3-D heat equation on a %d^3 grid: n = %d, %d MPI ranks, t = %g, method %s"
              % (N, N ** 3, comm.size, t, method))
        print("matrix built in %.3f s; ||w||_2 = %.12g (||v||_2 = %.12g)" % (built, w_norm, v_norm))
        print(info.describe())
        print("relative error against the exact modal solution: %.3e" % err)
    return w, info, err


if __name__ == "__main__":
    from krylom_tools.petsc import abort_on_error

    abort_on_error()
    args = sys.argv[1:]
    main(int(args[0]) if args else 40, float(args[1]) if len(args) > 1 else 0.01,
         args[2] if len(args) > 2 else "lanczos")
