// The augmented operator of a combination of phi-functions,
//
//   M = [[A, W], [0, J]]   of order n + p,
//
// applied without forming it: A a CSR matrix of order n (read in place), W an
// n x p dense block (column-major, leading dimension n, owned by the caller)
// and J the p x p shift with ones just above the diagonal. For x = [u; z]
//   y(0 .. n-1) = A u + W z,   y(n + j) = z(j + 1) for j < p - 1,   y(n + p - 1) = 0.
// With W = [b_p, ..., b_1] / eta, [I 0] exp(t M) [b_0; eta e_p] is
// sum_k t^k phi_k(t A) b_k, and exp(t M) is the engine's integration.
//
// Include this header before run.hpp: the run's check of its operator is
// found by name where run.hpp defines it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "../common/complex.hpp"
#include "integrate.hpp"
#include "operators.hpp"

namespace krylom {
namespace engine {

template <class CsrOp, class S>
struct Augmented {
    CsrOp a;        // A, order a.n
    std::int64_t p;  // columns of W, >= 1
    const S* w;     // W(i, j) at w[i + j * a.n]

    void apply(const S* x, S* y) const {
        a.apply(x, y);
        const std::int64_t n = a.n;
        for (std::int64_t j = 0; j < p; ++j) {
            const S zj = x[n + j];
            if (zj == S(0)) continue;  // the tail is often sparse (e_p at the start)
            const S* col = w + j * n;
            for (std::int64_t i = 0; i < n; ++i) {
                if constexpr (kIsComplex<S>)
                    y[i] = y[i] + cmul(col[i], zj);
                else
                    y[i] = y[i] + col[i] * zj;
            }
        }
        for (std::int64_t j = 0; j + 1 < p; ++j) y[n + j] = x[n + j + 1];
        y[n + p - 1] = S(0);
    }
};

// Its Arnoldi steps in complex arithmetic take the dimension checks from the
// dimension the last basis ended at, as complex Lanczos does: over a long
// interval its steps follow each other at about the same dimension, and a
// failed check, a complex exponential of order d + 2, is as dear as many of
// its columns.
template <class CsrOp, class S>
struct ChecksFromKnownDimension<Augmented<CsrOp, S>> : std::true_type {};

namespace detail {

template <class CsrOp, class S>
void check_operator(const Augmented<CsrOp, S>& op, std::int64_t n) {
    if (op.p < 1) throw std::invalid_argument("the augmented operator needs at least one source column");
    if (op.a.n + op.p != n) throw std::invalid_argument("augmented order differs from the length of v");
    op.a.check();
}

}  // namespace detail
}  // namespace engine
}  // namespace krylom
