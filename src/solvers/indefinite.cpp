// Symmetric (complex and real) and Hermitian indefinite solvers.
//
// A = U*D*U^T (symmetric) or U*D*U^H (Hermitian) by diagonal pivoting with
// 1x1 and 2x2 blocks, choosing pivots by the Bunch-Kaufman partial pivoting
// strategy. The nine routines are one factor, one solve and one driver
// template over the scalar type and a conjugation policy; the policy holds
// exactly the places where the Hermitian case differs from the symmetric one.
//
// Storage: only the upper triangle with the diagonal of a is read or written.
// After factorisation a(k,k) (or the 2x2 block a(k-1..k, k-1..k)) holds D and
// a(1..k-1, k) (or a(1..k-2, k-1..k)) the multipliers of step k, sign reversed.
//
// Pivot record ipiv (1-based values):
//   ipiv(k) = k                 1x1 block at k, no interchange (also a zero
//                               pivot column, then info = k)
//   ipiv(k) = p, p < k          1x1 block at k, p and k interchanged
//   ipiv(k) = ipiv(k-1) = 1-k   2x2 block on k-1, k, no interchange
//   ipiv(k) = ipiv(k-1) = -p    2x2 block on k-1, k, p and k-1 interchanged

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "../common/blas.hpp"
#include "../common/complex.hpp"
#include "../common/fatal.hpp"
#include "../common/views.hpp"
#include "dense.hpp"

