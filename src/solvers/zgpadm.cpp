// exp(t*H) of a small dense matrix, complex (zgpadm) or real (dgpadm), by the
// diagonal Pade approximant with scaling and squaring: one template.
#include <cmath>
#include <cstddef>
#include <utility>

#include "../common/blas.hpp"
#include "../common/fatal.hpp"
#include "../common/views.hpp"
#include "dense.hpp"
#include "expm.hpp"

namespace krylom {
namespace {

constexpr double kLn2 = 0.6931471805599453;

// What differs between the complex and the real routine: the messages.
template <class T>
struct PadeTraits;

template <>
struct PadeTraits<cplx> {
    static constexpr const char* kBadSizes = "bad sizes (in input of ZGPADM)";
    static constexpr const char* kNotFinite = "Error - H not finite in input of ZGPADM.";
    static constexpr const char* kNullH = "Error - null H in input of ZGPADM.";
};

template <>
struct PadeTraits<double> {
    static constexpr const char* kBadSizes = "bad sizes (in input of DGPADM)";
    static constexpr const char* kNotFinite = "Error - H not finite in input of DGPADM.";
    static constexpr const char* kNullH = "Error - null H in input of DGPADM.";
};

// Modulus of an entry (std::abs is hypot for complex values).
inline double modulus(cplx z) { return std::abs(z); }
inline double modulus(double x) { return std::fabs(x); }

// Adds 1 to the real part.
inline cplx plus_one(cplx z) { return cplx(z.real() + 1.0, z.imag()); }
inline double plus_one(double x) { return x + 1.0; }

// x := a*x for a real a.
inline void real_scal(int n, double a, cplx* x) { blas::dscal(n, a, x); }
inline void real_scal(int n, double a, double* x) { blas::scal(n, a, x); }

inline void gesv(int n, int nrhs, cplx* a, int lda, int* ipiv, cplx* b, int ldb, int& info) {
    zgesv(n, nrhs, a, lda, ipiv, b, ldb, info);
}
inline void gesv(int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb, int& info) {
    dgesv(n, nrhs, a, lda, ipiv, b, ldb, info);
}

// Storage map of wsp (1-based positions, mm = m*m):
//   1 .. degree+1                     cf(0..degree), cf(k) at k+1
//   degree+2 .. degree+1+mm           X^2, X = scale*H
//   degree+2+mm .. degree+1+2mm       block 1 (P at first)
//   degree+2+2mm .. degree+1+3mm      block 2 (Q at first)
//   degree+2+3mm .. degree+1+4mm      block 3 (spare at first)
// Positions 1..m hold the row sums of |H| while the norm is formed.
template <class T>
struct PadeWorkspace {
    PadeWorkspace(T* wsp, int degree, int mm)
        : cf(wsp), x2(wsp + degree + 1), block1(x2 + mm), block2(block1 + mm), block3(block2 + mm) {}
    T* cf;
    T* x2;
    T* block1;
    T* block2;
    T* block3;
};

// Computes exp(t*H) for the m x m matrix H (leading dimension ldh, only read)
// with the (degree, degree) Pade approximant of exp(t*H/2^nsq) squared nsq
// times. The result, leading dimension m, starts at wsp(result_pos), which is
// the start of block 1, 2 or 3; the rest of wsp holds intermediates (cf(0..
// degree) at wsp(1..degree+1)). ipiv (m entries) receives the pivots of the
// denominator solve; iflag is 0 on every return. For ||H||inf outside
// 2^-500 .. 2^500, or scale^2 outside the normal doubles, the square and the
// odd factor are formed on X = scale*H instead of scaling H*H and R*H, which
// would overflow or underflow there.
// Ends the process with "bad sizes (in input of ZGPADM)" when degree < 2,
// ldh < m or lwsp < 4m^2 + degree + 1 (before wsp is written); with "Error -
// H not finite in input of ZGPADM." when |t|*||H||inf is infinite or NaN; with
// "Error - null H in input of ZGPADM." when it is 0 (t = 0, H = 0 or m < 1);
// and inside zgesv when the denominator is singular.
// The same for real H (dgpadm), with |H(i,j)| the absolute value and the
// messages naming DGPADM.
template <class T>
void pade_exp(int degree, int m, double t, const T* h_data, int ldh, T* wsp, int lwsp, int* ipiv,
              int& result_pos, int& nsq, int& iflag) {
    using Traits = PadeTraits<T>;
    iflag = 0;
    // In 64 bits: 4m^2 must not wrap. Once it passes, every position fits an int.
    const long long mm_wide = static_cast<long long>(m) * m;
    if (degree < 2 || ldh < m || lwsp < 4 * mm_wide + degree + 1) fatal_stop(Traits::kBadSizes);

    const ColMajor<const T> H(h_data, ldh);

    // ||H||inf from row sums of the complex modulus |H(i,j)| (std::abs is hypot).
    for (int i = 0; i < m; ++i) wsp[i] = T(0.0);
    for (int j = 1; j <= m; ++j) {
        for (int i = 1; i <= m; ++i) wsp[i - 1] = T(std::real(wsp[i - 1]) + modulus(H(i, j)));
    }
    double h_norm = 0.0;
    for (int i = 0; i < m; ++i) {
        // A NaN row sum is taken and then kept (no comparison with NaN is
        // true), so that it is reported below instead of being skipped.
        const double row = std::real(wsp[i]);
        if (row > h_norm || std::isnan(row)) h_norm = row;
    }
    const double h_max = h_norm;  // ||H||inf itself, before the factor t
    h_norm = std::fabs(t * h_norm);
    if (!std::isfinite(h_norm)) fatal_stop(Traits::kNotFinite);
    if (h_norm == 0.0) fatal_stop(Traits::kNullH);

    // Smallest scaling that brings ||X||inf below 1/2.
    const int log2_norm = static_cast<int>(std::trunc(std::log(h_norm) / kLn2));
    nsq = log2_norm + 2 > 0 ? log2_norm + 2 : 0;
    // t/2^nsq exactly; ldexp(t, -nsq) equals t/ldexp(1.0, nsq) whenever 2^nsq is
    // a finite double and stays right beyond (nsq >= 1024, norms from 2^1022).
    const double scale = std::ldexp(t, -nsq);
    const double scale2 = scale * scale;
    // X^2 = scale2*(H*H) and O = scale*(R*H) keep to the double range while
    // ||H||inf and scale2 do. Beyond (||H|| above 2^500 or below 2^-500, or
    // scale2 overflowing or underflowing, as for entries near the limits with
    // a moderate |t|*||H||) H*H overflows, or scale2 turns 0 or infinite, and
    // the approximant would come out NaN or silently wrong; there the products
    // are formed on X = scale*H itself, which is of norm below 1/2.
    const bool in_range = h_max >= 0x1p-500 && h_max <= 0x1p500 && std::isnormal(scale2);

    const int mm = static_cast<int>(mm_wide);
    PadeWorkspace<T> w(wsp, degree, mm);

    // cf(k) = cf(k-1)*(degree+1-k) / (k*(2*degree+1-k)), denominator an exact
    // integer product (64 bits, so a large degree cannot wrap).
    w.cf[0] = T(1.0);
    for (int k = 1; k <= degree; ++k) {
        const long long den = static_cast<long long>(k) * (2LL * degree + 1 - k);
        const double num = std::real(w.cf[k - 1]) * static_cast<double>(degree + 1 - k);
        w.cf[k] = T(num / static_cast<double>(den));
    }

    // Fills dst (leading dimension m) with X = scale*H.
    auto scaled_h = [&](T* dst) {
        const ColMajor<T> X(dst, m);
        for (int j = 1; j <= m; ++j) {
            for (int i = 1; i <= m; ++i) X(i, j) = krylom::scale(scale, H(i, j));
        }
    };

    if (in_range) {
        blas::gemm(m, m, m, T(scale2), h_data, ldh, h_data, ldh, T(0.0), w.x2, m);
    } else {
        // Block 1 is free until P is set below.
        scaled_h(w.block1);
        blas::gemm(m, m, m, T(1.0), w.block1, m, w.block1, m, T(0.0), w.x2, m);
    }

    // Roles, not places: the three blocks rotate so that no matrix is copied.
    T* p = w.block1;
    T* q = w.block2;
    T* spare = w.block3;
    auto set_scaled_identity = [m](T* blk, T value) {
        const ColMajor<T> B(blk, m);
        for (int j = 1; j <= m; ++j) {
            for (int i = 1; i <= m; ++i) B(i, j) = (i == j) ? value : T(0.0);
        }
    };
    set_scaled_identity(p, w.cf[degree - 1]);
    set_scaled_identity(q, w.cf[degree]);

    // Horner in X^2 for both polynomials at once, alternating, Q first. After
    // the pass j = 0 the one updated last is the even part E.
    bool q_turn = true;
    for (int j = degree - 2; j >= 0; --j) {
        T*& r = q_turn ? q : p;
        blas::gemm(m, m, m, T(1.0), r, m, w.x2, m, T(0.0), spare, m);
        const ColMajor<T> S(spare, m);
        for (int i = 1; i <= m; ++i) S(i, i) += w.cf[j];
        std::swap(r, spare);
        q_turn = !q_turn;
    }

    // The other polynomial times X gives the odd part O: E in Q, O in P for
    // even degree; E in P, O in Q for odd degree.
    {
        T*& r = q_turn ? q : p;
        if (in_range) {
            blas::gemm(m, m, m, T(scale), r, m, h_data, ldh, T(0.0), spare, m);
        } else {
            // X^2 is no longer needed: its area takes X.
            scaled_h(w.x2);
            blas::gemm(m, m, m, T(1.0), r, m, w.x2, m, T(0.0), spare, m);
        }
        std::swap(r, spare);
    }

    // (Q - P) Y = P, then P := I + 2Y = (Q - P)^-1 (Q + P).
    blas::axpy(mm, T(-1.0), p, q);
    gesv(m, m, q, m, ipiv, p, m, iflag);
    real_scal(mm, 2.0, p);
    {
        const ColMajor<T> P(p, m);
        for (int i = 1; i <= m; ++i) P(i, i) = plus_one(P(i, i));
    }

    T* result = p;
    if (nsq == 0) {
        // With E in P (odd degree) P holds the negated approximant.
        if (degree % 2 != 0) real_scal(mm, -1.0, p);
    } else {
        // Undo the scaling by repeated squaring; a negated approximant turns
        // positive in the first square.
        for (int k = 1; k <= nsq; ++k) {
            T* from = (k % 2 != 0) ? p : q;
            T* to = (k % 2 != 0) ? q : p;
            blas::gemm(m, m, m, T(1.0), from, m, from, m, T(0.0), to, m);
            result = to;
        }
    }
    result_pos = static_cast<int>(result - wsp) + 1;
}

}  // namespace

void zgpadm(int degree, int m, double t, const cplx* H, int ldh, cplx* wsp, int lwsp, int* ipiv,
            int& result_pos, int& nsq, int& iflag) {
    pade_exp(degree, m, t, H, ldh, wsp, lwsp, ipiv, result_pos, nsq, iflag);
}

void dgpadm(int degree, int m, double t, const double* H, int ldh, double* wsp, int lwsp, int* ipiv,
            int& result_pos, int& nsq, int& iflag) {
    pade_exp(degree, m, t, H, ldh, wsp, lwsp, ipiv, result_pos, nsq, iflag);
}

}  // namespace krylom

