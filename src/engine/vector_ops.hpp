// What the bases share: normalisation through a space, and the outcome of a
// basis build.
#pragma once

#include <cmath>
#include <complex>

namespace krylom {
namespace engine {

// dst := (1/norm)*src with the real factor formed once, both parts of every
// entry multiplied (scal where src is dst). A subnormal norm, whose
// reciprocal overflows, divides instead.
template <class Space>
void normalise(const Space& space, double norm, typename Space::ConstVec src,
               typename Space::Vec dst) {
    const double inv = 1.0 / norm;
    if (std::isinf(inv)) {
        space.divide(norm, src, dst);
    } else if (src == dst) {
        space.scal(inv, dst);
    } else {
        space.scale_copy(inv, src, dst);
    }
}

// True when |tau| * ||H(1:order, 1:order)||inf is 0 (H null, or tau so small
// that the product underflows): exp(tau*H) is then the identity to every
// digit, where the Pade routines would stop on "null H".
template <class T>
bool scaled_is_null(const T* h, long ldh, int order, double tau) {
    double h_norm = 0.0;
    for (int i = 0; i < order; ++i) {
        double row = 0.0;
        for (int j = 0; j < order; ++j) row += std::abs(h[i + j * ldh]);
        if (!(row <= h_norm)) h_norm = row;  // a NaN row is kept: not null
    }
    return std::fabs(tau) * h_norm == 0.0;
}

// A basis build: a happy breakdown at column `column` with residual norm
// h_sub, or a full basis with av_norm = ||A*V(:, m+1)||, or abandoned
// between columns (the rest undefined).
struct BuildResult {
    bool abandoned = false;
    bool breakdown = false;
    bool stopped = false;  // ended by the dimension check at column (< m)
    int column = 0;
    double h_sub = 0.0;
    double av_norm = 0.0;
    double av_dot = 0.0;  // Re(V(:, m+1)' * A*V(:, m+1)), for the norm of the shifted product
};

// The check of a build at a dimension d below m: due(d) says whether to
// check there, enough(d, av_norm, av_dot) whether dimension d will do (it
// takes the small exponential of that dimension).
template <class Due, class Enough>
struct DimensionCheck {
    Due due;
    Enough enough;
};
template <class Due, class Enough>
DimensionCheck<Due, Enough> dimension_check(Due due, Enough enough) {
    return {due, enough};
}

// The bookkeeping both bases share around their build loop.
//
// abandon() asked between columns: true marks r abandoned.
template <class Abandon>
bool abandoned(Abandon& abandon, BuildResult& r) {
    if (!abandon()) return false;
    r.abandoned = true;
    return true;
}

// check.enough(d, av_norm, av_dot) at dimension d: true marks r stopped
// there with those values.
template <class Check>
bool stopped_at(Check& check, int d, double av_norm, double av_dot, BuildResult& r) {
    if (!check.enough(d, av_norm, av_dot)) return false;
    r.stopped = true;
    r.column = d;
    r.av_norm = av_norm;
    r.av_dot = av_dot;
    return true;
}

// The end of a build of m columns without breakdown: unless abandoned, the
// extra product A*V(:, m+1) into V(:, m+2) gives r.av_norm (handed to
// finite(), which may throw) and, with want_dot, r.av_dot. False when
// abandoned.
template <class Op, class Space, class Abandon, class Finite>
bool extra_product(const Op& op, const Space& space, int m, bool want_dot, Abandon& abandon, Finite&& finite,
                   long& products, BuildResult& r) {
    if (abandoned(abandon, r)) return false;
    ++products;
    op.apply(space.column(m + 1), space.column(m + 2));
    r.av_norm = space.nrm2(space.column(m + 2));
    finite(r.av_norm);
    if (want_dot) r.av_dot = std::real(space.dotc(space.column(m + 1), space.column(m + 2)));
    return true;
}

}  // namespace engine
}  // namespace krylom
