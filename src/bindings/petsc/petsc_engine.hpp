// The PETSc instance of the integrator: the engine's integrate() with the
// MatMult operator and the PETSc space, the Arnoldi or Lanczos basis and the
// absolute or relative error norm.
//
// Every rank runs the same integrator. The values its decisions depend on
// (norms, Gram-Schmidt and Lanczos coefficients) come out of MPI reductions
// that hand every rank the same bits, and the small problem (Hessenberg or
// tridiagonal exponential, local error, step size) is then computed
// redundantly, in the same order, on every rank: no rank waits for another
// to broadcast its result, and all ranks take the same branch at every test.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "common/fatal.hpp"
#include "numeric/engine/basis_arnoldi.hpp"
#include "numeric/engine/basis_lanczos.hpp"
#include "numeric/engine/engine.hpp"
#include "numeric/engine/integrate.hpp"
#include "numeric/engine/workspace.hpp"
#include "petsc_space.hpp"

namespace krylom::petsc {

using engine::BasisKind;
using engine::NormKind;
using engine::Settings;
using engine::Shape;
using engine::Stats;
using engine::StepRecord;

// Between-steps callback (engine::Progress): rank-local, it must not
// communicate (its calls follow each rank's own clock).
struct Watch {
    bool (*fn)(void*, double, long) = nullptr;
    void* ctx = nullptr;
};

namespace detail {

template <class Basis, class Norm>
Stats integrate_with(const MatOperator& op, const PetscSpace& space, Basis& basis, Mat, Vec v, Vec w,
                     double t, const Settings& s, const Watch& watch, std::vector<StepRecord>* steps) {
    engine::CollectSteps sink;
    if (steps) {
        steps->resize(static_cast<std::size_t>(s.max_steps));
        sink.records = steps->data();
        sink.capacity = s.max_steps;
    }
    engine::Problem pb;
    pb.t = t;
    pb.tol = s.tol;
    pb.anorm = s.anorm;
    pb.max_steps = s.max_steps;
    pb.adaptive = s.adaptive;
    pb.shift = s.shift;
    pb.stop_outside_range = true;
    pb.compensated_time = s.norm == NormKind::relative;
    engine::Progress progress;
    progress.fn = watch.fn;
    progress.ctx = watch.ctx;
    Stats st;
    static_cast<engine::Counts&>(st) = engine::integrate(op, space, basis, Norm(), sink, pb, v, w, progress);
    st.steps_recorded = sink.count;
    if (steps) steps->resize(static_cast<std::size_t>(std::min<long>(sink.count, s.max_steps)));
    return st;
}

template <class Basis>
Stats with_norm(const MatOperator& op, const PetscSpace& space, Basis& basis, Mat A, Vec v, Vec w,
                double t, const Settings& s, const Watch& watch, std::vector<StepRecord>* steps) {
    if (s.norm == NormKind::relative)
        return integrate_with<Basis, engine::Relative>(op, space, basis, A, v, w, t, s, watch, steps);
    return integrate_with<Basis, engine::Absolute>(op, space, basis, A, v, w, t, s, watch, steps);
}

}  // namespace detail

// w := exp(t*A)*v; collective over A's communicator. The settings are those
// the caller checked on every rank (the same on all). The basis vectors are
// m+2 Vecs like v; the small problem's storage is local and allocated here,
// once. Returns the statistics (the same on every rank) with the bytes this
// rank allocated.
inline Stats integrate_petsc(Mat A, Vec v, Vec w, double t, const Settings& s, const Watch& watch,
                             std::vector<StepRecord>* steps) {
    if (s.m < 1) throw std::invalid_argument("m must be at least 1");
    if (!(s.tol > 0.0) || !std::isfinite(s.tol))
        throw std::invalid_argument("tol is not a positive finite number");
    if (s.basis == BasisKind::lanczos && s.shape == Shape::general)
        throw std::invalid_argument("lanczos needs a hermitian, -ih or +ih shape");
#if !defined(PETSC_USE_COMPLEX)
    if (s.shape == Shape::minus_i_hermitian || s.shape == Shape::plus_i_hermitian)
        throw std::invalid_argument("the -ih and +ih shapes need complex PETSc");
#endif
    PetscInt local = 0;
    check(VecGetLocalSize(v, &local), "VecGetLocalSize");
    const int m = s.m;
    const MatOperator op(A);
    const PetscSpace space(v, m + 2);
    // The layout's small parts, as the local engine cuts them; its vector
    // part stands for this rank's share of the basis.
    const engine::WorkspaceLayout lay =
        engine::workspace_layout(local, m, s.basis, std::is_same_v<Scalar, std::complex<double>>);
    Stats st;
    if (s.basis == BasisKind::arnoldi) {
        std::vector<Scalar> small(static_cast<std::size_t>(lay.small));
        std::vector<int> ipiv(static_cast<std::size_t>(lay.ints));
        engine::Arnoldi<Scalar> basis(m, small.data(), static_cast<long>(small.size()), ipiv.data());
        st = detail::with_norm(op, space, basis, A, v, w, t, s, watch, steps);
    } else {
        const int sigma = s.shape == Shape::hermitian ? 0 : s.shape == Shape::minus_i_hermitian ? -1 : 1;
        std::vector<Scalar> small(static_cast<std::size_t>(lay.small));
        std::vector<double> reals(static_cast<std::size_t>(lay.reals));
        std::vector<int> ipiv(static_cast<std::size_t>(lay.ints));
        engine::Lanczos<Scalar> basis(m, sigma, small.data(), static_cast<long>(small.size()), reals.data(),
                                      ipiv.data());
        st = detail::with_norm(op, space, basis, A, v, w, t, s, watch, steps);
    }
    st.workspace_bytes = lay.bytes;
    return st;
}

}  // namespace krylom::petsc
