"""krylom.zgcoov(x, y) and the exported zgcoov: the product bit for bit
against a per-entry loop in the stored order, the store check before the
product, the wrapper's failures, and the caller's reference counts."""
import ctypes
import sys

import numpy as np
import pytest

from conftest import CAPACITY, ptr, set_store, set_store_arrays


def reference_product(a, ia, ja, nz, n, x, y):
    """y := A*x entry by entry in the stored order, each product and sum
    rounded on its own, as the routine defines it."""
    y = [complex(v) for v in y]
    for i in range(n):
        y[i] = 0j
    for k in range(nz):
        ar, ai = a[k].real, a[k].imag
        xv = x[ja[k] - 1]
        pr = ar * xv.real - ai * xv.imag
        pi = ar * xv.imag + ai * xv.real
        yv = y[ia[k] - 1]
        y[ia[k] - 1] = complex(yv.real + pr, yv.imag + pi)
    return np.array(y, complex)


def scattered(r, size):
    """Complex values over a wide exponent range, so that any change in the
    order of operations shows in the bits."""
    mag = 10.0 ** r.uniform(-8, 8, size)
    return (r.standard_normal(size) + 1j * r.standard_normal(size)) * mag


def bits(a):
    return np.ascontiguousarray(a, complex).view(np.uint64)


