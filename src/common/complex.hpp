// Complex arithmetic of the numerical routines.
//
// Values are std::complex<double> in memory (two doubles, real part first), but
// every product and quotient goes through these helpers, so the rounding is the
// one the algorithms fix and not the compiler's: products as (ac - bd, ad + bc)
// with each product rounded on its own (the build uses -ffp-contract=off), and
// quotients by Smith's scaled division.
#pragma once

#include <cmath>
#include <complex>

namespace krylom {

using cplx = std::complex<double>;

static_assert(sizeof(cplx) == 2 * sizeof(double), "complex must be two packed doubles");

inline cplx cmul(cplx a, cplx b) {
    return cplx(a.real() * b.real() - a.imag() * b.imag(),
                a.real() * b.imag() + a.imag() * b.real());
}

// Smith's scaled division x / y. Equal magnitudes of the parts of y take the
// second branch.
inline cplx cdiv(cplx x, cplx y) {
    const double e = y.real(), f = y.imag();
    const double p = x.real(), q = x.imag();
    if (std::fabs(f) > std::fabs(e)) {
        const double r = e / f;
        const double den = e * r + f;
        return cplx((p * r + q) / den, (q * r - p) / den);
    }
    const double r = f / e;
    const double den = f * r + e;
    return cplx((p + q * r) / den, (q - p * r) / den);
}

// Real quotient: the real family divides plainly.
inline double cdiv(double x, double y) { return x / y; }
inline double cmul(double a, double b) { return a * b; }

// Size of an entry in pivot searches: |Re| + |Im|, never the modulus.
inline double dcabs1(cplx z) { return std::fabs(z.real()) + std::fabs(z.imag()); }
inline double abs1(cplx z) { return dcabs1(z); }
inline double abs1(double x) { return std::fabs(x); }

inline cplx conj(cplx z) { return cplx(z.real(), -z.imag()); }
inline double conj(double x) { return x; }

// Real factor times complex value, both parts multiplied.
inline cplx scale(double s, cplx z) { return cplx(s * z.real(), s * z.imag()); }
inline double scale(double s, double x) { return s * x; }

// Complex value divided by a real, both parts divided.
inline cplx rdiv(cplx z, double d) { return cplx(z.real() / d, z.imag() / d); }
inline double rdiv(double x, double d) { return x / d; }

// The real type under a scalar, and the scalar made of a real and an
// imaginary part (the imaginary part dropped for a real scalar).
template <class T>
struct RealOf {
    using type = T;
};
template <>
struct RealOf<cplx> {
    using type = double;
};
template <class T>
constexpr bool kIsComplex = false;
template <>
constexpr bool kIsComplex<cplx> = true;

template <class T>
inline T from_parts(double re, double im);
template <>
inline cplx from_parts<cplx>(double re, double im) { return cplx(re, im); }
template <>
inline double from_parts<double>(double re, double) { return re; }

}  // namespace krylom
