// What the bases share: normalisation through a space, and the outcome of a
// basis build.
#pragma once

#include <cmath>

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

// A basis build: a happy breakdown at column `column` with residual norm
// h_sub, or a full basis with av_norm = ||A*V(:, m+1)||.
struct BuildResult {
    bool breakdown = false;
    int column = 0;
    double h_sub = 0.0;
    double av_norm = 0.0;
    double av_dot = 0.0;  // Re(V(:, m+1)' * A*V(:, m+1)), for the norm of the shifted product
};

}  // namespace engine
}  // namespace krylom
