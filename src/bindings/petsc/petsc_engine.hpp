// The PETSc instance of the integrator: the engine's solve() with the
// MatMult operator and the PETSc space.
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
#include "engine/engine.hpp"
#include "engine/solve.hpp"
#include "engine/workspace.hpp"
#include "petsc_space.hpp"

namespace krylom::petsc {

using engine::BasisKind;
using engine::NormKind;
using engine::Settings;
using engine::Shape;
using engine::Stats;
using engine::StepRecord;

// w := exp(t*A)*v; collective over A's communicator. The settings are those
// the caller checked on every rank (the same on all). The basis vectors are
// m+2 Vecs like v; the small problem's storage is local and allocated here,
// once. hooks' progress callback is rank-local and must not communicate (its
// calls follow each rank's own clock); the steps, when asked for, go into
// *steps. Returns the statistics (the same on every rank) with the bytes
// this rank allocated.
inline Stats integrate_petsc(Mat A, Vec v, Vec w, double t, const Settings& s, const engine::Hooks& given,
                             std::vector<StepRecord>* steps) {
    engine::check_settings(t, s);
#if !defined(PETSC_USE_COMPLEX)
    if (s.shape == Shape::minus_i_hermitian || s.shape == Shape::plus_i_hermitian)
        throw std::invalid_argument("the -ih and +ih shapes need complex PETSc");
#endif
    PetscInt local = 0;
    check(VecGetLocalSize(v, &local), "VecGetLocalSize");
    const MatOperator op(A);
    const PetscSpace space(v, s.m + 2);
    // The layout's small parts, as the local engine cuts them; its vector
    // part stands for this rank's share of the basis.
    const engine::WorkspaceLayout lay =
        engine::workspace_layout(local, s.m, s.basis, std::is_same_v<Scalar, std::complex<double>>);
    std::vector<Scalar> small(static_cast<std::size_t>(lay.small));
    std::vector<double> reals(static_cast<std::size_t>(lay.reals));
    std::vector<int> ipiv(static_cast<std::size_t>(lay.ints));
    const engine::SmallParts<Scalar> parts{small.data(), static_cast<long>(small.size()), reals.data(),
                                           ipiv.data()};
    engine::Hooks hooks = given;
    if (steps) {
        steps->resize(static_cast<std::size_t>(s.max_steps));
        hooks.steps = steps->data();
        hooks.steps_capacity = s.max_steps;
    }
    Stats st = engine::solve(op, space, parts, v, w, t, s, hooks);
    if (steps) steps->resize(static_cast<std::size_t>(std::min<long>(st.steps_recorded, s.max_steps)));
    st.workspace_bytes = lay.bytes;
    return st;
}

}  // namespace krylom::petsc
