"""KrylomError: the exception class of the krylom module (krylom.error), which
the module does not enter into its namespace.

The class is looked up on first use of the name, so that krylom_tools does
not import the krylom module unless the store is used.

Examples
--------
>>> import numpy as np
>>> import krylom
>>> from krylom_tools import KrylomError
>>> try:
...     krylom.krylom(1, 0.0, np.zeros(1, complex), 0.0, 1.0, np.zeros(1, complex),
...                   np.zeros(1, np.int32), 0, 0, lwsp=2)
... except KrylomError as e:
...     print(type(e).__module__, type(e).__name__)
krylom error
"""
from __future__ import annotations

from typing import Any

__all__ = ["KrylomError"]


def error_class() -> "type[Exception]":
    """krylom.error, found among the subclasses of Exception (the module
    makes it with Exception as its base) once the module is imported."""
    import krylom  # noqa: F401  (creates the class)

    for cls in Exception.__subclasses__():
        if cls.__module__ == "krylom" and cls.__name__ == "error":
            return cls
    raise ImportError("the krylom module has no exception class krylom.error")


def is_krylom_error(error: BaseException) -> bool:
    """True when error was raised by the krylom module, without importing it."""
    return type(error).__module__ == "krylom" and type(error).__name__ == "error"


def __getattr__(name: str) -> Any:
    if name == "KrylomError":
        cls = error_class()
        globals()["KrylomError"] = cls
        return cls
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
