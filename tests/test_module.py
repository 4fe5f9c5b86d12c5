"""Module initialisation and the attribute-object type "fortran": the module's
texts, its exception class, the routine objects and the object protocol
(read precedence, write, deletion, call, repr, documentation)."""
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import run_python

MODULE_DOC = (
    "This module 'krylom' is auto-generated with f2py (version:2).\nFunctions:\n"
    "  w = krylom(m,t,v,tol,anorm,wsp,iwsp,itrace,iflag,n=len(v),lwsp=len(wsp),liwsp=len(iwsp))\n"
    "  zgcoov(x,y)\nCOMMON blocks:\n  /cmat/ a(50000),ia(50000),ja(50000),nz,n\n."
)

KRYLOM_DOC = (
    "Function signature:\n"
    "  w = krylom(m,t,v,tol,anorm,wsp,iwsp,itrace,iflag,[n,lwsp,liwsp])\n"
    "Required arguments:\n"
    "  m : input int\n"
    "  t : input float\n"
    "  v : input rank-1 array('D') with bounds (n)\n"
    "  tol : input float\n"
    "  anorm : input float\n"
    "  wsp : input rank-1 array('D') with bounds (lwsp)\n"
    "  iwsp : input rank-1 array('i') with bounds (liwsp)\n"
    "  itrace : input int\n"
    "  iflag : input int\n"
    "Optional arguments:\n"
    "  n := len(v) input int\n"
    "  lwsp := len(wsp) input int\n"
    "  liwsp := len(iwsp) input int\n"
    "Return objects:\n"
    "  w : rank-1 array('D') with bounds (n)"
)

ZGCOOV_DOC = (
    "Function signature:\n"
    "  zgcoov(x,y)\n"
    "Required arguments:\n"
    "  x : input rank-1 array('D') with bounds (*)\n"
    "  y : input rank-1 array('D') with bounds (*)"
)

CMAT_DOC = ("a - 'D'-array(50000)\nia - 'i'-array(50000)\nja - 'i'-array(50000)\n"
            "nz - 'i'-scalar\nn - 'i'-scalar\n")


def test_module_texts(km):
    assert km.__doc__ == MODULE_DOC
    assert km.__version__ == "$Revision: $"
    assert sorted(k for k in vars(km) if not k.startswith("__")) == ["cmat", "krylom", "zgcoov"]


def test_doc_printed_by_a_fresh_interpreter():
    status, out, err = run_python("import krylom; print(krylom.__doc__)")
    assert (status, out, err) == (0, MODULE_DOC + "\n", "")


@pytest.mark.parametrize("name,doc", [
    ("krylom", "krylom - " + KRYLOM_DOC + "\n"),
    ("zgcoov", "zgcoov - " + ZGCOOV_DOC + "\n"),
    ("cmat", CMAT_DOC),
])
def test_object_docs_are_built_once_and_cached(km, name, doc):
    obj = getattr(km, name)
    first = obj.__doc__
    assert first == doc
    assert obj.__dict__["__doc__"] is first
    assert obj.__doc__ is first


def test_error_class_is_hidden_but_raised(km):
    with pytest.raises(AttributeError):
        km.error
    with pytest.raises(Exception) as info:
        km.zgcoov(np.zeros((0, 3), complex), np.zeros(1, complex))
    cls = type(info.value)
    assert (cls.__module__, cls.__name__) == ("krylom", "error")
    assert cls.__bases__ == (Exception,)
    assert set(vars(cls)) <= {"__module__", "__weakref__", "__dict__", "__doc__"}


def test_objects_share_the_fortran_type(km):
    types = {type(km.krylom), type(km.zgcoov), type(km.cmat)}
    assert len(types) == 1
    t = types.pop()
    assert t.__name__ == "fortran"
    assert t.__doc__ is None


@pytest.mark.parametrize("name", ["krylom", "zgcoov", "cmat"])
def test_repr_uses_name_attribute(km, name):
    obj = getattr(km, name)
    assert repr(obj) == "<fortran object>"
    obj.__name__ = "store"
    try:
        assert repr(obj) == "<fortran store>"
        obj.__name__ = 5
        assert repr(obj) == "<fortran object>"
    finally:
        del obj.__name__
    assert repr(obj) == "<fortran object>"


def test_cpointer_of_routines_is_the_exported_entry(km, lib):
    import ctypes

    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    for name in ("krylom", "zgcoov"):
        cap = getattr(km, name)._cpointer
        assert type(cap).__name__ == "PyCapsule"
        assert getattr(km, name).__dict__["_cpointer"] is cap
        assert get(cap, None) == ctypes.cast(getattr(lib, name), ctypes.c_void_p).value
    with pytest.raises(AttributeError):
        km.cmat._cpointer


def test_call(km):
    with pytest.raises(TypeError, match="^this fortran object is not callable$"):
        km.cmat()
    with pytest.raises(TypeError, match="krylom.zgcoov"):
        km.zgcoov(1)
    with pytest.raises(TypeError, match="krylom.krylom"):
        km.krylom(1, 2, 3)
    with pytest.raises(TypeError, match="krylom.zgcoov"):
        km.zgcoov(x=1, z=2)


@pytest.mark.parametrize("obj,name", [("zgcoov", "zgcoov"), ("krylom", "krylom")])
def test_routine_name_cannot_be_written_or_deleted(km, obj, name):
    routine = getattr(km, obj)
    with pytest.raises(AttributeError, match="^over-writing fortran routine$"):
        setattr(routine, name, 1)
    with pytest.raises(AttributeError, match="^over-writing fortran routine$"):
        delattr(routine, name)
    assert routine is getattr(km, obj)


@pytest.mark.parametrize("obj", ["krylom", "zgcoov", "cmat"])
def test_own_attributes_set_read_delete(km, obj):
    target = getattr(km, obj)
    value = object()
    target.foo = value
    assert target.foo is value and target.__dict__["foo"] is value
    del target.foo
    with pytest.raises(AttributeError):
        target.foo
    with pytest.raises(AttributeError, match="^delete non-existing fortran attribute$"):
        del target.foo


def test_dictionary_comes_first(km):
    c = km.cmat
    c.__dict__["__dict__"] = "shadow"
    try:
        assert c.__dict__ == "shadow"
    finally:
        del c.__dict__
    assert isinstance(c.__dict__, dict)


def test_unknown_attribute(km):
    with pytest.raises(AttributeError, match="nonesuch"):
        km.cmat.nonesuch
    with pytest.raises(AttributeError):
        km.krylom.zgcoov


def test_import_fails_cleanly_without_numpy():
    # The interface binding fails: its cause is printed on standard error and
    # the import raises ImportError.
    status, out, err = run_python("""
        import sys
        sys.modules['numpy'] = None
        for name in list(sys.modules):
            if name.startswith('numpy.'):
                sys.modules[name] = None
        try:
            import krylom
        except ImportError as e:
            print('ImportError:', e)
    """)
    assert status == 0
    assert out.startswith("ImportError: ") and out.rstrip().endswith("multiarray failed to import")
    assert re.match(r"(ModuleNotFound|Import)Error: .*numpy", err.strip().splitlines()[-1])


def test_exported_symbols(km):
    out = subprocess.run(["nm", "-D", "--defined-only", km.__file__], capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("nm not available")
    names = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    entry = "PyInit_krylom" if sys.version_info[0] >= 3 else "initkrylom"
    assert {"zgcoov", "f2pyinitcmat", "krylom", entry} <= names
    assert not any(n.startswith("f2py_") or "binding" in n for n in names)
