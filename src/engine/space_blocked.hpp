// The row-blocked space: LocalSpace's operations cut into fixed blocks of
// kernels::kBlock entries, the blocks shared among threads, and the CSR
// product cut the same way.
//
// Each block is one BLAS call (or one loop) on its own entries, and every
// reduction (dotc, nrm2) is combined over the blocks in increasing block
// order by one thread. The blocks do not depend on the number of threads, so
// neither does any result: one thread and four give the same bits. (They are
// not LocalSpace's bits: a BLAS reduction over n entries sums in another
// order than the same reduction over blocks.)
//
// Used for long vectors (n >= kBlockedMinLength), where the work per
// operation is large enough to share; shorter ones keep LocalSpace.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "../common/blas.hpp"
#include "../common/complex.hpp"
#include "kernels.hpp"
#include "operators.hpp"

namespace krylom {
namespace engine {

// Vectors at least this long take the row-blocked space.
constexpr std::int64_t kBlockedMinLength = kernels::kThreadMinLength;

template <class S>
class BlockedSpace {
public:
    using Scalar = S;
    using Vec = S*;
    using ConstVec = const S*;

    // basis: n*(m+2) scalars, column j at (j-1)*n (the caller's). The block
    // partials are allocated here, once per integration.
    BlockedSpace(std::int64_t n, S* basis, int threads)
        : n_(n), basis_(basis), threads_(threads), blocks_(kernels::block_count(n)),
          re_(static_cast<std::size_t>(blocks_)), im_(static_cast<std::size_t>(blocks_)) {}

    std::int64_t size() const { return n_; }
    Vec column(int j) const { return basis_ + static_cast<std::int64_t>(j - 1) * n_; }

    void copy(ConstVec x, Vec y) const {
        each([&](std::int64_t, std::int64_t lo, int len) { blas::copy(len, x + lo, y + lo); });
    }
    // The blocks' norms (blas::norm_by_squares) combined without overflow.
    double nrm2(ConstVec x) const {
        double* p = re_.data();
        each([&](std::int64_t b, std::int64_t lo, int len) { p[b] = blas::norm_by_squares(len, x + lo); });
        return combine_norms(p);
    }
    // sqrt(sum of p[b]^2) by scaled sums, in block order.
    double combine_norms(const double* p) const {
        double scale = 0.0, ssq = 1.0;
        for (std::int64_t b = 0; b < blocks_; ++b) {
            const double q = p[b];
            if (q == 0.0) continue;
            if (scale < q) {
                ssq = 1.0 + ssq * (scale / q) * (scale / q);
                scale = q;
            } else {
                ssq += (q / scale) * (q / scale);
            }
        }
        return scale * std::sqrt(ssq);
    }
    S dotc(ConstVec x, ConstVec y) const {
        double* pr = re_.data();
        double* pi = im_.data();
        each([&](std::int64_t b, std::int64_t lo, int len) {
            const S d = blas::dotc(len, x + lo, y + lo);
            pr[b] = std::real(d);
            pi[b] = std::imag(d);
        });
        return sum_partials(pr, pi);
    }
    void axpy(S a, ConstVec x, Vec y) const {
        each([&](std::int64_t, std::int64_t lo, int len) { blas::axpy(len, a, x + lo, y + lo); });
    }
    void scal(double a, Vec x) const {
        each([&](std::int64_t, std::int64_t lo, int len) { real_scal(len, a, x + lo); });
    }
    void scale_copy(double a, ConstVec x, Vec y) const {
        each([&](std::int64_t, std::int64_t lo, int len) {
            for (std::int64_t i = lo; i < lo + len; ++i) y[i] = krylom::scale(a, x[i]);
        });
    }
    void divide(double d, ConstVec x, Vec y) const {
        each([&](std::int64_t, std::int64_t lo, int len) {
            for (std::int64_t i = lo; i < lo + len; ++i) y[i] = rdiv(x[i], d);
        });
    }
    // w := alpha*V(:, 1:k)*f, block by block: the block of w stays in cache
    // while the columns stream past, each added by an axpy with coefficient
    // alpha*f(j) (level-1 calls: no shared buffers, unlike gemv, which the
    // serial OpenBLAS runs one thread at a time).
    void combine(int k, double alpha, const S* f, Vec w) const {
        each([&](std::int64_t, std::int64_t lo, int len) {
            std::fill(w + lo, w + lo + len, S(0.0));
            for (int j = 1; j <= k; ++j) blas::axpy(len, cmul(S(alpha), f[j - 1]), column(j) + lo, w + lo);
        });
    }

