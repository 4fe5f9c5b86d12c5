// krylom_tools._engine: the Krylov engine on NumPy data.
//
// run(op, v, t, *, m, tol, anorm, ...) -> (w, stats) integrates w = exp(t*A)*v
// for a CSR matrix given as (indptr, indices, data) arrays, which are used in
// place, or for a Python callable y = f(x). Everything the run needs is
// checked here, with the GIL held; the run itself goes without the GIL, which
// it takes back only to call f, to check for signals and to report progress
// between steps. Calls from several threads share nothing.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "../common/fatal.hpp"
#include "../numeric/engine/engine.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace eng = krylom::engine;
using cplx = std::complex<double>;

// Holding one of these keeps the Python array alive, because an nb::ndarray owns a reference to
// what it views. The const element type and the C-contiguous layout let the code below use data()
// as a plain read-only pointer with stride one.
template <class T>
using Vec = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Sets the Python error type(msg) and throws it as a C++ exception.
[[noreturn]] void raise(PyObject* type, const std::string& msg) {
    // The order matters: nb::python_error takes over the error that is pending at its
    // construction, so the indicator has to be set first. Both lines need the GIL.
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

// ---- settings -------------------------------------------------------------

eng::Basis parse_basis(const std::string& s) {
    // The match is exact and case-sensitive; an unknown name ends as a Python ValueError that
    // quotes what was passed.
    if (s == "arnoldi") return eng::Basis::arnoldi;
    if (s == "lanczos") return eng::Basis::lanczos;
    throw nb::value_error(("basis must be 'arnoldi' or 'lanczos', not '" + s + "'").c_str());
}

eng::Norm parse_norm(const std::string& s) {
    if (s == "absolute") return eng::Norm::absolute;
    if (s == "relative") return eng::Norm::relative;
    throw nb::value_error(("norm must be 'absolute' or 'relative', not '" + s + "'").c_str());
}

// The shape is a claim by the caller that goes on to the engine: check_csr later looks at the
// structure of the matrix and not at whether its values fit the claim.
eng::Shape parse_shape(const std::string& s) {
    if (s == "general") return eng::Shape::general;
    if (s == "hermitian") return eng::Shape::hermitian;
    if (s == "-ih") return eng::Shape::minus_i_hermitian;
    if (s == "+ih") return eng::Shape::plus_i_hermitian;
    throw nb::value_error(
        ("shape must be 'general', 'hermitian', '-ih' or '+ih', not '" + s + "'").c_str());
}

// ---- arrays ---------------------------------------------------------------

// What an argument that is not the array we need is, for the error message.
std::string text(nb::handle h) {
    // PyObject_Str returns a new reference, which steal takes over without another increment. On
    // failure it returns null with a Python error pending, and python_error carries that error on.
    nb::object s = nb::steal(PyObject_Str(h.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    // The characters belong to the str object; the conversion to std::string copies them before s
    // is released.
    return nb::borrow<nb::str>(s).c_str();
}

std::string describe(nb::handle h) {
    // An array is recognised by its attributes, so array types other than NumPy's get a useful
    // message too. A float64 matrix, for example, becomes "2-D float64 array".
    if (nb::hasattr(h, "dtype") && nb::hasattr(h, "ndim")) {
        const std::string ndim = text(h.attr("ndim"));
        std::string s = ndim + "-D " + text(h.attr("dtype")) + " array";
        // Contiguity is mentioned just for 1-D input, where dtype and dimension may both look
        // right: a slice such as a[::2] of int64 gives "non-contiguous 1-D int64 array".
        if (ndim == "1" && nb::hasattr(h, "flags") &&
            !PyObject_IsTrue(h.attr("flags").attr("c_contiguous").ptr()))
            s = "non-contiguous " + s;
        return s;
    }
    // Anything else is described by its type, so a list gives "<class 'list'>".
    return text(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()))));
}

// An int32 indptr, for example, gives "op: indptr must be a 1-D C-contiguous int64 array, got 1-D
// int32 array".
[[noreturn]] void refuse(const char* what, const char* need, nb::handle h) {
    throw nb::value_error((std::string("op: ") + what + " must be a 1-D C-contiguous " + need +
                           " array, got " + describe(h))
                              .c_str());
}

template <class T>
bool exact(nb::handle h, Vec<T>& out) {
    // The false turns implicit conversion off. A wrong dtype, dimension or layout then returns
    // false instead of producing a converted copy, which is what keeps the matrix in place.
    return nb::try_cast(h, out, false);
}

