"""The Python-2-compatible subset of the binding's tests: import, the store,
the product, the conversions and the attribute object. Runs as a plain
script (python test_py2.py) on CPython 2.7 and 3.x, and under pytest."""
from __future__ import print_function

import os
import re
import sys
import tempfile
import traceback

import numpy as np

import krylom

PY3 = sys.version_info[0] >= 3
CAPACITY = 50000

MODULE_DOC = (
    "This module 'krylom' is auto-generated with f2py (version:2).\nFunctions:\n"
    "  w = krylom(m,t,v,tol,anorm,wsp,iwsp,itrace,iflag,n=len(v),lwsp=len(wsp),liwsp=len(iwsp))\n"
    "  zgcoov(x,y)\nCOMMON blocks:\n  /cmat/ a(50000),ia(50000),ja(50000),nz,n\n."
)


def set_store(entries, n):
    c = krylom.cmat
    c.a[:] = 0
    c.ia[:] = 0
    c.ja[:] = 0
    for k, (val, i, j) in enumerate(entries):
        c.a[k] = val
        c.ia[k] = i
        c.ja[k] = j
    c.nz[()] = len(entries)
    c.n[()] = n


def raises(call, *args, **kwargs):
    """The exception that call(*args, **kwargs) raises; fails if none."""
    try:
        call(*args, **kwargs)
    except Exception as e:
        return e
    raise AssertionError("no exception from %r" % (call,))


def is_module_error(exc):
    return (type(exc).__module__, type(exc).__name__) == ("krylom", "error")


class CapturedStderr(object):
    """Captures what C code writes on file descriptor 2."""

    def __enter__(self):
        sys.stderr.flush()
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode()
        self.file.close()


def test_module_texts():
    assert krylom.__doc__ == MODULE_DOC
    assert krylom.__version__ == "$Revision: $"
    assert not hasattr(krylom, "error")
    assert type(krylom.cmat).__name__ == "fortran"
    assert krylom.cmat.__doc__ == ("a - 'D'-array(50000)\nia - 'i'-array(50000)\nja - 'i'-array(50000)\n"
                                   "nz - 'i'-scalar\nn - 'i'-scalar\n")
    assert krylom.zgcoov.__doc__.startswith("zgcoov - Function signature:\n  zgcoov(x,y)\n")


def test_attribute_object():
    c = krylom.cmat
    assert repr(c) == "<fortran object>"
    c.__name__ = "store"
    assert repr(c) == "<fortran store>"
    del c.__name__
    c.foo = 5
    assert c.foo == 5 and c.__dict__["foo"] == 5
    del c.foo
    e = raises(delattr, c, "foo")
    assert isinstance(e, AttributeError) and str(e) == "delete non-existing fortran attribute"
    e = raises(setattr, krylom.zgcoov, "zgcoov", 1)
    assert isinstance(e, AttributeError) and str(e) == "over-writing fortran routine"
    e = raises(c)
    assert isinstance(e, TypeError) and str(e) == "this fortran object is not callable"
    assert type(krylom.krylom._cpointer).__name__ == ("PyCapsule" if PY3 else "PyCObject")
    assert isinstance(raises(getattr, c, "_cpointer"), AttributeError)
    assert isinstance(raises(delattr, c, "a"), AttributeError)
    assert c.a.shape == (CAPACITY,)


def test_store_views_and_assignment():
    c = krylom.cmat
    assert c.a is c.a and c.a.dtype == np.complex128 and c.ia.dtype == np.int32
    assert c.nz.shape == () and c.a.flags.f_contiguous and c.a.flags.writeable
    assert c.ia.ctypes.data == c.a.ctypes.data + 16 * CAPACITY
    view = c.ia
    c.ia = np.arange(1, CAPACITY + 1)
    assert view[-1] == CAPACITY
    c.nz = 3.9
    assert int(c.nz) == 3
    c.nz = [4]
    assert int(c.nz) == 4
    saved = c.ia.copy()
    with CapturedStderr() as cap:
        e = raises(setattr, c, "ia", [1, 2, 3])
    assert is_module_error(e)
    assert cap.text == "0-th dimension must be fixed to 50000 but got 3\n"
    assert (c.ia == saved).all()
    with CapturedStderr() as cap:
        raises(setattr, c, "nz", [])
    assert cap.text == ("unexpected array size: size=1, arr_size=0, rank=0, effrank=0, arr.nd=1, "
                        "dims=[ ], arr.dims=[ 0 ]\n")


def reference_product(a, ia, ja, nz, n, x, y):
    y = [complex(v) for v in y]
    for i in range(n):
        y[i] = 0j
    for k in range(nz):
        xv = x[ja[k] - 1]
        pr = a[k].real * xv.real - a[k].imag * xv.imag
        pi = a[k].real * xv.imag + a[k].imag * xv.real
        yv = y[ia[k] - 1]
        y[ia[k] - 1] = complex(yv.real + pr, yv.imag + pi)
    return np.array(y, complex)


