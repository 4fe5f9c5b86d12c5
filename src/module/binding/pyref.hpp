// Ownership of Python objects and the one place where C++ failures become
// Python exceptions.
//
// PyRef owns one reference: steal() takes over a new reference, borrow() adds
// one, release() hands it back to the caller. A Python API failure inside the
// binding throws error_already_set with the exception left pending; every entry
// from CPython runs its body through boundary(), which turns that and every C++
// exception into a pending Python exception and the entry's failure value.
#pragma once

#include "pycompat.hpp"

#include <new>
#include <string>
#include <utility>

#include "../../common/fatal.hpp"

namespace krylom {
namespace binding {

// The module's exception class "krylom.error", made by the module entry.
extern PyObject* krylom_error;

class PyRef {
public:
    PyRef() noexcept = default;
    PyRef(PyRef&& other) noexcept : obj_(other.release()) {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyRef(std::move(other)).swap(*this);
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(obj_); }

    static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
    static PyRef borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return PyRef(obj);
    }

    PyObject* get() const noexcept { return obj_; }
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    void reset() noexcept { PyRef().swap(*this); }
    void swap(PyRef& other) noexcept { std::swap(obj_, other.obj_); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// A Python exception is pending; whoever catches this returns failure to CPython.
struct error_already_set {};

// Takes over a new reference from a Python API call; null means failure.
inline PyRef steal_or_throw(PyObject* obj) {
    if (obj == nullptr) throw error_already_set{};
    return PyRef::steal(obj);
}

// Status of a Python API call that reports failure by a negative value.
inline void check_status(int status) {
    if (status < 0) throw error_already_set{};
}

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw error_already_set{};
}

// Runs body for an entry from CPython. A fatal condition of a numerical
// routine becomes krylom.error with its message; lack of memory MemoryError.
template <class Result, class Body>
Result boundary(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const error_already_set&) {
    } catch (const fatal_error& e) {
        PyErr_SetString(krylom_error, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "krylom: unexpected C++ exception");
    }
    return failure;
}

}  // namespace binding
}  // namespace krylom
