"""Property suite over the whole Python surface: krylom.krylom, krylom.zgcoov
and every field of krylom.cmat, fed values of every kind and random store
contents. Every case runs in this process; every outcome is a result or an
exception of the documented classes, and a refused call changes nothing."""
import contextlib
import math
import os
import sys
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import krylom as _km

from conftest import CAPACITY

# CI keeps the runs modest; a local run may ask for more.
EXAMPLES = int(os.environ.get("KRYLOM_HYPOTHESIS_EXAMPLES", "300"))
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.filter_too_much, HealthCheck.function_scoped_fixture])


def _module_error():
    saved = int(_km.cmat.nz)
    _km.cmat.nz[()] = -1
    try:
        _km.zgcoov(np.zeros(1, complex), np.zeros(1, complex))
    except Exception as e:  # the class is not in the namespace
        return type(e)
    finally:
        _km.cmat.nz[()] = saved
    raise AssertionError("a negative nz was accepted")


KRYLOM_ERROR = _module_error()
# krylom.error; NumPy's conversion errors; the classes a failed scalar
# conversion keeps (int(), float(), obj[0], and the recursion limit for a
# sequence that holds itself).
DOCUMENTED = (KRYLOM_ERROR, TypeError, ValueError, OverflowError, IndexError, RecursionError)


@contextlib.contextmanager
def saved_store():
    c = _km.cmat
    saved = (c.a.copy(), c.ia.copy(), c.ja.copy(), int(c.nz), int(c.n))
    try:
        yield saved
    finally:
        c.a[:], c.ia[:], c.ja[:] = saved[0], saved[1], saved[2]
        c.nz[()] = saved[3]
        c.n[()] = saved[4]


def store_snapshot():
    c = _km.cmat
    return (c.a.tobytes(), c.ia.tobytes(), c.ja.tobytes(), int(c.nz), int(c.n))


@contextlib.contextmanager
def quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def outcome(call):
    """The call's result, or the exception it raised: only documented classes."""
    try:
        with quiet():
            return call(), None
    except DOCUMENTED as e:
        return None, e


# ---- values of every kind ---------------------------------------------------

DTYPES = ["?", "b", "B", "h", "H", "i", "I", "l", "L", "q", "Q", "e", "f", "d", "g",
          "F", "D", "G", "O", "U3", "S3", "M8[s]", "m8[s]", "V8"]

big_ints = st.one_of(st.integers(-2 ** 31 - 10, 2 ** 31 + 10), st.integers(-2 ** 70, 2 ** 70),
                     st.sampled_from([2 ** 31, -2 ** 31 - 1, 2 ** 32 + 5, 2 ** 63, -2 ** 63 - 1, 2 ** 64,
                                      10 ** 30, True, False]))
floats = st.one_of(st.floats(allow_nan=True, allow_infinity=True),
                   st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 5e-324, 1.7976931348623157e308]))
complexes = st.complex_numbers(allow_nan=True, allow_infinity=True)
texts = st.one_of(st.text(max_size=5), st.sampled_from(["12", "1.5", " 7 ", "1e400", "nan", "abc", ""]),
                  st.binary(max_size=4))
scalars = st.one_of(big_ints, floats, complexes, texts, st.none())


@st.composite
def arrays(draw, max_len=12):
    """NumPy arrays of every dtype, 0, 1 or 2 dimensions, possibly read-only,
    non-contiguous (strided or Fortran/C transposed) or byte-swapped."""
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    ndim = draw(st.integers(0, 2))
    shape = tuple(draw(st.integers(0, max_len if ndim == 1 else 4)) for _ in range(ndim))
    size = int(np.prod(shape)) if shape else 1
    raw = draw(st.lists(st.floats(-1e6, 1e6, allow_nan=False), min_size=size, max_size=size))
    base = np.array(raw, dtype=float).reshape(shape)
    with quiet():
        try:
            arr = base.astype(dtype)
        except (TypeError, ValueError):
            arr = np.zeros(shape, dtype)
    kind = draw(st.sampled_from(["plain", "fortran", "strided", "readonly", "swapped"]))
    if kind == "fortran":
        arr = np.asfortranarray(arr)
    elif kind == "strided" and ndim >= 1:
        wide = np.zeros(tuple(2 * s for s in arr.shape), arr.dtype)
        wide[tuple(slice(None, None, 2) for _ in arr.shape)] = arr
        arr = wide[tuple(slice(None, None, 2) for _ in arr.shape)]
    elif kind == "readonly":
        arr = arr.copy()
        arr.flags.writeable = False
    elif kind == "swapped" and dtype.byteorder not in ("|",) and dtype.kind not in "OUSV":
        arr = arr.astype(dtype.newbyteorder())
    return arr


