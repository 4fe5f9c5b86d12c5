"""Argument conversion: the integer and real converters (values, classes and
messages of failures) and the array conversion (lengths, in-place use of
qualifying arrays, copies, refusal of empty values of several dimensions)."""
import math
import re

import numpy as np
import pytest

from conftest import set_store

ITRACE_MESSAGE = "krylom.krylom() 8th argument (itrace) can't be converted to int"
TOL_MESSAGE = "krylom.krylom() 4th argument (tol) can't be converted to double"


def converted_int(km, value):
    """The integer the wrapper makes of value, given as n with an empty v: a
    positive n fails the length check and a non-positive one the creation of
    w, and both messages show it."""
    with pytest.raises(Exception) as info:
        km.krylom(1, 0.0, [], 1e-8, 1.0, [], [], 0, 0, n=value)
    found = (re.fullmatch(r"\(len\(v\)>=n\) failed for 1st keyword n: krylom:n=(-?\d+)", str(info.value))
             or re.fullmatch(r"failed to create intent\(cache\|hide\)\|optional array-- must have "
                             r"defined dimensions but got \((-?\d+),\)", str(info.value)))
    assert found, str(info.value)
    return int(found.group(1))


class IntLike:
    def __int__(self):
        return 42


class Seq:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i == 0:
            return 8.5
        raise IndexError(i)


@pytest.mark.parametrize("value,expected", [
    (3, 3), (3.9, 3), (-3.9, -3), (True, 1), (False, 0), ("12", 12), (b"12", 12), ([7], 7), ((9, 1), 9),
    (2 + 5j, 2), ([2.5 + 1j], 2), (2 ** 32 + 5, 5), (2 ** 31, -2 ** 31), (-2 ** 31 - 1, 2 ** 31 - 1),
    (2 ** 100 + 7, 7), (-(2 ** 80) - 1, -1), (np.int64(2 ** 33 + 4), 4), (np.float32(6.7), 6),
    (np.array([[11]]), 11), (IntLike(), 42), (Seq(), 8), ([["13"]], 13),
])
def test_integer_conversion_values(km, value, expected):
    assert converted_int(km, value) == expected


def self_containing_list():
    lst = []
    lst.append(lst)
    return lst


@pytest.mark.parametrize("value,cls", [
    ([], IndexError), (None, TypeError), ("abc", ValueError), ("1.5", ValueError), (["abc"], ValueError),
    ({}, TypeError), (object(), TypeError), (float("nan"), ValueError), (float("inf"), OverflowError),
    (self_containing_list(), RecursionError),
])
def test_integer_conversion_failures(km, value, cls):
    with pytest.raises(Exception) as info:
        km.krylom(1, 0.0, [1], 1e-8, 1.0, [1], [1], value, 0)
    assert type(info.value) is cls
    assert str(info.value) == ITRACE_MESSAGE


@pytest.fixture
def identity2(km, store):
    set_store([(1, 1, 1), (1, 2, 2)], 2)


def converted_real(km, value):
    """The real the wrapper makes of value, given as t: with A = I and
    v = e1 the run is one exact step (happy breakdown) and w(1) = exp(t)."""
    m, n = 1, 2
    wsp = np.zeros(n * (m + 2) + 5 * (m + 2) ** 2 + 7, complex)
    iwsp = np.zeros(7, np.int32)
    w = km.krylom(m, value, [1, 0], 1e-12, 1.0, wsp, iwsp, 0, 0)
    return math.log(w[0].real)


