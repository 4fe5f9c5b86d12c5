// Typed layer over the few LAPACK routines of the BLAS library that the
// engine uses (OpenBLAS carries LAPACK; its Fortran interface, by reference).
#pragma once

#include "blas_library.hpp"

namespace krylom {
namespace lapack {

// Eigenvalues (into d, ascending) and orthonormal eigenvectors (columns of z,
// leading dimension ldz >= n) of the real symmetric tridiagonal matrix with
// diagonal d(1..n) and off-diagonal e(1..n-1); e is destroyed; work has
// max(1, 2n-2) entries. Returns LAPACK's info: 0, or > 0 when the QL/QR
// iteration failed to converge.
inline int stev(int n, double* d, double* e, double* z, int ldz, double* work) {
    int info = 0;
    const char jobz = 'V';
    KRYLOM_BLAS_NAME(dstev_)(&jobz, &n, d, e, z, &ldz, work, &info, 1);
    return info;
}

}  // namespace lapack
}  // namespace krylom
