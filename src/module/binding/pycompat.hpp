// Host interface of the binding: the CPython and NumPy headers, and the few
// places where CPython 2.7 and CPython 3.x differ (module entry, CObject or
// capsule, int and long, str and unicode versus str and bytes).
//
// Every translation unit of the binding shares one NumPy interface table,
// PyArray_API_F2PY, bound once by the module entry; that unit defines
// KRYLOM_BIND_NUMPY before including this header.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#define PY_ARRAY_UNIQUE_SYMBOL PyArray_API_F2PY
#ifndef KRYLOM_BIND_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

// NumPy 2 reads a descriptor's element size through an accessor; before it the
// field was public.
#if NPY_ABI_VERSION < 0x02000000
#define PyDataType_ELSIZE(descr) ((descr)->elsize)
#endif

#if PY_MAJOR_VERSION >= 3
#define KRYLOM_PY3 1
#else
#define KRYLOM_PY3 0
#endif

// The module entry must stay visible although the build hides every other
// symbol; 2.7's PyMODINIT_FUNC carries no visibility of its own.
#if KRYLOM_PY3
#define KRYLOM_MODULE_ENTRY(name) \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name(void)
#else
#define KRYLOM_MODULE_ENTRY(name) extern "C" __attribute__((visibility("default"))) void init##name(void)
#endif

namespace krylom {
namespace py {

// A module is created with this API version on every host (2.7's Py_InitModule4
// takes it explicitly; 3.x's PyModule_Create passes the same value).
static_assert(PYTHON_API_VERSION == 1013, "module interface version");

// The interpreter's integer type(s): int on 3.x; int or long on 2.7.
inline bool is_int(PyObject* obj) {
#if KRYLOM_PY3
    return PyLong_Check(obj);
#else
    return PyInt_Check(obj) || PyLong_Check(obj);
#endif
}

// Text in the sense of the scalar converters: str or bytes on 3.x, str or
// unicode on 2.7.
inline bool is_text(PyObject* obj) {
#if KRYLOM_PY3
    return PyUnicode_Check(obj) || PyBytes_Check(obj);
#else
    return PyString_Check(obj) || PyUnicode_Check(obj);
#endif
}

// The native string type, the one __name__ and attribute names are made of.
inline bool is_str(PyObject* obj) {
#if KRYLOM_PY3
    return PyUnicode_Check(obj);
#else
    return PyString_Check(obj);
#endif
}

// int(obj): new reference, or null with an exception set.
inline PyObject* number_int(PyObject* obj) {
#if KRYLOM_PY3
    return PyNumber_Long(obj);
#else
    return PyNumber_Int(obj);
#endif
}

// The low 32 bits of an integer object, read as signed. The mask form takes
// any magnitude, so no value overflows. Returns false with an exception set
// only when obj is not an integer after all.
inline bool low32(PyObject* int_obj, int& out) {
#if KRYLOM_PY3
    const unsigned long long bits = PyLong_AsUnsignedLongLongMask(int_obj);
#else
    const unsigned long long bits = PyInt_AsUnsignedLongLongMask(int_obj);
#endif
    if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits & 0xFFFFFFFFull));
    return true;
}

// A new native string.
inline PyObject* str(const std::string& text) {
#if KRYLOM_PY3
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
#else
    return PyString_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
#endif
}

// UTF-8 text of a native string (borrowed from the object), or null with an
// exception set.
inline const char* str_utf8(PyObject* obj) {
#if KRYLOM_PY3
    return PyUnicode_AsUTF8(obj);
#else
    return PyString_AsString(obj);
#endif
}

// "<fortran NAME>" from a native string.
inline PyObject* named_repr(PyObject* name) {
#if KRYLOM_PY3
    return PyUnicode_FromFormat("<fortran %U>", name);
#else
    return PyString_FromFormat("<fortran %s>", PyString_AsString(name));
#endif
}

// An address wrapped without destructor: a capsule on 3.x, a CObject on 2.7.
inline PyObject* pointer_object(void* address) {
#if KRYLOM_PY3
    return PyCapsule_New(address, nullptr, nullptr);
#else
    return PyCObject_FromVoidPtr(address, nullptr);
#endif
}

// Attribute lookup for names the object itself does not serve: the generic
// lookup over the type on 3.x, the method-table lookup on 2.7 (the table is
// empty, so both end in AttributeError for anything the type lacks).
inline PyObject* fallback_getattr(PyObject* self, PyObject* name) {
#if KRYLOM_PY3
    return PyObject_GenericGetAttr(self, name);
#else
    static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
    return Py_FindMethod(no_methods, self, PyString_AsString(name));
#endif
}

// Sets the type of a static type object (3.9 made Py_TYPE read-only).
inline void set_type(PyTypeObject* object, PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_TYPE(reinterpret_cast<PyObject*>(object), type);
#else
    Py_TYPE(reinterpret_cast<PyObject*>(object)) = type;
#endif
}

}  // namespace py
}  // namespace krylom
