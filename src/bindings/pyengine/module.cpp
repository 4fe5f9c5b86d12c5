// krylom_tools._engine: the Krylov engine on NumPy data.
//
// run(op, v, t, *, m, tol, anorm, ...) -> (w, stats) integrates w = exp(t*A)*v
// for a CSR matrix given as (indptr, indices, data) arrays, which are used in
// place (the index arrays must stay unchanged during the call: krylom_tools
// hands over private copies), or for a Python callable y = f(x). Everything the run needs is
// checked here, with the GIL held; the run itself goes without the GIL, which
// it takes back only to call f, to check for signals and to report progress
// (between steps and between the columns of a long step). Calls from several threads share nothing but the BLAS lock.
//
// Memory: the bytes a run holds besides the caller's arrays (the engine's
// workspace, w, and the binding's staging vector or step records) are counted
// first. More than the machine's physical memory is refused at once with a
// MemoryError naming them (an over-committing kernel would grant the
// allocation and end the process later); below that, a failing allocation is
// refused with the same message. Either happens before the run computes
// anything.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../common/blas.hpp"
#include "../../module/cmat.hpp"
#include "../../solvers/expm.hpp"
#include "../shared.hpp"
#include "../../engine/augmented.hpp"
#include "../../engine/phi_steps.hpp"
#include "../../engine/run.hpp"
#include "../../engine/kernels.hpp"
#include "../../engine/lockstep.hpp"
#include "../../engine/plan.hpp"
#include "../../engine/csr_facts.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace eng = krylom::engine;
using cplx = std::complex<double>;

// The const element type lets read-only NumPy arrays match, and c_contig means that data() can be
// walked as a plain pointer of shape(0) entries. A filled view holds a reference to its array, so
// the pointer stays good for as long as the view lives.
template <class T>
using Vec = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Sets the Python error type(msg) and throws it as a C++ exception.
[[noreturn]] void raise(PyObject* type, const std::string& msg) {
    // nb::python_error takes over whatever error is set at its construction, so the message has to
    // be set first. Both calls use the Python C API: call this with the GIL held, not from inside
    // a gil_scoped_release block.
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

// ---- arrays ---------------------------------------------------------------

// What an argument that is not the array we need is, for the error message.
std::string text(nb::handle h) {
    // PyObject_Str hands over a new reference, which steal takes without raising the count. Null
    // means that the object's own __str__ raised; that exception is passed on as it is.
    nb::object s = nb::steal(PyObject_Str(h.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    return nb::borrow<nb::str>(s).c_str();
}

// Examples of the result: a float32 array of shape (3, 4) gives "2-D float32 array", every second
// entry of a float64 vector gives "non-contiguous 1-D float64 array", and a list gives "<class
// 'list'>". Contiguity is mentioned for 1-D arrays alone, because with another number of
// dimensions that is already the reason for the refusal.
std::string describe(nb::handle h) {
    if (nb::hasattr(h, "dtype") && nb::hasattr(h, "ndim")) {
        const std::string ndim = text(h.attr("ndim"));
        std::string s = ndim + "-D " + text(h.attr("dtype")) + " array";
        if (ndim == "1" && nb::hasattr(h, "flags") &&
            !PyObject_IsTrue(h.attr("flags").attr("c_contiguous").ptr()))
            s = "non-contiguous " + s;
        return s;
    }
    return text(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()))));
}

// Being noreturn, this can stand as the last branch of a chain of exact() tests: the code after
// the chain may rely on one of the views having been filled.
[[noreturn]] void refuse(const char* what, const char* need, nb::handle h) {
    throw nb::value_error((std::string("op: ") + what + " must be a 1-D C-contiguous " + need +
                           " array, got " + describe(h))
                              .c_str());
}

template <class T>
bool exact(nb::handle h, Vec<T>& out) {
    // The false forbids implicit conversion. An array with another dtype, rank or layout gives
    // false instead of a converted copy, which is how the matrix stays uncopied and how the
    // callers find out which dtype they were given.
    return nb::try_cast(h, out, false);
}

// The CSR arrays as given; the matrix is never copied.
struct CsrArgs {
    // One of idx32 and idx64 and one of real and complex are filled; wide_index and complex_data
    // tell which. The other two views stay empty and must not be read. The engine's matrix types
    // take raw pointers from these views, so a CsrArgs has to outlive the run that uses it.
    Vec<std::int64_t> indptr;
    Vec<std::int32_t> idx32;
    Vec<std::int64_t> idx64;
    Vec<double> real;
    Vec<cplx> complex;
    bool wide_index = false;
    bool complex_data = false;
    std::int64_t n = 0;
    std::int64_t nnz = 0;
};

// nb::borrow does not check the type, so op must already be known to be a tuple; the callers test
// PyTuple_Check first. On return the three arrays agree in length, n is at least 1 and indptr[n]
// equals nnz. The inner offsets and the column numbers are still unchecked at that point.
CsrArgs parse_csr(nb::handle op) {
    nb::tuple tup = nb::borrow<nb::tuple>(op);
    if (tup.size() != 3)
        throw nb::value_error("op: a CSR matrix is given as the tuple (indptr, indices, data)");
    CsrArgs c;
    if (!exact(tup[0], c.indptr)) refuse("indptr", "int64", tup[0]);
    if (exact(tup[1], c.idx64))
        c.wide_index = true;
    else if (!exact(tup[1], c.idx32))
        refuse("indices", "int32 or int64", tup[1]);
    if (exact(tup[2], c.complex))
        c.complex_data = true;
    else if (!exact(tup[2], c.real))
        refuse("data", "float64 or complex128", tup[2]);
    if (c.indptr.shape(0) < 2)
        throw nb::value_error("op: indptr needs n + 1 >= 2 entries for a matrix of order n");
    c.n = static_cast<std::int64_t>(c.indptr.shape(0)) - 1;
    // nnz is the length of indices, and data and indptr[n] are then compared with it. With indptr
    // = [0, 2, 3] the order is n = 2, and indices and data must both have exactly 3 entries.
    c.nnz = static_cast<std::int64_t>(c.wide_index ? c.idx64.shape(0) : c.idx32.shape(0));
    const std::int64_t ndata =
        static_cast<std::int64_t>(c.complex_data ? c.complex.shape(0) : c.real.shape(0));
    if (ndata != c.nnz)
        throw nb::value_error(("op: indices has " + std::to_string(c.nnz) + " entries and data " +
                               std::to_string(ndata) + "; they must be equally long")
                                  .c_str());
    // The engine checks the offsets and columns in one pass before the run;
    // that pass reads indices[0 .. indptr[n]), so indptr[n] is checked here.
    const std::int64_t last = c.indptr.data()[c.n];
    if (last != c.nnz)
        throw nb::value_error(("op: indptr[n] = " + std::to_string(last) +
                               " differs from len(indices) = " + std::to_string(c.nnz))
                                  .c_str());
    return c;
}

// The start vector, in place when it is float64 or complex128 and contiguous;
// other real or integer inputs are converted (a vector, never the matrix).
struct VecArgs {
    // One of the two views is filled, as is_complex tells. After a conversion the view holds the
    // converted array, so the VecArgs keeps that copy alive and has to stay in scope until the run
    // has returned.
    Vec<double> real;
    Vec<cplx> complex;
    bool is_complex = false;
    std::int64_t n = 0;
};

// The two casts without conversion come first, so a contiguous complex128 or float64 vector is
// used in place. The rest goes through numpy.asarray and is sorted by dtype kind: the list [1, 2,
// 3] becomes float64, a complex64 vector becomes complex128, and strings or objects are refused.
// The length may still be 0 here; the callers compare or check it.
VecArgs parse_v(nb::handle v) {
    VecArgs a;
    if (nb::try_cast(v, a.complex, false)) {
        a.is_complex = true;
    } else if (nb::try_cast(v, a.real, false)) {
    } else {
        nb::object arr = nb::module_::import_("numpy").attr("asarray")(v);
        const std::string kind = text(arr.attr("dtype").attr("kind"));
        if (kind == "c") {
            a.is_complex = true;
            if (!nb::try_cast(arr, a.complex, true)) throw nb::value_error("v: not a 1-D vector");
        } else if (kind == "f" || kind == "i" || kind == "u" || kind == "b") {
            // With conversion allowed the cast may change the dtype and pack a strided vector, but
            // it does not change the number of dimensions, so a failure is reported as a matter of
            // shape.
            if (!nb::try_cast(arr, a.real, true)) throw nb::value_error("v: not a 1-D vector");
        } else {
            throw nb::value_error(("v: need a real or complex vector, got " + describe(arr)).c_str());
        }
    }
    a.n = static_cast<std::int64_t>(a.is_complex ? a.complex.shape(0) : a.real.shape(0));
    return a;
}

template <class T>
bool all_finite(const T* x, std::int64_t n) {
    // std::real and std::imag also accept a plain double, with imaginary part 0, so one loop
    // serves both scalar types. An empty vector counts as finite; its length has to be checked
    // elsewhere.
    for (std::int64_t i = 0; i < n; ++i)
        if (!std::isfinite(std::real(x[i])) || !std::isfinite(std::imag(x[i]))) return false;
    return true;
}