// The CSR arrays as given; the matrix is never copied.
struct CsrArgs {
    // After parse_csr one of idx32 and idx64 is filled, as wide_index tells, and one of real and
    // complex, as complex_data tells. Read the flag before touching either member of a pair.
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

CsrArgs parse_csr(nb::handle op) {
    // borrow does not test the type, so the caller must already know that op is a tuple; run does
    // so with PyTuple_Check.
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
    // Row i spans indptr[i] to indptr[i + 1], so five entries describe a matrix of order 4. A
    // single entry would mean order 0, which is refused; later code can rely on n >= 1.
    if (c.indptr.shape(0) < 2)
        throw nb::value_error("op: indptr needs n + 1 >= 2 entries for a matrix of order n");
    c.n = static_cast<std::int64_t>(c.indptr.shape(0)) - 1;
    c.nnz = static_cast<std::int64_t>(c.wide_index ? c.idx64.shape(0) : c.idx32.shape(0));
    const std::int64_t ndata =
        static_cast<std::int64_t>(c.complex_data ? c.complex.shape(0) : c.real.shape(0));
    // check_csr compares positions with nnz alone, and the same position k selects both a column
    // index and a value. Equal lengths here make that one bound valid for both arrays.
    if (ndata != c.nnz)
        throw nb::value_error(("op: indices has " + std::to_string(c.nnz) + " entries and data " +
                               std::to_string(ndata) + "; they must be equally long")
                                  .c_str());
    return c;
}

// The structure the products rely on to stay inside the arrays: indptr starts
// at 0, never decreases and ends at nnz; every column index lies in 0..n-1.
// Returns an empty string when the matrix is sound, else what is wrong.
template <class Index>
std::string check_csr(std::int64_t n, const std::int64_t* indptr, const Index* indices,
                      std::int64_t nnz) {
    // This runs without the GIL, so a problem is reported as text and execute turns it into a
    // ValueError afterwards. For n = 2 and nnz = 3, indptr 0, 2, 3 with indices 0, 1, 1 passes.
    // Unsorted or repeated columns within a row pass as well.
    if (indptr[0] != 0) return "indptr[0] is " + std::to_string(indptr[0]) + ", not 0";
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t lo = indptr[i], hi = indptr[i + 1];
        // This test must come before the inner loop reads indices. With indptr[0] = 0 and no
        // decrease so far, lo is at least 0, and hi <= nnz keeps k inside the array.
        if (hi < lo || hi > nnz)
            return "indptr[" + std::to_string(i + 1) + "] = " + std::to_string(hi) +
                   (hi < lo ? " is below indptr[" + std::to_string(i) + "] = " + std::to_string(lo)
                            : " exceeds len(indices) = " + std::to_string(nnz));
        for (std::int64_t k = lo; k < hi; ++k) {
            // Widening to 64 bits lets one comparison serve both index types; a negative index is
            // caught by the first half of the test.
            const auto j = static_cast<std::int64_t>(indices[k]);
            if (j < 0 || j >= n)
                return "indices[" + std::to_string(k) + "] = " + std::to_string(j) +
                       " (row " + std::to_string(i) + ") is outside 0.." + std::to_string(n - 1);
        }
    }
    // The loop has shown that indptr[n] is at most nnz. A smaller value would leave trailing
    // entries that belong to no row.
    if (indptr[n] != nnz)
        return "indptr[n] = " + std::to_string(indptr[n]) + " differs from len(indices) = " +
               std::to_string(nnz);
    return {};
}

// The start vector, in place when it is float64 or complex128 and contiguous;
// other real or integer inputs are converted (a vector, never the matrix).
struct VecArgs {
    // As in CsrArgs, the flag tells which view is filled. The view also keeps a converted array
    // alive after parse_v has dropped its own reference to it.
    Vec<double> real;
    Vec<cplx> complex;
    bool is_complex = false;
    std::int64_t n = 0;
};

