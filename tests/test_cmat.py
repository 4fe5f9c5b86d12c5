"""krylom.cmat: the five fields as views of the store, whole-field assignment
with its shape rules and diagnostic lines, deletion and dictionary removal."""
import numpy as np
import pytest

from conftest import CAPACITY, run_python

FIELDS = [("a", np.complex128, (CAPACITY,)), ("ia", np.int32, (CAPACITY,)),
          ("ja", np.int32, (CAPACITY,)), ("nz", np.int32, ()), ("n", np.int32, ())]


def is_module_error(exc):
    return (type(exc).__module__, type(exc).__name__) == ("krylom", "error")


def test_store_is_zero_at_start():
    status, out, err = run_python("""
        import krylom
        c = krylom.cmat
        print(c.nz.shape, c.nz.dtype, int(c.nz), c.n.shape, int(c.n),
              c.a.any(), c.ia.any(), c.ja.any())
    """)
    assert (status, err) == (0, "")
    assert out == "() int32 0 () 0 False False False\n"


def test_views_over_contiguous_fields(km):
    c = km.cmat
    offset = 0
    base = c.a.ctypes.data
    for name, dtype, shape in FIELDS:
        view = getattr(c, name)
        assert view is getattr(c, name)
        assert view.dtype == dtype and view.shape == shape
        assert view.flags.f_contiguous and view.flags.aligned and view.flags.writeable
        assert not view.flags.owndata
        # The fields lie one after the other without gaps.
        assert view.ctypes.data == base + offset
        offset += view.nbytes


def test_writes_through_views_reach_the_product(km, store):
    store.a[0] = 1 + 2j
    store.ia[0] = 2
    store.ja[0] = 1
    store.nz[()] = 1
    store.n[()] = 2
    y = np.zeros(2, complex)
    km.zgcoov(np.array([1j, 0]), y)
    assert y.tolist() == [0, (1 + 2j) * 1j]


def ia_values():
    return np.arange(1, CAPACITY + 1, dtype=np.int32)


@pytest.mark.parametrize("name,value,expected", [
    ("ia", list(range(1, CAPACITY + 1)), ia_values()),
    ("ia", np.arange(CAPACITY, dtype=float) + 1.9, ia_values()),
    ("ia", np.full(CAPACITY, 2 ** 32 - 1, np.uint32), np.full(CAPACITY, -1, np.int32)),
    # several dimensions: all elements, in column-major order
    ("ja", ia_values().reshape(250, 200), ia_values().reshape(250, 200).ravel(order="F")),
    ("a", np.arange(CAPACITY) * (1 - 1j), np.arange(CAPACITY) * (1 - 1j)),
    ("a", np.arange(CAPACITY, dtype=np.float32), np.arange(CAPACITY, dtype=np.float32)),
    ("nz", 3, 3),
    ("nz", [3], 3),
    ("nz", 3.9, 3),
    ("n", np.array([[7]], np.int64), 7),
    ("n", np.uint32(2 ** 32 - 2), -2),
])
def test_whole_field_assignment_stored(km, store, capfd, name, value, expected):
    before = getattr(store, name)
    setattr(store, name, value)
    after = getattr(store, name)
    assert after is before
    assert np.array_equal(after, expected)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("name,value,line", [
    ("ia", [1, 2, 3], "0-th dimension must be fixed to 50000 but got 3\n"),
    ("a", np.ones(CAPACITY + 1), "0-th dimension must be fixed to 50000 but got 50001\n"),
    ("ia", [], "unexpected array size: new_size=50000, got array with arr_size=0\n"),
    ("ja", [7], "unexpected array size: new_size=50000, got array with arr_size=1\n"),
    ("a", 5, "0-th dimension must be 50000 but got 0 (not defined).\n"),
    ("ia", np.ones((2, 3)), "0-th dimension must be fixed to 50000 but got 6\n"),
    ("ia", np.ones((1, 1)), "unexpected array size: new_size=50000, got array with arr_size=1\n"),
    ("nz", [1, 2], "too many axes: 1 (effrank=1), expected rank=0\n"),
    ("n", np.ones((2, 3)), "too many axes: 1 (effrank=1), expected rank=0\n"),
    ("nz", [], "unexpected array size: size=1, arr_size=0, rank=0, effrank=0, arr.nd=1, "
               "dims=[ ], arr.dims=[ 0 ]\n"),
])
def test_whole_field_assignment_rejected(km, store, capfd, name, value, line):
    setattr(store, name, np.arange(np.size(getattr(store, name))).reshape(getattr(store, name).shape))
    saved = getattr(store, name).copy()
    capfd.readouterr()
    with pytest.raises(Exception) as info:
        setattr(store, name, value)
    assert is_module_error(info.value)
    assert capfd.readouterr().err == line
    assert np.array_equal(getattr(store, name), saved)


def test_unconvertible_value_keeps_numpy_error(km, store, capfd):
    saved = store.a.copy()
    with pytest.raises(ValueError) as info:
        store.a = "abc"
    assert not is_module_error(info.value)
    assert capfd.readouterr().err == ""
    assert np.array_equal(store.a, saved)


def test_field_assigned_from_another_field(km, store):
    store.ia[:] = np.arange(CAPACITY) % 97
    store.ja = store.ia
    assert np.array_equal(store.ja, np.arange(CAPACITY) % 97)
    assert store.ja.ctypes.data != store.ia.ctypes.data
    # A reversed view of the field itself: copied before it is stored.
    store.a[:] = np.arange(CAPACITY)
    store.a = store.a[::-1]
    assert np.array_equal(store.a, np.arange(CAPACITY)[::-1])


@pytest.mark.parametrize("name", [f[0] for f in FIELDS])
def test_fields_cannot_be_deleted(km, store, name):
    view = getattr(store, name)
    with pytest.raises(AttributeError):
        delattr(store, name)
    assert getattr(store, name) is view
    setattr(store, name, np.ones(view.shape))
    assert (view == 1).all()


@pytest.mark.parametrize("name", [f[0] for f in FIELDS])
def test_removed_dictionary_entry_gives_a_view_again(km, store, name):
    old = getattr(store, name)
    del store.__dict__[name]
    new = getattr(store, name)
    try:
        assert new is not old and new is getattr(store, name)
        assert new.ctypes.data == old.ctypes.data
        assert new.dtype == old.dtype and new.shape == old.shape
        assert new.flags.f_contiguous and new.flags.writeable and not new.flags.owndata
        new[...] = 4
        assert (old == 4).all()
    finally:
        store.__dict__[name] = old