def nested(children):
    return st.one_of(st.lists(children, max_size=4), st.tuples(children, children),
                     st.lists(st.lists(children, max_size=3), max_size=3))


anything = st.recursive(st.one_of(scalars, arrays()), nested, max_leaves=8)

# Values of the right kind, so that most calls get past the conversions.
good_vectors = st.integers(1, 12).map(lambda n: np.ones(n, complex))


# ---- the store --------------------------------------------------------------

index_values = st.one_of(st.integers(-3, 14), st.sampled_from([0, -1, 2 ** 31 - 1, -2 ** 31, 50001]))


@st.composite
def store_contents(draw):
    """Random store: entries near the front, with indices in and out of range,
    nz within, beyond or below the capacity, n of 0, negative or mismatched."""
    k = draw(st.integers(0, 8))
    values = draw(st.lists(st.complex_numbers(max_magnitude=1e3, allow_nan=False), min_size=k, max_size=k))
    ia = draw(st.lists(index_values, min_size=k, max_size=k))
    ja = draw(st.lists(index_values, min_size=k, max_size=k))
    nz = draw(st.one_of(st.just(k), st.integers(-2, 10), st.sampled_from([CAPACITY, CAPACITY + 1, 2 ** 31 - 1,
                                                                         -2 ** 31])))
    n = draw(st.one_of(st.integers(-2, 12), st.sampled_from([0, 2 ** 31 - 1, -2 ** 31])))
    return values, ia, ja, nz, n


def fill_store(contents):
    values, ia, ja, nz, n = contents
    c = _km.cmat
    c.a[:16] = 0
    c.ia[:16] = 1
    c.ja[:16] = 1
    k = len(values)
    c.a[:k] = values
    c.ia[:k] = ia
    c.ja[:k] = ja
    c.nz[()] = nz
    c.n[()] = n


def valid_store(n):
    """A diagonal matrix of order n with a superdiagonal, entries 1..n."""
    c = _km.cmat
    k = 0
    for i in range(1, n + 1):
        c.a[k], c.ia[k], c.ja[k] = -float(i), i, i
        k += 1
        if i < n:
            c.a[k], c.ia[k], c.ja[k] = 0.5j, i, i + 1
            k += 1
    c.nz[()] = k
    c.n[()] = n


def reference_product(x, y_len, y_before):
    """y := A*x in the stored order, as a per-entry loop."""
    c = _km.cmat
    y = np.array(y_before, complex)
    n, nz = int(c.n), int(c.nz)
    y[:max(n, 0)] = 0
    for k in range(max(nz, 0)):
        p = c.a[k] * x[c.ja[k] - 1]
        y[c.ia[k] - 1] += p
    return y


# ---- krylom.zgcoov ----------------------------------------------------------

@SETTINGS
@given(contents=store_contents(), x=st.one_of(good_vectors, anything), y=st.one_of(good_vectors, anything))
def test_zgcoov_on_any_store_and_any_values(contents, x, y):
    with saved_store():
        fill_store(contents)
        before = store_snapshot()
        y_before = y.copy() if isinstance(y, np.ndarray) else None
        result, error = outcome(lambda: _km.zgcoov(x, y))
        assert store_snapshot() == before  # the product only reads the store
        if error is not None:
            if isinstance(error, KRYLOM_ERROR) and y_before is not None:
                assert y.tobytes() == y_before.tobytes()  # refused: nothing written
            return
        assert result is None
        # A y used in place holds the product (indices were checked in range).
        if (isinstance(y, np.ndarray) and y.dtype == np.complex128 and y.ndim == 1
                and y.flags.writeable and y.flags.f_contiguous and y.dtype.isnative
                and isinstance(x, np.ndarray) and x.dtype == np.complex128 and x.ndim == 1):
            expected = reference_product(x, len(y), y_before)
            np.testing.assert_allclose(y, expected, rtol=1e-13, atol=0)


# ---- krylom.krylom ----------------------------------------------------------

ARG_NAMES = ["m", "t", "v", "tol", "anorm", "wsp", "iwsp", "itrace", "iflag"]


@st.composite
def krylom_calls(draw):
    """A valid call of order n, with some arguments replaced by anything."""
    n = draw(st.integers(2, 8))
    m = draw(st.integers(1, n - 1))
    args = {
        "m": m, "t": draw(st.sampled_from([0.0, 0.5, -1.0, 2.0])),
        "v": np.ones(n, complex), "tol": 1e-8, "anorm": float(n + 1),
        "wsp": np.zeros(n * (m + 2) + 5 * (m + 2) ** 2 + 7, complex),
        "iwsp": np.zeros(max(m + 2, 7), np.int32), "itrace": 0, "iflag": 0,
    }
    for name in draw(st.sets(st.sampled_from(ARG_NAMES), max_size=3)):
        args[name] = draw(anything)
    optional = {}
    for name in ("n", "lwsp", "liwsp"):
        if draw(st.booleans()):
            optional[name] = draw(st.one_of(st.none(), big_ints, st.integers(-2, 3000), anything))
    return n, args, optional


