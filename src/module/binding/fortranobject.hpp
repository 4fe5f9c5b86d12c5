// The attribute-object type "fortran": routine objects that call a wrapper,
// and objects whose attributes are NumPy arrays over static storage.
//
// An object serves `len` definition records starting at `defs` and keeps its
// own attribute dictionary. Attribute read looks in the dictionary first, then
// "__dict__", "__doc__" (built once and cached in the dictionary), "_cpointer"
// (objects of one record), then the type. Writing a field's name copies the
// converted value over the field's storage; other names go to the dictionary.
#pragma once

#include "pyref.hpp"

namespace krylom {
namespace binding {

constexpr int kMaxDims = 40;

// wrapper(object, positional arguments, keyword arguments, routine)
using fortranfunc = PyObject* (*)(PyObject*, PyObject*, PyObject*, void*);

// One record of a definition table; a table ends with a record without name.
struct FortranDataDef {
    const char* name;  // attribute name
    int rank;          // -1 routine, 0 scalar field, 1..kMaxDims array field
    struct {
        npy_intp d[kMaxDims];
    } dims;            // extents of an array field; -1 first for the others
    int type;          // NumPy type number of a field's elements; 0 for routines
    char* data;        // routine: the exported routine; field: its storage
    fortranfunc func;  // routine: its wrapper; field: resize hook (none here)
    const char* doc;   // routine documentation; null for fields
};

struct PyFortranObject {
    PyObject_HEAD
    int len;                // number of records served
    FortranDataDef* defs;   // first record
    PyObject* dict;         // own attribute dictionary
};

// Sets the type's own type to PyType_Type and readies it. False with an
// exception pending on failure.
bool ready_fortran_type() noexcept;

// Object serving a whole table, after running init (which may fill in the
// fields' storage): routine records become routine objects and fields with
// storage become array views, all entered in its dictionary. New reference,
// or null with an exception set.
PyObject* PyFortranObject_New(FortranDataDef* defs, void (*init)()) noexcept;

// Routine object serving one record. New reference, or null with an exception.
PyObject* PyFortranObject_NewAsAttr(FortranDataDef* def) noexcept;

// dict[name] = obj. A null obj means making it failed: "Error loading NAME"
// goes to standard error with the pending exception's traceback, which is
// then cleared, and -1 is returned.
int F2PyDict_SetItemString(PyObject* dict, const char* name, PyObject* obj) noexcept;

}  // namespace binding
}  // namespace krylom
