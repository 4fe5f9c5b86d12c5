#include <cmath>

#include "../common/blas.hpp"
#include "../common/fatal.hpp"
#include "../common/views.hpp"
#include "expm.hpp"

namespace krylom {
namespace {

// r(x) = kAlpha0 + sum over k = 1..14 of (alpha(k)/2) / (x - theta(k)) approximates
// exp(-x) on x >= 0; the last seven poles and residues are the conjugates of
// the first seven.
constexpr int kHalfPoles = 7;
constexpr int kPoles = 2 * kHalfPoles;

constexpr double kAlpha0 = 1.832169985281401e-12;  // r(inf): the error floor at x -> inf

constexpr double kTheta[kHalfPoles][2] = {
    {-5.623144174753179, 1.1940692161124744},
    {-5.089346797282161, 3.588824392283769},
    {-3.9933713636530257, 6.004832090996047},
    {-2.2697854309585637, 8.461738817586934},
    {0.20875692975382787, 10.991261566220942},
    {3.7032734095759565, 13.656373192499188},
    {8.897771518773311, 16.630984283471207},
};

// Residues fitted to exp(-x) with the poles and kAlpha0 above held fixed, by
// tools/fit_rational_residues.py: Lawson's minimax reweighting of a linear
// least-squares fit on a grid of x = 10 (1 + u) / (1 - u), u in [-1, 1),
// first in double precision, then continued in 50-digit arithmetic.
// With these double values, max over x >= 0 of |r(x) - exp(-x)| is 1.8332e-12
// in exact arithmetic (1.0006 * kAlpha0, attained near x = 1.606), and
// 1.839e-12 with the sum formed in double.
constexpr double kAlpha[kHalfPoles][2] = {
    {55.750331047154646, -204.2951182332203},
    {-93.86661141814021, 91.28744905274728},
    {46.99655801296869, -11.616711137482897},
    {-9.614266902865152, -2.641953060176462},
    {0.7527225785685074, 0.6703589103588162},
    {-0.018876373599373043, -0.034369265082467446},
    {0.00014305184392258158, 0.0002873920451904224},
};

}  // namespace

// y := r(-t*H)*y, the (14, 14) rational approximation of exp(t*H)*y, for the
// upper Hessenberg m x m matrix H (leading dimension ldh, only H(i, j) with
// i <= j + 1 read). Each pole costs one shifted Hessenberg solve
// (-t*H - theta*I) v = y_in, eliminated row by row with exchanges by modulus.
// wsp (m*(m+2) entries, unchecked) holds W (m x m), v and the copy z of y_in.
// m < 1: returns, y untouched. Fatal: ldh < m "bad sizes (in input of ZNCHBV)";
// a zero pivot "Error - singular shifted matrix in ZNCHBV." (y then holds the
// terms of the poles before it).
void znchbv(int m, double t, const cplx* H, int ldh, cplx* y, cplx* wsp) {
    if (m < 1) return;
    if (ldh < m) fatal_stop("bad sizes (in input of ZNCHBV)");

    // The tables are rebuilt on every call, so the halving never accumulates.
    cplx theta[kPoles];
    cplx alpha[kPoles];
    for (int k = 0; k < kHalfPoles; ++k) {
        theta[k] = cplx(kTheta[k][0], kTheta[k][1]);
        alpha[k] = cplx(kAlpha[k][0], kAlpha[k][1]);
        theta[kHalfPoles + k] = conj(theta[k]);
        alpha[kHalfPoles + k] = conj(alpha[k]);
    }
    for (int k = 0; k < kPoles; ++k) alpha[k] = scale(0.5, alpha[k]);

    const ColMajor<const cplx> h{H, ldh};
    const ColMajor<cplx> w{wsp, m};
    const OneBased<cplx> v(wsp + static_cast<long>(m) * m);
    const OneBased<cplx> z(wsp + static_cast<long>(m) * m + m);
    const OneBased<cplx> yy(y);

    for (int j = 1; j <= m; ++j) {
        z[j] = yy[j];
        yy[j] = scale(kAlpha0, yy[j]);
    }

    for (int k = 0; k < kPoles; ++k) {
        const cplx a = alpha[k];
        for (int j = 1; j <= m; ++j) v[j] = z[j];

        // W := -t*H - theta*I over the Hessenberg part; the rest cleared, so
        // entries of H below the subdiagonal are never read.
        for (int j = 1; j <= m; ++j) {
            const int last = j + 1 < m ? j + 1 : m;
            for (int i = 1; i <= last; ++i) {
                const cplx hij = h(i, j);
                w(i, j) = cplx(-(t * hij.real()), -(t * hij.imag()));
            }
            w(j, j) = cplx(w(j, j).real() - theta[k].real(), w(j, j).imag() - theta[k].imag());
            for (int i = last + 1; i <= m; ++i) w(i, j) = cplx(0.0, 0.0);
        }

        // Only W(i+1, i) lies below the diagonal of column i, so comparing it with
        // W(i, i) is full partial pivoting and each step is one row operation.
        for (int i = 1; i < m; ++i) {
            if (std::abs(w(i + 1, i)) > std::abs(w(i, i))) {
                blas::swap(m - i + 1, &w(i, i), m, &w(i + 1, i), m);
                blas::swap(1, &v[i], 1, &v[i + 1], 1);
            }
            if (w(i, i) == cplx(0.0, 0.0)) fatal_stop("Error - singular shifted matrix in ZNCHBV.");
            const cplx tau = cdiv(w(i + 1, i), w(i, i));
            // Row update W(i+1, i+1:m) -= tau*W(i, i+1:m) as an own loop, not
            // zaxpy: a short strided update gains nothing from BLAS, and whether
            // a BLAS kernel fuses the multiply and add is its own choice, so the
            // result would change with the kernel. Each term is rounded as an
            // unfused zaxpy rounds it: y + (a*x), the product as (ac-bd, ad+bc).
            // (The swaps above stay BLAS calls: an exchange is exact everywhere.)
            const cplx mtau(-tau.real(), -tau.imag());
            for (int j = i + 1; j <= m; ++j) {
                const cplx p = cmul(mtau, w(i, j));
                w(i + 1, j) = cplx(w(i + 1, j).real() + p.real(), w(i + 1, j).imag() + p.imag());
            }
            const cplx tv = cmul(tau, v[i]);
            v[i + 1] = cplx(v[i + 1].real() - tv.real(), v[i + 1].imag() - tv.imag());
        }

        for (int i = m; i >= 1; --i) {
            cplx s = v[i];
            for (int j = i + 1; j <= m; ++j) {
                const cplx p = cmul(w(i, j), v[j]);
                s = cplx(s.real() - p.real(), s.imag() - p.imag());
            }
            if (w(i, i) == cplx(0.0, 0.0)) fatal_stop("Error - singular shifted matrix in ZNCHBV.");
            v[i] = cdiv(s, w(i, i));
        }

        for (int j = 1; j <= m; ++j) {
            const cplx p = cmul(a, v[j]);
            yy[j] = cplx(yy[j].real() + p.real(), yy[j].imag() + p.imag());
        }
    }
}

}  // namespace krylom