    int threads() const { return threads_; }

    // Fused passes of a Lanczos column (lanczos_passes.hpp), one sweep over
    // the blocks each, the block's dot or norm taken while it is in cache:
    //   y := A x - c u (u may be null) by row(x, i) = (A x)(i), returns <x, y>
    template <class Row>
    S apply_update_dot(Row&& row, ConstVec x, ConstVec u, S c, Vec y) const {
        double* pr = re_.data();
        double* pi = im_.data();
        each([&](std::int64_t b, std::int64_t lo, int len) {
            const std::int64_t hi = lo + len;
            if (u) {
                for (std::int64_t i = lo; i < hi; ++i) y[i] = row(x, i) - kernels::mul(c, u[i]);
            } else {
                for (std::int64_t i = lo; i < hi; ++i) y[i] = row(x, i);
            }
            const S d = blas::dotc(len, x + lo, y + lo);
            pr[b] = std::real(d);
            pi[b] = std::imag(d);
        });
        return sum_partials(pr, pi);
    }
    //   y := y - e x, returns ||y||
    double update_nrm2(S e, ConstVec x, Vec y) const {
        double* p = re_.data();
        const S minus_e = -e;
        each([&](std::int64_t b, std::int64_t lo, int len) {
            if (e != S(0.0)) blas::axpy(len, minus_e, x + lo, y + lo);
            p[b] = blas::norm_by_squares(len, y + lo);
        });
        return combine_norms(p);
    }

private:
    template <class Body>
    void each(Body&& body) const {
        kernels::for_blocks(n_, threads_, [&](std::int64_t b, std::int64_t lo, std::int64_t hi) {
            body(b, lo, static_cast<int>(hi - lo));
        });
    }
    // The blocks' partial dots summed in block order.
    S sum_partials(const double* pr, const double* pi) const {
        double sr = 0.0, si = 0.0;
        for (std::int64_t b = 0; b < blocks_; ++b) {
            sr += pr[b];
            si += pi[b];
        }
        return make(sr, si);
    }
    static S make(double re, double im) {
        if constexpr (std::is_same<S, cplx>::value) {
            return cplx(re, im);
        } else {
            (void)im;
            return re;
        }
    }
    static void real_scal(int n, double a, cplx* x) { blas::dscal(n, a, x); }
    static void real_scal(int n, double a, double* x) { blas::scal(n, a, x); }

    std::int64_t n_;
    S* basis_;
    int threads_;
    std::int64_t blocks_;
    // one partial per block; written by the block's thread, read by one
    mutable std::vector<double> re_, im_;
};

// The operator on the blocked space's threads: a CSR product shares its rows
// by the same blocks (each row is summed as Csr::apply sums it, so the
// product's bits do not depend on the blocks either); other operators run as
// they are.
template <class Op>
struct RowBlocked {
    const Op& op;
    int threads;
    template <class S>
    void apply(const S* x, S* y) const {
        op.apply(x, y);
    }
};

template <class Value, class Index>
struct RowBlocked<Csr<Value, Index>> {
    const Csr<Value, Index>& op;
    int threads;
    template <class S>
    void apply(const S* x, S* y) const noexcept {
        kernels::csr_product(op.n, op.indptr, op.indices, op.data, x, y, threads);
    }
};

}  // namespace engine
}  // namespace krylom