@SETTINGS
@given(call=krylom_calls(), contents=st.one_of(st.none(), store_contents()))
def test_krylom_on_any_arguments_and_any_store(call, contents, capfd):
    n, args, optional = call
    with saved_store():
        if contents is None:
            valid_store(n)
        else:
            fill_store(contents)
        before = store_snapshot()
        arrays_before = {k: v.tobytes() for k, v in args.items() if isinstance(v, np.ndarray)}
        positional = [args[k] for k in ARG_NAMES]
        result, error = outcome(lambda: _km.krylom(*positional, **optional))
        capfd.readouterr()  # diagnostics and breakdown lines
        assert store_snapshot() == before
        if error is None:
            assert isinstance(result, np.ndarray) and result.dtype == np.complex128 and result.ndim == 1
            assert result.flags.owndata
            return
        # Refused before the integrator ran: the caller's arrays are untouched.
        if "ZGPADM" not in str(error) and "ZGESV" not in str(error):
            for k, data in arrays_before.items():
                assert args[k].tobytes() == data, k


@SETTINGS
@given(m=big_ints, t=floats, tol=floats, anorm=floats, itrace=big_ints)
def test_krylom_scalars_of_any_size_on_a_valid_problem(m, t, tol, anorm, itrace, capfd):
    """Scalars beyond 32 bits, NaN, infinities, -0.0: a result or krylom.error
    (never the end of the process), the workspaces long enough for m = 5."""
    n = 8
    with saved_store():
        valid_store(n)
        wsp = np.zeros(n * 7 + 5 * 49 + 7, complex)
        iwsp = np.zeros(7, np.int32)
        result, error = outcome(lambda: _km.krylom(m, t, np.ones(n, complex), tol, anorm, wsp, iwsp,
                                                   itrace, 0))
        capfd.readouterr()
        if error is None:
            assert result.shape == (n,)
        else:
            assert isinstance(error, (KRYLOM_ERROR, OverflowError)), error


# ---- krylom.cmat: reads, item and slice writes, assignment, deletion ----------

FIELDS = {"a": (np.complex128, (CAPACITY,)), "ia": (np.int32, (CAPACITY,)), "ja": (np.int32, (CAPACITY,)),
          "nz": (np.int32, ()), "n": (np.int32, ())}


def check_fields_intact(views):
    c = _km.cmat
    for name, (dtype, shape) in FIELDS.items():
        view = getattr(c, name)
        assert view is views[name]
        assert view.dtype == dtype and view.shape == shape and view.flags.writeable
    # The fields sit one after the other in the store.
    base = c.a.__array_interface__["data"][0]
    assert c.ia.__array_interface__["data"][0] == base + 16 * CAPACITY
    assert c.n.__array_interface__["data"][0] == base + 24 * CAPACITY + 4


field_values = st.one_of(
    anything,
    st.sampled_from(list(FIELDS)).map(lambda f: getattr(_km.cmat, f)),  # the store's own views
    st.integers(0, 3).map(lambda k: np.arange(CAPACITY * max(k, 1)).reshape(-1, max(k, 1))[:, 0]),
    st.just(np.ones((250, 200), order="F")), st.just(np.ones((250, 200))),
    st.just(np.full(CAPACITY, np.nan)), st.just([2 ** 40] * CAPACITY), st.just(np.zeros(CAPACITY, ">c16")),
)


@SETTINGS
@given(field=st.sampled_from(list(FIELDS)), value=field_values)
def test_whole_field_assignment_of_anything(field, value, capfd):
    c = _km.cmat
    with saved_store():
        views = {f: getattr(c, f) for f in FIELDS}
        before = store_snapshot()
        result, error = outcome(lambda: setattr(c, field, value))
        capfd.readouterr()
        check_fields_intact(views)
        if error is not None:
            assert store_snapshot() == before  # a refused assignment changes nothing
        else:
            # Only the assigned field changed.
            after = store_snapshot()
            order = list(FIELDS)
            for i, name in enumerate(order):
                if name != field:
                    assert after[i] == before[i], name


