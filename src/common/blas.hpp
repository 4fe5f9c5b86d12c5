// Typed layer over CBLAS: one overload per scalar type, every call with unit
// stride unless a routine says otherwise. Lengths are the routines' 32-bit
// integers; a length <= 0 is a no-op, as in the reference BLAS.
#pragma once

#include "blas_library.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "complex.hpp"

namespace krylom {
namespace blas {

// The scipy-openblas32 library is a threaded build that takes as many threads
// as the machine has. The modules compute serially (their vectors are too
// short to gain from BLAS threads), so each module's entry holds the library
// to one thread unless OPENBLAS_NUM_THREADS asks otherwise. A system OpenBLAS
// is left as its installation configures it.
inline void hold_to_one_thread() {
#ifdef KRYLOM_BLAS_SCIPY
    if (!std::getenv("OPENBLAS_NUM_THREADS")) openblas_set_num_threads(1);
#endif
}

// 0-based index of the first entry of largest |Re|+|Im| (complex) or |x|
// (real); 0 when n <= 0. Callers that count from 1 add 1.
inline int iamax(int n, const cplx* x, int incx = 1) {
    return n > 0 ? static_cast<int>(cblas_izamax(n, x, incx)) : 0;
}
inline int iamax(int n, const double* x, int incx = 1) {
    return n > 0 ? static_cast<int>(cblas_idamax(n, x, incx)) : 0;
}

inline void swap(int n, cplx* x, int incx, cplx* y, int incy) { cblas_zswap(n, x, incx, y, incy); }
inline void swap(int n, double* x, int incx, double* y, int incy) { cblas_dswap(n, x, incx, y, incy); }

inline void copy(int n, const cplx* x, cplx* y) { cblas_zcopy(n, x, 1, y, 1); }
inline void copy(int n, const double* x, double* y) { cblas_dcopy(n, x, 1, y, 1); }

inline void scal(int n, cplx a, cplx* x) { cblas_zscal(n, &a, x, 1); }
inline void scal(int n, double a, double* x) { cblas_dscal(n, a, x, 1); }
// Real factor on a complex vector.
inline void dscal(int n, double a, cplx* x) { cblas_zdscal(n, a, x, 1); }

// y := y + a*x
inline void axpy(int n, cplx a, const cplx* x, int incx, cplx* y, int incy) {
    cblas_zaxpy(n, &a, x, incx, y, incy);
}
inline void axpy(int n, double a, const double* x, int incx, double* y, int incy) {
    cblas_daxpy(n, a, x, incx, y, incy);
}
inline void axpy(int n, cplx a, const cplx* x, cplx* y) { axpy(n, a, x, 1, y, 1); }
inline void axpy(int n, double a, const double* x, double* y) { axpy(n, a, x, 1, y, 1); }

// Unconjugated dot product sum x(i)*y(i).
inline cplx dotu(int n, const cplx* x, const cplx* y) {
    cplx r(0.0, 0.0);
    if (n > 0) cblas_zdotu_sub(n, x, 1, y, 1, &r);
    return r;
}
inline double dotu(int n, const double* x, const double* y) {
    return n > 0 ? cblas_ddot(n, x, 1, y, 1) : 0.0;
}
// Conjugated dot product sum conj(x(i))*y(i); the plain dot for reals.
inline cplx dotc(int n, const cplx* x, const cplx* y) {
    cplx r(0.0, 0.0);
    if (n > 0) cblas_zdotc_sub(n, x, 1, y, 1, &r);
    return r;
}
inline double dotc(int n, const double* x, const double* y) { return dotu(n, x, y); }

inline double nrm2(int n, const cplx* x) { return n > 0 ? cblas_dznrm2(n, x, 1) : 0.0; }
inline double nrm2(int n, const double* x) { return n > 0 ? cblas_dnrm2(n, x, 1) : 0.0; }

// ||x|| as the root of the sum of squares, in eight running sums in a fixed
// order (which the compiler keeps in vector registers): several times faster
// than the scaled loop of nrm2. The sum is kept where no square can have
// overflowed (it is finite) nor lost more than 2^-100 of it to underflow (at
// most 2n squares below 2^-1022 against a sum of at least 2^-900); elsewhere,
// and for Inf and NaN, nrm2 gives the norm.
template <class S>
double norm_by_squares(int n, const S* x) {
    const std::int64_t m = static_cast<std::int64_t>(sizeof(S) / sizeof(double)) * n;
    const double* d = reinterpret_cast<const double*>(x);
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int64_t i = 0;
    for (; i + 8 <= m; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += d[i + k] * d[i + k];
    for (int k = 0; i < m; ++i, ++k) s[k] += d[i] * d[i];
    const double sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    if (sum >= 0x1p-900 && sum <= 0x1.fffffffffffffp+1023) return std::sqrt(sum);
    return nrm2(n, x);
}

// A serial OpenBLAS (as a system's KRYLOM_BLAS=system build usually is)
// takes the work buffers of gemv and gemm from one table without a lock: two
// such calls in different threads at once corrupt each other's results. Every
// gemv and gemm of the process therefore takes this lock. It is the static of
// an inline function of default visibility, which the toolchain makes one
// object per process (a unique symbol), shared by every module built with
// this header. The threaded scipy-openblas32 build allocates its buffers
// under its own lock, so concurrent calls are safe there and take none.
__attribute__((visibility("default"))) inline std::mutex& buffer_lock() {
    static std::mutex lock;
    return lock;
}
#ifdef KRYLOM_BLAS_SCIPY
struct BufferGuard {
    BufferGuard() {}
};
#else
struct BufferGuard {
    std::lock_guard<std::mutex> hold{buffer_lock()};
};
#endif

// y := alpha*A*x + beta*y, A column-major m x n, no transposition.
inline void gemv(int m, int n, cplx alpha, const cplx* a, int lda, const cplx* x, cplx beta,
                 cplx* y) {
    const BufferGuard guard;
    cblas_zgemv(CblasColMajor, CblasNoTrans, m, n, &alpha, a, lda, x, 1, &beta, y, 1);
}
inline void gemv(int m, int n, double alpha, const double* a, int lda, const double* x, double beta,
                 double* y) {
    const BufferGuard guard;
    cblas_dgemv(CblasColMajor, CblasNoTrans, m, n, alpha, a, lda, x, 1, beta, y, 1);
}

// C := alpha*A*B + beta*C, all column-major, no transposition.
inline void gemm(int m, int n, int k, cplx alpha, const cplx* a, int lda, const cplx* b, int ldb,
                 cplx beta, cplx* c, int ldc) {
    const BufferGuard guard;
    cblas_zgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, &alpha, a, lda, b, ldb, &beta,
                c, ldc);
}
inline void gemm(int m, int n, int k, double alpha, const double* a, int lda, const double* b, int ldb,
                 double beta, double* c, int ldc) {
    const BufferGuard guard;
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, alpha, a, lda, b, ldb, beta, c,
                ldc);
}

}  // namespace blas
}  // namespace krylom
