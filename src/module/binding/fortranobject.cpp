/*
 * Implements a Python type whose objects serve records of a definition table, calling a routine
 * record through its wrapper and showing a field record as a NumPy array over the record's own
 * storage. PyFortranObject_New runs the init function, then enters one routine object or array
 * view per usable record in the new object's dictionary, where attribute reads look first. Writing
 * a field copies into its storage, so views handed out earlier show the new values. Objects keep
 * plain pointers to their records, so a table has to outlive them. ready_fortran_type must succeed
 * before the first object is made.
 */
#include "fortranobject.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "convert.hpp"

namespace krylom {
namespace binding {
namespace {

PyFortranObject* as_fortran(PyObject* self) noexcept { return reinterpret_cast<PyFortranObject*>(self); }

// The object's dictionary, made first if it has none.
PyObject* own_dict(PyFortranObject* fp) {
    // release() hands the new dictionary's reference to the object, which gives it up in
    // fortran_dealloc. Callers get a borrowed pointer and must take their own reference before
    // passing it on.
    if (fp->dict == nullptr) fp->dict = steal_or_throw(PyDict_New()).release();
    return fp->dict;
}

// Returns a pointer into the table itself, so callers read and write the live record; null when no
// name matches.
FortranDataDef* find_record(PyFortranObject* fp, const char* name) noexcept {
    for (int i = 0; i < fp->len; ++i) {
        if (std::strcmp(name, fp->defs[i].name) == 0) return &fp->defs[i];
    }
    return nullptr;
}

// Array over a field's storage, without copy: the record's rank, extents and
// type, column-major, writeable.
PyRef field_view(const FortranDataDef& def) {
    // The array does not own def.data and no base object is set, so the storage must stay in place
    // for as long as a view exists. The const_cast only suits NumPy's signature.
    return steal_or_throw(PyArray_New(&PyArray_Type, def.rank, const_cast<npy_intp*>(def.dims.d),
                                      def.type, nullptr, def.data, 0, NPY_ARRAY_FARRAY, nullptr));
}

char type_char(int type_num) {
    PyArray_Descr* descr = PyArray_DescrFromType(type_num);
    if (descr == nullptr) throw error_already_set{};
    const char c = descr->type;
    Py_DECREF(descr);
    return c;
}

// "NAME - " and the routine's doc, or the field's type character and shape.
std::string doc_piece(const FortranDataDef& def) {
    std::string piece = std::string(def.name) + " - ";
    if (def.rank == -1) {
        if (def.doc != nullptr) piece += def.doc;
    } else {
        // A rank 1 complex128 field "a" of extent 5 gives "a - 'D'-array(5)", and a 32-bit integer
        // scalar "n" gives "n - 'i'-scalar".
        piece += '\'';
        piece += type_char(def.type);
        piece += "'-";
        if (def.rank > 0) {
            piece += "array(" + std::to_string(static_cast<long long>(def.dims.d[0]));
            for (int i = 1; i < def.rank; ++i)
                piece += "," + std::to_string(static_cast<long long>(def.dims.d[i]));
            piece += ")";
        } else {
            piece += "scalar";
        }
    }
    return piece + "\n";
}

// Whole-field assignment: value converted to the field's type and shape, then
// copied over the field. A refused shape leaves the store as it was.
void assign_field(FortranDataDef& def, PyObject* value) {
    // The conversion may write to the extents it is given, so it gets a copy and the record keeps
    // its own.
    npy_intp dims[kMaxDims];
    std::memcpy(dims, def.dims.d, sizeof dims);
    PyRef arr = array_from_pyobj(def.type, dims, def.rank, kIntentIn, value);
    // An empty result without an exception means the shape was refused; an exception already
    // pending is kept as it is.
    if (!arr) {
        if (!PyErr_Occurred())
            raise(krylom_error, std::string("failed in converting the value of field `") + def.name +
                                    "' to C/Fortran array");
        throw error_already_set{};
    }
    // For rank 0 the loop does not run and one element is copied. An int32 field of extent 5
    // copies 5 * 4 = 20 bytes.
    npy_intp count = 1;
    for (int i = 0; i < def.rank; ++i) count *= dims[i];
    // memmove: the value may itself be a view of the store.
    std::memmove(def.data, PyArray_DATA(as_array(arr)),
                 static_cast<size_t>(count) * static_cast<size_t>(PyArray_ITEMSIZE(as_array(arr))));
}

PyObject* fortran_getattro(PyObject* self, PyObject* name_obj) noexcept {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        PyFortranObject* fp = as_fortran(self);
        const char* name = py::str_utf8(name_obj);
        if (name == nullptr) throw error_already_set{};
        // Fields with storage and routines were entered when the object was made, so ordinary
        // reads end here. The lookup yields a borrowed reference, hence the extra one taken for
        // the caller.
        if (fp->dict != nullptr) {
            if (PyObject* value = PyDict_GetItemString(fp->dict, name)) return PyRef::borrow(value).release();
        }
        // A field whose entry Python code removed: a fresh view, kept again.
        if (FortranDataDef* def = find_record(fp, name); def && def->rank != -1 && def->data) {
            PyRef view = field_view(*def);
            check_status(PyDict_SetItemString(own_dict(fp), name, view.get()));
            return view.release();
        }
        // This is the live dictionary, not a copy: entries that Python code changes or removes
        // there change what later reads find.
        if (std::strcmp(name, "__dict__") == 0) return PyRef::borrow(own_dict(fp)).release();
        if (std::strcmp(name, "__doc__") == 0) {
            std::string text;
            for (int i = 0; i < fp->len; ++i) text += doc_piece(fp->defs[i]);
            PyRef doc = steal_or_throw(py::str(text));
            check_status(PyDict_SetItemString(own_dict(fp), name, doc.get()));
            return doc.release();
        }
        if (std::strcmp(name, "_cpointer") == 0 && fp->len == 1) {
            PyRef pointer = steal_or_throw(py::pointer_object(fp->defs[0].data));
            check_status(PyDict_SetItemString(own_dict(fp), name, pointer.get()));
            return pointer.release();
        }
        return py::fallback_getattr(self, name_obj);
    });
}

// value null: deletion.
int fortran_setattro(PyObject* self, PyObject* name_obj, PyObject* value) noexcept {
    return boundary<int>(-1, [&]() -> int {
        PyFortranObject* fp = as_fortran(self);
        const char* name = py::str_utf8(name_obj);
        if (name == nullptr) throw error_already_set{};
        // Records are searched before the dictionary, so assigning to a field reaches its storage
        // instead of replacing the cached view, which would cut the attribute off from the store.
        if (FortranDataDef* def = find_record(fp, name)) {
            if (def->rank == -1) raise(PyExc_AttributeError, "over-writing fortran routine");
            if (value == nullptr)
                raise(PyExc_AttributeError, std::string("cannot delete fortran field `") + name + "'");
            if (def->data == nullptr)
                raise(PyExc_AttributeError, std::string("fortran field `") + name + "' has no storage");
            assign_field(*def, value);
            return 0;
        }
        PyObject* dict = own_dict(fp);
        if (value == nullptr) {
            // A missing key leaves KeyError pending, while attribute deletion is expected to fail
            // with AttributeError.
            if (PyDict_DelItemString(dict, name) < 0)
                raise(PyExc_AttributeError, "delete non-existing fortran attribute");
            return 0;
        }
        check_status(PyDict_SetItemString(dict, name, value));
        return 0;
    });
}

// Only the first record decides: an object whose table starts with a field is not callable,
// whatever follows. The wrapper is called outside boundary in a noexcept function, so it must
// report failure by null with an exception set; a C++ exception leaving it would end the process.
PyObject* fortran_call(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    const FortranDataDef& def = as_fortran(self)->defs[0];
    if (def.rank != -1) {
        PyErr_SetString(PyExc_TypeError, "this fortran object is not callable");
        return nullptr;
    }
    if (def.func == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "no function to call");
        return nullptr;
    }
    return def.func(self, args, kwds, def.data);
}

