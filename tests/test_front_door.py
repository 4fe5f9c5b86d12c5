"""What a SciPy user meets first: dtypes and sparse arguments kept as SciPy
keeps them, arguments that are wrong named in the error, empty blocks,
matrix-free A of the wrong length, Info's success and message, and
expm_multiply leaving the warning filters alone from any thread."""
import math
import threading
import warnings

import numpy as np
import pytest
import scipy.linalg as sl
import scipy.sparse as sp
from scipy.sparse.linalg import aslinearoperator
from scipy.sparse.linalg import expm_multiply as scipy_expm_multiply

import krylom_tools
from krylom_tools import expm_multiply, expmv


def laplacian(n):
    return sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(n, n), format="csr")


def nonnormal(n, seed=3):
    A = sp.random(n, n, density=0.05, random_state=seed, format="csr")
    return (A - sp.diags(np.linspace(0.5, 2.0, n))).tocsr()


def rel_err(w, ref):
    return np.linalg.norm(w - ref) / np.linalg.norm(ref)


# -- dtypes and sparse arguments -------------------------------------------------

@pytest.mark.parametrize("n", [40, 150])  # the dense method and a Krylov method
@pytest.mark.parametrize("a_type, v_type, expected", [
    (np.float32, np.float32, np.float32),
    (np.complex64, np.float32, np.complex64),
    (np.float32, np.complex64, np.complex64),
    (np.float32, np.float64, np.float64),
    (np.float64, np.float32, np.float64),
    (np.complex64, np.complex128, np.complex128),
    (np.int64, np.int64, np.float64),
])
def test_expmv_keeps_single_precision_as_scipy_does(n, a_type, v_type, expected):
    A = nonnormal(n) * 4  # integer entries too
    v = np.linspace(1.0, 2.0, n)
    w, info = expmv(A.astype(a_type), v.astype(v_type), 0.5, tol=1e-6)
    assert w.dtype == expected
    # computed in double precision: single precision input is rounded once, the result once
    ref = scipy_expm_multiply(0.5 * A.astype(a_type).astype(np.complex128),
                              v.astype(v_type).astype(np.complex128))
    assert rel_err(w.astype(np.complex128), ref) < (1e-6 if np.dtype(expected).itemsize <= 8 else 1e-5)
    assert info.success


@pytest.mark.parametrize("a_type, b_type", [(np.float32, np.float32), (np.complex64, np.float32),
                                            (np.float32, np.complex64), (np.float32, np.float64),
                                            (np.int32, np.int32)])
@pytest.mark.parametrize("grid", [False, True])
def test_expm_multiply_returns_scipys_dtype(a_type, b_type, grid):
    A = (nonnormal(120) * 0.5).astype(a_type)
    B = np.ones((120, 2), dtype=b_type)
    kwargs = dict(start=0.0, stop=1.0, num=3) if grid else {}
    ours = expm_multiply(A, B, **kwargs)
    theirs = scipy_expm_multiply(A, B, **kwargs)
    assert ours.dtype == theirs.dtype and ours.shape == theirs.shape
    assert rel_err(ours.astype(np.complex128), theirs.astype(np.complex128)) < 1e-5


@pytest.mark.parametrize("fmt", [sp.csc_matrix, sp.csr_array, sp.coo_matrix, sp.coo_array, sp.lil_matrix,
                                 sp.dok_matrix, sp.bsr_array, sp.dia_matrix])
def test_expm_multiply_returns_sparse_for_sparse_b_as_scipy(fmt):
    A = nonnormal(150)
    B = fmt(sp.eye(150, 3, format="csr"))
    ours = expm_multiply(A, B)
    theirs = scipy_expm_multiply(A, B)
    assert sp.issparse(ours) and type(ours) is type(theirs)
    assert rel_err(ours.toarray(), theirs.toarray()) < 1e-12
    # over a grid of times SciPy gives a dense array, and so do we
    grid = expm_multiply(A, B, start=0, stop=1, num=3)
    assert isinstance(grid, np.ndarray) and grid.shape == (3, 150, 3)


@pytest.mark.parametrize("v", [sp.csr_matrix(np.ones((150, 1))), sp.csc_array(np.ones((150, 2))),
                               sp.coo_array(np.ones(150))])
def test_expmv_takes_a_sparse_v_as_a_dense_one(v):
    A = nonnormal(150)
    w, _ = expmv(A, v, 1.0, tol=1e-10)
    dense = v.toarray()
    ref, _ = expmv(A, dense, 1.0, tol=1e-10)
    assert isinstance(w, np.ndarray) and w.shape == dense.shape
    assert np.array_equal(w, ref)