def test_product_bit_for_bit():
    r = np.random.RandomState(7)
    n, nz = 40, 600
    a = (r.standard_normal(nz) + 1j * r.standard_normal(nz)) * 10.0 ** r.uniform(-8, 8, nz)
    ia = r.randint(1, n + 1, nz)
    ja = r.randint(1, n + 1, nz)
    c = krylom.cmat
    c.a[:nz] = a
    c.ia[:nz] = ia
    c.ja[:nz] = ja
    c.nz[()] = nz
    c.n[()] = n
    x = r.standard_normal(n) + 1j * r.standard_normal(n)
    y = r.standard_normal(n + 3) + 0j
    expected = reference_product(a, ia, ja, nz, n, x, y)
    assert krylom.zgcoov(x, y) is None
    assert (y.view(np.uint64) == expected.view(np.uint64)).all()


def test_product_wrapper_failures():
    set_store([(1, 1, 1), (1, 2, 2)], 2)
    y = np.zeros(2, complex)
    with CapturedStderr() as cap:
        e = raises(krylom.zgcoov, np.zeros((0, 3), complex), y)
    assert is_module_error(e)
    assert str(e) == "failed in converting 1st argument `x' of krylom.zgcoov to C/Fortran array"
    assert cap.text == ("unexpected array size: size=3, arr_size=0, rank=1, effrank=1, arr.nd=2, "
                        "dims=[ 3 ], arr.dims=[ 0 3 ]\n")
    e = raises(krylom.zgcoov, [1], y)
    assert str(e) == "zgcoov: ja(2) = 2 exceeds len(x) = 1"
    assert isinstance(raises(krylom.zgcoov, 1), TypeError)
    lst = [0j, 0j]
    krylom.zgcoov([[1, 2]], lst)
    assert lst == [0j, 0j]
    krylom.zgcoov([[1], [2]], y)
    assert y.tolist() == [1, 2]


def converted_int(value):
    e = raises(krylom.krylom, 1, 0.0, [], 1e-8, 1.0, [], [], 0, 0, n=value)
    found = (re.match(r"\(len\(v\)>=n\) failed for 1st keyword n: krylom:n=(-?\d+)$", str(e))
             or re.match(r"failed to create .* but got \((-?\d+),\)$", str(e)))
    assert found, str(e)
    return int(found.group(1))


def test_conversions():
    cases = [(3.9, 3), (-3.9, -3), (True, 1), ("12", 12), ([7], 7), (2 + 5j, 2), (2 ** 32 + 5, 5),
             (2 ** 31, -2 ** 31), (2 ** 100 + 7, 7), (u"8", 8)]
    for value, expected in cases:
        assert converted_int(value) == expected, (value, expected)
    for value, cls in [([], IndexError), (None, TypeError), ("abc", ValueError)]:
        e = raises(krylom.krylom, 1, 0.0, [1], 1e-8, 1.0, [1], [1], value, 0)
        assert type(e) is cls and str(e) == "krylom.krylom() 8th argument (itrace) can't be converted to int"
    e = raises(krylom.krylom, 1, 0.0, [1], None, 1.0, [1], [1], 0, 0)
    assert type(e) is TypeError and str(e) == "krylom.krylom() 4th argument (tol) can't be converted to double"


def test_integrator_wrapper():
    n, m = 6, 3
    set_store([(-2, i, i) for i in range(1, n + 1)] + [(1, i, i + 1) for i in range(1, n)]
              + [(1, i + 1, i) for i in range(1, n)], n)
    wsp = np.zeros(n * (m + 2) + 5 * (m + 2) ** 2 + 7, complex)
    iwsp = np.zeros(7, np.int32)
    w = krylom.krylom(m, 0.5, np.linspace(1, 2, n), 1e-10, 4.0, wsp, iwsp, 0, 0)
    assert w.dtype == np.complex128 and w.shape == (n,)
    assert wsp[7] == 0.5 and iwsp[3] >= 1
    e = raises(krylom.krylom, 0, 0.5, np.ones(n), 1e-10, 4.0, wsp, iwsp, 0, 0)
    assert is_module_error(e) and str(e) == "bad sizes (in input of KRYLOM)"
    e = raises(krylom.krylom, m, 0.5, np.ones(n), 1e-10, 4.0, wsp, iwsp, 0, 0, n + 1)
    assert str(e) == "(len(v)>=n) failed for 1st keyword n: krylom:n=7"
    e = raises(krylom.krylom, m, 0.5, np.ones(n), 1e-10, 4.0, wsp, krylom.cmat.ia, 0, 0)
    assert str(e) == "krylom: iwsp overlaps the index fields of the store"


def main():
    tests = sorted((name, f) for name, f in globals().items() if name.startswith("test_"))
    saved = [getattr(krylom.cmat, f).copy() for f in ("a", "ia", "ja", "nz", "n")]
    failed = 0
    for name, f in tests:
        try:
            f()
        except Exception:
            failed += 1
            print("FAILED", name)
            traceback.print_exc()
    for field, value in zip(("a", "ia", "ja", "nz", "n"), saved):
        setattr(krylom.cmat, field, value)
    print("%d passed, %d failed" % (len(tests) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