# float() of a one-element array of several dimensions is deprecated in NumPy 1.25+;
# where it is refused, the first item is taken instead: the same value.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("value,expected", [
    (1.5, 1.5), ("1.5", 1.5), (b"-0.25", -0.25), (1 + 2j, 1.0), ([2.5], 2.5), ((0.75,), 0.75), (2, 2.0),
    (np.float32(0.5), 0.5), (np.array([[-1.25]]), -1.25), (["0.5"], 0.5), ([[1 - 1j]], 1.0),
])
def test_real_conversion_values(km, identity2, value, expected):
    assert converted_real(km, value) == pytest.approx(expected, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("value,cls", [
    (None, TypeError), ("abc", ValueError), ([], IndexError), ([None], TypeError), ({}, TypeError),
    (self_containing_list(), RecursionError),
])
def test_real_conversion_failures(km, value, cls):
    with pytest.raises(Exception) as info:
        km.krylom(1, 0.0, [1], value, 1.0, [1], [1], 0, 0)
    assert type(info.value) is cls
    assert str(info.value) == TOL_MESSAGE


@pytest.fixture
def identity6(km, store):
    set_store([(1, i, i) for i in range(1, 7)], 6)


X6 = np.arange(1, 7) * (1 + 2j)


def readonly(a):
    a.flags.writeable = False
    return a


class SubArray(np.ndarray):
    pass


# y values of six elements: does the caller's object receive the product?
@pytest.mark.parametrize("make_y,in_place", [
    (lambda: np.zeros(6, complex), True),
    (lambda: np.zeros(6, complex).view(SubArray), True),
    (lambda: np.zeros((3, 2), complex, order="F"), True),
    (lambda: np.zeros((6, 1), complex), True),
    (lambda: np.zeros((3, 2), complex, order="C"), False),
    (lambda: np.zeros(6, np.complex64), False),
    (lambda: np.zeros(6, "c16").astype(">c16"), False),
    (lambda: readonly(np.zeros(6, complex)), False),
    (lambda: np.zeros(12, complex)[::2], False),
    (lambda: np.zeros(6, np.float64), False),
    (lambda: [0j] * 6, False),
])
def test_y_used_in_place_only_when_it_qualifies(km, identity6, make_y, in_place):
    y = make_y()
    before = np.array(y, copy=True)
    assert km.zgcoov(X6, y) is None
    got = np.asarray(y).ravel(order="F")
    if in_place:
        assert np.array_equal(got, X6)
    else:
        assert np.array_equal(np.asarray(y), before)


@pytest.mark.parametrize("x,expected", [
    (5, [5]),
    ([[1, 2], [3, 4]], [1, 3, 2, 4]),
    (np.array([[1, 2], [3, 4]]), [1, 3, 2, 4]),
    (np.array([[1, 2], [3, 4]], order="F", dtype=complex), [1, 3, 2, 4]),
    (np.arange(4, dtype=np.int8), [0, 1, 2, 3]),
    ((1j, 2, 3.5, True), [1j, 2, 3.5, 1]),
])
def test_x_read_in_column_major_order(km, store, x, expected):
    set_store([(1, i, i) for i in range(1, len(expected) + 1)], len(expected))
    y = np.zeros(len(expected), complex)
    km.zgcoov(x, y)
    assert y.tolist() == expected


@pytest.mark.parametrize("shape,line", [
    ((0, 3), "unexpected array size: size=3, arr_size=0, rank=1, effrank=1, arr.nd=2, "
             "dims=[ 3 ], arr.dims=[ 0 3 ]\n"),
    ((2, 0, 3), "unexpected array size: size=6, arr_size=0, rank=1, effrank=2, arr.nd=3, "
                "dims=[ 6 ], arr.dims=[ 2 0 3 ]\n"),
    ((0, 1), "unexpected array size: size=1, arr_size=0, rank=1, effrank=0, arr.nd=2, "
             "dims=[ 1 ], arr.dims=[ 0 1 ]\n"),
])
@pytest.mark.parametrize("which", ["x", "y"])
def test_empty_value_of_several_dimensions_refused(km, store, capfd, shape, line, which):
    set_store([], 0)
    empty = np.zeros(shape, complex)
    other = np.full(2, 3j)
    args = (empty, other) if which == "x" else (other, empty)
    with pytest.raises(Exception) as info:
        km.zgcoov(*args)
    assert type(info.value).__name__ == "error"
    ordinal = "1st" if which == "x" else "2nd"
    assert str(info.value) == (f"failed in converting {ordinal} argument `{which}' of krylom.zgcoov "
                               "to C/Fortran array")
    assert capfd.readouterr().err == line
    assert (other == 3j).all()


@pytest.mark.parametrize("x", [[], np.zeros(0, complex), np.zeros((1, 0))[0]])
def test_empty_one_dimensional_values_are_accepted(km, store, x):
    set_store([], 2)
    y = np.full(3, 9j)
    km.zgcoov(x, y)
    assert y.tolist() == [0, 0, 9j]


@pytest.mark.parametrize("x", ["abc", [1, "x"], [[1], [2, 3]], {1: 2}])
def test_numpy_conversion_errors_pass_through(km, store, x):
    set_store([], 0)
    with pytest.raises(Exception) as info:
        km.zgcoov(x, np.zeros(1, complex))
    assert type(info.value).__module__ != "krylom"