# -- arguments that are wrong name themselves ---------------------------------------

def _callable_of_length(n, length, zeros=False):
    M = sp.random(length, n, density=0.1, random_state=1, format="csr")

    def product(x):
        return np.zeros(length) if zeros else M @ x
    return product


@pytest.mark.parametrize("call, error, message", [
    (lambda A, v: expmv(A, v, 1.0, tol="small"), TypeError, r"^tol must be a real number, got 'small'$"),
    (lambda A, v: expmv(A, v, 1.0, tol=None), TypeError, r"^tol must be a real number, got None$"),
    (lambda A, v: expmv(A, v, 1.0, tol=np.array([1e-8, 1e-6])), TypeError, r"^tol must be a real number"),
    (lambda A, v: expmv(A, v, 1.0, anorm="big"), TypeError, r"^anorm must be a real number, got 'big'$"),
    (lambda A, v: expmv(A, v, 1.0, max_steps=2 ** 63), ValueError,
     r"^max_steps must be an integer in 1 \.\. 9223372036854775807, got 9223372036854775808$"),
    (lambda A, v: expmv(A, v, 1.0, max_steps=-2 ** 70), ValueError, r"^max_steps must be an integer in 1"),
    (lambda A, v: expm_multiply(A, v, traceA="abc"), TypeError,
     r"^traceA must be a number \(the trace of A\), got 'abc'$"),
    (lambda A, v: expm_multiply(A, v, traceA=[1.0, 2.0]), TypeError, r"^traceA must be a number"),
    (lambda A, v: expm_multiply(A, v, tol="small"), TypeError, r"^tol must be a real number, got 'small'$"),
    (lambda A, v: expm_multiply(A, v, taylor=True), TypeError, r"unexpected keyword argument 'taylor'"),
    (lambda A, v: expmv(A, v, 1.0, m=150), ValueError, r"^m must be an integer in 1 \.\. n-1 = 149"),
    (lambda A, v: expmv(A.toarray()[:60, :60], v[:60], 1.0, m=60), ValueError,
     r"^m must be an integer in 1 \.\. n-1 = 59"),
])
def test_a_wrong_argument_is_named(call, error, message):
    with pytest.raises(error, match=message):
        call(laplacian(150), np.ones(150))


def _with_index_arrays(A, indptr=None, indices=None):
    """A copy of the CSR matrix A whose index arrays are replaced as given
    (SciPy keeps what is assigned to them)."""
    B = A.copy()
    if indptr is not None:
        B.indptr = indptr(B.indptr)
    if indices is not None:
        B.indices = indices(B.indices)
    return B


def _shifted_column(shift, dtype):
    def change(indices):
        out = indices.astype(dtype)
        out[5] += dtype(shift)
        return out
    return change


ENTRY_POINTS = {
    "expmv": lambda A, v: expmv(A, v, 1.0)[0],
    "expm_multiply": lambda A, v: expm_multiply(A, v),
    "phiv": lambda A, v: krylom_tools.phiv(A, np.column_stack([v, v]), 1.0)[0],
}


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
@pytest.mark.parametrize("change, message", [
    # columns that an int32 copy would wrap onto valid ones (2**32 + 2 onto 2)
    (dict(indices=_shifted_column(2 ** 32, np.int64)), r"^A: CSR indices\[5\] = 4294967297 is out of range"),
    (dict(indices=_shifted_column(2 ** 32, np.uint64)), r"^A: CSR indices\[5\] = 4294967297 is out of range"),
    (dict(indices=_shifted_column(-2 ** 32, np.int64)), r"^A: CSR indices\[5\] = -4294967295 is out of range"),
    (dict(indices=_shifted_column(2 ** 31, np.uint32)), r"^A: CSR indices\[5\] = 2147483649 is out of range"),
    # indptr of uint64 beyond int64
    (dict(indptr=lambda p: np.where(np.arange(len(p)) == 3, np.uint64(2 ** 63 + 6), p.astype(np.uint64))),
     r"^A: CSR indptr\[3\] = 9223372036854775814 is out of range"),
    # index arrays that are not integers are not truncated
    (dict(indices=lambda i: i + 0.25), r"^A: CSR indptr and indices must be integers, got int32 and float64$"),
    (dict(indptr=lambda p: p.astype(float)), r"^A: CSR indptr and indices must be integers, got float64 and int32$"),
])
def test_csr_index_arrays_that_do_not_convert_exactly_are_refused(entry, change, message):
    A = _with_index_arrays(laplacian(150), **change)
    with pytest.raises(ValueError, match=message):
        ENTRY_POINTS[entry](A, np.ones(150))