VecArgs parse_v(nb::handle v) {
    VecArgs a;
    // The two attempts without conversion come first, so a contiguous float64 or complex128 vector
    // is used where it lies.
    if (nb::try_cast(v, a.complex, false)) {
        a.is_complex = true;
    } else if (nb::try_cast(v, a.real, false)) {
    } else {
        // asarray accepts lists and other sequences as well as arrays of other dtypes or with
        // strides.
        nb::object arr = nb::module_::import_("numpy").attr("asarray")(v);
        // The kind is looked at before any conversion, so that complex input of another precision
        // goes to the complex view and keeps its imaginary part. Kinds other than complex, float,
        // integer, unsigned and bool, such as strings or objects, are refused.
        const std::string kind = text(arr.attr("dtype").attr("kind"));
        if (kind == "c") {
            a.is_complex = true;
            if (!nb::try_cast(arr, a.complex, true)) throw nb::value_error("v: not a 1-D vector");
        } else if (kind == "f" || kind == "i" || kind == "u" || kind == "b") {
            // Conversion is allowed here, so float32, integer or strided input becomes a
            // contiguous float64 copy. A 2-D input still fails.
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
    // std::imag of a double is 0, so the same test serves real and complex vectors. An empty
    // vector counts as finite.
    for (std::int64_t i = 0; i < n; ++i)
        if (!std::isfinite(std::real(x[i])) || !std::isfinite(std::imag(x[i]))) return false;
    return true;
}

// ---- memory ---------------------------------------------------------------

double physical_memory_bytes() {
    // sysconf returns -1 for a value it cannot give. The result is then 0.0, which allocate_result
    // reads as "unknown". The product is formed in double so that it cannot overflow a long.
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0.0;
}

[[noreturn]] void no_memory(double need, double workspace, double result, const char* why) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "the run needs %.0f bytes (workspace %.0f, result %.0f) %s", need, workspace,
                  result, why);
    // Raising needs the GIL, so execute calls this after its block without the GIL has ended.
    raise(PyExc_MemoryError, buf);
}

// A w owned by a NumPy array. Its bytes are counted before anything is
// allocated: a need above the machine's physical memory is refused at once
// (an over-committing kernel would otherwise grant it and end the process
// later); an allocation that fails below it is refused likewise.
template <class Scalar>
struct Result {
    // data is a plain pointer that stays valid as long as some reference to the owner capsule
    // exists; the capsule frees it.
    Scalar* data = nullptr;
    nb::capsule owner;
};

template <class Scalar>
Result<Scalar> allocate_result(std::int64_t n, double workspace) {
    // The sizes are added in double, so a huge n cannot wrap around to a small need. A complex
    // result with n = 1000000000 counts as 16000000000 bytes.
    const double result = static_cast<double>(n) * sizeof(Scalar);
    const double need = workspace + result;
    const double physical = physical_memory_bytes();
    // With an unknown memory size this test is skipped and a failing malloc is the remaining
    // refusal.
    if (physical > 0.0 && need > physical) {
        char why[96];
        std::snprintf(why, sizeof why, "and the machine has %.0f", physical);
        no_memory(need, workspace, result, why);
    }
    Result<Scalar> r;
    // The memory is not initialised; w has no meaningful content until the engine has written it.
    r.data = static_cast<Scalar*>(std::malloc(static_cast<std::size_t>(n) * sizeof(Scalar)));
    if (r.data == nullptr) no_memory(need, workspace, result, "and they cannot be allocated");
    r.owner = nb::capsule(r.data, [](void* p) noexcept { std::free(p); });
    return r;
}

// ---- the calls back into Python -------------------------------------------

// State shared by the hooks of one run: the progress callable and the first
// Python exception raised by a callback, re-raised when the run has returned.
struct PyHooks {
    // This is a Python reference, so it is called and released with the GIL held.
    nb::object progress;
    std::optional<nb::python_error> error;
    bool stopped_by_progress = false;

    // Between steps, with the GIL released: signals, then progress. Returns
    // false to end the run (w stays the value at t_reached).
    bool between_steps(double t_reached, long steps) noexcept {
        // The guard is declared first and so destroyed last: the Python objects below are released
        // while the GIL is still held.
        nb::gil_scoped_acquire gil;
        // A nonzero result means that a signal handler raised, as Ctrl-C does with
        // KeyboardInterrupt. emplace() builds a python_error from that pending exception and so
        // clears the indicator.
        if (PyErr_CheckSignals() != 0) {
            error.emplace();
            return false;
        }
        if (progress.is_valid() && !progress.is_none()) {
            try {
                nb::object r = progress(t_reached, steps);
                // Identity with False is tested, not truth: a callback that returns None, 0 or an
                // empty list lets the run go on.
                if (r.is(nb::handle(Py_False))) {
                    stopped_by_progress = true;
                    return false;
                }
            } catch (nb::python_error& e) {
                // The function is noexcept, so a Python exception must not leave it. It is stored,
                // and false asks the engine to stop; execute raises it later.
                error.emplace(std::move(e));
                return false;
            }
        }
        return true;
    }
};

