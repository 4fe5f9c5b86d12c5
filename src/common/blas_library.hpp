// The BLAS library's declarations under the names this code calls.
//
// The scipy-openblas32 build (KRYLOM_BLAS_SCIPY, set by cmake/blas.cmake)
// prefixes every symbol with scipy_, so that it can share a process with any
// other BLAS; its cblas.h declares the prefixed names. This is the one place
// that maps the plain names onto them: every file that calls the library
// includes this header, never <cblas.h> itself.
#pragma once

#ifdef KRYLOM_BLAS_SCIPY
#define cblas_izamax scipy_cblas_izamax
#define cblas_idamax scipy_cblas_idamax
#define cblas_zswap scipy_cblas_zswap
#define cblas_dswap scipy_cblas_dswap
#define cblas_zcopy scipy_cblas_zcopy
#define cblas_dcopy scipy_cblas_dcopy
#define cblas_zscal scipy_cblas_zscal
#define cblas_dscal scipy_cblas_dscal
#define cblas_zdscal scipy_cblas_zdscal
#define cblas_zaxpy scipy_cblas_zaxpy
#define cblas_daxpy scipy_cblas_daxpy
#define cblas_zdotu_sub scipy_cblas_zdotu_sub
#define cblas_zdotc_sub scipy_cblas_zdotc_sub
#define cblas_ddot scipy_cblas_ddot
#define cblas_dznrm2 scipy_cblas_dznrm2
#define cblas_dnrm2 scipy_cblas_dnrm2
#define cblas_zgemv scipy_cblas_zgemv
#define cblas_dgemv scipy_cblas_dgemv
#define cblas_zgemm scipy_cblas_zgemm
#define cblas_dgemm scipy_cblas_dgemm
#define openblas_set_num_threads scipy_openblas_set_num_threads
#define openblas_get_num_threads scipy_openblas_get_num_threads
#endif

#include <cblas.h>
