/*
 * Keeps one process-wide coordinate matrix and exports its product and its field addresses under C
 * names that forward to the C++ functions.
 */
#include "cmat.hpp"

#include "../../include/krylom.h"

namespace krylom {

CoordinateStore cmat;  // static storage: zero at process start

void zgcoov(const cplx* x, cplx* y) noexcept {
    const int n = cmat.n;
    const int nz = cmat.nz;
    for (int i = 0; i < n; ++i) y[i] = cplx(0.0, 0.0);
    for (int k = 0; k < nz; ++k) {
        // Stored indices are 1-based: ja = 3 reads x[2].
        const cplx p = cmul(cmat.a[k], x[cmat.ja[k] - 1]);
        cplx& yi = y[cmat.ia[k] - 1];
        yi = cplx(yi.real() + p.real(), yi.imag() + p.imag());
    }
}

void f2pyinitcmat(cmat_setup_fn setup) {
    setup(reinterpret_cast<char*>(cmat.a), reinterpret_cast<char*>(cmat.ia),
          reinterpret_cast<char*>(cmat.ja), reinterpret_cast<char*>(&cmat.nz),
          reinterpret_cast<char*>(&cmat.n));
}

}  // namespace krylom

extern "C" {

KRYLOM_API void zgcoov(const krylom_complex* x, krylom_complex* y) {
    // The casts convert nothing, so both complex types must share one layout.
    krylom::zgcoov(reinterpret_cast<const krylom::cplx*>(x), reinterpret_cast<krylom::cplx*>(y));
}

KRYLOM_API void f2pyinitcmat(void (*setup)(char*, char*, char*, char*, char*)) {
    // Setup gets the live fields, so writes through its pointers change later products.
    krylom::f2pyinitcmat(setup);
}

}
