#include "convert.hpp"

#include <cstdio>
#include <string>

namespace krylom {
namespace binding {
namespace {

// Raises errmess with the class of the pending exception, else krylom.error.
void set_conversion_error(const char* errmess) {
    PyObject* pending = PyErr_Occurred();
    // Hold the class: setting the new exception drops the pending one.
    PyRef type = PyRef::borrow(pending != nullptr ? pending : krylom_error);
    PyErr_SetString(type.get(), errmess);
}

// The element a failed scalar conversion falls back to: the real part of a
// complex, the first item of a sequence that is not a text. Empty otherwise,
// with the failed conversion's exception still pending, or with the
// exception of the failed access.
PyRef fallback_element(PyObject* obj) {
    const bool complex = PyComplex_Check(obj);
    if (!complex && (py::is_text(obj) || !PySequence_Check(obj))) return PyRef();
    // The access may run Python code, which must not start with an exception pending.
    PyErr_Clear();
    return PyRef::steal(complex ? PyObject_GetAttrString(obj, "real") : PySequence_GetItem(obj, 0));
}

// Converts the fallback element with convert. A sequence that holds itself
// would recurse without end; the interpreter's recursion limit stops it with
// RecursionError, which then gives the failure its class.
template <class T, class Convert>
bool convert_element(T* v, PyObject* obj, const char* errmess, Convert convert) {
    PyRef element = fallback_element(obj);
    if (!element) return false;
    if (Py_EnterRecursiveCall(" in converting an argument of krylom") != 0) return false;
    const int ok = convert(v, element.get(), errmess);
    Py_LeaveRecursiveCall();
    return ok != 0;
}

void write_stderr(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

std::string num(npy_intp value) { return std::to_string(static_cast<long long>(value)); }

// "unexpected array size: size=..., dims=[ ... ], arr.dims=[ ... ]"
void size_line(npy_intp size, npy_intp arr_size, int rank, int effrank, int nd,
               const npy_intp* dims, const npy_intp* arr_dims) {
    std::string line = "unexpected array size: size=" + num(size) + ", arr_size=" + num(arr_size) +
                       ", rank=" + std::to_string(rank) + ", effrank=" + std::to_string(effrank) +
                       ", arr.nd=" + std::to_string(nd) + ", dims=[";
    for (int i = 0; i < rank; ++i) line += " " + num(dims[i]);
    line += " ], arr.dims=[";
    for (int i = 0; i < nd; ++i) line += " " + num(arr_dims[i]);
    line += " ]\n";
    write_stderr(line);
}

// Fits the shape of arr to rank (0 or 1) and dims, filling an open extent.
// On a mismatch writes its diagnostic line and returns false, no exception set.
//
// A value of several dimensions counts by its elements in column-major order:
// for an open extent its length is its element count (an empty one is
// refused); against a fixed extent or a scalar it is judged as the
// one-dimensional value of that many elements.
bool check_and_fix_dimensions(PyArrayObject* arr, int rank, npy_intp* dims) {
    int nd = PyArray_NDIM(arr);
    const npy_intp* shape = PyArray_DIMS(arr);
    const npy_intp arr_size = nd > 0 ? PyArray_SIZE(arr) : 1;
    npy_intp flat_extent = arr_size;

    if (nd >= 2) {
        if (rank == 1 && dims[0] < 0) {
            if (arr_size == 0) {
                // The extents of 2 or more are the ones that count.
                npy_intp counted = 1;
                int effrank = 0;
                for (int i = 0; i < nd; ++i) {
                    if (shape[i] > 1) {
                        counted *= shape[i];
                        ++effrank;
                    }
                }
                size_line(counted, arr_size, rank, effrank, nd, &counted, shape);
                return false;
            }
            dims[0] = arr_size;
            return true;
        }
        nd = 1;
        shape = &flat_extent;
    }

    if (rank == 1) {
        if (nd == 0) {
            if (dims[0] > 1) {
                write_stderr("0-th dimension must be " + num(dims[0]) + " but got 0 (not defined).\n");
                return false;
            }
            dims[0] = 1;
            return true;
        }
        const npy_intp d = shape[0];
        if (dims[0] >= 0) {
            if (d > 1 && dims[0] != d) {
                write_stderr("0-th dimension must be fixed to " + num(dims[0]) + " but got " + num(d) +
                             "\n");
                return false;
            }
            if (dims[0] == 0) dims[0] = 1;
        } else {
            dims[0] = d;
        }
        if (dims[0] != arr_size) {
            write_stderr("unexpected array size: new_size=" + num(dims[0]) +
                         ", got array with arr_size=" + num(arr_size) + "\n");
            return false;
        }
        return true;
    }

    // rank 0: one element, of any number of axes of extent 1.
    if (nd == 0) return true;
    const int effrank = shape[0] > 1 ? 1 : 0;
    if (effrank > 0) {
        write_stderr("too many axes: " + std::to_string(nd) + " (effrank=" + std::to_string(effrank) +
                     "), expected rank=0\n");
        return false;
    }
    if (arr_size != 1) {
        size_line(1, arr_size, 0, effrank, nd, dims, shape);
        return false;
    }
    return true;
}

bool same_kind(int a, int b) {
    return (PyTypeNum_ISINTEGER(a) && PyTypeNum_ISINTEGER(b)) ||
           (PyTypeNum_ISFLOAT(a) && PyTypeNum_ISFLOAT(b)) ||
           (PyTypeNum_ISCOMPLEX(a) && PyTypeNum_ISCOMPLEX(b)) ||
           (PyTypeNum_ISBOOL(a) && PyTypeNum_ISBOOL(b));
}

// Element size of a NumPy type; -1 with an exception set for an unknown type.
npy_intp element_size(int type_num) {
    PyArray_Descr* descr = PyArray_DescrFromType(type_num);
    if (descr == nullptr) return -1;
    const npy_intp size = PyDataType_ELSIZE(descr);
    Py_DECREF(descr);
    return size;
}

PyRef new_hidden_array(int type_num, npy_intp* dims, int rank) {
    bool defined = true;
    for (int i = 0; i < rank; ++i) defined = defined && dims[i] >= 1;
    if (!defined) {
        std::string message =
            "failed to create intent(cache|hide)|optional array-- must have defined dimensions but "
            "got (";
        for (int i = 0; i < rank; ++i) message += num(dims[i]) + ",";
        message += ")";
        PyErr_SetString(PyExc_ValueError, message.c_str());
        return PyRef();
    }
    return PyRef::steal(PyArray_ZEROS(rank, dims, type_num, 1));
}

}  // namespace

int int_from_pyobj(int* v, PyObject* obj, const char* errmess) noexcept {
    if (py::is_int(obj)) {
        if (py::low32(obj, *v)) return 1;
    } else {
        PyRef value = PyRef::steal(py::number_int(obj));
        if (value && py::low32(value.get(), *v)) return 1;
        if (convert_element(v, obj, errmess, int_from_pyobj)) return 1;
    }
    set_conversion_error(errmess);
    return 0;
}

int double_from_pyobj(double* v, PyObject* obj, const char* errmess) noexcept {
    if (PyFloat_Check(obj)) {
        *v = PyFloat_AS_DOUBLE(obj);
        return 1;
    }
    PyRef value = PyRef::steal(PyNumber_Float(obj));
    if (value) {
        *v = PyFloat_AsDouble(value.get());
        return 1;
    }
    if (convert_element(v, obj, errmess, double_from_pyobj)) return 1;
    set_conversion_error(errmess);
    return 0;
}

PyRef array_from_pyobj(int type_num, npy_intp* dims, int rank, int intent, PyObject* obj) {
    if (rank < 0 || rank > 1) {
        PyErr_SetString(PyExc_SystemError, "krylom: array conversion of rank above 1");
        return PyRef();
    }
    if (intent & kIntentHide) return new_hidden_array(type_num, dims, rank);

    if (PyArray_Check(obj)) {
        PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
        if (!check_and_fix_dimensions(arr, rank, dims)) return PyRef();
        const npy_intp elsize = element_size(type_num);
        if (elsize < 0) return PyRef();
        if (PyArray_ITEMSIZE(arr) == elsize && same_kind(PyArray_TYPE(arr), type_num) &&
            PyArray_ISFARRAY(arr)) {
            return PyRef::borrow(obj);
        }
        PyRef copy = PyRef::steal(PyArray_New(&PyArray_Type, PyArray_NDIM(arr), PyArray_DIMS(arr),
                                              type_num, nullptr, nullptr, 0, 1, nullptr));
        if (!copy || PyArray_CopyInto(as_array(copy), arr) < 0) return PyRef();
        return copy;
    }

    // PyArray_FromAny takes over the descriptor's reference.
    PyArray_Descr* descr = PyArray_DescrFromType(type_num);
    if (descr == nullptr) return PyRef();
    PyRef arr = PyRef::steal(
        PyArray_FromAny(obj, descr, 0, 0, NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST, nullptr));
    if (!arr || !check_and_fix_dimensions(as_array(arr), rank, dims)) return PyRef();
    return arr;
}

PyRef require_array(PyRef arr, const char* message) {
    if (!arr) {
        if (!PyErr_Occurred()) PyErr_SetString(krylom_error, message);
        throw error_already_set{};
    }
    return arr;
}

bool array_overlaps(PyArrayObject* arr, const void* begin, const void* end) noexcept {
    const char* lo = static_cast<const char*>(PyArray_DATA(arr));
    const char* hi = lo + PyArray_NBYTES(arr);
    return lo < static_cast<const char*>(end) && static_cast<const char*>(begin) < hi;
}

bool arrays_overlap(PyArrayObject* a, PyArrayObject* b) noexcept {
    const char* lo = static_cast<const char*>(PyArray_DATA(b));
    return array_overlaps(a, lo, lo + PyArray_NBYTES(b));
}

}  // namespace binding
}  // namespace krylom
