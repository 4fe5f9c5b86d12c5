"""Matrix input: a SciPy sparse matrix or array, a dense array, 0-based
triplets (values, rows, cols, n), a LinearOperator or a callable, turned into
what the engine takes (CSR arrays in row order, or a product function), with
the 1-norm, a cheap test of Hermitian structure, and Matrix Market files."""
from __future__ import annotations

import dataclasses
import math
import numbers
import os
from typing import Any, Callable, Optional, Tuple, Union

import numpy as np
import scipy.sparse as sp

try:
    from . import _engine  # the norm and the structure test in one pass, without the GIL
except ImportError:  # built without the engine module
    _engine = None

__all__ = ["Csr", "Operator", "as_coo", "as_csr", "as_operator", "is_matrix_free", "norm1",
           "read_mtx", "structure"]

# A scipy.sparse matrix or array, a dense array, or (values, rows, cols, n).
MatrixLike = Any

_INT32_MAX = 2 ** 31 - 1


@dataclasses.dataclass(frozen=True)
class Csr:
    """A square matrix as CSR arrays, rows in order and, within a row, the
    entries in the order they were given (duplicates kept: they add up in
    the product)."""

    indptr: np.ndarray   # int64, n + 1
    indices: np.ndarray  # int32 (int64 when n needs it)
    data: np.ndarray     # float64 or complex128
    n: int
    # (||A||_1, structure) when found with the arrays' check (the engine's one pass)
    facts: Optional[Tuple[float, str]] = dataclasses.field(default=None, compare=False, repr=False)
    # the diagonal (repeated entries added), found in the same pass as facts
    diag: Optional[np.ndarray] = dataclasses.field(default=None, compare=False, repr=False)

    @property
    def nnz(self) -> int:
        return len(self.data)

    @property
    def dtype(self) -> np.dtype:
        return self.data.dtype

    @property
    def is_complex(self) -> bool:
        return self.data.dtype.kind == "c"

    def as_tuple(self) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        return self.indptr, self.indices, self.data

    def diagonal(self) -> np.ndarray:
        """The diagonal of A, repeated entries added (SciPy's diagonal())."""
        return self.diag if self.diag is not None else self.scipy().diagonal()

    def scipy(self) -> sp.csr_matrix:
        return sp.csr_matrix((self.data, self.indices, self.indptr), shape=(self.n, self.n))

    def with_data(self, data: np.ndarray) -> "Csr":
        return Csr(self.indptr, self.indices, np.ascontiguousarray(data), self.n)


@dataclasses.dataclass(frozen=True)
class Operator:
    """A matrix-free operator of order n: y = matvec(x)."""

    matvec: Callable[[np.ndarray], np.ndarray]
    n: int
    is_complex: bool
    source: Any  # the caller's object (its adjoint, when it has one, serves norm estimates)


def _is_triplets(A: Any) -> bool:
    # (values, rows, cols, n) ends with an integer; a dense 4 x 4 nested list
    # ends with a row.
    return (isinstance(A, (tuple, list)) and len(A) == 4
            and isinstance(A[3], numbers.Integral) and not isinstance(A[3], bool))


def is_matrix_free(A: Any) -> bool:
    """True for a LinearOperator or a plain callable (no stored entries)."""
    from scipy.sparse.linalg import LinearOperator

    return isinstance(A, LinearOperator) or (callable(A) and not sp.issparse(A)
                                             and not isinstance(A, np.ndarray))


def _value_dtype(dtype: np.dtype) -> np.dtype:
    if dtype.kind == "c":
        return np.dtype(np.complex128)
    if dtype.kind in "biuf":
        return np.dtype(np.float64)
    raise ValueError("A must hold numbers, got values of type %s" % dtype)


