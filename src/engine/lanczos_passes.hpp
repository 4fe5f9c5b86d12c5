// The two passes of a Lanczos column:
//   y := A*x - c*u, d = <x, y>       (y := A*x for the first column)
//   y := y - e*x,   b = ||y||
// For any operator and space, as the space's separate operations (the
// order of LocalSpace's BLAS calls, hence its bits). For a CSR matrix on the
// row-blocked space, one sweep over the blocks each: the product row by row
// with the update, and the block's dot or norm while the block is in cache
// (two passes over memory instead of five).
#pragma once

#include "kernels.hpp"
#include "operators.hpp"
#include "space_blocked.hpp"

namespace krylom {
namespace engine {

template <class Op, class Space, class S>
S product_update_dot(const Op& op, const Space& space, typename Space::ConstVec x,
                     typename Space::ConstVec u, S c, typename Space::Vec y) {
    op.apply(x, y);
    space.axpy(-c, u, y);
    return space.dotc(x, y);
}

template <class Op, class Space>
typename Space::Scalar product_dot(const Op& op, const Space& space, typename Space::ConstVec x,
                                   typename Space::Vec y) {
    op.apply(x, y);
    return space.dotc(x, y);
}

template <class Space, class S>
double update_norm(const Space& space, S e, typename Space::ConstVec x, typename Space::Vec y) {
    if (e != S(0.0)) space.axpy(-e, x, y);
    return space.nrm2(y);
}

template <class Value, class Index, class S>
S product_update_dot(const RowBlocked<Csr<Value, Index>>& op, const BlockedSpace<S>& space, const S* x,
                     const S* u, S c, S* y) {
    const Csr<Value, Index>& a = op.op;
    return space.apply_update_dot(
        [&](const S* xx, std::int64_t i) { return kernels::csr_row(a.indptr, a.indices, a.data, xx, i); }, x,
        u, c, y);
}

template <class Value, class Index, class S>
S product_dot(const RowBlocked<Csr<Value, Index>>& op, const BlockedSpace<S>& space, const S* x, S* y) {
    return product_update_dot(op, space, x, static_cast<const S*>(nullptr), S(0.0), y);
}

template <class S>
double update_norm(const BlockedSpace<S>& space, S e, const S* x, S* y) {
    return space.update_nrm2(e, x, y);
}

}  // namespace engine
}  // namespace krylom
