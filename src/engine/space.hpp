// Vector spaces of the engine: where the vectors of length n live and how the
// integrator's vector operations run on them.
//
// A space policy is the only code that touches vector entries besides the
// operator. The integrator needs exactly these members (Vec and ConstVec are
// whatever handle the space uses for a vector of length n):
//
//   using Scalar, Vec, ConstVec;
//   Vec    column(int j) const            basis vector j = 1..m+2 (m+2: the slot
//                                         of A*V(:, m+1)), storage owned by the space
//   void   copy(ConstVec x, Vec y)        y := x
//   double nrm2(ConstVec x)               ||x||_2 (the BLAS nrm2 for local storage)
//   Scalar dotc(ConstVec x, ConstVec y)   sum conj(x(i))*y(i)
//   void   axpy(Scalar a, ConstVec x, Vec y)     y := y + a*x
//   void   scal(double a, Vec x)          x := a*x, both parts of every entry
//   void   scale_copy(double a, ConstVec x, Vec y)  y(i) := a*x(i), both parts
//   void   divide(double d, ConstVec x, Vec y)      y(i) := x(i)/d, both parts
//   void   combine(int k, double alpha, const Scalar* f, Vec w)
//                                         w := alpha*V(:, 1:k)*f(1:k), w's old
//                                         values ignored; f is local to every
//                                         process (k <= m+2 entries)
//
// A distributed space (PETSc) implements the same members over its own
// vector type, with the reductions (nrm2, dotc) global.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "../common/blas.hpp"
#include "../common/complex.hpp"

namespace krylom {
namespace engine {

// Contiguous local storage through BLAS. The basis block (n*(m+2) scalars,
// column j at (j-1)*n) belongs to the caller. Lengths above the BLAS's 32-bit
// integers are done in pieces; below, every operation is one BLAS call, so
// the rounding is that of the call.
template <class S>
class LocalSpace {
public:
    using Scalar = S;
    using Vec = S*;
    using ConstVec = const S*;

    LocalSpace(std::int64_t n, S* basis) : n_(n), basis_(basis) {}

    std::int64_t size() const { return n_; }
    Vec column(int j) const { return basis_ + static_cast<std::int64_t>(j - 1) * n_; }

    void copy(ConstVec x, Vec y) const {
        for_pieces([&](std::int64_t at, int len) { blas::copy(len, x + at, y + at); });
    }
    double nrm2(ConstVec x) const {
        if (n_ <= kPiece) return blas::nrm2(static_cast<int>(n_), x);
        // Pieces combined without overflow: sqrt(sum of squares) by scaled sums.
        double scale = 0.0, ssq = 1.0;
        for_pieces([&](std::int64_t at, int len) {
            const double p = blas::nrm2(len, x + at);
            if (p == 0.0) return;
            if (scale < p) {
                ssq = 1.0 + ssq * (scale / p) * (scale / p);
                scale = p;
            } else {
                ssq += (p / scale) * (p / scale);
            }
        });
        return scale * std::sqrt(ssq);
    }
    S dotc(ConstVec x, ConstVec y) const {
        if (n_ <= kPiece) return blas::dotc(static_cast<int>(n_), x, y);
        S sum = S(0.0);
        for_pieces([&](std::int64_t at, int len) { sum += blas::dotc(len, x + at, y + at); });
        return sum;
    }
    void axpy(S a, ConstVec x, Vec y) const {
        for_pieces([&](std::int64_t at, int len) { blas::axpy(len, a, x + at, y + at); });
    }
    void scal(double a, Vec x) const {
        for_pieces([&](std::int64_t at, int len) { real_scal(len, a, x + at); });
    }
    void scale_copy(double a, ConstVec x, Vec y) const {
        for (std::int64_t i = 0; i < n_; ++i) y[i] = krylom::scale(a, x[i]);
    }
    void divide(double d, ConstVec x, Vec y) const {
        for (std::int64_t i = 0; i < n_; ++i) y[i] = rdiv(x[i], d);
    }
    void combine(int k, double alpha, const S* f, Vec w) const {
        if (n_ <= kPiece) {
            const int n = static_cast<int>(n_);
            blas::gemv(n, k, S(alpha), basis_, n, f, S(0.0), w);
            return;
        }
        // The leading dimension n does not fit the BLAS: column by column.
        for (std::int64_t i = 0; i < n_; ++i) w[i] = S(0.0);
        for (int j = 1; j <= k; ++j) {
            const S a = cmul(S(alpha), f[j - 1]);
            axpy(a, column(j), w);
        }
    }

private:
    static constexpr std::int64_t kPiece = std::int64_t(1) << 30;

    template <class Body>
    void for_pieces(Body&& body) const {
        for (std::int64_t at = 0; at < n_; at += kPiece)
            body(at, static_cast<int>(std::min(kPiece, n_ - at)));
    }
    static void real_scal(int n, double a, cplx* x) { blas::dscal(n, a, x); }
    static void real_scal(int n, double a, double* x) { blas::scal(n, a, x); }

    std::int64_t n_;
    S* basis_;
};

}  // namespace engine
}  // namespace krylom
