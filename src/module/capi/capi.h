/*
 * The C layer's internal bridge (hidden symbols, not part of include/krylom.h).
 *
 * The integrator's exported name is "krylom", which C++ code of this library
 * cannot declare beside its namespace krylom. It is therefore defined in C
 * (integrator_entry.c), which forwards to krylom_capi_integrator here, and
 * C++ code that needs its address (the module's _cpointer) asks
 * krylom_capi_integrator_address(). Included from C and from C++.
 */
#ifndef KRYLOM_CAPI_H
#define KRYLOM_CAPI_H

#include "../../../include/krylom.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*krylom_integrator_fn)(const int* n, const int* m, const double* t,
                                     const krylom_complex* v, krylom_complex* w, double* tol,
                                     const double* anorm, krylom_complex* wsp, const int* lwsp,
                                     int* iwsp, const int* liwsp, const int* itrace, int* iflag);

/* The body of "krylom": the C++ integrator with the fatal path. */
void krylom_capi_integrator(const int* n, const int* m, const double* t, const krylom_complex* v,
                            krylom_complex* w, double* tol, const double* anorm,
                            krylom_complex* wsp, const int* lwsp, int* iwsp, const int* liwsp,
                            const int* itrace, int* iflag);

/* The address of the exported "krylom". */
krylom_integrator_fn krylom_capi_integrator_address(void);

#ifdef __cplusplus
}
#endif

#endif /* KRYLOM_CAPI_H */
