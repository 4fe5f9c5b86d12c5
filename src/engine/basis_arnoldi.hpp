// The Arnoldi basis: modified Gram-Schmidt, and the small exponential of the
// augmented Hessenberg matrix by the Pade approximant.
//
// The norms of the columns (h_sub, and ||A V(:, d+1)|| at a check of the
// dimension) are the space's nrm2, or, after norms_by_sum_of_squares(true),
// on LocalSpace blas::norm_by_squares (one pass in place of the BLAS's
// scaled norm; the row-blocked space's nrm2 is that already).
//
// After build() without breakdown, with V = the space's columns 1..m+1,
//     A * V(:, 1:m) = V(:, 1:m+1) * H(1:m+1, 1:m),
// and H is augmented to order m+2: column m+1 zero but for H(m+2, m+1) = 1,
// column m+2 zero. exp(tau*H) then carries in its first column the step's
// coefficients F(1:m+1) and, in F(m+1) and F(m+2), the terms of the error
// estimate.
//
// Storage (caller's): H at small[0 .. (m+2)^2), leading dimension m+2; the
// Pade workspace after it (small_len - (m+2)^2 >= 4*(m+2)^2 + 7 entries),
// which holds F after exponential(); m+2 pivots.
//
// Guard says what the basis does at the two places where a product can make
// the small problem meaningless: a product norm that is not finite
// (product_norm(x) may throw) and a null tau*H (A*v = 0 found at column 1, or
// tau*H underflowing), which with null_is_identity gives F = e1 instead of
// the Pade routine's fatal "null H".
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <type_traits>

#include "../common/blas.hpp"
#include "../common/views.hpp"
#include "../solvers/expm.hpp"
#include "errors.hpp"
#include "vector_ops.hpp"

namespace krylom {
namespace engine {

template <class S>
class LocalSpace;

namespace arnoldi_detail {

template <class Space>
struct IsLocal : std::false_type {};
template <class S>
struct IsLocal<LocalSpace<S>> : std::true_type {};

}  // namespace arnoldi_detail

// The engine's guard: a product that is not finite throws
// OperatorNotFinite instead of reaching the Pade routine as "H not finite",
// and exp of a null tau*H is the identity.
struct FiniteProducts {
    static void product_norm(double x) {
        if (!std::isfinite(x)) throw OperatorNotFinite();
    }
    static constexpr bool null_is_identity = true;
};

template <class S, class Guard = FiniteProducts>
class Arnoldi {
public:
    Arnoldi(int m, S* small, long small_len, int* ipiv)
        : m_(m),
          ldh_(m + 2),
          h_(small),
          free_(small + static_cast<long>(m + 2) * (m + 2)),
          free_len_(static_cast<int>(small_len - static_cast<long>(m + 2) * (m + 2))),
          ipiv_(ipiv) {}

    int m() const { return m_; }

    // A need not be normal: an invariant subspace cannot be told from a small
    // residual alone (see product_norm).
    static constexpr bool normal_by_structure = false;

    // ||A V(:, j)|| from column j of H while build() forms it, its h_sub
    // given (no shift has reached that column yet).
    double product_norm(int j, double h_sub) const {
        const ColMajor<S> H(h_, ldh_);
        double ss = h_sub * h_sub;
        for (int i = 1; i <= j; ++i) ss += std::norm(H(i, j));
        return std::sqrt(ss);
    }

    // V(:, 1) := w / w_norm; H := 0, all (m+2)^2 entries.
    template <class Space>
    void start(const Space& space, typename Space::ConstVec w, double w_norm) {
        normalise(space, w_norm, w, space.column(1));
        std::fill(h_, h_ + static_cast<long>(ldh_) * ldh_, S(0.0));
        shifted_ = 0;
    }

