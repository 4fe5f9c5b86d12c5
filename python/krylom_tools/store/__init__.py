"""The krylom module's own matrix store, for callers of `krylom.krylom`:
fill it from a matrix and size the integrator's workspaces."""
from __future__ import annotations

from typing import Any, Tuple

import numpy as np

from ..constants import CAPACITY
from ..matrix import as_coo

__all__ = ["default_m", "load_store", "workspace_sizes"]


def default_m(n: int) -> int:
    """The Krylov dimension krylom.krylom callers take by default.

    Parameters
    ----------
    n : int
        Order of A.

    Returns
    -------
    int
        ``min(30, n - 1)``.

    Examples
    --------
    >>> from krylom_tools import default_m
    >>> default_m(1000), default_m(10)
    (30, 9)
    """
    return min(30, n - 1)


def workspace_sizes(n: int, m: int) -> Tuple[int, int]:
    """Lengths of wsp and iwsp `krylom.krylom` needs for order n and dimension m.

    Parameters
    ----------
    n : int
        Order of A.
    m : int
        Krylov dimension.

    Returns
    -------
    lwsp, liwsp : int
        ``n*(m+2) + 5*(m+2)**2 + 7`` complex entries for wsp and
        ``max(m+2, 7)`` integers for iwsp (iwsp holds seven statistics on
        return, hence at least 7 entries).

    Examples
    --------
    >>> from krylom_tools import workspace_sizes
    >>> workspace_sizes(100, 30)
    (8327, 32)
    """
    return n * (m + 2) + 5 * (m + 2) ** 2 + 7, max(m + 2, 7)


def workspace_bytes(n: int, m: int) -> int:
    """Bytes of the wsp and iwsp `krylom.krylom` needs for order n and dimension m."""
    lwsp, liwsp = workspace_sizes(n, m)  # complex and integer entries
    return 16 * lwsp + 4 * liwsp


def load_store(A: Any) -> Tuple[int, int]:
    """Put A into the module's matrix store ``krylom.cmat``.

    Parameters
    ----------
    A : sparse matrix or array, dense array, or tuple ``(values, rows, cols, n)``
        A square matrix. A SciPy sparse matrix keeps its stored entries
        (explicit zeros and duplicates included, as the store sums duplicates
        in its products); a dense array contributes its nonzero entries;
        triplets are 0-based, as SciPy's COO format.

    Returns
    -------
    n, nz : int
        The order of A and the number of entries stored.

    Raises
    ------
    ValueError
        When A is not square, has more than `CAPACITY` entries or an
        order beyond 32-bit indices, or its triplets are inconsistent. The
        store is then left as it was.

    See Also
    --------
    workspace_sizes : The workspaces krylom.krylom needs next.

    Examples
    --------
    >>> import numpy as np
    >>> import krylom
    >>> from krylom_tools import load_store
    >>> load_store(np.array([[0.0, 1.0], [-1.0, 0.0]]))
    (2, 2)
    >>> print(krylom.cmat.ia[:2], krylom.cmat.ja[:2])  # 1-based, as the store counts
    [1 2] [2 1]
    """
    vals, rows, cols, n = as_coo(A)
    if n > np.iinfo(np.int32).max:
        raise ValueError("A is of order %d, too large for 32-bit indices" % n)
    if len(vals) > CAPACITY:
        raise ValueError("A has %d entries, more than the %d the matrix store holds"
                         % (len(vals), CAPACITY))
    fill_store(vals, rows + 1, cols + 1, n)  # the store counts from 1
    return n, len(vals)


def fill_store(vals: np.ndarray, rows: np.ndarray, cols: np.ndarray, n: int) -> None:
    """Write checked triplets (1-based rows and columns) into krylom.cmat."""
    import krylom

    c = krylom.cmat
    nz = len(vals)
    c.a[:nz] = vals
    c.ia[:nz] = rows
    c.ja[:nz] = cols
    c.nz[()] = nz
    c.n[()] = n
