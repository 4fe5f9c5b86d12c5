"""Every failing call of the wrappers, repeated 10000 times, leaves the
reference counts of its arguments and the traced memory where they were."""
import gc
import os
import sys
import tracemalloc
import warnings

import numpy as np
import pytest

import krylom as _km

# The sanitizer job, ten times slower per call and with its own leak check,
# asks for fewer repetitions.
REPEAT = int(os.environ.get("KRYLOM_REFCOUNT_REPEAT", "10000"))
TRACE_MEMORY = os.environ.get("KRYLOM_REFCOUNT_TRACEMALLOC", "1") != "0"
N = 4


def krylom_args(**change):
    m = change.get("m", 2) if isinstance(change.get("m"), int) else 2
    args = dict(m=m, t=1.0, v=np.ones(N, complex), tol=1e-8, anorm=5.0,
                wsp=np.zeros(N * (m + 2) + 5 * (m + 2) ** 2 + 7, complex), iwsp=np.zeros(7, np.int32),
                itrace=0, iflag=0)
    args.update(change)
    return args


def good_store():
    c = _km.cmat
    c.a[:N] = -np.arange(1, N + 1)
    c.ia[:N] = c.ja[:N] = np.arange(1, N + 1)
    c.nz[()] = N
    c.n[()] = N


class Unconvertible:
    def __float__(self):
        raise ArithmeticError("no float")

    def __int__(self):
        raise ArithmeticError("no int")


def store_nz(value):
    def prepare():
        good_store()
        _km.cmat.nz[()] = value
    return prepare


def store_index(field, value):
    def prepare():
        good_store()
        getattr(_km.cmat, field)[1] = value
    return prepare


def store_n(value):
    def prepare():
        good_store()
        _km.cmat.n[()] = value
    return prepare


def empty_store():
    good_store()
    _km.cmat.nz[()] = 0


# (id, store preparation, krylom keyword changes or zgcoov arguments)
KRYLOM_FAILURES = [
    ("itrace", good_store, dict(itrace=[None])),
    ("wsp-text", good_store, dict(wsp="abc")),
    ("wsp-empty-2d", good_store, dict(wsp=np.zeros((0, 3), complex))),
    ("m-none", good_store, dict(m=None)),
    ("iwsp-objects", good_store, dict(iwsp=[object()])),
    ("iflag-raises", good_store, dict(iflag=Unconvertible())),
    ("tol-text", good_store, dict(tol="x")),
    ("t-list", good_store, dict(t=[])),
    ("anorm-raises", good_store, dict(anorm=Unconvertible())),
    ("v-dict", good_store, dict(v={1: 2})),
    ("lwsp-check", good_store, dict(lwsp=10 ** 6)),
    ("n-check", good_store, dict(n=N + 1)),
    ("liwsp-check", good_store, dict(liwsp=8)),
    ("n-negative", good_store, dict(n=-1)),
    ("v-empty", good_store, dict(v=np.zeros(0, complex))),
    ("bad-sizes", good_store, dict(m=0)),
    ("t-nan", good_store, dict(t=float("nan"))),
    ("anorm-zero", good_store, dict(anorm=0.0)),
    ("nz-beyond", store_nz(50001), {}),
    ("ja-out", store_index("ja", 99), {}),
    ("ia-below", store_index("ia", 0), {}),
    ("n-mismatch", store_n(N + 1), {}),
    ("null-h", empty_store, {}),
    ("iwsp-is-store", good_store, dict(iwsp=_km.cmat.ia)),
    ("args-missing", good_store, None),
]

ZGCOOV_FAILURES = [
    ("y-text", good_store, (np.ones(N, complex), "abc")),
    ("x-empty-2d", good_store, (np.zeros((3, 0), complex), np.zeros(N, complex))),
    ("y-short", good_store, (np.ones(N, complex), np.zeros(N - 1, complex))),
    ("x-short", good_store, (np.ones(1, complex), np.zeros(N, complex))),
    ("nz-negative", store_nz(-3), (np.ones(N, complex), np.zeros(N, complex))),
    ("ia-huge", store_index("ia", 2 ** 31 - 1), (np.ones(N, complex), np.zeros(N, complex))),
    ("y-is-store", good_store, (np.ones(N, complex), _km.cmat.ja.view(complex))),
    ("y-list-copy", store_nz(-1), (np.ones(N, complex), [0j] * N)),
]