indices = st.one_of(st.integers(-CAPACITY - 2, CAPACITY + 2), st.sampled_from([2 ** 40, -2 ** 63, ()]),
                    st.builds(slice, st.one_of(st.none(), st.integers(-10, 10)),
                              st.one_of(st.none(), st.integers(-10, 10)),
                              st.one_of(st.none(), st.integers(-3, 3).filter(bool))),
                    st.just(Ellipsis), st.lists(st.integers(-5, 5), max_size=3).map(np.array))


@SETTINGS
@given(field=st.sampled_from(list(FIELDS)), index=indices, value=anything)
def test_item_and_slice_writes_through_the_views(field, index, value):
    c = _km.cmat
    with saved_store():
        views = {f: getattr(c, f) for f in FIELDS}
        try:
            with quiet():
                views[field][index] = value
        except (TypeError, ValueError, IndexError, OverflowError):
            pass
        check_fields_intact(views)
        # Whatever was written, the store stays usable by the product.
        valid_store(3)
        y = np.zeros(3, complex)
        _km.zgcoov(np.ones(3, complex), y)
        np.testing.assert_array_equal(y, [-1 + 0.5j, -2 + 0.5j, -3])


@pytest.mark.parametrize("field", list(FIELDS))
def test_deletion_and_removed_dictionary_entries(store, field):
    c = _km.cmat
    view = getattr(c, field)
    for _ in range(3):
        with pytest.raises(AttributeError):
            delattr(c, field)
        assert getattr(c, field) is view
    # Python code removes the entry: the next read is a view of the store again.
    del c.__dict__[field]
    fresh = getattr(c, field)
    assert fresh is not view and fresh.__array_interface__["data"] == view.__array_interface__["data"]
    assert getattr(c, field) is fresh
    # Replaced by a foreign object: reads give it back, the store is untouched.
    c.__dict__[field] = "foreign"
    assert getattr(c, field) == "foreign"
    c.__dict__[field] = view
    valid_store(2)
    y = np.zeros(2, complex)
    _km.zgcoov(np.ones(2, complex), y)
    np.testing.assert_array_equal(y, [-1 + 0.5j, -2])


@SETTINGS
@given(name=st.one_of(st.text(max_size=6), st.sampled_from(["__dict__", "__doc__", "_cpointer", "__name__",
                                                             "krylom", "zgcoov", "\udcff"])),
       value=anything, target=st.sampled_from(["cmat", "krylom", "zgcoov"]))
def test_other_attributes_of_the_fortran_objects(name, value, target):
    obj = getattr(_km, target)
    saved = dict(obj.__dict__)
    try:
        for op in (lambda: setattr(obj, name, value), lambda: getattr(obj, name),
                   lambda: delattr(obj, name), lambda: delattr(obj, name), lambda: repr(obj)):
            try:
                op()
            except (AttributeError, UnicodeError, TypeError):
                pass
        assert isinstance(repr(obj), str)
    finally:
        d = obj.__dict__
        if isinstance(d, dict):
            d.clear()
            d.update(saved)
    assert callable(_km.krylom) and _km.cmat.a.shape == (CAPACITY,)


# ---- conversions that re-enter the module ------------------------------------

class Sneaky:
    """An array-like whose conversion rewrites the store and calls the module."""

    def __init__(self, n):
        self.n = n

    def __array__(self, dtype=None, copy=None):
        c = _km.cmat
        c.nz[()] = CAPACITY + 7
        c.ia[0] = 2 ** 31 - 1
        try:
            _km.zgcoov(np.zeros(1, complex), np.zeros(1, complex))
        except Exception:
            pass
        return np.ones(self.n, dtype or complex)


@pytest.mark.parametrize("where", ["x", "y", "v", "wsp"])
def test_conversion_that_changes_the_store_is_checked_after_it(store, km, where):
    valid_store(4)
    args = {"x": np.ones(4, complex), "y": np.zeros(4, complex), "v": np.ones(4, complex),
            "wsp": np.zeros(4 * 4 + 5 * 16 + 7, complex)}
    args[where] = Sneaky(4 if where != "wsp" else 4 * 4 + 5 * 16 + 7)
    with pytest.raises(KRYLOM_ERROR, match="nz = 50007 is outside 0..50000"):
        if where in ("x", "y"):
            km.zgcoov(args["x"], args["y"])
        else:
            km.krylom(2, 1.0, args["v"], 1e-8, 5.0, args["wsp"], np.zeros(7, np.int32), 0, 0)


def test_self_containing_sequence_ends_in_recursion_error(km):
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        km.krylom(loop, 1.0, np.ones(3, complex), 1e-8, 1.0, np.zeros(10, complex), np.zeros(7, np.int32),
                  0, 0)
    assert sys.getrefcount(loop) == 3  # the name, the self-reference, the argument
