// Dense linear solvers: general LU (complex and real) and symmetric and
// Hermitian indefinite diagonal pivoting. Internal C++ interface; the exported
// C names in include/krylom.h are thin adapters over these. Arguments follow
// the routines' own order; 1-based indices in the comments of the sources.
#pragma once

#include "../common/complex.hpp"

namespace krylom {

// General LU with partial pivoting.
void zgesv(int n, int nrhs, cplx* a, int lda, int* ipiv, cplx* b, int ldb, int& info);
void zgefa(cplx* a, int lda, int n, int* ipiv, int& info);
void zgesl(const cplx* a, int lda, int n, const int* ipiv, cplx* b, int job);
void dgesv(int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb, int& info);
void dgefa(double* a, int lda, int n, int* ipiv, int& info);
void dgesl(const double* a, int lda, int n, const int* ipiv, double* b, int job);

// Symmetric (complex and real) and Hermitian indefinite solvers.
void zsysv(int n, int nrhs, cplx* a, int lda, int* ipiv, cplx* b, int ldb, int& info);
void zsifa(cplx* a, int lda, int n, int* ipiv, int& info);
void zsisl(const cplx* a, int lda, int n, const int* ipiv, cplx* b);
void dsysv(int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb, int& info);
void dsifa(double* a, int lda, int n, int* ipiv, int& info);
void dsisl(const double* a, int lda, int n, const int* ipiv, double* b);
void zhesv(int n, int nrhs, cplx* a, int lda, int* ipiv, cplx* b, int ldb, int& info);
void zhifa(cplx* a, int lda, int n, int* ipiv, int& info);
void zhisl(const cplx* a, int lda, int n, const int* ipiv, cplx* b);

}  // namespace krylom
