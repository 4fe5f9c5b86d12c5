// krylom_tools._petsc_real / _petsc_complex: the integrator over PETSc's
// distributed matrices and vectors, compiled once per PETSc build (real or
// complex scalars). PETSc objects come in as the addresses petsc4py's
// `.handle` gives; petsc4py has initialised PETSc and MPI before.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../shared.hpp"
#include "petsc_engine.hpp"

namespace nb = nanobind;
using namespace krylom::petsc;

namespace {

MPI_Comm from_fortran(std::int64_t handle) { return MPI_Comm_f2c(static_cast<MPI_Fint>(handle)); }

template <class T>
T object(std::uintptr_t handle, const char* what) {
    if (handle == 0) throw nb::value_error((std::string(what) + " is a null PETSc object").c_str());
    return reinterpret_cast<T>(handle);
}

// Between steps: a Ctrl-C (SIGINT) that reached this rank alone cannot stop
// the others, which wait in the next reduction; it ends the whole job.
struct SignalWatch {
    MPI_Comm comm;
    static bool between_steps(void* self, double, long) {
        nb::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {
            int rank = 0;
            MPI_Comm_rank(static_cast<SignalWatch*>(self)->comm, &rank);
            PyErr_Print();
            std::fprintf(stderr, "krylom: rank %d interrupted; ending the MPI job\n", rank);
            std::fflush(stderr);
            MPI_Abort(static_cast<SignalWatch*>(self)->comm, 130);
        }
        return true;
    }
};

krylom::bindings::RunStats run(std::uintptr_t mat, std::uintptr_t vin, std::uintptr_t wout, double t, int m,
                               double tol, double anorm, const std::string& basis, const std::string& norm,
                               const std::string& shape, long max_steps, bool collect_steps,
                               const std::string& dimension) {
    Mat A = object<Mat>(mat, "A");
    Vec v = object<Vec>(vin, "v");
    Vec w = object<Vec>(wout, "w");
    Settings settings = krylom::bindings::settings_from(m, tol, anorm, basis, norm, shape, max_steps);
    settings.adaptive_dimension = krylom::bindings::parse_dimension(dimension);
    MPI_Comm comm;
    check(PetscObjectGetComm(reinterpret_cast<PetscObject>(A), &comm), "PetscObjectGetComm");
    SignalWatch signals{comm};
    krylom::engine::Hooks hooks;
    hooks.progress = &SignalWatch::between_steps;
    hooks.progress_ctx = &signals;
    std::vector<StepRecord> steps;
    Stats s;
    {
        nb::gil_scoped_release nogil;
        s = integrate_petsc(A, v, w, t, settings, hooks, collect_steps ? &steps : nullptr);
    }
    return krylom::bindings::run_stats(s, steps.data(), static_cast<long>(steps.size()));
}

// Lowest rank whose `failed` is true, or -1 when none is: collective.
int first_failing(std::int64_t comm_handle, bool failed) {
    MPI_Comm comm = from_fortran(comm_handle);
    int rank = 0, size = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    int mine = failed ? rank : size, lowest = size;
    MPI_Allreduce(&mine, &lowest, 1, MPI_INT, MPI_MIN, comm);
    return lowest < size ? lowest : -1;
}

// root's text on every rank: collective.
std::string broadcast_text(std::int64_t comm_handle, int root, const std::string& text) {
    MPI_Comm comm = from_fortran(comm_handle);
    long long length = static_cast<long long>(text.size());
    MPI_Bcast(&length, 1, MPI_LONG_LONG, root, comm);
    std::string out(static_cast<std::size_t>(length), '\0');
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    if (rank == root) out = text;
    if (length > 0) MPI_Bcast(out.data(), static_cast<int>(length), MPI_CHAR, root, comm);
    return out;
}

// Smallest and largest value over the ranks: collective.
std::tuple<double, double> min_max(std::int64_t comm_handle, double value) {
    MPI_Comm comm = from_fortran(comm_handle);
    double lo = value, hi = value;
    MPI_Allreduce(&value, &lo, 1, MPI_DOUBLE, MPI_MIN, comm);
    MPI_Allreduce(&value, &hi, 1, MPI_DOUBLE, MPI_MAX, comm);
    return {lo, hi};
}

// Nonzeros this rank stores of A (MatGetInfo, MAT_LOCAL); -1 when the Mat
// type cannot tell (a shell Mat).
double local_nonzeros(std::uintptr_t mat) {
    Mat A = object<Mat>(mat, "A");
    MatInfo info;
    PetscPushErrorHandler(PetscReturnErrorHandler, nullptr);
    const PetscErrorCode code = MatGetInfo(A, MAT_LOCAL, &info);
    PetscPopErrorHandler();
    return code == 0 ? info.nz_used : -1.0;
}

// Sum of the values over the ranks: collective.
double sum_all(std::int64_t comm_handle, double value) {
    double total = 0.0;
    MPI_Allreduce(&value, &total, 1, MPI_DOUBLE, MPI_SUM, from_fortran(comm_handle));
    return total;
}

void abort_job(std::int64_t comm_handle, int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    MPI_Abort(from_fortran(comm_handle), code);
}

}  // namespace

NB_MODULE(KRYLOM_PETSC_MODULE, mod) {
    krylom::blas::hold_to_one_thread();
    mod.doc() = "The Krylov integrator over PETSc matrices and vectors (one PETSc scalar type).";
    mod.attr("STEP_LIMIT") = krylom::kStepLimit;
#if defined(PETSC_USE_COMPLEX)
    mod.attr("COMPLEX") = true;
#else
    mod.attr("COMPLEX") = false;
#endif
    // PETSc's own errors (Error, a std::runtime_error) are RuntimeErrors.
    krylom::bindings::register_engine_errors(
        "A: MatMult gave a value that is not finite for a finite x during the run (A has values that "
        "are not finite, or its entries overflow in the product)");
    krylom::bindings::def_stats(mod);
    mod.def("run", &run, nb::arg("A"), nb::arg("v"), nb::arg("w"), nb::arg("t"), nb::kw_only(),
            nb::arg("m"), nb::arg("tol"), nb::arg("anorm"), nb::arg("basis"), nb::arg("norm"),
            nb::arg("shape"), nb::arg("max_steps"), nb::arg("collect_steps"), nb::arg("dimension") = "fixed",
            "w := exp(t*A)*v for the addresses of a PETSc Mat and two Vecs; collective. Returns the "
            "statistics (Stats).");
    mod.def("first_failing", &first_failing, "Lowest rank reporting a failure, or -1; collective.");
    mod.def("broadcast_text", &broadcast_text, "The root's text on every rank; collective.");
    mod.def("min_max", &min_max, "(smallest, largest) value over the ranks; collective.");
    mod.def("local_nonzeros", &local_nonzeros, "Nonzeros of A on this rank, or -1 when unknown.");
    mod.def("sum_all", &sum_all, "Sum of the values over the ranks; collective.");
    krylom::bindings::def_workspace_bytes(mod);
    mod.def("abort", &abort_job, "MPI_Abort on the communicator of the Fortran handle.");
}