// Unwinds the engine after a Python callback failed; the Python exception is
// kept in PyHooks::error.
struct callback_failed {};

// y := f(x) for a Python callable f. The engine's x is shown to f as a
// read-only NumPy array over a staging copy that Python owns, so that an x
// which f keeps beyond the call never points into the engine's workspace.
template <class Scalar>
struct PyOperator {
    // The operator owns references to f and stage_array, but hooks is a borrowed pointer to an
    // object that must outlive the run.
    nb::object f;
    std::int64_t n = 0;
    PyHooks* hooks = nullptr;
    Scalar* stage = nullptr;  // the data of stage_array
    nb::object stage_array;

    void apply(const Scalar* x, Scalar* y) const {
        nb::gil_scoped_acquire gil;
        try {
            // The same array is shown to f at each product, so an x that f has kept changes its
            // contents with the next call. f has to copy what it wants to retain.
            std::memcpy(stage, x, static_cast<std::size_t>(n) * sizeof(Scalar));
            nb::object r = f(stage_array);
            Vec<Scalar> out;
            // The fast path takes a contiguous result of the run's own scalar type without
            // conversion. Otherwise NumPy converts it, for instance a list, or a real result in a
            // complex run.
            if (!nb::try_cast(r, out, false)) {
                nb::object arr = nb::module_::import_("numpy").attr("asarray")(r);
                // A real run has no place for imaginary parts, and the conversion below could drop
                // them, so a complex result is an error even when its imaginary parts are zero.
                if (std::is_same_v<Scalar, double> &&
                    text(arr.attr("dtype").attr("kind")) == "c")
                    raise(PyExc_ValueError, "op(x) returned a complex vector in a real run");
                if (!nb::try_cast(arr, out, true))
                    raise(PyExc_ValueError, "op(x) must return a vector of length " +
                                                std::to_string(n) + ", got " + describe(arr));
            }
            // memcpy reads n scalars from the result, so the length has to be established first.
            // Nothing is broadcast: a result of length 1 is refused unless n is 1.
            if (static_cast<std::int64_t>(out.shape(0)) != n)
                raise(PyExc_ValueError, "op(x) must return a vector of length " + std::to_string(n) +
                                            ", got length " + std::to_string(out.shape(0)));
            std::memcpy(y, out.data(), static_cast<std::size_t>(n) * sizeof(Scalar));
        } catch (nb::python_error& e) {
            // Errors from f and those raised above take the same path: the Python exception is
            // parked in the hooks, and a plain C++ type unwinds through the engine.
            hooks->error.emplace(std::move(e));
            throw callback_failed{};
        }
    }

    // The engine's callback takes a plain function and a context pointer. self is the address of
    // the PyOperator that run_callable passes with it, so the Scalar type must agree.
    static void call(void* self, const Scalar* x, Scalar* y) {
        static_cast<const PyOperator*>(self)->apply(x, y);
    }
};

// A staging vector of n scalars owned by a read-only NumPy array.
template <class Scalar>
nb::object make_stage(std::int64_t n, Scalar*& data) {
    // data remains a writable pointer for PyOperator::apply, while Python gets a read-only view of
    // the same memory.
    data = static_cast<Scalar*>(std::malloc(static_cast<std::size_t>(n) * sizeof(Scalar)));
    if (data == nullptr) throw std::bad_alloc();
    std::fill(data, data + n, Scalar(0));
    nb::capsule owner(data, [](void* p) noexcept { std::free(p); });
    const std::size_t shape[1] = {static_cast<std::size_t>(n)};
    // The const element type makes the NumPy array read-only, and passing owner ties the memory to
    // the array. It is freed when the last reference goes, even if f holds one after the run.
    return nb::cast(nb::ndarray<nb::numpy, const Scalar, nb::ndim<1>>(data, 1, shape, owner));
}

// ---- statistics -----------------------------------------------------------

