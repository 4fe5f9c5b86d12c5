// General dense LU with partial (row) pivoting, complex and real.
//
// One template per routine over the scalar; what differs between the z- and
// d-families is the pivot measure (abs1), the BLAS overloads, conj (identity
// on reals) and the messages in LuTraits.
//
// Factor layout, which the solve replays: the upper triangle with the diagonal
// holds U; below the diagonal, column k holds the negated multipliers
// -a(i,k)/a(k,k) of step k. The interchange of step k is applied to columns
// k..n only, so the factor is the sequence of n-1 steps (swap rows k and
// ipiv(k), eliminate with column k), not a permuted pair of triangles.
#include <cstddef>

#include "../common/blas.hpp"
#include "../common/fatal.hpp"
#include "../common/views.hpp"
#include "dense.hpp"

namespace krylom {
namespace {

template <class T>
struct LuTraits;

template <>
struct LuTraits<cplx> {
    static constexpr const char* kSingular = "Error in ZGESV (LU factorisation)";
    static constexpr const char* kBadSizesSv = "bad sizes (in input of ZGESV)";
    static constexpr const char* kBadSizesFa = "bad sizes (in input of ZGEFA)";
    static constexpr const char* kBadSizesSl = "bad sizes (in input of ZGESL)";
};

template <>
struct LuTraits<double> {
    static constexpr const char* kSingular = "Error in DGESV (LU factorisation)";
    static constexpr const char* kBadSizesSv = "bad sizes (in input of DGESV)";
    static constexpr const char* kBadSizesFa = "bad sizes (in input of DGEFA)";
    static constexpr const char* kBadSizesSl = "bad sizes (in input of DGESL)";
};

// Rejects n < 0 and a leading dimension below max(1, n).
inline bool bad_order(int n, int ld) { return n < 0 || ld < (n > 1 ? n : 1); }

// Factorises the n x n matrix a (leading dimension lda) in place and fills
// ipiv(1..n). info = 0 when every pivot is non-zero, otherwise the largest
// step k whose pivot was exactly zero; such a step is skipped and the
// factorisation goes on. n = 0 sets info = 0 and touches nothing else.
// Ends the process on n < 0 or lda < max(1, n).
template <class T>
void gefa(T* a_data, int lda, int n, int* ipiv_data, int& info) {
    if (bad_order(n, lda)) fatal_stop(LuTraits<T>::kBadSizesFa);
    info = 0;
    if (n == 0) return;
    const ColMajor<T> a(a_data, lda);
    const OneBased<int> ipiv(ipiv_data);

    for (int k = 1; k <= n - 1; ++k) {
        // Pivot: first row of largest |Re|+|Im| (|x| for reals) in a(k..n, k).
        const int l = k + blas::iamax(n - k + 1, &a(k, k));
        ipiv(k) = l;
        if (abs1(a(l, k)) == 0.0) {
            info = k;
            continue;
        }
        if (l != k) {
            const T pivot = a(l, k);
            a(l, k) = a(k, k);
            a(k, k) = pivot;
        }
        const T s = cdiv(T(-1.0), a(k, k));
        blas::scal(n - k, s, &a(k + 1, k));
        // The row interchange is done column by column, fused with the update.
        for (int j = k + 1; j <= n; ++j) {
            const T t = a(l, j);
            if (l != k) {
                a(l, j) = a(k, j);
                a(k, j) = t;
            }
            blas::axpy(n - k, t, &a(k + 1, k), &a(k + 1, j));
        }
    }
    ipiv(n) = n;
    if (abs1(a(n, n)) == 0.0) info = n;
}

// Overwrites the vector b(1..n) with the solution of A x = b (job = 0) or of
// A^H x = b (any other job; plain transpose for reals), from the factors and
// pivots of gefa, which must have returned info = 0. n = 0 touches nothing.
// Ends the process on n < 0 or lda < max(1, n); ipiv is trusted.
template <class T>
void gesl(const T* a_data, int lda, int n, const int* ipiv_data, T* b_data, int job) {
    if (bad_order(n, lda)) fatal_stop(LuTraits<T>::kBadSizesSl);
    if (n == 0) return;
    const ColMajor<const T> a(a_data, lda);
    const OneBased<const int> ipiv(ipiv_data);
    const OneBased<T> b(b_data);

    if (job == 0) {
        // Forward: replay the interchanges and eliminations of L.
        for (int k = 1; k <= n - 1; ++k) {
            const int l = ipiv(k);
            const T s = b(l);
            if (l != k) {
                b(l) = b(k);
                b(k) = s;
            }
            blas::axpy(n - k, s, &a(k + 1, k), &b(k + 1));
        }
        // Backward: U x = y, column-oriented.
        for (int k = n; k >= 1; --k) {
            b(k) = cdiv(b(k), a(k, k));
            blas::axpy(k - 1, -b(k), &a(1, k), &b(1));
        }
        return;
    }

    // Forward: U^H y = b, one dot product per row.
    for (int k = 1; k <= n; ++k) {
        const T s = blas::dotc(k - 1, &a(1, k), &b(1));
        b(k) = cdiv(b(k) - s, conj(a(k, k)));
    }
    // Backward: L^H, undoing the interchanges in reverse order.
    for (int k = n - 1; k >= 1; --k) {
        b(k) += blas::dotc(n - k, &a(k + 1, k), &b(k + 1));
        const int l = ipiv(k);
        if (l != k) {
            const T s = b(l);
            b(l) = b(k);
            b(k) = s;
        }
    }
}

// Solves A X = B for the nrhs columns of b (leading dimension ldb): factors a
// once, then solves column j = 1..nrhs in order. On return a holds the factors,
// ipiv the pivots, b the solutions and info is 0. A zero pivot ends the process
// with the driver's message before b is touched. Ends the process on n < 0,
// lda < max(1, n) or ldb < max(1, n). nrhs <= 0 factors only.
template <class T>
void gesv(int n, int nrhs, T* a, int lda, int* ipiv, T* b, int ldb, int& info) {
    if (bad_order(n, lda) || bad_order(n, ldb)) fatal_stop(LuTraits<T>::kBadSizesSv);
    gefa(a, lda, n, ipiv, info);
    if (info != 0) fatal_stop(LuTraits<T>::kSingular);
    for (int j = 1; j <= nrhs; ++j) {
        gesl(a, lda, n, ipiv, b + static_cast<std::ptrdiff_t>(j - 1) * ldb, 0);
    }
}

}  // namespace

void zgesv(int n, int nrhs, cplx* a, int lda, int* ipiv, cplx* b, int ldb, int& info) {
    gesv(n, nrhs, a, lda, ipiv, b, ldb, info);
}
void zgefa(cplx* a, int lda, int n, int* ipiv, int& info) { gefa(a, lda, n, ipiv, info); }
void zgesl(const cplx* a, int lda, int n, const int* ipiv, cplx* b, int job) {
    gesl(a, lda, n, ipiv, b, job);
}
void dgesv(int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb, int& info) {
    gesv(n, nrhs, a, lda, ipiv, b, ldb, info);
}
void dgefa(double* a, int lda, int n, int* ipiv, int& info) { gefa(a, lda, n, ipiv, info); }
void dgesl(const double* a, int lda, int n, const int* ipiv, double* b, int job) {
    gesl(a, lda, n, ipiv, b, job);
}

}  // namespace krylom
