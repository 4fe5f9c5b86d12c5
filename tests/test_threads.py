"""expmv on several threads: the row-blocked kernels fix the order of every
reduction by block, so any number of threads gives the bits of one thread."""
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.linalg import expm_multiply

from krylom_tools import backends, expmv

pytestmark = pytest.mark.skipif(not backends.available(), reason="the engine module is not built")


def grid_operator(k, sub, sup):
    """Kronecker sum of tridiag(sub, -(sub + sup), sup) with itself: k*k rows."""
    T = sp.diags([np.full(k - 1, sub), np.full(k, -(abs(sub) + abs(sup))), np.full(k - 1, sup)],
                 [-1, 0, 1], format="csr")
    eye = sp.identity(k, format="csr")
    return (sp.kron(T, eye) + sp.kron(eye, T)).tocsr()


def start(n, complex_, seed=0):
    rng = np.random.default_rng(seed)
    v = rng.standard_normal(n) + (1j * rng.standard_normal(n) if complex_ else 0)
    return v / np.linalg.norm(v)


# n = 301**2 = 90601: above the length where teams start, not a whole number
# of blocks, so the last block is short.
K = 301


def problem(kind):
    if kind == "heat (real, Lanczos)":
        return grid_operator(K, 1.0, 1.0), start(K * K, False), 2.0
    if kind == "convection-diffusion (real, Arnoldi)":
        return grid_operator(K, 1.5, 0.5), start(K * K, False), 0.5
    if kind == "Schroedinger (-iH, Lanczos)":
        return (-1j) * grid_operator(K, 1.0, 1.0), start(K * K, True), 1.0
    if kind == "complex general (Arnoldi)":
        return (grid_operator(K, 1.5, 0.5) * (1 + 0.5j)).tocsr(), start(K * K, True), 0.3
    raise ValueError(kind)


@pytest.mark.parametrize("kind", ["heat (real, Lanczos)", "convection-diffusion (real, Arnoldi)",
                                  "Schroedinger (-iH, Lanczos)", "complex general (Arnoldi)"])
def test_same_bits_on_one_and_four_threads(kind):
    A, v, t = problem(kind)
    w1, info1 = expmv(A, v, t, tol=1e-10, threads=1)
    w4, info4 = expmv(A, v, t, tol=1e-10, threads=4)
    assert w1.dtype == w4.dtype
    assert np.array_equal(w1.view(np.uint8), w4.view(np.uint8))
    assert (info1.n_products, info1.n_steps, info1.m) == (info4.n_products, info4.n_steps, info4.m)
    # and the threaded result is the right one
    ref = expm_multiply(t * A, v)
    assert np.linalg.norm(w4 - ref) <= 1e-8 * np.linalg.norm(ref)