nb::dict stats_dict(const eng::Stats& s, const std::vector<eng::StepRecord>* steps,
                    std::size_t workspace) {
    nb::dict d;
    d["n_products"] = s.products;
    d["n_exponentials"] = s.exponentials;
    d["n_squarings"] = s.squarings;
    d["n_steps"] = s.steps;
    d["n_rejections"] = s.rejections;
    d["breakdown"] = s.breakdown;
    d["krylov_dim"] = s.krylov_dim;
    d["t_breakdown"] = s.t_breakdown;
    d["min_step"] = s.min_step;
    d["max_step"] = s.max_step;
    d["max_err"] = s.max_err;
    d["sum_err"] = s.sum_err;
    d["t_reached"] = s.t_reached;
    d["step_limit"] = s.step_limit;
    d["interrupted"] = s.interrupted;
    d["peak_ratio"] = s.peak_ratio;
    d["final_ratio"] = s.final_ratio;
    d["err_rel_max"] = s.err_rel_max;
    // For a callable this figure leaves out the staging vector, although run_callable includes
    // that in its memory test.
    d["workspace_bytes"] = workspace;
    // The key "steps" exists just when the caller asked for collection; without it the dictionary
    // has no such entry.
    if (steps != nullptr) {
        nb::list l;
        for (const auto& r : *steps)
            l.append(nb::make_tuple(r.t, r.step_size, r.err_loc, r.next_step, r.squarings,
                                    r.rejections, r.breakdown));
        d["steps"] = l;
    }
    return d;
}

// ---- the run --------------------------------------------------------------

struct Request {
    // The request is passed by const reference, yet the hooks behind the pointer still change
    // during the run: they collect the first callback error.
    double t;
    eng::Settings settings;
    PyHooks* hooks;
    bool collect_steps;
};

// Runs the engine for one operator type with the GIL released. validate runs
// first, also without the GIL, and returns what is wrong with the input.
template <class Scalar, class Op, class Validate>
nb::tuple execute(const Op& op, std::int64_t n, const Scalar* v, const Request& rq,
                  std::size_t workspace, Result<Scalar>& w, Validate&& validate) {
    std::vector<eng::StepRecord> steps;
    eng::Hooks hooks;
    hooks.context = rq.hooks;
    // The lambda captures nothing, so it can serve as a plain function pointer; the PyHooks object
    // travels through context.
    hooks.between_steps = [](void* ctx, double t_reached, long n_steps) {
        return static_cast<PyHooks*>(ctx)->between_steps(t_reached, n_steps);
    };
    if (rq.collect_steps) hooks.steps = &steps;

    std::string invalid;
    eng::Stats stats{};
    // Python errors cannot be raised while the GIL is released. The handlers below therefore just
    // record what happened, and the raising waits until the block has ended.
    enum { ok, failed_callback, failed_fatal, failed_memory } outcome = ok;
    std::string fatal_message;
    {
        // Inside this block no Python object may be touched except by code that takes the GIL
        // back, as PyHooks and PyOperator do.
        nb::gil_scoped_release nogil;
        // The check walks over all rows and entries of a CSR matrix, so it too runs without
        // holding up other Python threads. The engine starts only if it finds nothing wrong.
        invalid = validate();
        if (invalid.empty()) {
            try {
                stats = eng::run<Scalar>(op, n, v, w.data, rq.t, rq.settings, hooks);
            } catch (const callback_failed&) {
                outcome = failed_callback;
            } catch (const krylom::fatal_error& e) {
                outcome = failed_fatal;
                fatal_message = e.what();
            } catch (const std::bad_alloc&) {
                outcome = failed_memory;
            }
        }
    }
    if (!invalid.empty()) raise(PyExc_ValueError, invalid);
    // The stored error is tested rather than the outcome, because a failing progress callback or a
    // signal ends the run by returning false. The outcome is then still ok although an exception
    // is waiting.
    if (rq.hooks->error) {
        nb::python_error e = std::move(*rq.hooks->error);
        rq.hooks->error.reset();
        throw e;
    }
    if (outcome == failed_fatal) raise(PyExc_RuntimeError, fatal_message);
    if (outcome == failed_memory)
        no_memory(static_cast<double>(workspace) + static_cast<double>(n) * sizeof(Scalar),
                  static_cast<double>(workspace), static_cast<double>(n) * sizeof(Scalar),
                  "and they cannot be allocated");
    // A run that progress ended by returning False also arrives here and returns w with its
    // statistics. The array takes its own reference to w.owner, so the memory outlives the local
    // Result.
    const std::size_t shape[1] = {static_cast<std::size_t>(n)};
    nb::object wa = nb::cast(nb::ndarray<nb::numpy, Scalar, nb::ndim<1>>(w.data, 1, shape, w.owner));
    return nb::make_tuple(wa, stats_dict(stats, rq.collect_steps ? &steps : nullptr, workspace));
}