def as_coo(A: MatrixLike) -> Tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """(values, rows, cols, n) of a square matrix: 0-based int64 indices and
    values float64 or complex128, in the matrix's own order. Raises
    ValueError for a matrix that is not square, for inconsistent triplets and
    for values that are not finite."""
    if _is_triplets(A):
        vals, rows, cols, n = A
        vals = np.asarray(vals).ravel()
        rows = np.asarray(rows).ravel()
        cols = np.asarray(cols).ravel()
        n = int(n)
        if not (len(vals) == len(rows) == len(cols)):
            raise ValueError("triplets: values, rows and cols must have the same length "
                             "(got %d, %d, %d)" % (len(vals), len(rows), len(cols)))
        for name, idx in (("rows", rows), ("cols", cols)):
            if idx.size and not np.issubdtype(idx.dtype, np.integer):
                raise ValueError("triplets: %s must be integers, got %s" % (name, idx.dtype))
            if idx.size and (idx.min() < 0 or idx.max() >= n):
                raise ValueError("triplets: %s must lie in 0 .. n-1 = %d (0-based), got %d .. %d"
                                 % (name, n - 1, idx.min(), idx.max()))
        shape: Tuple[int, ...] = (n, n)
    elif sp.issparse(A):
        shape = A.shape
        coo = A.tocoo()
        vals, rows, cols = np.asarray(coo.data), np.asarray(coo.row), np.asarray(coo.col)
    else:
        dense = np.asarray(A)
        if dense.ndim != 2:
            raise ValueError("A must be a matrix (2-D), got %d dimension(s)" % dense.ndim)
        shape = dense.shape
        rows, cols = np.nonzero(dense)
        vals = dense[rows, cols]
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError("A must be square, got shape %s" % (tuple(shape),))
    n = int(shape[0])
    if n < 1:
        raise ValueError("A must have order n >= 1, got %d" % n)
    if sp.issparse(A):  # a sparse matrix's own index arrays may be out of range
        for name, idx in (("row", rows), ("column", cols)):
            if idx.size and (idx.min() < 0 or idx.max() >= n):
                raise ValueError("A: a %s index lies outside 0 .. n-1 = %d (got %d .. %d)"
                                 % (name, n - 1, idx.min(), idx.max()))
    vals = np.asarray(vals, dtype=_value_dtype(np.asarray(vals).dtype))
    if not np.all(np.isfinite(vals)):
        k = int(np.flatnonzero(~np.isfinite(vals))[0])
        raise ValueError("A has a value that is not finite: %r at row %d, column %d (0-based)"
                         % (vals[k].item(), rows[k], cols[k]))
    return vals, rows.astype(np.int64), cols.astype(np.int64), n


def _index_type(n: int) -> type:
    """The engine's column index type for order n: int32, int64 where n needs it."""
    return np.int32 if n <= _INT32_MAX else np.int64


def csr_from_coo(vals: np.ndarray, rows: np.ndarray, cols: np.ndarray, n: int) -> Csr:
    """CSR arrays by a stable sort of the entries by row: within a row the
    entries keep their order, as in the store's row view."""
    order = np.argsort(rows, kind="stable")
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=n), out=indptr[1:])
    indices = np.ascontiguousarray(cols[order], dtype=_index_type(n))
    data = np.ascontiguousarray(vals[order])
    return _inspected(indptr, indices, data, n)


def _inspected(indptr: np.ndarray, indices: np.ndarray, data: np.ndarray, n: int) -> Csr:
    """`Csr` of arrays whose sizes check_csr_sizes has checked, with its
    ||A||_1, structure and diagonal from the engine's one pass, which also
    checks the offsets and columns (ValueError naming A) and the values
    (ValueError naming the first that is not finite); without them when the
    engine module is not built."""
    if _engine is None:
        return Csr(indptr, indices, data, n)
    try:
        norm, shape, bad, diag = _engine.inspect((indptr, indices, data), True)
    except ValueError as e:
        raise ValueError("A: %s" % e) from None
    if bad >= 0:
        row = int(np.searchsorted(indptr, bad, side="right")) - 1
        raise ValueError("A has a value that is not finite: %r at row %d, column %d (0-based)"
                         % (data[bad].item(), row, indices[bad]))
    return Csr(indptr, indices, data, n, (float(norm), str(shape)), diag)


def _check_integers(indptr: np.ndarray, indices: np.ndarray, *arrays: np.ndarray) -> None:
    """Raise ValueError naming A and the types of indptr and indices unless
    `arrays` (indptr and indices where none are named) hold integers."""
    for x in arrays or (indptr, indices):
        if x.dtype.kind not in "iu":
            raise ValueError("A: CSR indptr and indices must be integers, got %s and %s"
                             % (indptr.dtype, indices.dtype))


def check_csr_sizes(indptr: np.ndarray, indices: np.ndarray, nnz: int, n: int) -> None:
    """Raise ValueError naming A unless the CSR index arrays have the sizes of
    a matrix of order n with nnz entries: len(indptr) = n + 1, integers,
    indptr[n] = len(indices) = nnz."""
    if indptr.ndim != 1 or indices.ndim != 1 or len(indptr) != n + 1:
        raise ValueError("A: a CSR matrix of order %d needs an indptr of %d entries, got shape %s"
                         % (n, n + 1, indptr.shape))
    _check_integers(indptr, indices)
    if not indptr[n] == len(indices) == nnz:
        raise ValueError("A: CSR indptr[n] = %d, len(indices) = %d and len(data) = %d must be equal"
                         % (indptr[n], len(indices), nnz))


