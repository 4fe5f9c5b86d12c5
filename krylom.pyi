"""Type stub of the extension module krylom: w = exp(t*A) @ v for the sparse
complex matrix A held in the module's coordinate store `cmat`."""
from typing import Any, Optional, type_check_only

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str

@type_check_only
class _Cmat:
    """The matrix store: up to 50000 entries a(k) at 1-based (ia(k), ja(k)).

    Reads return arrays that view the store; assigning a whole field copies
    the converted value into it (a, ia, ja need exactly 50000 elements).
    """

    @property
    def a(self) -> NDArray[np.complex128]: ...
    @a.setter
    def a(self, value: ArrayLike) -> None: ...
    @property
    def ia(self) -> NDArray[np.int32]: ...
    @ia.setter
    def ia(self, value: ArrayLike) -> None: ...
    @property
    def ja(self) -> NDArray[np.int32]: ...
    @ja.setter
    def ja(self, value: ArrayLike) -> None: ...
    @property
    def nz(self) -> NDArray[np.int32]:
        """Number of stored entries, a 0-d array."""
    @nz.setter
    def nz(self, value: ArrayLike) -> None: ...
    @property
    def n(self) -> NDArray[np.int32]:
        """Order of the matrix, a 0-d array."""
    @n.setter
    def n(self, value: ArrayLike) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

@type_check_only
class _KrylomRoutine:
    _cpointer: Any
    def __call__(
        self,
        m: int,
        t: float,
        v: ArrayLike,
        tol: float,
        anorm: float,
        wsp: ArrayLike,
        iwsp: ArrayLike,
        itrace: int,
        iflag: int,
        n: Optional[int] = ...,
        lwsp: Optional[int] = ...,
        liwsp: Optional[int] = ...,
    ) -> NDArray[np.complex128]:
        """w = exp(t*A) @ v. Statistics land in wsp[0:10] and iwsp[0:7] when
        they are contiguous complex128 and int32 arrays; len(wsp) >=
        n*(m+2) + 5*(m+2)**2 + 7, len(iwsp) >= max(m+2, 7), 1 <= m <= n-1."""

@type_check_only
class _ZgcoovRoutine:
    _cpointer: Any
    def __call__(self, x: ArrayLike, y: ArrayLike) -> None:
        """y := A @ x over the store (y a complex128 array, written in place)."""

cmat: _Cmat
krylom: _KrylomRoutine
zgcoov: _ZgcoovRoutine