// Between the repeats of a measuring loop, with the GIL released: true once
// a signal handler has raised (Ctrl-C), looked at about every 0.05 s. The
// loops call it every 16th repeat, so that a product of a few rows is not
// timed with a clock read.
class SignalPoll {
public:
    // When this returns true the Python exception is already set in this thread. The caller must
    // leave its loop, get the GIL back and throw nb::python_error, which picks the exception up.
    // The clock is read before the GIL is asked for, so calls that come before the deadline do not
    // wait for other Python threads.
    bool raised() {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return false;
        next_ = now + kInterval;
        nb::gil_scoped_acquire gil;
        return PyErr_CheckSignals() != 0;
    }

private:
    static constexpr std::chrono::milliseconds kInterval{50};
    // The first deadline lies one interval after construction, so a measuring loop that ends
    // within 50 ms does not take the GIL at all.
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + kInterval;
};

// ---- memory ---------------------------------------------------------------

double physical_memory_bytes() {
    // 0.0 stands for unknown, and check_budget then skips its comparison. The factors are
    // converted before they are multiplied, so the product cannot overflow an integer type.
    const long pages = eng::detail::physical_pages(), page = eng::detail::page_bytes();
    return pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0.0;
}

// ---- the calls back into Python -------------------------------------------

// State shared by the hooks of one run: the progress callable and the first
// Python exception raised by a callback, re-raised when the run has returned.
struct PyHooks {
    nb::object progress;
    // The engine learns just that a callback failed or asked to stop. The exception itself waits
    // here until run_without_gil finds it, so the object has to live until that function has
    // finished.
    std::optional<nb::python_error> error;

    // Between steps or columns, with the GIL released: signals, then
    // progress. Returns false to end the run (w stays the value at t_reached).
    bool poll(double t_reached, long steps) noexcept {
        // The engine calls this from code that runs without the GIL, so the GIL is taken before
        // the first Python call. The function is noexcept: each exception has to be stored in
        // error and turned into false, since one that escaped would end the process.
        nb::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {
            // emplace() builds the nb::python_error from the error that PyErr_CheckSignals has
            // just set, for instance KeyboardInterrupt, and clears it from the interpreter. No
            // Python error is left pending while the engine winds down.
            error.emplace();
            return false;
        }
        if (progress.is_valid() && !progress.is_none()) {
            try {
                nb::object r = progress(t_reached, steps);
                // The test is for the object False itself, not for a false value. A progress
                // function without a return statement gives None and the run goes on, as it does
                // for 0.
                if (r.is(nb::handle(Py_False))) return false;
            } catch (nb::python_error& e) {
                error.emplace(std::move(e));
                return false;
            } catch (const std::exception& e) {
                // A C++ exception has no Python error behind it, so one is set first for emplace()
                // to take up. Without that step the run would end with nothing to report to the
                // caller.
                PyErr_SetString(PyExc_RuntimeError, e.what());
                error.emplace();
                return false;
            }
        }
        return true;
    }
};

// y := f(x) for a Python callable f. The engine's x is shown to f as a
// read-only NumPy array over a staging copy that Python owns, so that an x
// which f keeps beyond the call never points into the engine's workspace.
template <class Scalar>
struct PyOperator {
    nb::object f;
    std::int64_t n = 0;
    PyHooks* hooks = nullptr;
    // A borrowed pointer into memory that stage_array owns. make_stage sets both together, and
    // apply writes through this pointer what f then sees through the read-only array.
    Scalar* stage = nullptr;  // the data of stage_array
    nb::object stage_array;

    // Data goes from x to stage, through f, and from its result to y, so Python code touches
    // neither of the engine's two vectors. The same stage array is shown at every call. Whatever
    // goes wrong ends as a stored exception and the return value 1.
    int apply(const Scalar* x, Scalar* y) const noexcept {
        nb::gil_scoped_acquire gil;
        try {
            std::memcpy(stage, x, static_cast<std::size_t>(n) * sizeof(Scalar));
            nb::object r = f(stage_array);
            Vec<Scalar> out;
            if (!nb::try_cast(r, out, false)) {
                nb::object arr = nb::module_::import_("numpy").attr("asarray")(r);
                // Tested before the converting cast so that the message names the complex result
                // and not a wrong shape. For a callable the scalar type of the run is that of v
                // alone, so an operator with complex values needs a complex v from the start.
                if (std::is_same_v<Scalar, double> &&
                    text(arr.attr("dtype").attr("kind")) == "c")
                    raise(PyExc_ValueError, "op(x) returned a complex vector in a real run");
                if (!nb::try_cast(arr, out, true))
                    raise(PyExc_ValueError, "op(x) must return a vector of length " +
                                                std::to_string(n) + ", got " + describe(arr));
            }
            // The memcpy below reads n entries from the result, so the length must be settled
            // first. This covers both the result used as returned and the converted one.
            if (static_cast<std::int64_t>(out.shape(0)) != n)
                raise(PyExc_ValueError, "op(x) must return a vector of length " + std::to_string(n) +
                                            ", got length " + std::to_string(out.shape(0)));
            std::memcpy(y, out.data(), static_cast<std::size_t>(n) * sizeof(Scalar));
        } catch (nb::python_error& e) {
            // The GIL was taken outside the try block, so it is still held in both handlers, where
            // the exception is moved or a Python error is set.
            hooks->error.emplace(std::move(e));
            return 1;
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            hooks->error.emplace();
            return 1;
        }
        return 0;
    }

    // The engine's callback: 0 on success; nonzero ends the run, the Python
    // exception being kept in PyHooks::error.
    static int call(void* self, const Scalar* x, Scalar* y) noexcept {
        return static_cast<const PyOperator*>(self)->apply(x, y);
    }
};

// A staging vector of n scalars owned by a read-only NumPy array.
template <class Scalar>
nb::object make_stage(std::int64_t n, Scalar*& data) {
    // Until the capsule below exists nothing else owns this memory, so the null test comes
    // directly after malloc. From the capsule on, the memory is freed when the last array that
    // refers to it goes, which may be after the run if f has kept its x.
    data = static_cast<Scalar*>(std::malloc(static_cast<std::size_t>(n) * sizeof(Scalar)));
    if (data == nullptr) throw std::bad_alloc();
    // The array is handed to Python code, so it starts with defined contents even before the first
    // product has filled it.
    std::fill(data, data + n, Scalar(0));
    nb::capsule owner(data, [](void* p) noexcept { std::free(p); });
    const std::size_t shape[1] = {static_cast<std::size_t>(n)};
    return nb::cast(nb::ndarray<nb::numpy, const Scalar, nb::ndim<1>>(data, 1, shape, owner));
}

// ---- the run --------------------------------------------------------------

struct Request {
    // The settings are a copy, taken when the Request is built: a change made to the original
    // afterwards has no effect on the run. hooks is borrowed and points at a PyHooks in the frame
    // of the function that Python called.
    double t;
    eng::Settings settings;
    PyHooks* hooks;
    bool collect_steps;
};

// Bytes the run will hold besides the caller's arrays: the engine's
// workspace, w, and what the binding adds (the staging vector of a callable,
// the step records). Refused before anything is allocated when it cannot be
// counted or exceeds the machine's physical memory.
struct Budget {
    // An integer, where UINT64_MAX is reserved for a size that cannot be counted. The other
    // amounts are doubles, so adding them up cannot wrap around; the total serves for a comparison
    // and for the message.
    std::uint64_t workspace = 0;
    double result = 0.0, extra = 0.0;
    double total() const { return static_cast<double>(workspace) + result + extra; }
};

// For a real callable run with n = 1000 the result takes 8000 bytes and the staging vector another
// 8000, so without step records the message says "result and buffers 16000". raise() needs the
// GIL, so call this after a released section has ended.
[[noreturn]] void no_memory(const Budget& b, const std::string& why) {
    char buf[400];
    if (b.workspace == UINT64_MAX) {
        std::snprintf(buf, sizeof buf,
                      "the run's workspace is too large to count (more than 2^64 bytes) %s",
                      why.c_str());
    } else {
        std::snprintf(buf, sizeof buf,
                      "the run needs %.0f bytes (workspace %llu, result and buffers %.0f) %s",
                      b.total(), static_cast<unsigned long long>(b.workspace), b.result + b.extra,
                      why.c_str());
    }
    raise(PyExc_MemoryError, buf);
}

void check_budget(const Budget& b) {
    // The reserved value is tested before total() is used. As a number it would be about 1.8e19,
    // and the message would print it as though it were a real count.
    if (b.workspace == UINT64_MAX) no_memory(b, "");
    const double physical = physical_memory_bytes();
    // A physical size of 0 means that the machine did not tell, and then there is no upper limit
    // here: a failing allocation later on is what stops the run.
    if (physical > 0.0 && b.total() > physical) {
        char why[96];
        std::snprintf(why, sizeof why, "and the machine has %.0f", physical);
        no_memory(b, why);
    }
}