# phiv runs only on the engine module (its refusals above come first)
ENTRIES_THAT_RUN = [pytest.param(e, marks=pytest.mark.skipif(
    e == "phiv" and not krylom_tools.backends.available(), reason="phiv needs the engine module"))
    for e in ENTRY_POINTS]


@pytest.mark.parametrize("entry", ENTRIES_THAT_RUN)
@pytest.mark.parametrize("dtype", [np.int64, np.uint64, np.uint32, np.int16, np.uint8])
def test_csr_index_arrays_of_any_integer_type_that_fit_give_the_same_bits(entry, dtype):
    A = laplacian(150)
    B = _with_index_arrays(A, indptr=lambda p: p.astype(np.int64 if dtype in (np.int16, np.uint8) else dtype),
                           indices=lambda i: i.astype(dtype))
    v = np.linspace(1.0, 2.0, 150)
    assert ENTRY_POINTS[entry](B, v).tobytes() == ENTRY_POINTS[entry](A, v).tobytes()


@pytest.mark.parametrize("anorm", [1e-30, 1e-17])
@pytest.mark.parametrize("k", [1, 2])
def test_a_given_anorm_far_below_the_norm_does_not_make_a_step_below_rounding(anorm, k):
    """|t| * anorm <= 2**-53 would allow w + t A w; the product itself shows
    that this anorm does not bound A, and the run integrates."""
    A = laplacian(150)
    V = np.outer(np.linspace(1.0, 2.0, 150), np.ones(k)).squeeze()
    ref = sl.expm(10.0 * A.toarray()) @ V
    w, info = expmv(A, V, 10.0, anorm=anorm)
    assert info.method != "exact" and rel_err(w, ref) < 1e-6


@pytest.mark.parametrize("n", [50, 150])
@pytest.mark.parametrize("length, zeros", [(149, False), (3, True), (300, False)])
def test_a_callable_of_the_wrong_length_is_refused_naming_a_and_the_shapes(n, length, zeros):
    length = length if length != 149 else n - 1
    with pytest.raises(ValueError, match=r"^A\(x\) must return a vector of length n = %d .* got shape "
                                         r"\(%d,\)$" % (n, length)):
        expmv(_callable_of_length(n, length, zeros), np.ones(n), 1.0)


@pytest.mark.skipif(not krylom_tools.backends.available(), reason="a matrix-free A needs the engine module")
def test_a_callable_of_the_right_length_in_a_column_is_taken():
    M = laplacian(150)
    w, _ = expmv(lambda x: (M @ x).reshape(-1, 1), np.ones(150), 1.0, tol=1e-10)
    assert rel_err(w, sl.expm(M.toarray()) @ np.ones(150)) < 1e-9


# -- empty blocks -------------------------------------------------------------------

@pytest.mark.parametrize("n", [50, 150])
@pytest.mark.parametrize("t", [1.0, [0.5, 1.0]])
def test_a_block_of_no_vectors_gives_an_empty_result(n, t):
    A = laplacian(n)
    w, info = expmv(A, np.ones((n, 0)), t)
    assert w.shape == ((n, 0) if np.ndim(t) == 0 else (2, n, 0)) and w.dtype == np.float64
    assert info.success and info.n_steps == 0 and info.n_products == 0 and info.method == "exact"
    assert info.t_reached == 1.0
    assert expm_multiply(A, np.ones((n, 0))).shape == (n, 0)
    assert expm_multiply(A, np.ones((n, 0)), start=0, stop=1, num=4).shape == (4, n, 0)


# -- progress callbacks ------------------------------------------------------------------

@pytest.mark.parametrize("answer", [False, np.False_])
def test_a_callback_answering_false_stops_the_run(answer):
    A = sp.diags(1j * np.linspace(-1e4, 1e4, 300), format="csr")
    calls = []

    def progress(t_reached, steps):
        calls.append(t_reached)
        return answer

    w, info = expmv(A, np.ones(300), 1.0, m=5, progress=progress)
    assert len(calls) == 1 and info.interrupted and 0 < info.t_reached < 1.0
    assert not info.success and info.message.startswith("A progress callback stopped the run at t = ")
    assert rel_err(w, np.exp(info.t_reached * A.diagonal())) < 1e-6