    // Columns 2..m+1 by modified Gram-Schmidt: each coefficient is taken
    // against the vector already updated by the previous ones. breaks(j,
    // h_sub) decides a happy breakdown at column j, which ends the loop
    // (result.breakdown, result.column = j). Without breakdown the extra
    // product A*V(:, m+1) gives av_norm. products counts the products.
    // abandon(), asked before every product but the first, true ends the
    // build at once (result.abandoned). check (DimensionCheck) may end the
    // build at a dimension d < m: where check.due(d), the product
    // A*V(:, d+1) just formed gives av_norm (and av_dot) of dimension d, H is
    // augmented there, and check.enough(d, av_norm, av_dot) true keeps d
    // (result.stopped, result.column = d) with the small exponential it took.
    template <class Op, class Space, class Breaks, class Abandon, class Check>
    BuildResult build(const Op& op, const Space& space, Breaks&& breaks, Abandon&& abandon, Check&& check,
                      long& products) {
        const ColMajor<S> H(h_, ldh_);
        BuildResult r;
        for (int j = 1; j <= m_; ++j) {
            if (j > 1 && abandoned(abandon, r)) return r;
            ++products;
            const auto y = space.column(j + 1);
            op.apply(space.column(j), y);
            if (j > 1 && check.due(j - 1)) {
                const double av = column_norm(space, y);
                Guard::product_norm(av);
                const double dot = want_dot_ ? std::real(space.dotc(space.column(j), y)) : 0.0;
                // column j of H is still zero: augmented at dimension j-1
                H(j + 1, j) = S(1.0);
                if (stopped_at(check, j - 1, av, dot, r)) return r;
                H(j + 1, j) = S(0.0);
            }
            for (int i = 1; i <= j; ++i) {
                const S h = space.dotc(space.column(i), y);
                space.axpy(-h, space.column(i), y);
                H(i, j) = h;
            }
            const double h_sub = column_norm(space, y);
            Guard::product_norm(h_sub);
            if (breaks(j, h_sub)) {
                r.breakdown = true;
                r.column = j;
                r.h_sub = h_sub;
                break;
            }
            H(j + 1, j) = S(h_sub);
            normalise(space, h_sub, y, y);
        }
        if (!r.breakdown &&
            !extra_product(op, space, m_, want_dot_, abandon, [](double x) { Guard::product_norm(x); }, products, r))
            return r;
        H(m_ + 2, m_ + 1) = S(1.0);
        return r;
    }

    // H(j, j) -= shift for the j <= dim not shifted yet since start(): the
    // Hessenberg matrix of A - shift*I on the same basis; unshift_diagonal
    // puts the shift back. want_dot: build() also gives av_dot.
    bool shift_diagonal(double shift, int dim) {
        const ColMajor<S> H(h_, ldh_);
        for (int j = shifted_ + 1; j <= dim; ++j) H(j, j) -= S(shift);
        if (dim > shifted_) shifted_ = dim;
        return true;
    }
    void unshift_diagonal(double shift) {
        const ColMajor<S> H(h_, ldh_);
        for (int j = 1; j <= shifted_; ++j) H(j, j) -= S(-shift);
        shifted_ = 0;
    }
    void want_dot(bool on) { want_dot_ = on; }
    // The column norms by the sum of squares where it is safe (see above);
    // off, the space's nrm2 throughout.
    void norms_by_sum_of_squares(bool on) { sum_of_squares_ = on; }

    // F := first column of exp(tau * H(1:h, 1:h)), h = dim + augment
    // (augment 2, or 0 after a breakdown at dim); returns the squarings.
    int exponential(double tau, int dim, int augment) {
        const int h_order = dim + augment;
        if (Guard::null_is_identity && scaled_is_null(h_, ldh_, h_order, tau)) {
            std::fill(free_, free_ + h_order, S(0.0));
            free_[0] = S(1.0);
            f_ = free_;
            return 0;
        }
        int result_pos = 0, nsq = 0, iflag = 0;
        gpadm(kPadeDegree, h_order, tau, h_, ldh_, free_, free_len_, ipiv_, result_pos, nsq, iflag);
        f_ = free_ + (result_pos - 1);
        return nsq;
    }

    // F(i) = f()[i - 1]; F(m+1) and F(m+2) are the error terms.
    const S* f() const { return f_; }

    // H(i, j) of the basis built, i <= j + 1 <= m + 1.
    S projected(int i, int j) const { return h_[(i - 1) + static_cast<long>(j - 1) * ldh_]; }

    static constexpr int kPadeDegree = 6;

private:
    template <class Space>
    double column_norm(const Space& space, typename Space::ConstVec y) const {
        if constexpr (arnoldi_detail::IsLocal<Space>::value) {
            if (sum_of_squares_ && space.size() <= INT_MAX)
                return blas::norm_by_squares(static_cast<int>(space.size()), y);
        }
        return space.nrm2(y);
    }

    int m_, ldh_;
    S* h_;
    S* free_;
    int free_len_;
    int* ipiv_;
    bool want_dot_ = false;
    bool sum_of_squares_ = false;
    int shifted_ = 0;
    const S* f_ = nullptr;
};

}  // namespace engine
}  // namespace krylom