namespace krylom {
namespace {

// (1 + sqrt(17))/8, correctly rounded: the growth bound of the pivot choice.
constexpr double kAlpha = 0.6403882032022076;

// Complex symmetric and real symmetric: no value is ever conjugated.
template <class T>
struct Symmetric {
    // A value moved across the diagonal by the interchange element loop.
    static T moved(T x) { return x; }
    // The multiplier as it enters the axpy update of the remaining columns.
    static T update(T m) { return m; }
    // The diagonal entry a(j,j) after column j has been updated.
    static void settle_diagonal(T&) {}
    // Divisor of a(k-1,k-1) and a(j,k-1) in the factor, of a(k,k) and b(k)
    // in the solve, for a 2x2 block with off-diagonal entry gamma.
    static T block_divisor(T gamma) { return gamma; }
    // Forward-sweep sum of a(1..n, k) times b(1..n).
    static T column_dot(int n, const T* a, const T* b) { return blas::dotu(n, a, b); }
    static constexpr const char* singular = std::is_same_v<T, double>
                                                ? "Error in DSYSV (LDL' factorisation)"
                                                : "Error in ZSYSV (LDL' factorisation)";
};

// Complex Hermitian: the factor is U*D*U^H.
struct Hermitian {
    static cplx moved(cplx x) { return conj(x); }
    static cplx update(cplx m) { return conj(m); }
    // The diagonal of a Hermitian matrix is real; rounding in the update
    // leaves an imaginary part that is dropped here.
    static void settle_diagonal(cplx& d) { d = cplx(d.real(), 0.0); }
    // a(k,k-1) = conj(a(k-1,k)) is the divisor the other half of the block needs.
    static cplx block_divisor(cplx gamma) { return conj(gamma); }
    static cplx column_dot(int n, const cplx* a, const cplx* b) { return blas::dotc(n, a, b); }
    static constexpr const char* singular = "Error in ZHESV (LDL' factorisation)";
};

// Ends the process with message unless n >= 0 and every leading dimension
// given is at least max(1, n).
void require_sizes(int n, int lda, int ldb, const char* message) {
    const int least = std::max(1, n);
    if (n < 0 || lda < least || ldb < least) fatal_stop(message);
}

// Symmetric interchange of index p with index c (p < c <= k) in the upper
// triangle: columns 1..p of p and c exchanged, then the element loop for
// j = c down to p that moves row p across the diagonal into column c.
template <class T, class P>
void interchange(const ColMajor<T>& A, int p, int c) {
    blas::swap(p, A.at(1, p), 1, A.at(1, c), 1);
    for (int j = c; j >= p; --j) {
        const T t = P::moved(A(j, c));
        A(j, c) = P::moved(A(p, j));
        A(p, j) = t;
    }
}

// Factors the upper triangle of the order-n matrix a in place (see the file
// comment for the result). info = 0, or the smallest k whose pivot column
// a(1..k, k) was entirely zero at step k; such a step changes nothing in a,
// records ipiv(k) = k and the factorisation goes on. n = 0 touches nothing
// but info. Requires lda >= max(1, n).
template <class T, class P>
void factor(T* a, int lda, int n, int* ipiv_data, int& info) {
    const ColMajor<T> A(a, lda);
    const OneBased<int> ipiv(ipiv_data);
    info = 0;
    int k = n;
    while (k > 1) {
        // Largest entry of column k above the diagonal; the first one wins ties.
        const double d = abs1(A(k, k));
        const int p = blas::iamax(k - 1, A.at(1, k)) + 1;
        const double lambda = abs1(A(p, k));
        const double alpha_lambda = kAlpha * lambda;

        int block = 1;
        bool swapped = false;
        if (d < alpha_lambda) {
            // sigma: largest entry off the diagonal in row and column p of the
            // leading k x k block.
            double sigma = 0.0;
            for (int j = p + 1; j <= k; ++j) sigma = std::max(sigma, abs1(A(p, j)));
            if (p > 1) {
                const int q = blas::iamax(p - 1, A.at(1, p)) + 1;
                sigma = std::max(sigma, abs1(A(q, p)));
            }
            if (!(abs1(A(p, p)) < kAlpha * sigma)) {
                swapped = true;
            } else if (!(d < (lambda / sigma) * alpha_lambda)) {
                // 1x1 at k without interchange: a(k,k) is large enough.
            } else {
                block = 2;
                swapped = p != k - 1;
            }
        }

        if (block == 1) {
            if (std::max(d, lambda) == 0.0) {
                ipiv[k] = k;
                info = k;
                k -= 1;
                continue;
            }
            if (swapped) interchange<T, P>(A, p, k);
            // Descending j: the axpy for column j reads rows 1..j of column k,
            // which still hold the original entries.
            for (int j = k - 1; j >= 1; --j) {
                const T m = -cdiv(A(j, k), A(k, k));
                blas::axpy(j, P::update(m), A.at(1, k), A.at(1, j));
                P::settle_diagonal(A(j, j));
                A(j, k) = m;
            }
            ipiv[k] = swapped ? p : k;
        } else {
            if (swapped) {
                interchange<T, P>(A, p, k - 1);
                std::swap(A(k - 1, k), A(p, k));
            }
            if (k > 2) {
                // The block [a(k-1,k-1) gamma; . a(k,k)] stays in place; its
                // inverse is applied through quotients by gamma.
                const T gamma = A(k - 1, k);
                const T gamma_b = P::block_divisor(gamma);
                const T e = cdiv(A(k, k), gamma);
                const T e1 = cdiv(A(k - 1, k - 1), gamma_b);
                const T delta = T(1.0) - cmul(e, e1);
                for (int j = k - 2; j >= 1; --j) {
                    const T f = cdiv(A(j, k), gamma);
                    const T f1 = cdiv(A(j, k - 1), gamma_b);
                    const T m = cdiv(cmul(e1, f) - f1, delta);
                    const T m1 = cdiv(cmul(e, f1) - f, delta);
                    blas::axpy(j, P::update(m), A.at(1, k), A.at(1, j));
                    blas::axpy(j, P::update(m1), A.at(1, k - 1), A.at(1, j));
                    A(j, k) = m;
                    A(j, k - 1) = m1;
                    P::settle_diagonal(A(j, j));
                }
            }
            ipiv[k] = swapped ? -p : 1 - k;
            ipiv[k - 1] = ipiv[k];
        }
        k -= block;
    }
    if (k == 1) {
        ipiv[1] = 1;
        if (abs1(A(1, 1)) == 0.0) info = 1;
    }
}

// Overwrites b(1..n) with the solution of A*x = b, given the output a, ipiv
// of factor for the same policy. A zero or tiny pivot gives infinite or
// meaningless values; nothing is reported. Requires lda >= max(1, n).
template <class T, class P>
void solve(const T* a, int lda, int n, const int* ipiv_data, T* b_data) {
    const ColMajor<const T> A(a, lda);
    const OneBased<const int> ipiv(ipiv_data);
    const OneBased<T> b(b_data);

    // Backward sweep: undo U, then D, from the last block up.
    int k = n;
    while (k != 0) {
        if (ipiv[k] >= 0) {
            if (k > 1) {
                const int q = ipiv[k];
                if (q != k) std::swap(b[k], b[q]);
                blas::axpy(k - 1, b[k], A.at(1, k), b.at(1));
            }
            b[k] = cdiv(b[k], A(k, k));
            k -= 1;
        } else {
            if (k > 2) {
                const int q = -ipiv[k];
                if (q != k - 1) std::swap(b[k - 1], b[q]);
                blas::axpy(k - 2, b[k], A.at(1, k), b.at(1));
                blas::axpy(k - 2, b[k - 1], A.at(1, k - 1), b.at(1));
            }
            const T gamma = A(k - 1, k);
            const T gamma_b = P::block_divisor(gamma);
            const T e = cdiv(A(k, k), gamma_b);
            const T e1 = cdiv(A(k - 1, k - 1), gamma);
            const T g = cdiv(b[k], gamma_b);
            const T g1 = cdiv(b[k - 1], gamma);
            const T delta = cmul(e, e1) - T(1.0);
            b[k] = cdiv(cmul(e1, g) - g1, delta);
            b[k - 1] = cdiv(cmul(e, g1) - g, delta);
            k -= 2;
        }
    }

    // Forward sweep: apply U^T (U^H) from the first block down.
    k = 1;
    while (k <= n) {
        if (ipiv[k] >= 0) {
            if (k > 1) b[k] = b[k] + P::column_dot(k - 1, A.at(1, k), b.at(1));
            const int q = ipiv[k];
            if (q != k) std::swap(b[k], b[q]);
            k += 1;
        } else {
            if (k > 1) {
                b[k] = b[k] + P::column_dot(k - 1, A.at(1, k), b.at(1));
                b[k + 1] = b[k + 1] + P::column_dot(k - 1, A.at(1, k + 1), b.at(1));
            }
            const int q = -ipiv[k];
            if (q != k) std::swap(b[k], b[q]);
            k += 2;
        }
    }
}

// Factors a, ends the process with the policy's message on a zero pivot
// column (before b is touched), then solves columns 1..nrhs of b in order.
template <class T, class P>
void driver(int n, int nrhs, T* a, int lda, int* ipiv, T* b, int ldb, int& info) {
    factor<T, P>(a, lda, n, ipiv, info);
    if (info != 0) fatal_stop(P::singular);
    for (int j = 0; j < nrhs; ++j) {
        solve<T, P>(a, lda, n, ipiv, b + static_cast<std::ptrdiff_t>(j) * ldb);
    }
}

using ZSym = Symmetric<cplx>;
using DSym = Symmetric<double>;

}  // namespace

// Each routine first ends the process with "bad sizes (in input of NAME)" when
// n < 0 or a leading dimension is below max(1, n).

void zsysv(int n, int nrhs, cplx* a, int lda, int* ipiv, cplx* b, int ldb, int& info) {
    require_sizes(n, lda, ldb, "bad sizes (in input of ZSYSV)");
    driver<cplx, ZSym>(n, nrhs, a, lda, ipiv, b, ldb, info);
}
void zsifa(cplx* a, int lda, int n, int* ipiv, int& info) {
    require_sizes(n, lda, lda, "bad sizes (in input of ZSIFA)");
    factor<cplx, ZSym>(a, lda, n, ipiv, info);
}
void zsisl(const cplx* a, int lda, int n, const int* ipiv, cplx* b) {
    require_sizes(n, lda, lda, "bad sizes (in input of ZSISL)");
    solve<cplx, ZSym>(a, lda, n, ipiv, b);
}

void dsysv(int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb, int& info) {
    require_sizes(n, lda, ldb, "bad sizes (in input of DSYSV)");
    driver<double, DSym>(n, nrhs, a, lda, ipiv, b, ldb, info);
}
void dsifa(double* a, int lda, int n, int* ipiv, int& info) {
    require_sizes(n, lda, lda, "bad sizes (in input of DSIFA)");
    factor<double, DSym>(a, lda, n, ipiv, info);
}
void dsisl(const double* a, int lda, int n, const int* ipiv, double* b) {
    require_sizes(n, lda, lda, "bad sizes (in input of DSISL)");
    solve<double, DSym>(a, lda, n, ipiv, b);
}

void zhesv(int n, int nrhs, cplx* a, int lda, int* ipiv, cplx* b, int ldb, int& info) {
    require_sizes(n, lda, ldb, "bad sizes (in input of ZHESV)");
    driver<cplx, Hermitian>(n, nrhs, a, lda, ipiv, b, ldb, info);
}
void zhifa(cplx* a, int lda, int n, int* ipiv, int& info) {
    require_sizes(n, lda, lda, "bad sizes (in input of ZHIFA)");
    factor<cplx, Hermitian>(a, lda, n, ipiv, info);
}
void zhisl(const cplx* a, int lda, int n, const int* ipiv, cplx* b) {
    require_sizes(n, lda, lda, "bad sizes (in input of ZHISL)");
    solve<cplx, Hermitian>(a, lda, n, ipiv, b);
}

}  // namespace krylom