@pytest.mark.parametrize("answer", [None, True, np.True_, 0.0])
def test_a_callback_answering_anything_else_goes_on(answer):
    A = sp.diags(1j * np.linspace(-1e3, 1e3, 300), format="csr")
    w, info = expmv(A, np.ones(300), 1.0, m=5, progress=lambda t, s: answer)
    assert info.success and info.t_reached == 1.0


# -- Info: success and message, floor and err_floor ----------------------------------------

def test_info_says_success_and_how_the_run_ended():
    A = laplacian(200) * 100
    w, info = expmv(A, np.ones(200), 1.0, tol=1e-10)
    assert info.success and info.message == "The end time was reached with the accuracy asked for."
    assert info.accuracy <= info.tol

    with pytest.warns(krylom_tools.StepLimitWarning):
        w, info = expmv(A, np.ones(200), 1.0, tol=1e-10, m=3, max_steps=5)
    assert not info.success
    assert info.message == ("The step budget of 5 steps was spent at t = %.6g, before the end time."
                            % info.t_reached)

    # a tol just above the floor: the estimates sit at it
    D = sp.diags(-np.logspace(0, 2, 300), format="csr")
    tol = 1.001 * krylom_tools.smallest_tol(100.0, 1.0)
    with pytest.warns(krylom_tools.AccuracyWarning):
        w, info = expmv(D, np.ones(300), 1.0, tol=tol, m=4)
    assert info.at_floor and not info.success
    assert info.message.startswith("The end time was reached, but the accuracy reached (")


@pytest.mark.parametrize("error", ["relative", "absolute"])
def test_floor_is_relative_to_w_like_accuracy_and_err_floor_is_the_steps_least_error(error):
    A = laplacian(200) * 50
    w, info = expmv(A, np.ones(200), 2.0, tol=1e-9 if error == "relative" else 1e-6, error=error,
                    trace=True)
    assert info.floor == krylom_tools.smallest_tol(info.anorm, 2.0)
    assert 0 < info.err_floor <= info.floor
    assert info.steps and all(s.err_loc >= info.err_floor for s in info.steps)
    assert info.sum_err >= info.n_steps * info.err_floor


# -- warnings from threads ---------------------------------------------------------------

# w grows by about 1e55 there, and the drop-in warns of its accuracy estimate
@pytest.mark.filterwarnings("ignore::krylom_tools.AccuracyWarning")
def test_expm_multiply_from_threads_leaves_the_warning_filters_alone():
    A = nonnormal(300) * 20
    before = list(warnings.filters)
    results, failures = [], []

    def work():
        try:
            results.append(expm_multiply(A, np.ones(300)))
        except Exception as e:  # reported below
            failures.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not failures and len(results) == 8
    assert warnings.filters == before
    assert all(np.array_equal(r, results[0]) for r in results)


def test_expm_multiply_at_the_floor_gives_no_accuracy_warning_but_a_given_tol_does():
    D = sp.diags(-np.logspace(0, 2, 300), format="csr")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w = expm_multiply(D, np.ones(300), m=4)
    assert rel_err(w, np.exp(D.diagonal())) < 1e-12
    with pytest.warns(krylom_tools.AccuracyWarning):
        expm_multiply(D, np.ones(300), m=4, tol=1.001 * krylom_tools.smallest_tol(100.0, 1.0))


def test_the_krylom_module_is_imported_only_when_its_error_class_or_store_is_used():
    from conftest import run_python
    status, out, err = run_python("""
        import sys
        import numpy as np, scipy.sparse as sp
        import krylom_tools
        from krylom_tools import cli, expm_multiply, expmv
        A = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(200, 200))
        expmv(A, np.ones(200), 1.0)
        expm_multiply(A, np.ones(200))
        print("krylom" in sys.modules, not krylom_tools.backends.available())  # the store runs expmv
        from krylom_tools import KrylomError
        import krylom
        print(KrylomError.__module__, KrylomError.__name__)
        try:
            krylom.krylom(1, 0.0, np.zeros(1, complex), 0.0, 1.0, np.zeros(1, complex),
                          np.zeros(1, np.int32), 0, 0, lwsp=2)
        except KrylomError as e:
            print("caught", type(e).__module__)
    """)
    assert status == 0, err
    first, store_used = out.split("\n")[0].split()
    assert first == store_used
    assert out.split("\n")[1:3] == ["krylom error", "caught krylom"]