// The engine's hooks for a run: signals and the progress callable, through
// PyHooks::poll.
eng::Hooks python_hooks(PyHooks* py) {
    eng::Hooks hooks;
    // A lambda without captures converts to the plain function pointer the engine stores, so the
    // PyHooks has to travel through the context pointer. It must stay alive for as long as the
    // returned hooks are in use. The step buffer is left for the caller to set.
    hooks.progress = [](void* ctx, double t_reached, long n_steps) noexcept {
        return static_cast<PyHooks*>(ctx)->poll(t_reached, n_steps);
    };
    hooks.progress_ctx = py;
    return hooks;
}

// call() (an engine run) with the GIL released. Its exceptions are rethrown
// with the GIL held, for the module's translator; a callback's Python
// exception comes first, then MemoryError for memory that could not be had.
template <class Call>
void run_without_gil(Call&& call, PyHooks* py, Budget& budget) {
    // Failures are only noted while the GIL is released and are thrown after the block, because
    // building a Python exception needs the GIL. At most one of the handlers runs, so the flag and
    // failure are not both set.
    bool no_memory_left = false;
    std::exception_ptr failure;
    {
        nb::gil_scoped_release nogil;
        try {
            call();
        } catch (const eng::WorkspaceTooLarge& e) {
            no_memory_left = true;
            // The engine's own figure replaces the one counted beforehand, so the message below
            // names the size that was actually refused. This is why budget is taken by reference.
            budget.workspace = e.bytes();
        } catch (const std::bad_alloc&) {
            no_memory_left = true;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Tested first, and also when call() returned normally: a run that poll() stopped on Ctrl-C
    // may end like any other, and this stored exception is then the only sign of it. Another
    // exception raised by the same stop gives way to the Python one.
    if (py->error) {
        nb::python_error e = std::move(*py->error);
        py->error.reset();
        throw e;
    }
    if (no_memory_left) no_memory(budget, "and they cannot be allocated");
    if (failure) std::rethrow_exception(failure);
}

// Runs the engine for one operator type with the GIL released and hands back
// (w, stats); every failure becomes its Python exception, with nothing left
// allocated.
template <class Scalar, class Op>
nb::tuple execute(const Op& op, std::int64_t n, const Scalar* v, const Request& rq, Budget budget) {
    // Room for every step the run may take is reserved before it starts. The conversion to an
    // unsigned size relies on max_steps being at least 1, which run_settings has checked.
    const std::size_t records =
        rq.collect_steps ? static_cast<std::size_t>(rq.settings.max_steps) : 0;
    budget.result = static_cast<double>(n) * sizeof(Scalar);
    // Added, not assigned: for a callable, extra already holds the staging vector. The budget came
    // in by value, so the caller's figures stay as they were.
    budget.extra += static_cast<double>(records) * sizeof(eng::StepRecord);
    check_budget(budget);

    Scalar* w = static_cast<Scalar*>(std::malloc(static_cast<std::size_t>(n) * sizeof(Scalar)));
    if (w == nullptr) no_memory(budget, "and they cannot be allocated");
    // The capsule takes over w straight after the allocation, so each throw that follows, from the
    // step records or from the run, frees the memory without a handler of its own.
    nb::capsule owner(w, [](void* p) noexcept { std::free(p); });
    std::vector<eng::StepRecord> steps;
    try {
        steps.resize(records);
    } catch (const std::bad_alloc&) {
        no_memory(budget, "and they cannot be allocated");
    }

    eng::Hooks hooks = python_hooks(rq.hooks);
    if (rq.collect_steps) {
        // The engine writes through this pointer, so steps must not be resized between here and
        // run_stats below, which reads the records from the same storage.
        hooks.steps = steps.data();
        hooks.steps_capacity = static_cast<long>(steps.size());
    }
    eng::Stats stats{};
    run_without_gil([&] { stats = eng::run<Scalar>(op, n, v, w, rq.t, rq.settings, hooks); }, rq.hooks, budget);
    const std::size_t shape[1] = {static_cast<std::size_t>(n)};
    // The array uses w itself and shares the capsule, so the result is not copied. When this
    // function returns, the array is what keeps the memory alive.
    nb::object wa = nb::cast(nb::ndarray<nb::numpy, Scalar, nb::ndim<1>>(w, 1, shape, owner));
    return nb::make_tuple(wa,
                          krylom::bindings::run_stats(stats, steps.data(), static_cast<long>(steps.size())));
}

template <class Scalar>
std::uint64_t engine_workspace(std::int64_t n, const eng::Settings& s) {
    // The last argument tells the counting function whether the basis holds complex scalars. It
    // follows the scalar type of the run and not that of the matrix: a real matrix with a complex
    // v needs a complex workspace.
    return eng::workspace_bytes(n, s.m, s.basis, std::is_same_v<Scalar, cplx>);
}

template <class Value, class Index, class Scalar>
nb::tuple run_csr(const CsrArgs& c, const Vec<Index>& indices, const Vec<Value>& data,
                  const Scalar* v, const Request& rq) {
    // Value and Index come from the matrix arrays and Scalar from v, so a real matrix can be
    // applied to a complex vector without widening its entries. The matrix object below carries
    // bare pointers into the caller's views.
    Budget b;
    b.workspace = engine_workspace<Scalar>(c.n, rq.settings);
    const eng::Csr<Value, Index> op{c.n, c.indptr.data(), indices.data(), data.data()};
    return execute<Scalar>(op, c.n, v, rq, b);
}

template <class Scalar>
nb::tuple run_callable(nb::object f, std::int64_t n, const Scalar* v, const Request& rq) {
    Budget b;
    b.workspace = engine_workspace<Scalar>(n, rq.settings);
    b.extra = static_cast<double>(n) * sizeof(Scalar);  // the staging vector
    // This first check covers the staging vector before it is allocated. execute() checks again,
    // once the result and the step records have been added.
    check_budget(b);
    PyOperator<Scalar> pyop;
    pyop.f = std::move(f);
    pyop.n = n;
    pyop.hooks = rq.hooks;
    try {
        pyop.stage_array = make_stage<Scalar>(n, pyop.stage);
    } catch (const std::bad_alloc&) {
        no_memory(b, "and they cannot be allocated");
    }
    // The callback is a function with an untyped pointer to pyop, which lives in this frame. That
    // is sufficient because execute() returns only after the engine has finished with it.
    const eng::Callback<Scalar> op{&PyOperator<Scalar>::call, &pyop};
    return execute<Scalar>(op, n, v, rq, b);
}

// The settings of a run from its arguments, refused in this order: the
// names (basis, norm, shape, control, dimension), then m and max_steps, which
// size what is counted and allocated before the run (the engine checks every
// setting again).
eng::Settings run_settings(int m, double tol, double anorm, const std::string& basis, const std::string& norm,
                           const std::string& shape, long max_steps, const std::string& control,
                           const std::string& dimension, double shift) {
    eng::Settings s = krylom::bindings::settings_from(m, tol, anorm, basis, norm, shape, max_steps);
    if (control != "adaptive" && control != "krylom")
        throw nb::value_error(("control must be 'adaptive' or 'krylom', not '" + control + "'").c_str());
    // The test above has left just two names, so whatever is not "adaptive" is "krylom" here.
    s.adaptive = control == "adaptive";
    s.adaptive_dimension = krylom::bindings::parse_dimension(dimension);
    s.shift = shift;
    if (m < 1) raise(PyExc_ValueError, "m must be at least 1");
    // max_steps is turned into an unsigned count of records later on, where a negative value would
    // become enormous. The refusal at this point gives a plain reason instead of a memory error.
    if (max_steps < 1) raise(PyExc_ValueError, "max_steps must be at least 1");
    return s;
}

void check_progress(const nb::object& progress) {
    // Refused here because the engine calls progress only from time to time: a wrong type would
    // otherwise show up in the middle of a long run, and in a short one perhaps not at all.
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        raise(PyExc_TypeError, "progress must be None or a callable");
}

// The cheap checks of settings and types come first, then the arrays, then the scan of v. The rest
// selects the one template instance that fits: callable or CSR, index width, matrix type and
// scalar type of the run. hooks, v, c and v_wide stay in this frame because the engine works on
// pointers to them.
nb::tuple run(nb::object op, nb::handle v_in, double t, int m, double tol, double anorm,
              const std::string& basis, const std::string& norm, const std::string& shape,
              long max_steps, nb::object progress, bool collect_steps, int threads,
              const std::string& control, double shift, const std::string& dimension) {
    eng::Settings s = run_settings(m, tol, anorm, basis, norm, shape, max_steps, control, dimension, shift);
    // Set before the Request below copies the settings; later it would be lost.
    s.threads = threads;
    check_progress(progress);

    PyHooks hooks;
    hooks.progress = std::move(progress);
    const Request rq{t, s, &hooks, collect_steps};

    VecArgs v = parse_v(v_in);
    const bool tuple_op = PyTuple_Check(op.ptr());
    if (!tuple_op && !PyCallable_Check(op.ptr()))
        raise(PyExc_TypeError, "op must be a tuple (indptr, indices, data) or a callable y = f(x)");
    CsrArgs c;
    if (tuple_op) {
        c = parse_csr(op);
        if (v.n != c.n)
            raise(PyExc_ValueError, "v has " + std::to_string(v.n) + " entries for a matrix of order " +
                                        std::to_string(c.n));
    } else if (v.n < 1) {
        // A callable has no order of its own, so the length of v defines n and must be at least 1.
        // In the CSR case this follows from n >= 1 in parse_csr and the equality just tested.
        raise(PyExc_ValueError, "v must not be empty");
    }
    // The engine's error for a product that is not finite puts the blame on A. Ruling out such
    // entries in v beforehand is what makes that message true for the first product.
    const bool finite =
        v.is_complex ? all_finite(v.complex.data(), v.n) : all_finite(v.real.data(), v.n);
    if (!finite) raise(PyExc_ValueError, "v must be finite");
    // The run is complex as soon as v or the matrix data is. For a callable v alone decides, since
    // nothing is known about its values before the first call.
    const bool is_complex = v.is_complex || (tuple_op && c.complex_data);
    // A real v for a complex run is widened: a copy of the vector, not of A.
    std::vector<cplx> v_wide;
    if (is_complex && !v.is_complex) v_wide.assign(v.real.data(), v.real.data() + v.n);
    // Meant for the complex branches alone. In a real run v_wide is empty and this pointer must
    // not be read; those branches take v.real.data() instead.
    const cplx* vc = v.is_complex ? v.complex.data() : v_wide.data();

    if (!tuple_op) {
        if (is_complex) return run_callable<cplx>(op, v.n, vc, rq);
        return run_callable<double>(op, v.n, v.real.data(), rq);
    }
    // The explicit template argument names the type of the matrix entries; index and scalar types
    // are deduced from the arguments. A real matrix in a complex run therefore goes through
    // run_csr<double> with the complex pointer vc, in the branch after this one.
    if (c.complex_data) {
        return c.wide_index ? run_csr<cplx>(c, c.idx64, c.complex, vc, rq)
                            : run_csr<cplx>(c, c.idx32, c.complex, vc, rq);
    }
    if (is_complex) {
        return c.wide_index ? run_csr<double>(c, c.idx64, c.real, vc, rq)
                            : run_csr<double>(c, c.idx32, c.real, vc, rq);
    }
    return c.wide_index ? run_csr<double>(c, c.idx64, c.real, v.real.data(), rq)
                        : run_csr<double>(c, c.idx32, c.real, v.real.data(), rq);
}

// w = exp(t*M) v for the augmented operator M = [[A, W], [0, J]] of order
// n + p (augmented.hpp): op the CSR matrix A, source the n x p block W as one
// contiguous column-major vector of n*p entries, complex when v is; v of
// length n + p.
// steps: by the phi steps on A's own Krylov space (phi_steps.hpp; basis and
// shape then those of A), else as one operator of order n + p.
nb::tuple augmented_call(bool steps, nb::object op, nb::handle source, nb::handle v_in, double t, int m,
                         double tol, double anorm, const std::string& basis, const std::string& norm,
                         const std::string& shape, long max_steps, nb::object progress, bool collect_steps,
                         int threads, double shift, const std::string& dimension) {
    // The control is fixed to "adaptive", as neither of the two Python functions built on this one
    // has a control argument. The other names and limits are checked as for run().
    eng::Settings s = run_settings(m, tol, anorm, basis, norm, shape, max_steps, "adaptive", dimension, shift);
    s.threads = threads;
    check_progress(progress);
    if (!PyTuple_Check(op.ptr())) raise(PyExc_TypeError, "op must be a tuple (indptr, indices, data)");
    PyHooks hooks;
    hooks.progress = std::move(progress);
    const Request rq{t, s, &hooks, collect_steps};
    const CsrArgs c = parse_csr(op);
    VecArgs v = parse_v(v_in);
    // The number of source columns is not passed in but follows from the lengths: a matrix of
    // order 100 and a v of 103 entries give p = 3, and source must then hold 300 entries. A v no
    // longer than n leaves no column and is refused.
    const std::int64_t p = v.n - c.n;
    if (p < 1)
        raise(PyExc_ValueError, "v has " + std::to_string(v.n) + " entries; the augmented operator of a matrix of order " +
                                    std::to_string(c.n) + " needs more");
    const bool finite = v.is_complex ? all_finite(v.complex.data(), v.n) : all_finite(v.real.data(), v.n);
    if (!finite) raise(PyExc_ValueError, "v must be finite");
    // Unlike run(), this function does not widen a real v. The scalar type is that of v, and
    // source must have the same one, so a complex matrix calls for complex input throughout.
    if (c.complex_data && !v.is_complex) raise(PyExc_ValueError, "v must be complex for a complex matrix");
    Vec<double> w_real;
    Vec<cplx> w_complex;
    // No conversion takes place here either: a float64 source with a complex v is refused, and the
    // message names the dtype that is needed.
    const bool ok = v.is_complex ? exact(source, w_complex) : exact(source, w_real);
    if (!ok) refuse("source", v.is_complex ? "complex128" : "float64", source);
    const std::int64_t len = static_cast<std::int64_t>(v.is_complex ? w_complex.shape(0) : w_real.shape(0));
    if (len != c.n * p)
        raise(PyExc_ValueError, "source has " + std::to_string(len) + " entries, not n * p = " +
                                    std::to_string(c.n * p));
    const std::int64_t n = v.n;
    // S is read off the pointer type of x, and one body then serves all six pairs of matrix and
    // scalar type below: four with a complex v, two with a real one. The aliases strip const and
    // references so that the engine's templates get the plain matrix type.
    auto go = [&](const auto& a, const auto* w, const auto* x) {
        using S = std::remove_const_t<std::remove_pointer_t<decltype(x)>>;
        Budget b;
        b.workspace = engine_workspace<S>(n, rq.settings);
        const eng::Augmented<std::remove_const_t<std::remove_reference_t<decltype(a)>>, S> aug{a, p, w};
        if (steps) {
            // The phi steps work on a basis for A of order c.n and not on one for the whole
            // operator, so their own count replaces the one above. The result still has n = c.n +
            // p entries in both cases, which is the length given to execute().
            b.workspace = eng::phi_steps_bytes(c.n, static_cast<int>(p), rq.settings.m, rq.settings.basis,
                                               std::is_same_v<S, cplx>);
            return execute<S>(eng::PhiSteps<std::remove_const_t<std::remove_reference_t<decltype(a)>>, S>{aug}, n, x, rq, b);
        }
        return execute<S>(aug, n, x, rq, b);
    };
    if (v.is_complex) {
        const cplx* x = v.complex.data();
        const cplx* w = w_complex.data();
        if (c.complex_data)
            return c.wide_index ? go(eng::CsrComplex64{c.n, c.indptr.data(), c.idx64.data(), c.complex.data()}, w, x)
                                : go(eng::CsrComplex32{c.n, c.indptr.data(), c.idx32.data(), c.complex.data()}, w, x);
        return c.wide_index ? go(eng::CsrReal64{c.n, c.indptr.data(), c.idx64.data(), c.real.data()}, w, x)
                            : go(eng::CsrReal32{c.n, c.indptr.data(), c.idx32.data(), c.real.data()}, w, x);
    }
    // Two index widths are all that is left here, because complex matrix data with a real v was
    // refused above.
    const double* x = v.real.data();
    const double* w = w_real.data();
    return c.wide_index ? go(eng::CsrReal64{c.n, c.indptr.data(), c.idx64.data(), c.real.data()}, w, x)
                        : go(eng::CsrReal32{c.n, c.indptr.data(), c.idx32.data(), c.real.data()}, w, x);
}

nb::tuple run_augmented(nb::object op, nb::handle source, nb::handle v_in, double t, int m, double tol,
                        double anorm, const std::string& basis, const std::string& norm,
                        const std::string& shape, long max_steps, nb::object progress, bool collect_steps,
                        int threads, double shift, const std::string& dimension) {
    return augmented_call(false, op, source, v_in, t, m, tol, anorm, basis, norm, shape, max_steps, progress,
                          collect_steps, threads, shift, dimension);
}

nb::tuple run_phi_steps(nb::object op, nb::handle source, nb::handle v_in, double t, int m, double tol,
                        double anorm, const std::string& basis, const std::string& norm,
                        const std::string& shape, long max_steps, nb::object progress, bool collect_steps,
                        int threads, double shift, const std::string& dimension) {
    // Checked before any argument is parsed. The Python default for this function is 'relative',
    // so the error reaches only callers who name another norm.
    if (norm != "relative") throw nb::value_error("the phi steps need norm='relative'");
    return augmented_call(true, op, source, v_in, t, m, tol, anorm, basis, norm, shape, max_steps, progress,
                          collect_steps, threads, shift, dimension);
}

// exp(H) of a small dense m x m matrix given column by column (m*m entries),
// by the (6, 6) Pade approximant with scaling and squaring; (exp(H) in the
// same order, squarings). H must not be 0.
template <class S>
nb::tuple padm_of(const Vec<S>& h, int m) {
    // Computed in 64 bits: with m = 50000 the product is 2,500,000,000, more than an int can hold,
    // and the comparison with the length of h would otherwise be made with a wrapped value.
    const std::int64_t mm = static_cast<std::int64_t>(m) * m;
    if (m < 1 || static_cast<std::int64_t>(h.shape(0)) != mm)
        raise(PyExc_ValueError, "H must hold m * m entries for m >= 1");
    constexpr int kDegree = 6;
    // The workspace for m = 3 is 4*9 + 7 = 43 scalars. gpadm takes this length as an int, hence
    // the limit on the next line: the largest m that passes is 23170.
    const std::int64_t lwsp = 4 * mm + kDegree + 1;
    if (lwsp > 0x7fffffff) raise(PyExc_ValueError, "H is too large for the small exponential");
    std::vector<S> wsp(static_cast<std::size_t>(lwsp));
    std::vector<int> ipiv(static_cast<std::size_t>(m));
    int pos = 0, nsq = 0, iflag = 0;
    krylom::gpadm(kDegree, m, 1.0, h.data(), m, wsp.data(), static_cast<int>(lwsp), ipiv.data(), pos, nsq,
                  iflag);
    S* out = static_cast<S*>(std::malloc(static_cast<std::size_t>(mm) * sizeof(S)));
    if (out == nullptr) throw std::bad_alloc();
    nb::capsule owner(out, [](void* q) noexcept { std::free(q); });
    // gpadm reports where its result starts as a 1-based position, so pos = 10 means wsp[9]. The
    // m*m entries are copied out because wsp is freed on return, while out goes on living in the
    // returned array.
    std::copy(wsp.begin() + (pos - 1), wsp.begin() + (pos - 1) + mm, out);
    const std::size_t shape[1] = {static_cast<std::size_t>(mm)};
    return nb::make_tuple(nb::cast(nb::ndarray<nb::numpy, S, nb::ndim<1>>(out, 1, shape, owner)), nsq);
}

nb::tuple padm(nb::handle h, int m) {
    Vec<double> hr;
    Vec<cplx> hc;
    // No conversion is tried, and refuse() does not return, so the function needs no value after
    // its last line.
    if (exact(h, hc)) return padm_of(hc, m);
    if (exact(h, hr)) return padm_of(hr, m);
    refuse("H", "float64 or complex128", h);
}

// ---- several vectors in lockstep ------------------------------------------

template <class T>
using Block = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

template <class T>
using OutBlock = nb::ndarray<T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// The caller's (k, n) block for the results, or null where none was given.
template <class Scalar>
Scalar* out_block(nb::handle out, std::int64_t k, std::int64_t n, const Scalar* v) {
    // Null tells the caller to allocate the block itself. Otherwise the returned pointer belongs
    // to the caller's array: the local view o is gone after the return, but out is still held by
    // the Python call.
    if (out.is_none()) return nullptr;
    OutBlock<Scalar> o;
    // A conversion here would be wrong in a quiet way: the results would land in a temporary copy,
    // and the caller's array would stay as it was.
    if (!nb::try_cast(out, o, false))
        raise(PyExc_ValueError, std::string("out must be a writable 2-D C-contiguous ") +
                                    (krylom::kIsComplex<Scalar> ? "complex128" : "float64") + " array, got " +
                                    describe(out));
    if (static_cast<std::int64_t>(o.shape(0)) != k || static_cast<std::int64_t>(o.shape(1)) != n)
        raise(PyExc_ValueError, "out must be of shape (" + std::to_string(k) + ", " + std::to_string(n) +
                                    "), got " + describe(out));
    Scalar* p = o.data();
    const std::uintptr_t bytes = static_cast<std::uintptr_t>(n) * static_cast<std::uintptr_t>(k) * sizeof(Scalar);
    const auto a = reinterpret_cast<std::uintptr_t>(p), b = reinterpret_cast<std::uintptr_t>(v);
    // Both blocks have the same size, so they are apart exactly when one ends at or before the
    // start of the other. With V at address 1000 and 80 bytes long, an out at 1080 is accepted and
    // one at 1072 refused. The addresses are compared as integers because ordering pointers into
    // unrelated arrays has no defined meaning.
    if (a < b + bytes && b < a + bytes) raise(PyExc_ValueError, "out must not overlap V");
    return p;
}

template <class Scalar, class Value, class Index>
nb::tuple lockstep_csr(const CsrArgs& c, const Vec<Index>& indices, const Vec<Value>& data, const Scalar* v,
                       int k, const Request& rq, long budget, nb::handle out) {
    const std::int64_t n = c.n;
    const std::size_t records = rq.collect_steps ? static_cast<std::size_t>(rq.settings.max_steps) : 0;
    Budget b;
    // The division tests for overflow before the multiplication is made. With k = 4 a workspace
    // above 4611686018427387903 bytes would wrap around and look small, so it is given the
    // reserved value for "too large to count". k is at least 1, so the division is defined.
    const std::uint64_t one = engine_workspace<Scalar>(n, rq.settings);
    b.workspace = one == UINT64_MAX || one > UINT64_MAX / static_cast<std::uint64_t>(k)
                      ? UINT64_MAX
                      : one * static_cast<std::uint64_t>(k);
    b.result = static_cast<double>(n) * k * sizeof(Scalar);
    b.extra = static_cast<double>(records) * k * sizeof(eng::StepRecord);
    check_budget(b);
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(k);
    // Comes after the budget check and only examines the array. A run that is refused up to this
    // point leaves the caller's block unchanged.
    Scalar* w = out_block<Scalar>(out, k, n, v);
    // Stays empty when the results go into the caller's block, which has its own owner. It is set
    // only for memory that is allocated here.
    nb::capsule owner;
    if (w == nullptr) {
        w = static_cast<Scalar*>(std::malloc(count * sizeof(Scalar)));
        if (w == nullptr) no_memory(b, "and they cannot be allocated");
        owner = nb::capsule(w, [](void* p) noexcept { std::free(p); });
    }
    std::vector<eng::StepRecord> steps;
    std::vector<const Scalar*> vs(static_cast<std::size_t>(k));
    std::vector<Scalar*> ws(static_cast<std::size_t>(k));
    std::vector<eng::StepRecord*> sp(static_cast<std::size_t>(k), nullptr);
    std::vector<eng::Stats> stats(static_cast<std::size_t>(k));
    try {
        // One flat array serves all rows, each with room for max_steps records. With k = 3 and
        // max_steps = 500 it has 1500 entries, and the row with q = 2 starts at 1000. When no
        // steps are collected it is empty and the pointers in sp stay null.
        steps.resize(records * static_cast<std::size_t>(k));
    } catch (const std::bad_alloc&) {
        no_memory(b, "and they cannot be allocated");
    }
    for (int q = 0; q < k; ++q) {
        // Row q starts q*n entries into the block. The conversion to size_t comes before the
        // multiplication, which is therefore done in the wide type.
        vs[q] = v + static_cast<std::size_t>(q) * n;
        ws[q] = w + static_cast<std::size_t>(q) * n;
        if (records) sp[q] = steps.data() + records * static_cast<std::size_t>(q);
    }
    // One set of hooks serves all k integrations, with a single progress call for them together.
    // The step records do not go through the hooks here but through sp, one pointer for each row.
    const eng::Hooks hooks = python_hooks(rq.hooks);
    const eng::Csr<Value, Index> op{n, c.indptr.data(), indices.data(), data.data()};
    run_without_gil(
        [&] {
            eng::run_lockstep<Scalar>(op, k, vs.data(), ws.data(), rq.t, rq.settings, budget, hooks, sp.data(),
                                      static_cast<long>(records), stats.data());
        },
        rq.hooks, b);
    const std::size_t shape[2] = {static_cast<std::size_t>(k), static_cast<std::size_t>(n)};
    // With out given, that same object is returned and no new array is made around its memory.
    // Otherwise the new array shares the capsule, which frees the block when the array goes.
    nb::object wa = out.is_none() ? nb::cast(nb::ndarray<nb::numpy, Scalar, nb::ndim<2>>(w, 2, shape, owner))
                                  : nb::borrow(out);
    nb::list all;
    for (int q = 0; q < k; ++q)
        all.append(krylom::bindings::run_stats(stats[q], sp[q], static_cast<long>(records)));
    return nb::make_tuple(wa, all);
}

nb::tuple run_lockstep(nb::object op, nb::handle v_in, double t, int m, double tol, double anorm,
                       const std::string& basis, const std::string& norm, const std::string& shape,
                       long max_steps, long budget, nb::object progress, bool collect_steps,
                       const std::string& control, double shift, const std::string& dimension,
                       nb::object out) {
    const eng::Settings s =
        run_settings(m, tol, anorm, basis, norm, shape, max_steps, control, dimension, shift);
    if (budget < 1) raise(PyExc_ValueError, "budget must be at least 1");
    check_progress(progress);
    if (!PyTuple_Check(op.ptr())) raise(PyExc_TypeError, "op must be a tuple (indptr, indices, data)");
    PyHooks hooks;
    hooks.progress = std::move(progress);
    const Request rq{t, s, &hooks, collect_steps};
    const CsrArgs c = parse_csr(op);
    Block<double> vr;
    Block<cplx> vc;
    // Complex is tried first, and the real view only if that fails. Neither cast converts, so a
    // list of rows or a float32 block is refused here, although run() would accept such a vector.
    const bool is_complex = nb::try_cast(v_in, vc, false);
    if (!is_complex && !nb::try_cast(v_in, vr, false))
        raise(PyExc_ValueError, "V must be a 2-D C-contiguous float64 or complex128 array (k, n), got " +
                                    describe(v_in));
    const std::int64_t k = static_cast<std::int64_t>(is_complex ? vc.shape(0) : vr.shape(0));
    const std::int64_t n = static_cast<std::int64_t>(is_complex ? vc.shape(1) : vr.shape(1));
    if (n != c.n)
        raise(PyExc_ValueError, "V has rows of " + std::to_string(n) + " entries for a matrix of order " +
                                    std::to_string(c.n));
    // The upper bound of 1048576 rows makes the narrowing of k to int below exact, and the lower
    // bound keeps lockstep_csr from dividing by zero in its size check.
    if (k < 1 || k > 1 << 20) raise(PyExc_ValueError, "V must have 1 .. 2**20 rows");
    // As in the augmented run, the scalar type is that of V, and real rows are not widened. This
    // leaves six combinations for the dispatch below.
    if (c.complex_data && !is_complex) raise(PyExc_ValueError, "V must be complex for a complex matrix");
    const bool finite = is_complex ? all_finite(vc.data(), n * k) : all_finite(vr.data(), n * k);
    if (!finite) raise(PyExc_ValueError, "v must be finite");
    const int kk = static_cast<int>(k);
    if (c.complex_data)
        return c.wide_index ? lockstep_csr<cplx>(c, c.idx64, c.complex, vc.data(), kk, rq, budget, out)
                            : lockstep_csr<cplx>(c, c.idx32, c.complex, vc.data(), kk, rq, budget, out);
    if (is_complex)
        return c.wide_index ? lockstep_csr<cplx>(c, c.idx64, c.real, vc.data(), kk, rq, budget, out)
                            : lockstep_csr<cplx>(c, c.idx32, c.real, vc.data(), kk, rq, budget, out);
    return c.wide_index ? lockstep_csr<double>(c, c.idx64, c.real, vr.data(), kk, rq, budget, out)
                        : lockstep_csr<double>(c, c.idx32, c.real, vr.data(), kk, rq, budget, out);
}

// Y = A X for the rows of X (k, n) by the lockstep run's block product, on
// one thread, `repeat` times (for measuring one block product).
nb::object block_product(nb::handle op, nb::handle x_in, int repeat) {
    if (repeat < 1) raise(PyExc_ValueError, "repeat must be at least 1");
    if (!PyTuple_Check(op.ptr())) raise(PyExc_TypeError, "op must be a tuple (indptr, indices, data)");
    const CsrArgs c = parse_csr(op);
    Block<double> x;
    if (c.complex_data || !nb::try_cast(x_in, x, false))
        raise(PyExc_ValueError, "block_product takes a real CSR matrix and a C-contiguous float64 (k, n) X");
    const std::int64_t k = static_cast<std::int64_t>(x.shape(0));
    if (static_cast<std::int64_t>(x.shape(1)) != c.n || k < 1)
        raise(PyExc_ValueError, "X must have k >= 1 rows of n entries");
    auto* y = static_cast<double*>(std::malloc(static_cast<std::size_t>(c.n * k) * sizeof(double)));
    if (y == nullptr) throw std::bad_alloc();
    // y has an owner before anything below can throw, so an invalid matrix or a Ctrl-C frees it.
    nb::capsule owner(y, [](void* p) noexcept { std::free(p); });
    std::vector<const double*> xs(static_cast<std::size_t>(k));
    std::vector<double*> ys(static_cast<std::size_t>(k));
    for (std::int64_t q = 0; q < k; ++q) {
        xs[q] = x.data() + q * c.n;
        ys[q] = y + q * c.n;
    }
    const auto go = [&](const auto& a) {
        // The offsets and columns are checked once, before the first product and while the GIL is
        // still held. A fault arrives as std::invalid_argument and is turned into a ValueError
        // below.
        a.check();
        bool interrupted = false;
        {
            nb::gil_scoped_release nogil;
            SignalPoll poll;
            for (int r = 0; r < repeat && !interrupted; ++r) {
                // The 1 keeps the work on one thread. The lambda receives ranges of rows lo .. hi
                // and computes that part of the product for all k vectors at once, so one repeat
                // is one pass over the matrix.
                eng::kernels::for_blocks(a.n, 1, [&](std::int64_t, std::int64_t lo, std::int64_t hi) {
                    eng::kernels::csr_block_rows(a.indptr, a.indices, a.data, static_cast<int>(k), xs.data(),
                                                 ys.data(), lo, hi);
                });
                // Looks for signals after repeats 16, 32 and so on, but not after the last one:
                // with repeat = 32 there is a look at r = 15 and none at r = 31. A product that
                // has just been completed is thus not thrown away.
                interrupted = r % 16 == 15 && r + 1 < repeat && poll.raised();
            }
        }
        // Thrown only after the released section has closed, because python_error collects the
        // exception that raised() left set and needs the GIL to do so.
        if (interrupted) throw nb::python_error();
    };
    try {
        if (c.wide_index) go(eng::CsrReal64{c.n, c.indptr.data(), c.idx64.data(), c.real.data()});
        else go(eng::CsrReal32{c.n, c.indptr.data(), c.idx32.data(), c.real.data()});
    } catch (const std::invalid_argument& e) {
        raise(PyExc_ValueError, e.what());
    }
    const std::size_t shape[2] = {static_cast<std::size_t>(k), static_cast<std::size_t>(c.n)};
    return nb::cast(nb::ndarray<nb::numpy, double, nb::ndim<2>>(y, 2, shape, owner));
}

// f(csr) on the CSR matrix c in its own types, without the GIL;
// std::bad_alloc becomes a MemoryError with the message `no_memory`, the
// engine's other exceptions pass to the module's translator.
template <class F>
auto on_csr(const CsrArgs& c, const char* no_memory, F f) {
    // The type is taken from a call with one of the four matrix types that is never carried out. f
    // must therefore give the same type for all four, and that type must have a default value to
    // be assigned over.
    decltype(f(eng::CsrReal32{})) result{};
    bool no_memory_left = false;
    {
        nb::gil_scoped_release nogil;
        try {
            if (c.complex_data)
                result = c.wide_index ? f(eng::CsrComplex64{c.n, c.indptr.data(), c.idx64.data(), c.complex.data()})
                                      : f(eng::CsrComplex32{c.n, c.indptr.data(), c.idx32.data(), c.complex.data()});
            else
                result = c.wide_index ? f(eng::CsrReal64{c.n, c.indptr.data(), c.idx64.data(), c.real.data()})
                                      : f(eng::CsrReal32{c.n, c.indptr.data(), c.idx32.data(), c.real.data()});
        } catch (const std::bad_alloc&) {
            // Only a flag is set here, because the MemoryError needs the GIL, which comes back at
            // the end of the block. Other exceptions leave through the block, and its destructor
            // takes the GIL again on the way.
            no_memory_left = true;
        }
    }
    if (no_memory_left) raise(PyExc_MemoryError, no_memory);
    return result;
}

// The CSR matrix of op, which must be a tuple (TypeError otherwise).
CsrArgs csr_of(nb::handle op) {
    if (!PyTuple_Check(op.ptr()))
        raise(PyExc_TypeError, "op must be a tuple (indptr, indices, data)");
    return parse_csr(op);
}

// What the CSR matrix is for Lanczos, from its entries (exact comparison of A
// and A^H): "hermitian", "-ih" (A^H = -A, so A = -i*H) or "general".
std::string detect_shape(nb::handle op) {
    // The CsrArgs made by csr_of is a temporary that lives to the end of this statement, so the
    // arrays stay referenced for the whole of the scan without the GIL.
    const eng::Shape shape = on_csr(csr_of(op), "no memory for the transpose of the pattern",
                                    [](const auto& a) { return eng::detect_shape(a); });
    switch (shape) {
        case eng::Shape::hermitian: return "hermitian";
        // The real matrix [[0, 1], [-1, 0]] is a case: its transpose is its negative, so it comes
        // out as "-ih".
        case eng::Shape::minus_i_hermitian: return "-ih";
        case eng::Shape::plus_i_hermitian: return "+ih";
        case eng::Shape::general: break;
    }
    return "general";
}

// (norm1, shape, first entry not finite or -1) in one pass; ValueError with
// the reason when the offsets or columns do not describe a matrix of order n.
// With diagonal, the diagonal of A too (float64 or complex128, as data), from
// the same pass.
nb::tuple inspect(nb::handle op, bool diagonal) {
    if (!PyTuple_Check(op.ptr())) raise(PyExc_TypeError, "op must be a tuple (indptr, indices, data)");
    const CsrArgs c = parse_csr(op);
    void* diag = nullptr;
    if (diagonal) {
        // The element size follows the dtype of data, because the diagonal is returned in that
        // same dtype.
        diag = std::malloc(static_cast<std::size_t>(c.n) * (c.complex_data ? sizeof(cplx) : sizeof(double)));
        if (diag == nullptr) raise(PyExc_MemoryError, "no memory for the diagonal");
    }
    nb::capsule owner(diag, [](void* p) noexcept { std::free(p); });
    const eng::Facts f = on_csr(c, "no memory for the column sums", [&](const auto& a) {
        using V = std::remove_const_t<std::remove_pointer_t<decltype(a.data)>>;
        // V is the entry type of the matrix that on_csr has picked by complex_data, the flag that
        // also chose the element size of the allocation, so the cast fits the memory behind it.
        return eng::inspect(a, static_cast<V*>(diag));
    });
    // A non-empty reason means that the arrays do not describe a matrix; the other facts are then
    // not used, and the reason becomes the text of the ValueError.
    if (!f.invalid.empty()) raise(PyExc_ValueError, f.invalid);
    const char* shape = f.shape == eng::Shape::hermitian           ? "hermitian"
                        : f.shape == eng::Shape::minus_i_hermitian ? "-ih"
                                                                   : "general";
    // The length of the tuple depends on the argument: three items here, four with the diagonal.
    if (!diagonal) return nb::make_tuple(f.norm1, shape, f.not_finite);
    const std::size_t len[1] = {static_cast<std::size_t>(c.n)};
    nb::object d = c.complex_data
                       ? nb::cast(nb::ndarray<nb::numpy, cplx, nb::ndim<1>>(static_cast<cplx*>(diag), 1, len, owner))
                       : nb::cast(nb::ndarray<nb::numpy, double, nb::ndim<1>>(static_cast<double*>(diag), 1, len, owner));
    return nb::make_tuple(f.norm1, shape, f.not_finite, d);
}

// y = A x by the product the run uses (one thread), for measuring it alone:
// `repeat` times over the same x and y after one check of the arrays.
nb::object product(nb::handle op, nb::handle x_in, int repeat) {
    if (repeat < 1) raise(PyExc_ValueError, "repeat must be at least 1");
    // x goes through the same conversion as the start vector of a run, so a list or an integer
    // array works. It is converted once, outside the repeats.
    const VecArgs x = parse_v(x_in);
    if (!PyTuple_Check(op.ptr())) raise(PyExc_TypeError, "op must be a tuple (indptr, indices, data)");
    const CsrArgs c = parse_csr(op);
    if (x.n != c.n)
        raise(PyExc_ValueError, "x has " + std::to_string(x.n) + " entries for a matrix of order " +
                                    std::to_string(c.n));
    if (c.complex_data && !x.is_complex) raise(PyExc_ValueError, "x must be complex for a complex matrix");
    // Two generic lambdas, one inside the other: the outer one fixes the type of x and y, the
    // inner one that of the matrix. Control comes from product_of, which has allocated y and gives
    // it an owner before calling this.
    auto apply = [&](auto* y, const auto* xs) {
        const auto go = [&](const auto& a) {
            a.check();
            bool interrupted = false;
            {
                nb::gil_scoped_release nogil;
                SignalPoll poll;
                for (int r = 0; r < repeat && !interrupted; ++r) {
                    eng::kernels::csr_product(a.n, a.indptr, a.indices, a.data, xs, y, 1);
                    // The same rhythm as in block_product: a look after each 16th repeat, none
                    // after the last.
                    interrupted = r % 16 == 15 && r + 1 < repeat && poll.raised();
                }
            }
            if (interrupted) throw nb::python_error();
        };
        if (c.complex_data) {
            // A complex matrix times a real x has no real result, so that combination must not
            // even be compiled. It cannot arise at run time either, as the check of the two types
            // above has already refused it.
            if constexpr (std::is_same_v<std::remove_const_t<std::remove_pointer_t<decltype(xs)>>, cplx>) {
                if (c.wide_index) go(eng::CsrComplex64{c.n, c.indptr.data(), c.idx64.data(), c.complex.data()});
                else go(eng::CsrComplex32{c.n, c.indptr.data(), c.idx32.data(), c.complex.data()});
            }
        } else if (c.wide_index) {
            go(eng::CsrReal64{c.n, c.indptr.data(), c.idx64.data(), c.real.data()});
        } else {
            go(eng::CsrReal32{c.n, c.indptr.data(), c.idx32.data(), c.real.data()});
        }
    };
    const std::size_t shape[1] = {static_cast<std::size_t>(c.n)};
    const auto product_of = [&](const auto* xs) -> nb::object {
        using S = std::remove_const_t<std::remove_pointer_t<decltype(xs)>>;
        auto* y = static_cast<S*>(std::malloc(static_cast<std::size_t>(c.n) * sizeof(S)));
        if (y == nullptr) throw std::bad_alloc();
        nb::capsule owner(y, [](void* p) noexcept { std::free(p); });
        try {
            apply(y, xs);
        } catch (const std::invalid_argument& e) {
            // The failure comes from check(), before the first product. raise() leaves by an
            // exception, so the capsule frees y.
            raise(PyExc_ValueError, e.what());
        }
        return nb::cast(nb::ndarray<nb::numpy, S, nb::ndim<1>>(y, 1, shape, owner));
    };
    return x.is_complex ? product_of(x.complex.data()) : product_of(x.real.data());
}

double norm1(nb::handle op) {
    // The result is an ordinary double, and the arrays are held by the temporary CsrArgs until the
    // scan is over. Only a failed allocation gets its message here.
    return on_csr(csr_of(op), "no memory for the column sums", [](const auto& a) { return eng::norm1(a); });
}

eng::BoundKind parse_bound(const std::string& s) {
    if (s == "general") return eng::BoundKind::general;
    if (s == "hermitian") return eng::BoundKind::hermitian;
    if (s == "skew") return eng::BoundKind::skew;
    // The names are compared exactly, with no default: an unknown kind is an error and does not
    // fall back to the general bound.
    throw nb::value_error(("kind must be 'general', 'hermitian' or 'skew', not '" + s + "'").c_str());
}

nb::tuple choose_m(const std::string& basis, const std::string& kind, std::int64_t n, double nnz,
                   bool is_complex, double anorm, double tol_per_time, double interval, int m_limit) {
    // The search needs at least one candidate dimension, so a limit below 1 is refused before the
    // strings are parsed.
    if (m_limit < 1) raise(PyExc_ValueError, "m_limit must be at least 1");
    const eng::MChoice c = eng::choose_m(krylom::bindings::parse_basis(basis), parse_bound(kind), static_cast<double>(n), nnz,
                                         is_complex, anorm, tol_per_time, interval, m_limit);
    // The second value is the model's work per unit time at the chosen m, which lets a caller
    // compare choices made for different bases.
    return nb::make_tuple(c.m, c.rate);
}

int largest_m(int limit, std::int64_t n, const std::string& basis, bool is_complex, std::uint64_t budget) {
    if (limit < 1) raise(PyExc_ValueError, "limit must be at least 1");
    // Sizes are refused here because the function has no error value of its own: it gives 1 even
    // when no m fits the budget, so the answer 1 does not prove that its workspace fits.
    if (n < 1) raise(PyExc_ValueError, "n must be at least 1");
    return eng::largest_m(limit, n, krylom::bindings::parse_basis(basis), is_complex, budget);
}

}  // namespace

NB_MODULE(_engine, mod) {
    // Run while the module is being imported, before any of the functions below can be called from
    // Python.
    krylom::blas::hold_to_one_thread();
    // Sets up the translator that the functions above rely on when they let engine exceptions
    // pass. The text is this module's wording for a product that is not finite, and it assumes
    // that the start vector was checked.
    krylom::bindings::register_engine_errors(
        "A @ x is not finite for a finite x during the run: the operator A returned a value that is not "
        "finite, or A's entries overflow in the product");
    mod.doc() =
        "The Krylov engine: w = exp(t*A) @ v for a CSR matrix or a callable, on NumPy data,\n"
        "with the GIL released during the run.";
    krylom::bindings::def_stats(mod);
    mod.attr("STEP_LIMIT") = krylom::kStepLimit;
    mod.attr("CAPACITY") = krylom::kCapacity;
    // Names are bound to the parameters of the C++ function by position, so this list must keep
    // the order of its signature even though everything after t is passed by keyword. A parameter
    // added in one place has to be added at the same point in the other.
    mod.def("run", &run, "op"_a, "v"_a, "t"_a, nb::kw_only(), "m"_a, "tol"_a, "anorm"_a,
            "basis"_a = "arnoldi", "norm"_a = "absolute", "shape"_a = "general",
            "max_steps"_a = static_cast<long>(krylom::kStepLimit), "progress"_a = nb::none(),
            "collect_steps"_a = false, "threads"_a = 1, "control"_a = "adaptive", "shift"_a = 0.0,
            "dimension"_a = "fixed",
            "run(op, v, t, *, m, tol, anorm, basis='arnoldi', norm='absolute', shape='general',\n"
            "    max_steps=500, progress=None, collect_steps=False, threads=1, control='adaptive',\n"
            "    shift=0.0, dimension='fixed') -> (w, stats)\n\n"
            "w = exp(t*A) @ v. op is a CSR matrix (indptr int64, indices int32|int64,\n"
            "data float64|complex128, all C-contiguous; used in place, never copied: the\n"
            "index arrays must not change during the call, krylom_tools passes private\n"
            "copies) or a\n"
            "callable y = f(x) (x is a read-only array whose contents change from call to\n"
            "call; copy it to keep it). v is float64 or complex128 of length n (other real\n"
            "vectors are converted); w is complex when v or the data is. progress, if\n"
            "given, is called as progress(t_reached, steps) about every 0.05 s, between steps\n"
            "or within a step between its columns; returning False ends the run at t_reached\n"
            "(stats.interrupted; a step in progress is dropped). Ctrl-C raises\n"
            "KeyboardInterrupt as soon. stats is a read-only Stats; collect_steps puts the\n"
            "accepted steps in stats.steps, StepRecords (t, step_size, err_loc, next_step,\n"
            "squarings, rejections, breakdown) (room for max_steps records is reserved\n"
            "before the run).\n"
            "MemoryError, naming the bytes, when what the run would hold exceeds the\n"
            "machine's memory or cannot be allocated; raised before the run starts.\n"
            "control='krylom' steps as krylom.krylom does; 'adaptive' (every other caller)\n"
            "takes the scalar part shift*I out of the small exponential and limits step\n"
            "growth. dimension='adaptive' (with control='adaptive') ends each step's basis at\n"
            "the first dimension up to m whose error estimate meets tol; stats.krylov_dim\n"
            "is then the largest dimension a step used.");
    // There is no control argument, because augmented_call sets it. source sits between op and v
    // and can be passed by position.
    mod.def("run_augmented", &run_augmented, "op"_a, "source"_a, "v"_a, "t"_a, nb::kw_only(), "m"_a, "tol"_a,
            "anorm"_a, "basis"_a = "arnoldi", "norm"_a = "absolute", "shape"_a = "general",
            "max_steps"_a = static_cast<long>(krylom::kStepLimit), "progress"_a = nb::none(),
            "collect_steps"_a = false, "threads"_a = 1, "shift"_a = 0.0, "dimension"_a = "fixed",
            "run_augmented(op, source, v, t, *, m, tol, anorm, ...) -> (w, stats)\n\n"
            "w = exp(t*M) @ v for M = [[A, W], [0, J]] of order n + p, applied without\n"
            "forming it: op the CSR matrix A (as for run), source the n x p block W as one\n"
            "C-contiguous vector in column-major order (float64, complex128 when v is),\n"
            "J the p x p shift (ones above the diagonal), v of length n + p. The other\n"
            "arguments and the stats are those of run (adaptive control).");
    // The default norm is 'relative', unlike in the functions around it, because run_phi_steps
    // accepts no other value.
    mod.def("run_phi_steps", &run_phi_steps, "op"_a, "source"_a, "v"_a, "t"_a, nb::kw_only(), "m"_a, "tol"_a,
            "anorm"_a, "basis"_a = "arnoldi", "norm"_a = "relative", "shape"_a = "general",
            "max_steps"_a = static_cast<long>(krylom::kStepLimit), "progress"_a = nb::none(),
            "collect_steps"_a = false, "threads"_a = 1, "shift"_a = 0.0, "dimension"_a = "fixed",
            "run_phi_steps(op, source, v, t, *, m, tol, anorm, ...) -> (x, stats)\n\n"
            "The state x(t) of x' = M x as run_augmented, by time steps on the Krylov space of\n"
            "A itself (basis and shape those of A: Lanczos where A is Hermitian or +-i H):\n"
            "each step p products for the sources and one basis for phi_p. tol per unit time\n"
            "relative to the norm of the first n entries of x (norm must be 'relative'); the\n"
            "error statistics are relative to it. shift and dimension are not used.");
    mod.def("padm", &padm, "h"_a, "m"_a,
            "padm(h, m) -> (e, squarings)\n\n"
            "exp(H) of the m x m matrix H given as m*m entries column by column (float64\n"
            "or complex128), by the (6, 6) Pade approximant with scaling and squaring;\n"
            "e in the same order. H must not be 0.");
    // budget is shared by all rows while max_steps holds for each: with the defaults, ten rows
    // have 500 steps between them, 50 each on average. For rows that may each need the full
    // number, a caller has to raise budget along with k.
    mod.def("run_lockstep", &run_lockstep, "op"_a, "V"_a, "t"_a, nb::kw_only(), "m"_a, "tol"_a, "anorm"_a,
            "basis"_a = "arnoldi", "norm"_a = "absolute", "shape"_a = "general",
            "max_steps"_a = static_cast<long>(krylom::kStepLimit), "budget"_a = static_cast<long>(krylom::kStepLimit),
            "progress"_a = nb::none(), "collect_steps"_a = false, "control"_a = "adaptive", "shift"_a = 0.0,
            "dimension"_a = "fixed", "out"_a = nb::none(),
            "run_lockstep(op, V, t, *, m, tol, anorm, basis='arnoldi', norm='absolute',\n"
            "    shape='general', max_steps=500, budget=500, progress=None, collect_steps=False,\n"
            "    control='adaptive', shift=0.0, dimension='fixed', out=None) -> (W, [stats, ...])\n\n"
            "W[c] = exp(t*A) @ V[c] for the k rows of V (C-contiguous (k, n), float64 or\n"
            "complex128) and a CSR matrix op, on one thread: the k integrations run in\n"
            "lockstep, each product of all of them one pass over A. Each row of W and its\n"
            "stats are those of run(op, V[c], t, ..., threads=1). The k runs take at most\n"
            "`budget` steps together (each at most max_steps); a row that finds the budget\n"
            "spent ends at a step boundary with stats.step_limit. progress(t, steps) is\n"
            "called with the time every unfinished row has reached and the steps of all;\n"
            "False stops every row (stats.interrupted). With out (a writable C-contiguous\n"
            "(k, n) array of W's dtype, apart from V) W is written into out and out returned.");
    mod.def("block_product", &block_product, "op"_a, "X"_a, "repeat"_a = 1,
            "block_product((indptr, indices, data), X, repeat=1) -> Y\n\n"
            "Y[c] = A @ X[c] for the rows of X (k, n), real A and X, by the lockstep run's\n"
            "block product (one pass over A), on one thread, `repeat` times (for measuring);\n"
            "Ctrl-C raises KeyboardInterrupt between the repeats.");
    mod.def("detect_shape", &detect_shape, "op"_a,
            "detect_shape((indptr, indices, data)) -> 'hermitian' | '-ih' | 'general'\n\n"
            "The shape the run's Lanczos basis needs, found by comparing A with A^H exactly\n"
            "(a real symmetric matrix is 'hermitian', a real skew-symmetric one '-ih').\n"
            "Allocates O(n) when the columns increase strictly within every row (as\n"
            "SciPy's CSR has them), O(n + nnz) while it runs otherwise.");
    mod.def("inspect", &inspect, "op"_a, "diagonal"_a = false,
            "inspect((indptr, indices, data), diagonal=False) -> (norm1, shape, not_finite[, diag])\n\n"
            "One pass over the entries: the offsets and columns checked (ValueError naming\n"
            "the first fault), ||A||_1, the shape as detect_shape gives it, and the index of\n"
            "the first value that is not finite (-1 when all are); with diagonal=True also\n"
            "the diagonal of A (repeated entries added in order, as SciPy's diagonal()).");
    mod.def("product", &product, "op"_a, "x"_a, "repeat"_a = 1,
            "product((indptr, indices, data), x, repeat=1) -> y\n\n"
            "y = A @ x by the run's own CSR product, on one thread, computed `repeat` times\n"
            "after one check of the arrays (for measuring one product). Ctrl-C raises\n"
            "KeyboardInterrupt between the repeats.");
    mod.def("norm1", &norm1, "op"_a,
            "norm1((indptr, indices, data)) -> float\n\n"
            "||A||_1: the largest column sum of |A(i, j)|, repeated entries summed first.");
    mod.def("choose_m", &choose_m, "basis"_a, "kind"_a, "n"_a, "nnz"_a, "is_complex"_a, "anorm"_a,
            "tol_per_time"_a, "interval"_a, "m_limit"_a,
            "choose_m(basis, kind, n, nnz, is_complex, anorm, tol_per_time, interval, m_limit)\n"
            "    -> (m, work per unit time)\n\n"
            "The cost model's Krylov dimension (krylom_tools.planning.choose_m).");
    mod.def("largest_m", &largest_m, "limit"_a, "n"_a, "basis"_a, "is_complex"_a, "budget"_a,
            "largest_m(limit, n, basis, is_complex, budget) -> int\n\n"
            "The largest m in 1 .. limit whose workspace_bytes(n, m, ...) is at most budget\n"
            "(1 when none is).");
    krylom::bindings::def_workspace_bytes(mod);
}
