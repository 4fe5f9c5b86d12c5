"""Shared fixtures: the module, its shared object through ctypes, the store,
and a subprocess runner for paths that end the process."""
import ctypes
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import krylom as _krylom

MATRICES = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data", "matrices")

CAPACITY = 50000


@pytest.fixture(scope="session")
def km():
    return _krylom


@pytest.fixture(scope="session")
def lib():
    """The module's own shared object, for the exported C entry points."""
    return ctypes.CDLL(_krylom.__file__)


def set_store(entries, n):
    """Fill the store from (value, row, col) triplets, 1-based indices."""
    c = _krylom.cmat
    nz = len(entries)
    c.a[:] = 0
    c.ia[:] = 0
    c.ja[:] = 0
    for k, (val, i, j) in enumerate(entries):
        c.a[k] = val
        c.ia[k] = i
        c.ja[k] = j
    c.nz[()] = nz
    c.n[()] = n


def set_store_arrays(a, ia, ja, n):
    """Fill the store from arrays: values and 1-based row and column indices."""
    c = _krylom.cmat
    nz = len(a)
    c.a[:nz] = a
    c.ia[:nz] = ia
    c.ja[:nz] = ja
    c.nz[()] = nz
    c.n[()] = n


def set_store_sparse(A):
    """Fill the store from a SciPy sparse (or dense) matrix, in COO order."""
    import scipy.sparse as sp

    coo = sp.coo_matrix(A)
    set_store_arrays(coo.data.astype(complex), coo.row + 1, coo.col + 1, coo.shape[0])


@pytest.fixture
def store():
    """Saves the store before a test and puts it back afterwards."""
    c = _krylom.cmat
    saved = (c.a.copy(), c.ia.copy(), c.ja.copy(), int(c.nz), int(c.n))
    yield c
    c.a[:], c.ia[:], c.ja[:] = saved[0], saved[1], saved[2]
    c.nz[()] = saved[3]
    c.n[()] = saved[4]


def run_python(code, timeout=120):
    """Runs code in a fresh interpreter; returns (status, stdout, stderr)."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    return proc.returncode, proc.stdout, proc.stderr


def matrix_path(name):
    path = os.path.join(MATRICES, name)
    if not os.path.exists(path):
        pytest.skip("test matrices not available")
    return path


# ctypes types for the exported entry points
c_int_p = ctypes.POINTER(ctypes.c_int)
c_double_p = ctypes.POINTER(ctypes.c_double)


def ptr(arr):
    """Address of a NumPy array's data as a void pointer."""
    return arr.ctypes.data_as(ctypes.c_void_p)


def byref_int(v):
    return ctypes.byref(ctypes.c_int(v))


def smith(x, y):
    """Smith's scaled division x/y, as the routines form it."""
    e, f, p, q = y.real, y.imag, x.real, x.imag
    if abs(f) > abs(e):
        r = e / f
        den = e * r + f
        return complex((p * r + q) / den, (q * r - p) / den)
    r = f / e
    den = f * r + e
    return complex((p + q * r) / den, (q - p * r) / den)


def same_bits(x, y):
    """True when the two arrays hold the same bytes."""
    return np.asarray(x).tobytes() == np.asarray(y).tobytes()


def bench_accuracy():
    """bench/accuracy.py as a module (skips where the tree has no bench/)."""
    import importlib.util

    path = os.path.join(os.path.dirname(__file__), "..", "bench", "accuracy.py")
    if not os.path.exists(path):
        pytest.skip("no bench/ in this tree")
    spec = importlib.util.spec_from_file_location("bench_accuracy", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
