// Exported C entry points of the module's shared object (include/krylom.h):
// every argument by reference, each a one-line adapter onto the C++ routine.
// A fatal condition ends the process (run_or_stop), as a C or Fortran caller
// of these routines expects. krylom_complex is krylom::cplx in C++, so arrays
// pass through unchanged.
#include <type_traits>

#include "../../common/fatal.hpp"
#include "../cmat.hpp"
#include "../../solvers/expm.hpp"
#include "../krylom.hpp"
#include "../../solvers/dense.hpp"
#include "capi.h"

// Lets C and Fortran callers reach the numerical routines: scalar pointers are dereferenced, array
// pointers are handed on as they came, and the C++ routine does the work in the caller's own
// memory. Apart from zgcoov and f2pyinitcmat, the calls run inside run_or_stop. The Python
// wrappers call the C++ routines directly instead, so there a fatal condition becomes
// krylom.error. Factor and solve entries share state only through the caller's a and ipiv, which
// must stay untouched between the two calls. The assertion demands the very same type, since the
// complex pointers cross without a cast.
static_assert(std::is_same_v<krylom_complex, krylom::cplx>, "complex layouts must agree");

extern "C" {

// ---- coordinate store and product ---------------------------------------

KRYLOM_API void zgcoov(const krylom_complex* x, krylom_complex* y) { krylom::zgcoov(x, y); }

// The callback receives the five field addresses in table order: a, ia, ja, nz, n. All are char*,
// so the compiler can't catch a changed order.
KRYLOM_API void f2pyinitcmat(void (*setup)(char*, char*, char*, char*, char*)) {
    krylom::f2pyinitcmat(setup);
}

// ---- Krylov integrator (exported as "krylom" by integrator_entry.c) -----

void krylom_capi_integrator(const int* n, const int* m, const double* t, const krylom_complex* v,
                            krylom_complex* w, double* tol, const double* anorm,
                            krylom_complex* wsp, const int* lwsp, int* iwsp, const int* liwsp,
                            const int* itrace, int* iflag) {
    // Reached through the C-defined "krylom", whose address the module's routine table holds.
    krylom::run_or_stop([&] {
        // tol and iflag are passed as the caller's own objects, so what the integrator writes
        // there is visible after the call. The Python wrapper passes its local copies instead.
        krylom::krylom(*n, *m, *t, v, w, *tol, *anorm, wsp, *lwsp, iwsp, *liwsp, *itrace, *iflag);
    });
}

// ---- dense exponentials --------------------------------------------------

KRYLOM_API void zgpadm(const int* degree, const int* m, const double* t, const krylom_complex* h,
                       const int* ldh, krylom_complex* wsp, const int* lwsp, int* ipiv,
                       int* result_pos, int* nsq, int* iflag) noexcept {
    // h is read-only and there is no separate output matrix: the result is left inside wsp, and
    // result_pos tells the caller where. The scalar results go straight into the caller's
    // variables.
    krylom::run_or_stop([&] {
        krylom::zgpadm(*degree, *m, *t, h, *ldh, wsp, *lwsp, ipiv, *result_pos, *nsq, *iflag);
    });
}

// Neither a length for wsp nor a status is passed, so sizing wsp is entirely up to the caller. The
// answer comes back in y, the only other writable argument.
KRYLOM_API void znchbv(const int* m, const double* t, const krylom_complex* h, const int* ldh,
                       krylom_complex* y, krylom_complex* wsp) {
    krylom::run_or_stop([&] { krylom::znchbv(*m, *t, h, *ldh, y, wsp); });
}

// ---- general LU solvers --------------------------------------------------

KRYLOM_API void zgesv(const int* n, const int* nrhs, krylom_complex* a, const int* lda, int* ipiv,
                      krylom_complex* b, const int* ldb, int* info) noexcept {
    krylom::run_or_stop([&] { krylom::zgesv(*n, *nrhs, a, *lda, ipiv, b, *ldb, *info); });
}
// Takes lda before n, the reverse of zgesv. Both are int pointers, so swapped arguments would
// still compile.
KRYLOM_API void zgefa(krylom_complex* a, const int* lda, const int* n, int* ipiv,
                      int* info) noexcept {
    krylom::run_or_stop([&] { krylom::zgefa(a, *lda, *n, ipiv, *info); });
}
// Expects a and ipiv as zgefa left them and only reads them, so one factorisation can serve
// several right-hand sides, each overwritten in b.
KRYLOM_API void zgesl(const krylom_complex* a, const int* lda, const int* n, const int* ipiv,
                      krylom_complex* b, const int* job) noexcept {
    krylom::run_or_stop([&] { krylom::zgesl(a, *lda, *n, ipiv, b, *job); });
}
KRYLOM_API void dgesv(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv,
                      double* b, const int* ldb, int* info) noexcept {
    krylom::run_or_stop([&] { krylom::dgesv(*n, *nrhs, a, *lda, ipiv, b, *ldb, *info); });
}
// Real counterpart of zgefa, with the same lda, n order.
KRYLOM_API void dgefa(double* a, const int* lda, const int* n, int* ipiv, int* info) noexcept {
    krylom::run_or_stop([&] { krylom::dgefa(a, *lda, *n, ipiv, *info); });
}
KRYLOM_API void dgesl(const double* a, const int* lda, const int* n, const int* ipiv, double* b,
                      const int* job) noexcept {
    krylom::run_or_stop([&] { krylom::dgesl(a, *lda, *n, ipiv, b, *job); });
}

// ---- symmetric and Hermitian indefinite solvers (uplo, work and lwork are
// accepted and never examined) ---------------------------------------------

KRYLOM_API void zsysv(const char*, const int* n, const int* nrhs, krylom_complex* a,
                      const int* lda, int* ipiv, krylom_complex* b, const int* ldb, void*,
                      const int*, int* info) noexcept {
    // The unnamed uplo, work and lwork keep the caller's argument positions intact; they are
    // dropped here, so null is acceptable for them. The other scalar pointers are dereferenced and
    // must be valid.
    krylom::run_or_stop([&] { krylom::zsysv(*n, *nrhs, a, *lda, ipiv, b, *ldb, *info); });
}
KRYLOM_API void zsifa(krylom_complex* a, const int* lda, const int* n, int* ipiv, int* info) noexcept {
    krylom::run_or_stop([&] { krylom::zsifa(a, *lda, *n, ipiv, *info); });
}
// Needs the factors from zsifa. zhisl has an identical signature, so mixing the symmetric and
// Hermitian pairs compiles but gives wrong results.
KRYLOM_API void zsisl(const krylom_complex* a, const int* lda, const int* n, const int* ipiv,
                      krylom_complex* b) noexcept {
    krylom::run_or_stop([&] { krylom::zsisl(a, *lda, *n, ipiv, b); });
}

KRYLOM_API void dsysv(const char*, const int* n, const int* nrhs, double* a, const int* lda,
                      int* ipiv, double* b, const int* ldb, void*, const int*, int* info) noexcept {
    krylom::run_or_stop([&] { krylom::dsysv(*n, *nrhs, a, *lda, ipiv, b, *ldb, *info); });
}
KRYLOM_API void dsifa(double* a, const int* lda, const int* n, int* ipiv, int* info) noexcept {
    krylom::run_or_stop([&] { krylom::dsifa(a, *lda, *n, ipiv, *info); });
}
KRYLOM_API void dsisl(const double* a, const int* lda, const int* n, const int* ipiv, double* b) noexcept {
    krylom::run_or_stop([&] { krylom::dsisl(a, *lda, *n, ipiv, b); });
}

// For a matrix equal to its conjugate transpose; zsysv is for one equal to its plain transpose.
// With complex entries off the diagonal the two differ.
KRYLOM_API void zhesv(const char*, const int* n, const int* nrhs, krylom_complex* a,
                      const int* lda, int* ipiv, krylom_complex* b, const int* ldb, void*,
                      const int*, int* info) noexcept {
    krylom::run_or_stop([&] { krylom::zhesv(*n, *nrhs, a, *lda, ipiv, b, *ldb, *info); });
}
KRYLOM_API void zhifa(krylom_complex* a, const int* lda, const int* n, int* ipiv, int* info) noexcept {
    krylom::run_or_stop([&] { krylom::zhifa(a, *lda, *n, ipiv, *info); });
}
KRYLOM_API void zhisl(const krylom_complex* a, const int* lda, const int* n, const int* ipiv,
                      krylom_complex* b) noexcept {
    krylom::run_or_stop([&] { krylom::zhisl(a, *lda, *n, ipiv, b); });
}

}  // extern "C"