def random_store(seed, n, nz, rows=None):
    r = np.random.default_rng(seed)
    rows = n if rows is None else rows
    a = scattered(r, nz)
    ia = r.integers(1, rows + 1, nz).astype(np.int32)
    ja = r.integers(1, n + 1, nz).astype(np.int32)
    ia[: nz // 4] = ia[nz // 4: 2 * (nz // 4)]  # repeated rows and pairs
    ja[: nz // 4] = ja[nz // 4: 2 * (nz // 4)]
    return a, ia, ja


@pytest.mark.parametrize("seed,n,nz,y_len", [
    (1, 200, 3000, 200),
    (2, 7, 1, 7),
    (3, 50, 0, 60),
    (4, 1, 40, 1),
    (5, 300, CAPACITY, 310),
])
@pytest.mark.parametrize("route", ["wrapper", "exported"])
def test_product_bit_for_bit(km, lib, store, seed, n, nz, y_len, route):
    a, ia, ja = random_store(seed, n, nz)
    set_store_arrays(a, ia, ja, n)
    # Entries beyond nz must not count, whatever they hold.
    if nz < CAPACITY:
        store.a[nz:] = 1e300
        store.ia[nz:] = CAPACITY + 1
        store.ja[nz:] = -7
    r = np.random.default_rng(seed + 100)
    x = scattered(r, n)
    y = scattered(r, y_len)
    expected = reference_product(a, ia, ja, nz, n, x, y)
    if route == "wrapper":
        assert km.zgcoov(x, y) is None
    else:
        lib.zgcoov(ptr(x), ptr(y))
    assert np.array_equal(bits(y), bits(expected))


@pytest.mark.parametrize("n", [0, -3])
def test_order_zero_or_less_adds_to_y(km, store, n):
    set_store([(2, 1, 1), (1j, 2, 1)], n)
    y = np.array([1, 1, 5], complex)
    km.zgcoov([1 + 1j], y)
    assert y.tolist() == [1 + 2 + 2j, 1 + (-1 + 1j), 5]


def test_two_entries_at_one_position_add_up(km, store):
    set_store([(1, 1, 1), (2, 1, 1)], 1)
    y = np.zeros(1, complex)
    km.zgcoov(np.array([0.1 + 0.3j]), y)
    assert y[0] == 1 * (0.1 + 0.3j) + 2 * (0.1 + 0.3j)


def test_keywords(km, store):
    set_store([(3, 1, 2)], 1)
    y = np.zeros(1, complex)
    assert km.zgcoov(y=y, x=[0, 2j]) is None
    assert y[0] == 6j


@pytest.mark.parametrize("setup,x_len,y_len,message", [
    (dict(nz=-1), 3, 3, "zgcoov: nz = -1 is outside 0..50000"),
    (dict(nz=CAPACITY + 1), 3, 3, "zgcoov: nz = 50001 is outside 0..50000"),
    (dict(n=4), 3, 3, "zgcoov: n = 4 exceeds len(y) = 3"),
    (dict(ia={2: 0}), 3, 3, "zgcoov: ia(2) = 0 is below 1"),
    (dict(ja={3: -5}), 3, 3, "zgcoov: ja(3) = -5 is below 1"),
    (dict(ia={1: 4}), 3, 3, "zgcoov: ia(1) = 4 exceeds len(y) = 3"),
    (dict(ja={7: 12}), 10, 10, "zgcoov: ja(7) = 12 exceeds len(x) = 10"),
    (dict(ja={2: 3}), 2, 3, "zgcoov: ja(2) = 3 exceeds len(x) = 2"),
    (dict(ia={1: 2 ** 31 - 1}), 3, 3, "zgcoov: ia(1) = 2147483647 exceeds len(y) = 3"),
])
def test_store_checked_before_the_product(km, store, setup, x_len, y_len, message):
    entries = [(1, 1 + k % 3, 1 + k % 2) for k in range(8)]
    set_store(entries, 3)
    for k, v in setup.get("ia", {}).items():
        store.ia[k - 1] = v
    for k, v in setup.get("ja", {}).items():
        store.ja[k - 1] = v
    if "nz" in setup:
        store.nz[()] = setup["nz"]
    if "n" in setup:
        store.n[()] = setup["n"]
    y = np.full(y_len, 4 - 4j)
    with pytest.raises(Exception) as info:
        km.zgcoov(np.ones(x_len, complex), y)
    assert type(info.value).__name__ == "error"
    assert str(info.value) == message
    assert (y == 4 - 4j).all()


def test_stored_indices_at_the_bounds_pass(km, store):
    set_store([(1, 5, 2), (1, 1, 1)], 3)
    y = np.zeros(5, complex)
    km.zgcoov([1, 2], y)
    assert y.tolist() == [1, 0, 0, 0, 2]


def complex_at(address):
    """A one-element complex array over the 16 bytes at address."""
    raw = (ctypes.c_double * 2).from_address(address)
    return np.ctypeslib.as_array(raw).view(complex)


# Complex arrays whose bytes include stored indices or counts: the product
# would rewrite what it is reading.
@pytest.mark.parametrize("make_y", [
    lambda c: c.ia.view(complex),
    lambda c: c.ja[12:].view(complex),
    lambda c: complex_at(c.ia.ctypes.data - 8),
    lambda c: complex_at(c.nz.ctypes.data - 8),
])
def test_y_over_the_store_indices_is_refused(km, store, make_y):
    set_store([(1, 1, 1)], 1)
    y = make_y(store)
    before = store.ia.copy(), store.ja.copy(), int(store.nz), int(store.n)
    with pytest.raises(Exception) as info:
        km.zgcoov([1], y)
    assert str(info.value) == "zgcoov: y overlaps the index fields of the store"
    assert np.array_equal(store.ia, before[0]) and np.array_equal(store.ja, before[1])
    assert (int(store.nz), int(store.n)) == before[2:]


def test_y_over_the_values_is_allowed(km, store):
    set_store([(2, 1, 1)], 1)
    km.zgcoov(np.array([3j]), store.a[1:2])
    assert store.a[1] == 6j


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


@pytest.mark.parametrize("case", ["ok", "bad y", "bad x", "refused x", "store", "parse"])
def test_reference_counts_unchanged(km, store, capfd, case):
    set_store([(1, 1, 1)], 1)
    x = np.ones(1, complex)
    y = np.zeros(1, complex)
    ylist = [0j]
    args = {
        "ok": (x, y),
        "bad y": (x, "abc"),
        "bad x": ([1, "x"], y),
        "refused x": (np.zeros((0, 2), complex), ylist),
        "store": (x, np.zeros(0, complex)),
        "parse": (x, y, 3),
    }[case]
    objs = list(args) + [x, y, ylist]
    before = refcounts(objs)
    for _ in range(3):
        try:
            km.zgcoov(*args)
        except Exception:
            pass
    assert refcounts(objs) == before
