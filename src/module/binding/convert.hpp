// Conversion of Python arguments into the values the numerical routines take
// by reference: 32-bit integers, 64-bit reals and arrays of complex128 or int32.
#pragma once

#include "pyref.hpp"

namespace krylom {
namespace binding {

// Intent flags of the array conversion; only these occur in the module.
enum Intent : int {
    kIntentIn = 1,    // the routine reads it: the caller's array when it qualifies, else a copy
    kIntentOut = 4,   // handed back to Python; changes nothing in the conversion
    kIntentHide = 8,  // nothing is taken from Python: a new zero array is made
};

// obj as a 32-bit signed integer into *v: an int gives its low 32 bits; else
// int(obj); else the real part of a complex or the first item of a sequence
// (not of a text), converted by the same rules. Returns 1, or 0 with an
// exception whose message is errmess and whose class is that of the exception
// pending at the failure (krylom.error when none is).
int int_from_pyobj(int* v, PyObject* obj, const char* errmess) noexcept;

// The same for a 64-bit real, with float in place of int.
int double_from_pyobj(double* v, PyObject* obj, const char* errmess) noexcept;

// Array of NumPy type type_num and the given rank (0 or 1) from obj.
//   dims: extents, -1 for an open one, which is filled in with the length.
//   intent in: a NumPy array of the same kind and element size that is
//     F-contiguous, aligned, writeable and in native byte order is used as it
//     is; another array is copied with unrestricted casting; any other object
//     goes through NumPy's general conversion with forced casting.
//   intent hide: a new column-major zero array with extents dims, each >= 1.
// Always a new reference. Empty on failure: with NumPy's (or a ValueError)
// exception set, or with none when the shape was refused, after a diagnostic
// line on standard error.
PyRef array_from_pyobj(int type_num, npy_intp* dims, int rank, int intent, PyObject* obj);

// A conversion's result, or: krylom.error with message when the conversion
// failed without exception, and error_already_set in any case of failure.
PyRef require_array(PyRef arr, const char* message);

// Throwing forms of the scalar converters, for the wrappers.
inline void to_int(int& v, PyObject* obj, const char* errmess) {
    if (!int_from_pyobj(&v, obj, errmess)) throw error_already_set{};
}
inline void to_double(double& v, PyObject* obj, const char* errmess) {
    if (!double_from_pyobj(&v, obj, errmess)) throw error_already_set{};
}

inline PyArrayObject* as_array(const PyRef& arr) noexcept {
    return reinterpret_cast<PyArrayObject*>(arr.get());
}

template <class T>
T* array_data(const PyRef& arr) noexcept {
    return static_cast<T*>(PyArray_DATA(as_array(arr)));
}

// Whether the memory of two arrays shares a byte. The arrays handed to a
// routine are contiguous, so their bytes are one range each.
bool arrays_overlap(PyArrayObject* a, PyArrayObject* b) noexcept;
bool array_overlaps(PyArrayObject* arr, const void* begin, const void* end) noexcept;

}  // namespace binding
}  // namespace krylom