def _check_index_copies(indptr: np.ndarray, indptr_copy: np.ndarray, indices: np.ndarray,
                        indices_copy: np.ndarray) -> None:
    """Raise ValueError naming A unless the copies made in the engine's index
    types hold the caller's index arrays exactly: integers, and no value
    that the conversion wrapped around (an int64 column of 2**32 + 1 becomes
    the int32 column 1)."""
    indptr, indices = np.asarray(indptr), np.asarray(indices)
    for name, given, copy in (("indptr", indptr, indptr_copy), ("indices", indices, indices_copy)):
        _check_integers(indptr, indices, given)
        if copy.size and not np.can_cast(given.dtype, copy.dtype):
            changed = np.flatnonzero(copy != given)
            if changed.size:
                k = int(changed[0])
                raise ValueError("A: CSR %s[%d] = %d is out of range for a matrix of order %d"
                                 % (name, k, given.ravel()[k], len(indptr_copy) - 1))


def check_csr(indptr: np.ndarray, indices: np.ndarray, nnz: int, n: int) -> None:
    """Raise ValueError naming A unless the CSR index arrays describe a
    matrix of order n with nnz entries: the sizes (check_csr_sizes),
    indptr[0] = 0, indptr never decreasing and every column index in
    0 .. n-1. A product then reads only within the arrays."""
    check_csr_sizes(indptr, indices, nnz, n)
    if indptr[0] != 0:
        raise ValueError("A: CSR indptr[0] must be 0, got %d" % indptr[0])
    steps = np.diff(indptr)
    if steps.size and steps.min() < 0:
        row = int(np.flatnonzero(steps < 0)[0])
        raise ValueError("A: CSR indptr decreases at row %d (%d > %d)"
                         % (row, indptr[row], indptr[row + 1]))
    if len(indices) and (indices.min() < 0 or indices.max() >= n):
        k = int(np.flatnonzero((indices < 0) | (indices >= n))[0])
        raise ValueError("A: CSR column index %d at entry %d lies outside 0 .. n-1 = %d"
                         % (indices[k], k, n - 1))


