/* The exported integrator "krylom", in C so that its name needs no alias
 * beside the C++ namespace of the same name. */
#include "capi.h"

KRYLOM_API void krylom(const int* n, const int* m, const double* t, const krylom_complex* v,
                       krylom_complex* w, double* tol, const double* anorm, krylom_complex* wsp,
                       const int* lwsp, int* iwsp, const int* liwsp, const int* itrace,
                       int* iflag) {
    krylom_capi_integrator(n, m, t, v, w, tol, anorm, wsp, lwsp, iwsp, liwsp, itrace, iflag);
}

krylom_integrator_fn krylom_capi_integrator_address(void) { return &krylom; }