template <class Value, class Index, class Scalar>
nb::tuple run_csr(const CsrArgs& c, const Vec<Index>& indices, const Vec<Value>& data,
                  const Scalar* v, const Request& rq) {
    // Value and Scalar may differ: a real matrix with a complex vector has Value double and Scalar
    // cplx. The workspace follows Scalar, the type of the vectors.
    const std::size_t workspace =
        eng::workspace_bytes(c.n, rq.settings.m, rq.settings.basis, std::is_same_v<Scalar, cplx>);
    Result<Scalar> w = allocate_result<Scalar>(c.n, static_cast<double>(workspace));
    // op holds bare pointers into the caller's arrays; the views in c keep those arrays alive
    // until execute has returned.
    const eng::Csr<Value, Index> op{c.n, c.indptr.data(), indices.data(), data.data()};
    const std::int64_t* indptr = c.indptr.data();
    const Index* idx = indices.data();
    const std::int64_t n = c.n, nnz = c.nnz;
    return execute<Scalar>(op, n, v, rq, workspace, w,
                           [&] { return check_csr(n, indptr, idx, nnz); });
}

template <class Scalar>
nb::tuple run_callable(nb::object f, std::int64_t n, const Scalar* v, const Request& rq) {
    const std::size_t workspace = eng::workspace_bytes(n, rq.settings.m, rq.settings.basis,
                                                       std::is_same_v<Scalar, cplx>);
    // The staging vector is counted with the workspace.
    const std::size_t total = workspace + static_cast<std::size_t>(n) * sizeof(Scalar);
    // The memory test comes before make_stage, so a run that is too large is refused before either
    // vector is allocated.
    Result<Scalar> w = allocate_result<Scalar>(n, static_cast<double>(total));
    PyOperator<Scalar> pyop;
    pyop.f = std::move(f);
    pyop.n = n;
    pyop.hooks = rq.hooks;
    pyop.stage_array = make_stage<Scalar>(n, pyop.stage);
    // op stores the address of pyop, which must therefore stay in place until execute returns.
    // There is no structure to validate for a callable, so the check passed below returns an empty
    // string.
    const eng::Callback<Scalar> op{&PyOperator<Scalar>::call, &pyop};
    return execute<Scalar>(op, n, v, rq, workspace, w, [] { return std::string(); });
}

