/*
 * Defines the one process-wide matrix; a setup callback receives the addresses of its fields, and
 * each product reads whatever they hold at that moment.
 */
#include "cmat.hpp"


namespace krylom {

CoordinateStore cmat;  // static storage: zero at process start

void zgcoov(const cplx* x, cplx* y) noexcept {
    const int n = cmat.n;
    const int nz = cmat.nz;
    for (int i = 0; i < n; ++i) y[i] = cplx(0.0, 0.0);
    for (int k = 0; k < nz; ++k) {
        const cplx p = cmul(cmat.a[k], x[cmat.ja[k] - 1]);
        cplx& yi = y[cmat.ia[k] - 1];
        // Entries sharing a position accumulate: values 2 and 3 act as 5.
        yi = cplx(yi.real() + p.real(), yi.imag() + p.imag());
    }
}

void f2pyinitcmat(cmat_setup_fn setup) {
    setup(reinterpret_cast<char*>(cmat.a), reinterpret_cast<char*>(cmat.ia),
          reinterpret_cast<char*>(cmat.ja), reinterpret_cast<char*>(&cmat.nz),
          reinterpret_cast<char*>(&cmat.n));
}

}  // namespace krylom