def _engine_arrays(S: Any, n: int, private: bool = False) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(indptr, indices, data) of the CSR matrix S of order n in the
    engine's types: indptr an int64 copy, indices int32 (int64 where n needs
    it) and the values float64 or complex128, both used in place where they
    have those types already. private: S is held by nobody else; otherwise
    the indices are a copy too."""
    data = np.ascontiguousarray(S.data, dtype=_value_dtype(S.data.dtype))
    index_type = _index_type(n)
    indptr = np.array(S.indptr, dtype=np.int64, order="C")
    if private:
        indices = np.ascontiguousarray(S.indices, dtype=index_type)
    else:
        indices = np.array(S.indices, dtype=index_type, order="C")
    return indptr, indices, data


def as_csr(A: MatrixLike) -> Csr:
    """A square matrix as `Csr`. A CSR matrix of fitting dtypes is taken
    without reordering its entries; any other input goes through COO.

    The index arrays are always private copies, checked (`check_csr`) before
    anything reads them: neither the caller nor another thread can change
    what the products index while they run (the GIL is released then). The
    values are used in place: a change to them during a run can make w
    wrong or not finite (a ValueError), never read outside an array."""
    if isinstance(A, Csr):
        return A
    if sp.issparse(A) and A.format == "csr" and A.shape[0] == A.shape[1] and A.shape[0] >= 1:
        n = A.shape[0]
        # checked on the copies: the caller's arrays may change at any time
        indptr, indices, data = _engine_arrays(A, n)
        _check_index_copies(A.indptr, indptr, A.indices, indices)
        if _engine is not None:
            check_csr_sizes(indptr, indices, len(data), n)
            return _inspected(indptr, indices, data, n)
        check_csr(indptr, indices, len(data), n)
        if not np.all(np.isfinite(data)):
            return csr_from_coo(*as_coo(A.__class__((data, indices, indptr), shape=A.shape)))
        return Csr(indptr, indices, data, n)
    return csr_from_coo(*as_coo(A))


def as_operator(A: Any, n: Optional[int] = None) -> Operator:
    """A LinearOperator, or a callable y = A(x) of order n, as `Operator`."""
    from scipy.sparse.linalg import LinearOperator

    if isinstance(A, LinearOperator):
        if len(A.shape) != 2 or A.shape[0] != A.shape[1]:
            raise ValueError("A must be square, got shape %s" % (tuple(A.shape),))
        order = int(A.shape[0])
        if order < 1:
            raise ValueError("A must have order n >= 1, got %d" % order)
        is_complex = A.dtype is not None and np.dtype(A.dtype).kind == "c"
        return Operator(_double(A.matvec, order), order, is_complex, A)
    if n is None:
        raise ValueError("a callable A needs the order n: pass v of length n")
    return Operator(_double(A, int(n)), int(n), False, A)


def _double(f: Callable[[np.ndarray], Any], n: int) -> Callable[[np.ndarray], np.ndarray]:
    """f with its result as a 1-D float64 or complex128 array (the types the
    integrator computes in); a result of any other length than n raises
    ValueError naming A."""

    def product(x: np.ndarray) -> np.ndarray:
        y = np.asarray(f(x))
        if y.size != n or y.ndim > 2 or (y.ndim == 2 and 1 not in y.shape):
            raise ValueError("A(x) must return a vector of length n = %d (the length of v) for x "
                             "of shape %s, got shape %s" % (n, np.shape(x), y.shape))
        if y.dtype.kind not in "biufc":
            raise ValueError("A(x) must return numbers, got values of type %s" % y.dtype)
        if y.dtype not in (np.float64, np.complex128):
            y = y.astype(np.complex128 if y.dtype.kind == "c" else np.float64)
        return y.reshape(-1)

    return product


def _summed_csc(vals: np.ndarray, rows: np.ndarray, cols: np.ndarray, n: int) -> sp.csc_matrix:
    return sp.csc_matrix((vals, (rows, cols)), shape=(n, n))  # duplicates added first


def norm1(A: MatrixLike) -> float:
    """The 1-norm of A: the largest column sum of abs(A(i, j)).

    Parameters
    ----------
    A : sparse matrix or array, dense array, tuple ``(values, rows, cols, n)``,
        LinearOperator, or callable
        A square matrix, as `expmv` takes it. Duplicate entries are added
        before their absolute value is taken.

    Returns
    -------
    float
        ``max_j sum_i |A[i, j]|``; 0 for a matrix without entries. For a
        LinearOperator an estimate (scipy.sparse.linalg.onenormest where the
        adjoint is known, else a lower bound from a few products).

    Raises
    ------
    ValueError
        For a matrix that is not square or holds a value that is not finite.

    See Also
    --------
    expmv : Takes this norm when no anorm is given.

    Examples
    --------
    >>> import numpy as np
    >>> from krylom_tools import norm1
    >>> norm1(np.array([[1.0, -2.0], [3.0, 4.0]]))
    6.0
    >>> norm1(([1.0, 1.0, -5.0], [0, 0, 1], [1, 1, 0], 2))  # duplicates add up
    5.0
    """
    if is_matrix_free(A):
        return operator_norm1(as_operator(A))
    if isinstance(A, Csr):
        return csr_norm1(A)
    vals, rows, cols, n = as_coo(A)
    summed = _summed_csc(vals, rows, cols, n)
    if summed.nnz == 0:
        return 0.0
    return float(np.asarray(abs(summed).sum(axis=0)).max())


def csr_norm1(A: Csr) -> float:
    if A.nnz == 0:
        return 0.0
    if A.facts is not None:
        return A.facts[0]
    if _engine is not None:
        return float(_engine.norm1(A.as_tuple()))
    summed = A.scipy().tocsc()
    summed.sum_duplicates()
    return float(np.asarray(abs(summed).sum(axis=0)).max())


def operator_norm1(op: Operator) -> float:
    """Estimate of ||A||_1 for a matrix-free operator: onenormest where the
    adjoint is known, otherwise the largest ||A x||_1 / ||x||_1 over a few
    probe vectors (a lower bound)."""
    from scipy.sparse.linalg import LinearOperator, onenormest

    src = op.source
    if isinstance(src, LinearOperator) and op.n > 1:
        try:
            with np.errstate(invalid="ignore", divide="ignore"):
                return float(onenormest(src))
        except (NotImplementedError, TypeError, ValueError, AttributeError):
            pass
    rng = np.random.default_rng(0)
    probes = [np.ones(op.n)] + [rng.choice([-1.0, 1.0], op.n) for _ in range(2)]
    best = 0.0
    for x in probes:
        y = np.asarray(op.matvec(x))
        best = max(best, float(np.abs(y).sum()) / float(np.abs(x).sum()))
    return best


def structure(A: Csr) -> str:
    """"hermitian" when A = A^H, "-ih" when A = -A^H (then A = -i H with H = i A
    Hermitian), else "general". Exact comparison of the summed entries."""
    if A.nnz == 0:
        return "hermitian"
    if A.facts is not None:
        return A.facts[1]
    if _engine is not None:
        return str(_engine.detect_shape(A.as_tuple()))
    M = A.scipy().copy()  # summed in place below: never on the caller's arrays
    M.sum_duplicates()
    MH = M.conj().T.tocsr()
    MH.sum_duplicates()
    if M.nnz != MH.nnz:
        return "general"
    if np.array_equal(M.indptr, MH.indptr) and np.array_equal(M.indices, MH.indices):
        if np.array_equal(M.data, MH.data):
            return "hermitian"
        if np.array_equal(M.data, -MH.data):
            return "-ih"
    return "general"


def read_mtx(path: Union[str, "os.PathLike[str]"]) -> sp.coo_matrix:
    r"""Read a Matrix Market file as a sparse matrix in COO form.

    Parameters
    ----------
    path : str or os.PathLike
        The file (coordinate or array format; real, integer, complex or
        pattern; general, symmetric, skew-symmetric or Hermitian).

    Returns
    -------
    scipy.sparse.coo_matrix
        The matrix. Symmetric, skew-symmetric and Hermitian storage is
        expanded to both triangles (mirrored, negated and conjugated
        respectively); pattern files get the value 1 for every entry;
        integer and real values become float64, complex ones complex128. A
        dense (array) file is returned in COO form as well.

    Raises
    ------
    FileNotFoundError
        When the file does not exist.
    ValueError
        When the file is not a readable Matrix Market file.

    See Also
    --------
    scipy.io.mmread : The reader underneath.

    Examples
    --------
    >>> import os, tempfile
    >>> from krylom_tools import read_mtx
    >>> path = os.path.join(tempfile.mkdtemp(), "s.mtx")
    >>> with open(path, "w") as f:
    ...     _ = f.write("%%MatrixMarket matrix coordinate real symmetric\n"
    ...                 "2 2 2\n1 1 4.0\n2 1 -1.0\n")
    >>> A = read_mtx(path)
    >>> A.shape, A.nnz
    ((2, 2), 3)
    >>> print(A.toarray())
    [[ 4. -1.]
     [-1.  0.]]
    """
    import scipy.io

    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError("%s: no such file" % path)
    try:
        M = scipy.io.mmread(path)
    except MemoryError:
        raise
    except Exception as e:  # mmread reports bad files with several classes
        raise ValueError("%s: not a Matrix Market file (%s)" % (path, str(e).strip() or type(e).__name__))
    M = sp.coo_matrix(M)
    if M.dtype.kind in "biu":
        M = M.astype(np.float64)
    return M


def mtx_header(path: Union[str, "os.PathLike[str]"]) -> Tuple[int, int, int]:
    """(rows, cols, entries) declared in a Matrix Market file's size line,
    read without reading the entries. Raises FileNotFoundError or ValueError."""
    import scipy.io

    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError("%s: no such file" % path)
    try:
        rows, cols, entries = scipy.io.mminfo(path)[:3]
    except Exception as e:
        raise ValueError("%s: not a Matrix Market file (%s)" % (path, str(e).strip() or type(e).__name__))
    return int(rows), int(cols), int(entries)


def norm2(x: np.ndarray) -> float:
    """||x||_2, scaled by the largest |x_i| where its squares would underflow
    or overflow."""
    with np.errstate(over="ignore", under="ignore"):
        plain = float(np.linalg.norm(x))
    if 1e-150 < plain < 1e150:
        return plain
    size = np.abs(x)
    big = float(np.max(size)) if x.size else 0.0
    if big == 0.0 or not math.isfinite(big):
        return big
    e = math.frexp(big)[1]  # exact scaling by 2**-e, subnormal entries too
    with np.errstate(over="ignore"):
        return float(np.ldexp(np.linalg.norm(np.ldexp(size, -e)), e))  # inf beyond the doubles
