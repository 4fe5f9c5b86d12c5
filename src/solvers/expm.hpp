// Dense matrix exponentials of small matrices (internal C++ interface).
#pragma once

#include "../common/complex.hpp"

namespace krylom {

// exp(t*H) of the m x m matrix H (leading dimension ldh) by the diagonal
// (degree, degree) Pade approximant with scaling and squaring, in wsp of lwsp
// entries (at least 4*m*m + degree + 1). The result, leading dimension m,
// starts at the 1-based position result_pos of wsp; nsq is the number of
// squarings; iflag is 0 on return. ipiv receives m pivots.
void zgpadm(int degree, int m, double t, const cplx* H, int ldh, cplx* wsp, int lwsp, int* ipiv,
            int& result_pos, int& nsq, int& iflag);

// The same for a real H ("DGPADM" in its messages).
void dgpadm(int degree, int m, double t, const double* H, int ldh, double* wsp, int lwsp, int* ipiv,
            int& result_pos, int& nsq, int& iflag);

// Overloads by scalar, for templates.
inline void gpadm(int degree, int m, double t, const cplx* H, int ldh, cplx* wsp, int lwsp, int* ipiv,
                  int& result_pos, int& nsq, int& iflag) {
    zgpadm(degree, m, t, H, ldh, wsp, lwsp, ipiv, result_pos, nsq, iflag);
}
inline void gpadm(int degree, int m, double t, const double* H, int ldh, double* wsp, int lwsp,
                  int* ipiv, int& result_pos, int& nsq, int& iflag) {
    dgpadm(degree, m, t, H, ldh, wsp, lwsp, ipiv, result_pos, nsq, iflag);
}

// y := exp(t*H)*y for the upper Hessenberg m x m matrix H by the (14, 14)
// rational approximation in partial fractions; wsp has m*(m+2) entries.
void znchbv(int m, double t, const cplx* H, int ldh, cplx* y, cplx* wsp);

}  // namespace krylom