def assert_no_growth(call, objects):
    """Runs the failing call REPEAT times; reference counts of objects and the
    memory traced by tracemalloc must not grow."""
    # Small ints, floats, texts and None are shared across the interpreter:
    # their counts move with unrelated code, so only the caller's own objects count.
    objects = [o for o in objects if not isinstance(o, (int, float, str, bytes, type(None)))]
    for _ in range(100):  # warm caches (interned texts, NumPy's small-block cache)
        call()
    gc.collect()
    counts = [sys.getrefcount(o) for o in objects]
    if TRACE_MEMORY:
        tracemalloc.start()
    try:
        gc.collect()
        start, _ = tracemalloc.get_traced_memory()
        for _ in range(REPEAT):
            call()
        gc.collect()
        end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in objects] == counts
    # One leaked reference to the smallest object per call would be 16 bytes
    # per repetition.
    assert end - start < 8 * REPEAT, f"traced memory grew by {end - start} bytes"


def expect_failure(fn, *args, **kwargs):
    def call():
        try:
            fn(*args, **kwargs)
        except Exception:
            return
        raise AssertionError("the call did not fail")
    return call


@pytest.mark.parametrize("name,prepare,change", KRYLOM_FAILURES, ids=[c[0] for c in KRYLOM_FAILURES])
def test_failing_krylom_calls_keep_counts_and_memory(store, capfd, name, prepare, change):
    prepare()
    if change is None:
        args = krylom_args()
        positional = [args[k] for k in ("m", "t", "v", "tol", "anorm", "wsp")]
        call = expect_failure(_km.krylom, *positional)
        objects = positional
    else:
        args = krylom_args(**change)
        call = expect_failure(_km.krylom, **args)
        objects = list(args.values())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert_no_growth(call, objects)
    capfd.readouterr()


@pytest.mark.parametrize("name,prepare,args", ZGCOOV_FAILURES, ids=[c[0] for c in ZGCOOV_FAILURES])
def test_failing_zgcoov_calls_keep_counts_and_memory(store, capfd, name, prepare, args):
    prepare()
    assert_no_growth(expect_failure(_km.zgcoov, *args), list(args))
    capfd.readouterr()


FIELD_FAILURES = [
    ("a", [1, 2, 3]), ("a", "text"), ("a", np.zeros(()), ), ("ia", [None] * 50), ("ja", 2 ** 70),
    ("nz", [1, 2]), ("nz", []), ("n", None), ("n", np.zeros((0, 2))),
]


@pytest.mark.parametrize("field,value", FIELD_FAILURES)
def test_failing_field_assignments_and_deletions_keep_counts_and_memory(store, capfd, field, value):
    c = _km.cmat
    view = getattr(c, field)
    assert_no_growth(expect_failure(setattr, c, field, value), [value, view, c])
    assert_no_growth(expect_failure(delattr, c, field), [view, c])
    assert_no_growth(expect_failure(delattr, c, "no_such_attribute"), [c])
    assert_no_growth(expect_failure(setattr, _km.zgcoov, "zgcoov", value), [value])
    capfd.readouterr()


def test_successful_calls_keep_counts_and_memory_too(store, capfd):
    """The control: a call that succeeds returns a new w and keeps the rest."""
    good_store()
    args = krylom_args(t=1e-3, m=3, tol=1e-6)

    def call():
        w = _km.krylom(**args)
        assert w.shape == (N,)
    assert_no_growth(call, list(args.values()))
    y = np.zeros(N, complex)
    x = np.ones(N, complex)
    assert_no_growth(lambda: _km.zgcoov(x, y), [x, y])
    capfd.readouterr()
