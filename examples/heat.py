"""Heat equation on a 100 x 100 grid: u' = A u with the 5-point Laplacian
(zero boundary values), u(0) a hot spot. Computes u(t) = exp(t A) u(0) with
krylom and compares it with SciPy's expm_multiply, in accuracy and time.

The matrix has 49,600 entries: it fills the store almost to its capacity."""
import time

import numpy as np
from scipy.sparse.linalg import expm_multiply

from krylom_tools import expmv, norm1
from krylom_tools.examples import heat


def main(k=100):
    p = heat(k)                       # A = 2-D Laplacian, v = hot spot, t = 2e-3
    start = time.perf_counter()
    w, info = expmv(p.A, p.v, p.t, tol=p.tol, m=p.m)
    t_krylom = time.perf_counter() - start

    start = time.perf_counter()
    ref = expm_multiply(p.t * p.A.tocsr(), p.v.real)
    t_scipy = time.perf_counter() - start

    err = np.linalg.norm(w - ref) / np.linalg.norm(ref)
    print("heat equation on a %d x %d grid: n = %d, nz = %d, t = %g, ||t A||_1 = %.3g"
          % (k, k, p.A.shape[0], p.A.nnz, p.t, p.t * norm1(p.A)))
    print("||w||_2 = %.12g   (||v||_2 = %.12g)" % (np.linalg.norm(w), np.linalg.norm(p.v)))
    print(info.describe())
    print("relative error against scipy.sparse.linalg.expm_multiply: %.3e" % err)
    print("time: krylom %.4f s, expm_multiply %.4f s (ratio %.1fx)"
          % (t_krylom, t_scipy, t_scipy / t_krylom))
    return w, ref, info


if __name__ == "__main__":
    main()
