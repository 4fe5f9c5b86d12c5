"""Heat equation with a heater on a k x k grid: u' = A u + b with the 5-point
Laplacian (zero boundary values), u(0) = 0 and b a constant heater in one
corner region. u(t) = t phi_1(t A) b rises to the steady state -A^{-1} b,
which is checked against SciPy's sparse direct solver; a figure shows u at
a few times beside the steady state."""
import time

import numpy as np
import scipy.sparse.linalg as spla

from krylom_tools import expmv, norm1
from krylom_tools.examples import laplacian_2d


def main(k=40, figure="heat_source.png"):
    A = laplacian_2d(k)               # the 2-D Laplacian, grid spacing 1 / (k + 1)
    n = A.shape[0]
    x = (np.arange(k) + 1) / (k + 1)
    X, Y = np.meshgrid(x, x, indexing="ij")
    b = (((X - 0.3) ** 2 + (Y - 0.65) ** 2) < 0.02).astype(float).ravel() * 100.0
    times = [0.005, 0.02, 0.08, 2.0]  # the slowest mode decays as exp(-2 pi^2 t)

    start = time.perf_counter()
    W, info = expmv(A, np.zeros(n), times, b=b, tol=1e-10)
    t_krylom = time.perf_counter() - start

    start = time.perf_counter()
    steady = -spla.spsolve(A.tocsc(), b)
    t_direct = time.perf_counter() - start

    err = np.linalg.norm(W[-1] - steady) / np.linalg.norm(steady)
    print("heat equation with a heater on a %d x %d grid: n = %d, nz = %d, t = %s, ||t A||_1 = %.3g"
          % (k, k, n, A.nnz, ", ".join("%g" % t for t in times), times[-1] * norm1(A)))
    for t, row in zip(times, W):
        print("  t = %-6g max u = %.6g" % (t, row.max()))
    print("steady state (spsolve): max u = %.6g" % steady.max())
    print(info.describe())
    print("relative difference of u(%g) from the steady state -A^-1 b: %.3e" % (times[-1], err))
    print("time: krylom %.4f s, spsolve %.4f s" % (t_krylom, t_direct))

    if figure:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, axes = plt.subplots(1, len(times) + 1, figsize=(3.2 * (len(times) + 1), 3.2),
                                 constrained_layout=True)
        top = steady.max()
        panels = [("u(%g)" % t, row) for t, row in zip(times, W)] + [("-A$^{-1}$b", steady)]
        for ax, (title, u) in zip(axes, panels):
            image = ax.imshow(u.reshape(k, k).T, origin="lower", extent=(0, 1, 0, 1),
                              vmin=0.0, vmax=top, cmap="inferno")
            ax.set_title(title)
            ax.set_xticks([])
            ax.set_yticks([])
        fig.colorbar(image, ax=axes, shrink=0.8, label="temperature")
        fig.savefig(figure, dpi=80)
        plt.close(fig)
        print("figure written to %s" % figure)
    return times, W, steady, info


if __name__ == "__main__":
    main()