PyObject* fortran_repr(PyObject* self) noexcept {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        // This lookup passes through fortran_getattro. If the name is absent, its exception has to
        // be cleared before a repr is returned, as a result together with a pending exception is
        // an error to the interpreter.
        PyRef name = PyRef::steal(PyObject_GetAttrString(self, "__name__"));
        PyErr_Clear();
        if (name && py::is_str(name.get())) return py::named_repr(name.get());
        return py::str("<fortran object>");
    });
}

// The dictionary can still be null when creation failed halfway. The records belong to the table
// and are left alone.
void fortran_dealloc(PyObject* self) noexcept {
    Py_XDECREF(as_fortran(self)->dict);
    PyObject_Del(self);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject PyFortran_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// A fresh object over len records; its fields are set before anything can
// fail, so that its destruction is always sound.
PyRef new_fortran_object(FortranDataDef* defs, int len) {
    PyFortranObject* fp = PyObject_New(PyFortranObject, &PyFortran_Type);
    if (fp == nullptr) throw error_already_set{};
    fp->len = len;
    fp->defs = defs;
    fp->dict = nullptr;
    // From here obj owns the object, so a failing PyDict_New releases it through fortran_dealloc,
    // which meets a null dict.
    PyRef obj = PyRef::steal(reinterpret_cast<PyObject*>(fp));
    fp->dict = steal_or_throw(PyDict_New()).release();
    return obj;
}

}  // namespace

