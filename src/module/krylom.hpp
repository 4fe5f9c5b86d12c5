// krylom.krylom's integrator (internal C++ interface) and its workspace sizes.
#pragma once

#include "../common/complex.hpp"
#include "../engine/integrate.hpp"  // kStepLimit: steps after which iflag = 1

namespace krylom {

// Complex entries of wsp, n*(m+2) + 5*(m+2)^2 + 7, formed in floating point
// so that no n or m wraps it (exact below 2^53, and beyond that larger than
// any int), and integer entries of iwsp, max(m+2, 7) (the statistics take
// seven). krylom_tools states them again (store.workspace_sizes) for an
// interpreter without the engine module.
constexpr double krylom_wsp_length(int n, int m) {
    const double mm = static_cast<double>(m) + 2.0;
    return static_cast<double>(n) * mm + 5.0 * mm * mm + 7.0;
}
constexpr double krylom_iwsp_length(int m) {
    const double mm = static_cast<double>(m) + 2.0;
    return mm > 7.0 ? mm : 7.0;
}

// w := exp(t*A)*v for the matrix A of order n in the coordinate store, by
// adaptive Krylov steps of dimension at most m. See krylom.cpp for the
// contract, the workspace layout and the statistics.
void krylom(int n, int m, double t, const cplx* v, cplx* w, double& tol, double anorm, cplx* wsp,
            int lwsp, int* iwsp, int liwsp, int itrace, int& iflag);

}  // namespace krylom
