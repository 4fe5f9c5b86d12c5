/*
 * krylom: exported C entry points of the module's shared object.
 *
 * Every argument is passed by reference, scalars included; no routine returns
 * a value. Complex values are two doubles, real part first (krylom_complex is
 * double _Complex in C and std::complex<double> in C++, which share that
 * layout). Integers are 32-bit signed. Arrays and matrices are column-major
 * with 1-based positions in the documentation below.
 *
 * A fatal condition (bad sizes, a null matrix for the Pade exponential, a
 * singular system in a solve driver) writes its message on standard error and
 * ends the process with status 1.
 */
#ifndef KRYLOM_H
#define KRYLOM_H

#ifdef __cplusplus
#include <complex>
typedef std::complex<double> krylom_complex;
extern "C" {
#else
#include <complex.h>
typedef double _Complex krylom_complex;
#endif

#if defined(__GNUC__)
#define KRYLOM_API __attribute__((visibility("default")))
#else
#define KRYLOM_API
#endif

/* The entry points never throw: C++ sees them as noexcept. */
#ifdef __cplusplus
#define KRYLOM_NOEXCEPT noexcept
#else
#define KRYLOM_NOEXCEPT
#endif

/* ---- coordinate store and product --------------------------------------- */

/* y := A*x over the coordinate store. */
KRYLOM_API void zgcoov(const krylom_complex* x, krylom_complex* y);

/* Calls setup(a, ia, ja, nz, n) with the addresses of the store's fields. */
KRYLOM_API void f2pyinitcmat(void (*setup)(char*, char*, char*, char*, char*));

/* ---- Krylov integrator -------------------------------------------------- */

/* w := exp(t*A)*v for the matrix in the store; statistics in wsp(1..10) and
 * iwsp(1..7); iflag = 1 when the 500-step limit ended the run. tol may be
 * raised to 2^-26. C++ code inside this library, where krylom names a
 * namespace, does not see this declaration (it calls krylom::krylom). */
#if !(defined(__cplusplus) && defined(KRYLOM_BUILDING))
KRYLOM_API void krylom(const int* n, const int* m, const double* t, const krylom_complex* v,
                       krylom_complex* w, double* tol, const double* anorm, krylom_complex* wsp,
                       const int* lwsp, int* iwsp, const int* liwsp, const int* itrace,
                       int* iflag);
#endif

/* ---- dense exponentials ------------------------------------------------- */

/* exp(t*H) by the (degree, degree) Pade approximant with scaling and squaring;
 * the result starts at wsp(result_pos), leading dimension m. */
KRYLOM_API void zgpadm(const int* degree, const int* m, const double* t, const krylom_complex* h,
                       const int* ldh, krylom_complex* wsp, const int* lwsp, int* ipiv,
                       int* result_pos, int* nsq, int* iflag) KRYLOM_NOEXCEPT;

/* y := exp(t*H)*y for upper Hessenberg H by a (14,14) rational approximation;
 * wsp holds at least m*(m+2) entries. */
KRYLOM_API void znchbv(const int* m, const double* t, const krylom_complex* h, const int* ldh,
                       krylom_complex* y, krylom_complex* wsp);

/* ---- general LU solvers ------------------------------------------------- */

KRYLOM_API void zgesv(const int* n, const int* nrhs, krylom_complex* a, const int* lda, int* ipiv,
                      krylom_complex* b, const int* ldb, int* info) KRYLOM_NOEXCEPT;
KRYLOM_API void zgefa(krylom_complex* a, const int* lda, const int* n, int* ipiv,
                      int* info) KRYLOM_NOEXCEPT;
KRYLOM_API void zgesl(const krylom_complex* a, const int* lda, const int* n, const int* ipiv,
                      krylom_complex* b, const int* job) KRYLOM_NOEXCEPT;
KRYLOM_API void dgesv(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv,
                      double* b, const int* ldb, int* info) KRYLOM_NOEXCEPT;
KRYLOM_API void dgefa(double* a, const int* lda, const int* n, int* ipiv,
                      int* info) KRYLOM_NOEXCEPT;
KRYLOM_API void dgesl(const double* a, const int* lda, const int* n, const int* ipiv, double* b,
                      const int* job) KRYLOM_NOEXCEPT;

/* ---- symmetric and Hermitian indefinite solvers ------------------------- */

/* uplo (a character), work and lwork are accepted and never examined; only
 * the upper triangle of a is read or written. */
KRYLOM_API void zsysv(const char* uplo, const int* n, const int* nrhs, krylom_complex* a,
                      const int* lda, int* ipiv, krylom_complex* b, const int* ldb, void* work,
                      const int* lwork, int* info) KRYLOM_NOEXCEPT;
KRYLOM_API void zsifa(krylom_complex* a, const int* lda, const int* n, int* ipiv,
                      int* info) KRYLOM_NOEXCEPT;
KRYLOM_API void zsisl(const krylom_complex* a, const int* lda, const int* n, const int* ipiv,
                      krylom_complex* b) KRYLOM_NOEXCEPT;
KRYLOM_API void dsysv(const char* uplo, const int* n, const int* nrhs, double* a, const int* lda,
                      int* ipiv, double* b, const int* ldb, void* work, const int* lwork,
                      int* info) KRYLOM_NOEXCEPT;
KRYLOM_API void dsifa(double* a, const int* lda, const int* n, int* ipiv,
                      int* info) KRYLOM_NOEXCEPT;
KRYLOM_API void dsisl(const double* a, const int* lda, const int* n, const int* ipiv,
                      double* b) KRYLOM_NOEXCEPT;
KRYLOM_API void zhesv(const char* uplo, const int* n, const int* nrhs, krylom_complex* a,
                      const int* lda, int* ipiv, krylom_complex* b, const int* ldb, void* work,
                      const int* lwork, int* info) KRYLOM_NOEXCEPT;
KRYLOM_API void zhifa(krylom_complex* a, const int* lda, const int* n, int* ipiv,
                      int* info) KRYLOM_NOEXCEPT;
KRYLOM_API void zhisl(const krylom_complex* a, const int* lda, const int* n, const int* ipiv,
                      krylom_complex* b) KRYLOM_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KRYLOM_H */