nb::tuple run(nb::object op, nb::handle v_in, double t, int m, double tol, double anorm,
              const std::string& basis, const std::string& norm, const std::string& shape,
              long max_steps, nb::object progress, bool collect_steps, int threads) {
    eng::Settings s{};
    s.basis = parse_basis(basis);
    s.norm = parse_norm(norm);
    s.shape = parse_shape(shape);
    if (m < 1) raise(PyExc_ValueError, "m must be at least 1, not " + std::to_string(m));
    if (!std::isfinite(t)) raise(PyExc_ValueError, "t must be finite");
    if (!std::isfinite(tol)) raise(PyExc_ValueError, "tol must be finite");
    // The negated comparison also refuses NaN, for which anorm > 0.0 is false. Infinity passes it
    // and is caught by isfinite.
    if (!(anorm > 0.0) || !std::isfinite(anorm))
        raise(PyExc_ValueError, "anorm must be a positive finite number");
    if (max_steps < 1) raise(PyExc_ValueError, "max_steps must be at least 1");
    if (threads < 1) raise(PyExc_ValueError, "threads must be at least 1");
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        raise(PyExc_TypeError, "progress must be None or a callable");
    s.m = m;
    s.tol = tol;
    s.anorm = anorm;
    s.max_steps = max_steps;
    s.threads = threads;

    // The hooks are local to this call, so runs in several threads do not mix their errors. rq
    // keeps a pointer to them, and they outlive each use of it.
    PyHooks hooks;
    hooks.progress = std::move(progress);
    const Request rq{t, s, &hooks, collect_steps};

    VecArgs v = parse_v(v_in);
    // A tuple is always read as a matrix; anything else has to be callable.
    const bool tuple_op = PyTuple_Check(op.ptr());
    if (!tuple_op && !PyCallable_Check(op.ptr()))
        raise(PyExc_TypeError, "op must be a tuple (indptr, indices, data) or a callable y = f(x)");
    CsrArgs c;
    if (tuple_op) {
        c = parse_csr(op);
        // Since c.n is at least 1, this comparison also refuses an empty v for a matrix. The
        // callable has no order of its own, so the branch below tests for emptiness itself.
        if (v.n != c.n)
            raise(PyExc_ValueError, "v has " + std::to_string(v.n) + " entries for a matrix of order " +
                                        std::to_string(c.n));
    } else if (v.n < 1) {
        raise(PyExc_ValueError, "v must not be empty");
    }
    // With a callable v alone decides, since the type of f(x) is not known before the first
    // product. A complex operator therefore needs a complex v, even one with zero imaginary parts.
    const bool is_complex = v.is_complex || (tuple_op && c.complex_data);
    // A real v for a complex run is widened: a copy of the vector, not of A.
    std::vector<cplx> v_wide;
    if (is_complex && !v.is_complex) {
        v_wide.assign(v.real.data(), v.real.data() + v.n);
    }
    const bool finite = v.is_complex ? all_finite(v.complex.data(), v.n) : all_finite(v.real.data(), v.n);
    if (!finite) raise(PyExc_ValueError, "v must be finite");

    if (!tuple_op) {
        if (is_complex)
            return run_callable<cplx>(op, v.n, v.is_complex ? v.complex.data() : v_wide.data(), rq);
        return run_callable<double>(op, v.n, v.real.data(), rq);
    }
    // In a real run v_wide is empty and vc is not used: both branches that pass it on imply
    // is_complex.
    const cplx* vc = v.is_complex ? v.complex.data() : v_wide.data();
    // The flags known at run time select the template instance here. Complex data implies a
    // complex run; real data with a complex v keeps Value double, so the matrix is not widened.
    // With int32 indices that last case is run_csr<double> on idx32 with Scalar cplx.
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

// This is the same engine figure that run reports as workspace_bytes. It covers neither the result
// nor the staging vector of a callable.
std::size_t workspace_bytes(std::int64_t n, int m, const std::string& basis, bool is_complex) {
    if (n < 1) raise(PyExc_ValueError, "n must be at least 1");
    if (m < 1) raise(PyExc_ValueError, "m must be at least 1");
    return eng::workspace_bytes(n, m, parse_basis(basis), is_complex);
}

}  // namespace

// The name must equal that of the extension file, because Python derives the init function it
// looks up from it.
NB_MODULE(_engine, mod) {
    mod.doc() =
        "The Krylov engine: w = exp(t*A) @ v for a CSR matrix or a callable, on NumPy data,\n"
        "with the GIL released during the run.";
    mod.attr("STEP_LIMIT") = eng::kStepLimit;
    mod.attr("CAPACITY") = eng::kCapacity;
    // The argument names are matched to the parameters of run by position, so the two lists must
    // change together. m, tol and anorm have no default and have to be given by keyword.
    mod.def("run", &run, "op"_a, "v"_a, "t"_a, nb::kw_only(), "m"_a, "tol"_a, "anorm"_a,
            "basis"_a = "arnoldi", "norm"_a = "absolute", "shape"_a = "general",
            "max_steps"_a = static_cast<long>(eng::kStepLimit), "progress"_a = nb::none(),
            "collect_steps"_a = false, "threads"_a = 1,
            "run(op, v, t, *, m, tol, anorm, basis='arnoldi', norm='absolute', shape='general',\n"
            "    max_steps=500, progress=None, collect_steps=False, threads=1) -> (w, stats)\n\n"
            "w = exp(t*A) @ v. op is a CSR matrix (indptr int64, indices int32|int64,\n"
            "data float64|complex128, all C-contiguous; used in place, never copied) or a\n"
            "callable y = f(x) (x is read-only and valid only during the call). v is float64\n"
            "or complex128 of length n; w is complex when v or the data is. progress, if\n"
            "given, is called as progress(t_reached, steps) between steps; returning False\n"
            "ends the run at t_reached (stats['interrupted']). Ctrl-C raises\n"
            "KeyboardInterrupt within about one step.");
    mod.def("workspace_bytes", &workspace_bytes, "n"_a, "m"_a, "basis"_a, "is_complex"_a,
            "Bytes of workspace one run of order n and Krylov dimension m allocates.");
}