bool ready_fortran_type() noexcept {
    PyTypeObject& t = PyFortran_Type;
    py::set_type(&t, &PyType_Type);
    t.tp_name = "fortran";
    t.tp_basicsize = sizeof(PyFortranObject);
    t.tp_dealloc = fortran_dealloc;
    t.tp_repr = fortran_repr;
    t.tp_call = fortran_call;
    t.tp_getattro = fortran_getattro;
    t.tp_setattro = fortran_setattro;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    return PyType_Ready(&t) == 0;
}

PyObject* PyFortranObject_New(FortranDataDef* defs, void (*init)()) noexcept {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        // Has to come before the loop below, which skips fields whose data is still null.
        if (init != nullptr) init();
        int len = 0;
        while (defs[len].name != nullptr) ++len;
        if (len == 0) raise(PyExc_SystemError, "krylom: empty definition table");
        PyRef obj = new_fortran_object(defs, len);
        PyObject* dict = as_fortran(obj.get())->dict;
        for (int i = 0; i < len; ++i) {
            FortranDataDef& def = defs[i];
            PyRef attr;
            // The routine object points at this record inside the table and serves it alone.
            if (def.rank == -1)
                attr = steal_or_throw(PyFortranObject_NewAsAttr(&def));
            else if (def.data != nullptr)
                attr = field_view(def);
            else
                continue;
            check_status(PyDict_SetItemString(dict, def.name, attr.get()));
        }
        return obj.release();
    });
}

// The length is fixed at 1, so the record needs no terminating one after it.
PyObject* PyFortranObject_NewAsAttr(FortranDataDef* def) noexcept {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* { return new_fortran_object(def, 1).release(); });
}

// PyDict_SetItemString takes its own reference, so the caller still owns obj afterwards.
int F2PyDict_SetItemString(PyObject* dict, const char* name, PyObject* obj) noexcept {
    if (obj == nullptr) {
        std::fprintf(stderr, "Error loading %s\n", name);
        std::fflush(stderr);
        if (PyErr_Occurred()) {
            PyErr_Print();
            PyErr_Clear();
        }
        return -1;
    }
    return PyDict_SetItemString(dict, name, obj);
}

}  // namespace binding
}  // namespace krylom
