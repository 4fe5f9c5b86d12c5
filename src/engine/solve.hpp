// One engine integration over a given space: the settings' checks, the
// basis, the error norm and the problem they describe, for every space
// (LocalSpace and the row-blocked space from run.hpp, the PETSc space).
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "basis_arnoldi.hpp"
#include "basis_lanczos.hpp"
#include "engine.hpp"
#include "integrate.hpp"

namespace krylom {
namespace engine {

// Throws std::invalid_argument (naming the setting) unless every setting is
// in range. Called before anything is allocated.
inline void check_settings(double t, const Settings& s) {
    if (s.m < 1) throw std::invalid_argument("m must be at least 1");
    if (!std::isfinite(t)) throw std::invalid_argument("t is not finite");
    if (!(s.tol > 0.0) || !std::isfinite(s.tol))
        throw std::invalid_argument("tol is not a positive finite number");
    if (!(s.anorm > 0.0) || !std::isfinite(s.anorm))
        throw std::invalid_argument("anorm is not a positive finite number");
    if (s.max_steps < 1) throw std::invalid_argument("max_steps must be at least 1");
    if (s.threads < 1) throw std::invalid_argument("threads must be at least 1");
    if (!std::isfinite(s.shift)) throw std::invalid_argument("shift is not finite");
    if (s.basis == BasisKind::lanczos && s.shape == Shape::general)
        throw std::invalid_argument("lanczos needs a hermitian, -ih or +ih shape");
}

// The storage of the small problem, cut as workspace_layout counts it.
template <class S>
struct SmallParts {
    S* small;
    long small_len;
    double* reals;  // Lanczos only
    int* ints;
};

namespace detail {

// The vectors' length where the space tells it, else 0.
template <class Space>
auto space_length(const Space& space, int) -> decltype(static_cast<double>(space.size())) {
    return static_cast<double>(space.size());
}
template <class Space>
double space_length(const Space&, long) {
    return 0.0;
}

// The sink keeping the steps in the hooks' records.
inline CollectSteps step_sink(const Hooks& hooks) {
    CollectSteps sink;
    sink.records = hooks.steps;
    sink.capacity = hooks.steps ? hooks.steps_capacity : 0;
    return sink;
}

// The problem's time and the settings' tolerance, norm bound and step limit.
inline Integration integration(double t, const Settings& s) {
    Integration pb;
    pb.t = t;
    pb.tol = s.tol;
    pb.anorm = s.anorm;
    pb.max_steps = s.max_steps;
    return pb;
}

// The hooks' progress callback.
inline Progress progress_of(const Hooks& hooks) {
    Progress progress;
    progress.fn = hooks.progress;
    progress.ctx = hooks.progress_ctx;
    progress.interval = hooks.progress_interval;
    return progress;
}

template <class Norm, class Op, class Space, class Basis>
Stats solve_with(const Op& op, const Space& space, Basis& basis, typename Space::ConstVec v,
                 typename Space::Vec w, double t, const Settings& s, const Hooks& hooks) {
    CollectSteps sink = step_sink(hooks);
    Integration pb = integration(t, s);
    pb.adaptive = s.adaptive;
    pb.shift = s.shift;
    pb.stop_outside_range = true;
    pb.compensated_time = s.norm == NormKind::relative;
    pb.adaptive_dimension = s.adaptive && s.adaptive_dimension;
    pb.length = space_length(space, 0);
    const Progress progress = progress_of(hooks);
    Stats st;
    static_cast<Counts&>(st) = integrate(op, space, basis, Norm(), sink, pb, v, w, progress);
    st.steps_recorded = sink.count;
    return st;
}

template <class Op, class Space, class Basis>
Stats solve_in(const Op& op, const Space& space, Basis& basis, typename Space::ConstVec v,
               typename Space::Vec w, double t, const Settings& s, const Hooks& hooks) {
    if (s.norm == NormKind::relative) return solve_with<Relative>(op, space, basis, v, w, t, s, hooks);
    return solve_with<Absolute>(op, space, basis, v, w, t, s, hooks);
}

}  // namespace detail

// w := exp(t*A)*v with settings.m columns of the space (the caller's Krylov
// dimension in use) and the small parts of the workspace. The settings are
// those check_settings accepted. Lanczos takes A as the shape says: sigma 0
// for Hermitian A, -1 for -i*H, +1 for +i*H.
template <class S, class Op, class Space>
Stats solve(const Op& op, const Space& space, const SmallParts<S>& parts, typename Space::ConstVec v,
            typename Space::Vec w, double t, const Settings& s, const Hooks& hooks) {
    if (s.basis == BasisKind::arnoldi) {
        Arnoldi<S> basis(s.m, parts.small, parts.small_len, parts.ints);
        basis.norms_by_sum_of_squares(s.adaptive);
        return detail::solve_in(op, space, basis, v, w, t, s, hooks);
    }
    const int sigma = s.shape == Shape::hermitian ? 0 : s.shape == Shape::minus_i_hermitian ? -1 : 1;
    Lanczos<S> basis(s.m, sigma, parts.small, parts.small_len, parts.reals, parts.ints);
    return detail::solve_in(op, space, basis, v, w, t, s, hooks);
}

}  // namespace engine
}  // namespace krylom
