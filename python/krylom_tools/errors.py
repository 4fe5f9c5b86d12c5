"""KrylomError: the exception class of the krylom module (krylom.error), which
the module does not enter into its namespace."""
from __future__ import annotations

import numpy as np

import krylom

__all__ = ["KrylomError"]


def _error_class() -> "type[Exception]":
    # A length check of the wrapper raises krylom.error before any other
    # work: it touches neither the store nor the arrays.
    try:
        krylom.krylom(1, 0.0, np.zeros(1, complex), 0.0, 1.0, np.zeros(1, complex),
                      np.zeros(1, np.int32), 0, 0, lwsp=2)
    except Exception as e:  # the class we are after
        if type(e).__module__ == "krylom":
            return type(e)
        raise
    raise ImportError("krylom.krylom accepted a short workspace: cannot find krylom.error")


#: The class krylom.error, raised by the krylom module with its own messages.
KrylomError: "type[Exception]" = _error_class()
