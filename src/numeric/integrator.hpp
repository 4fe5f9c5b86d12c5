// The Krylov integrator (internal C++ interface).
#pragma once

#include "../common/complex.hpp"
#include "engine/limits.hpp"  // kStepLimit: steps after which iflag = 1

namespace krylom {

// w := exp(t*A)*v for the matrix A of order n in the coordinate store, by
// adaptive Krylov steps of dimension at most m. See krylom.cpp for the
// contract, the workspace layout and the statistics.
void krylom(int n, int m, double t, const cplx* v, cplx* w, double& tol, double anorm, cplx* wsp,
            int lwsp, int* iwsp, int liwsp, int itrace, int& iflag);

}  // namespace krylom
