// The Krylov integrator: w := exp(t*A)*v for the matrix A of order n in the
// coordinate store, without forming exp(t*A).
//
// The interval 0..|t| is covered in adaptive steps. Each step builds an
// orthonormal basis V of the Krylov space of the current w by the Arnoldi
// process with modified Gram-Schmidt,
//     A * V(:, 1:m) = V(:, 1:m+1) * H(1:m+1, 1:m),
// augments H by two rows and columns, takes the exponential of the small
// matrix with zgpadm and estimates the local error from the two augmented
// entries of its first column. A rejected attempt retries the exponential on
// the same basis with a smaller step.
//
// Arguments (all by reference at the C edge; 1-based positions below):
//   n       order of A; length of v and w
//   m       largest Krylov dimension, 1 <= m <= n-1
//   t       signed time
//   v       start vector, only read
//   w       result
//   tol     accuracy per unit of time; raised to 2^-26 (and stored back) when
//           it is <= 2^-52
//   anorm   norm estimate of A (first step size, error floor, breakdown test)
//   wsp     complex workspace of lwsp >= n*(m+2) + 5*(m+2)^2 + 7 entries
//   iwsp    integer workspace of liwsp >= max(m+2, 7) entries
//   itrace  nonzero: trace lines for every step and every rejection
//   iflag   0 when t was reached; 1 when the 500-step limit ended the run
//
// Workspace layout during the run:
//   wsp(1 .. n*(m+1))              V, column j at (j-1)*n + 1
//   wsp(n*(m+1)+1 .. n*(m+2))      A*V(:, m+1), used for its norm only
//   wsp(h_pos ..), h_pos = n*(m+2)+1, (m+2)^2 entries: H, leading dim m+2
//   wsp(free_pos .. lwsp)          workspace of zgpadm, which leaves F there
//   iwsp(1 .. h_order)             pivots of zgpadm's linear solve
//
// Statistics on return: wsp(1) smallest and wsp(2) largest accepted step,
// wsp(5) largest and wsp(6) summed recorded local error, wsp(7) time at the
// start of the step of a happy breakdown, wsp(8) signed time reached,
// wsp(9) largest ||w|| / ||v||, wsp(10) final ||w|| / ||v|| (real parts; the
// imaginary parts and wsp(3), wsp(4) are 0). iwsp(1) products, iwsp(2)
// exponentials, iwsp(3) squarings, iwsp(4) steps, iwsp(5) rejections,
// iwsp(6) 1 after a happy breakdown, iwsp(7) Krylov dimension in use.
//
// Fatal (fatal_stop): "bad sizes (in input of KRYLOM)" for a short workspace
// or m outside 1..n-1, before anything is written; a t or tol that is not
// finite, or an anorm that is not a positive finite number, likewise;
// "Error - step size underflow in KRYLOM." when rejections (at the ends of the
// double range) drive the step size to 0; and the failures of zgpadm. The
// store must hold a matrix of order n; the routine does not test it. Nothing
// is allocated.
#include "integrator.hpp"

#include <algorithm>
#include <cmath>

#include "../../include/krylom.h"
#include "../common/blas.hpp"
#include "../common/fatal.hpp"
#include "../common/trace.hpp"
#include "../common/views.hpp"
#include "cmat.hpp"
#include "expm.hpp"
#include "rowview.hpp"

namespace krylom {
namespace {

constexpr int kPadeDegree = 6;
constexpr double kHappyBreakdown = 1e-7;
constexpr double kEps = 0x1p-52;          // 2^-52
constexpr double kDefaultTol = 0x1p-26;   // 2^-26 = 1.4901161193847656e-08
constexpr double kSqrtTenth = 0.31622776601683794;

// Cuts a proposed step size to one or two significant digits, the last kept
// digit raised when the dropped part is at least 0.45 of its unit. Values that
// are zero, negative, infinite or NaN have no meaningful rounding and are kept.
double round_step(double x) {
    if (!(x > 0.0) || std::isinf(x)) return x;
    const double e = std::log10(x) - kSqrtTenth;
    const int k = static_cast<int>(e > 0.0 ? std::trunc(e + 0.5) : std::trunc(e - 0.5));
    const double p = std::pow(10.0, k - 1);
    return std::trunc(x / p + 0.55) * p;
}

// dst := (1/norm)*src with the real factor formed once, both parts of every
// entry multiplied (zdscal where src is dst). A subnormal norm, whose
// reciprocal overflows, divides instead.
void normalise(int n, double norm, const cplx* src, cplx* dst) {
    const double inv = 1.0 / norm;
    if (std::isinf(inv)) {
        for (int i = 0; i < n; ++i) dst[i] = cplx(src[i].real() / norm, src[i].imag() / norm);
    } else if (src == dst) {
        blas::dscal(n, inv, dst);
    } else {
        for (int i = 0; i < n; ++i) dst[i] = scale(inv, src[i]);
    }
}

}  // namespace

void krylom(int n, int m, double t, const cplx* v, cplx* w, double& tol, double anorm, cplx* wsp,
            int lwsp, int* iwsp, int liwsp, int itrace, int& iflag) {
    // 1. Size checks. The requirement is formed in floating point so that no
    // n or m can wrap it around: it is exact while it is below 2^53, and above
    // that it exceeds every int anyway.
    iflag = 0;
    const double mm = static_cast<double>(m) + 2.0;
    if (static_cast<double>(lwsp) < static_cast<double>(n) * mm + 5.0 * mm * mm + 7.0) iflag = -1;
    if (static_cast<double>(liwsp) < std::max(mm, 7.0)) iflag = -2;  // the statistics need seven entries
    if (m >= n || m <= 0) iflag = -3;
    if (iflag != 0) fatal_stop("bad sizes (in input of KRYLOM)");
    if (!std::isfinite(t)) fatal_stop("Error - t not finite in input of KRYLOM.");
    if (!std::isfinite(tol)) fatal_stop("Error - tol not finite in input of KRYLOM.");
    if (!(anorm > 0.0) || !std::isfinite(anorm))
        fatal_stop("Error - anorm not a positive finite number in input of KRYLOM.");

    const int ldh = m + 2;
    cplx* const basis = wsp;                            // V, n x (m+1)
    cplx* const extra = wsp + static_cast<long>(n) * (m + 1);  // A*V(:, m+1)
    const long h_pos = static_cast<long>(n) * (m + 2);  // 0-based
    const ColMajor<cplx> H(wsp + h_pos, ldh);
    cplx* const free_area = wsp + h_pos + static_cast<long>(ldh) * ldh;
    const int free_len = lwsp - static_cast<int>(h_pos + static_cast<long>(ldh) * ldh);
    auto V = [&](int j) { return basis + static_cast<long>(j - 1) * n; };

    // 2. Set-up.
    const double t_end = std::fabs(t);
    const double t_sign = std::copysign(1.0, t);
    if (tol <= kEps) tol = kDefaultTol;
    const double err_floor = anorm * kEps;

    blas::copy(n, v, w);
    double w_norm = blas::nrm2(n, w);
    const double v_norm = w_norm;
    double w_peak = w_norm;
    double step_exponent = 1.0 / m;
    const double breakdown_tol = kHappyBreakdown * std::min(1.0, anorm);

    double min_step = t_end, max_step = 0.0, max_err = 0.0, sum_err = 0.0, t_breakdown = 0.0;
    double t_done = 0.0;
    int n_products = 0, n_exponentials = 0, n_squarings = 0, n_steps = 0, n_rejections = 0;
    int breakdown_flag = 0, augment = 2, mbrkdwn = m;

    // exp(t*A)*0 = 0: nothing to integrate, statistics as for t = 0.
    if (v_norm == 0.0) min_step = 0.0;
    if (t_end != 0.0 && v_norm != 0.0) {
        // Every product of this call goes through a row-grouped copy of the
        // store: the same sums in the same order as zgcoov, in one tight pass.
        row_view.build(cmat);
        auto product = [](const cplx* x, cplx* y) { row_view.apply(x, y); };

        const double fact =
            std::pow((m + 1) / 2.72, m + 1) * std::sqrt(6.28 * (m + 1));
        double next_step = (1.0 / anorm) * std::pow(fact * tol / (4.0 * v_norm * anorm), 1.0 / m);
        // Near the ends of the double range the products above over- or
        // underflow; the same formula in logarithms then gives the step.
        if (!(next_step > 0.0) || std::isinf(next_step))
            next_step = std::exp((std::log(fact) + std::log(tol) - std::log(4.0) - std::log(v_norm) -
                                  std::log(anorm)) / m - std::log(anorm));
        next_step = round_step(next_step);

        for (;;) {
            // 4. Step start.
            ++n_steps;
            double t_step = next_step < t_end - t_done ? next_step : t_end - t_done;
            normalise(n, w_norm, w, V(1));
            std::fill(H.data(), H.data() + static_cast<long>(ldh) * ldh, cplx(0.0, 0.0));

            // 5. Arnoldi with modified Gram-Schmidt: each coefficient is taken
            // against the vector already updated by the previous ones.
            double av_norm = 0.0;
            bool breakdown = false;
            for (int j = 1; j <= m; ++j) {
                ++n_products;
                cplx* const y = V(j + 1);
                product(V(j), y);
                for (int i = 1; i <= j; ++i) {
                    const cplx h = blas::dotc(n, V(i), y);
                    blas::axpy(n, -h, V(i), y);
                    H(i, j) = h;
                }
                const double h_sub = blas::nrm2(n, y);
                // The breakdown step goes to t_end without an error estimate;
                // its local error per unit time is about h_sub * w_norm, so the
                // residual left out must also be within tol.
                if (h_sub <= breakdown_tol && h_sub * w_norm <= tol) {
                    // 6. Happy breakdown: V(:, 1:j) spans an invariant
                    // subspace; the rest of the interval is one exact step.
                    trace_line("happy breakdown: mbrkdwn =", j, " h =", h_sub);
                    augment = 0;
                    breakdown_flag = 1;
                    mbrkdwn = j;
                    t_breakdown = t_done;
                    t_step = t_end - t_done;
                    breakdown = true;
                    break;
                }
                H(j + 1, j) = cplx(h_sub, 0.0);
                normalise(n, h_sub, y, y);
            }
            if (!breakdown) {
                ++n_products;
                product(V(m + 1), extra);
                av_norm = blas::nrm2(n, extra);
            }
            H(m + 2, m + 1) = cplx(1.0, 0.0);
            const int h_order = mbrkdwn + augment;

            // 7.-9. Small exponential, error estimate, rejections on the same
            // basis.
            int result_pos = 0, nsq = 0;
            double err_loc = 0.0;
            const cplx* F = nullptr;
            for (;;) {
                // A step size that has shrunk to zero cannot advance w (and
                // would reach zgpadm as a null matrix).
                if (t_step == 0.0) fatal_stop("Error - step size underflow in KRYLOM.");
                ++n_exponentials;
                zgpadm(kPadeDegree, h_order, t_sign * t_step, H.data(), ldh, free_area, free_len, iwsp,
                       result_pos, nsq, iflag);
                n_squarings += nsq;
                F = free_area + (result_pos - 1);  // F(i, 1) = F[i - 1]

                if (augment == 0) {
                    err_loc = tol;
                    break;
                }
                const double p1 = std::abs(F[m]) * w_norm;
                const double p2 = std::abs(F[m + 1]) * w_norm * av_norm;
                if (p1 > 10.0 * p2) {
                    err_loc = p2;
                    step_exponent = 1.0 / m;
                } else if (p1 > p2) {
                    err_loc = (p1 * p2) / (p1 - p2);
                    step_exponent = 1.0 / m;
                } else {
                    // also when a value is NaN; m = 1 keeps the exponent 1
                    err_loc = p1;
                    step_exponent = m > 1 ? 1.0 / (m - 1) : 1.0;
                }

                const double err_required = 1.2 * t_step * tol;
                if (!(err_loc > err_required)) break;  // a NaN estimate is accepted

                const double t_old = t_step;
                t_step = 0.9 * t_step * std::pow(t_step * tol / err_loc, step_exponent);
                t_step = round_step(t_step);
                if (itrace != 0) {
                    trace_line("t_step =", t_old);
                    trace_line("err_loc =", err_loc);
                    trace_line("err_required =", 1.2 * t_old * tol);
                    trace_line("stepsize rejected, stepping down to:", t_step);
                }
                ++n_rejections;
            }

            // 10. Acceptance: w := w_norm * V(:, 1:k) * F(1:k, 1).
            const int k = mbrkdwn + std::max(0, augment - 1);
            blas::gemv(n, k, cplx(w_norm, 0.0), basis, n, F, cplx(0.0, 0.0), w);
            w_norm = blas::nrm2(n, w);
            if (w_norm > w_peak) w_peak = w_norm;

            // The proposal uses the estimate before the floor.
            next_step = 0.9 * t_step * std::pow(t_step * tol / err_loc, step_exponent);
            next_step = round_step(next_step);
            t_done = t_done + t_step;
            if (err_floor > err_loc) err_loc = err_floor;

            if (itrace != 0) {
                trace_line("integration", n_steps, "---------------------------------");
                trace_line("scale-square =", nsq);
                trace_line("step_size =", t_step);
                trace_line("err_loc   =", err_loc);
                trace_line("next_step =", next_step);
            }

            sum_err += err_loc;
            if (t_step > max_step) max_step = t_step;
            if (t_step < min_step) min_step = t_step;
            if (err_loc > max_err) max_err = err_loc;

            if (n_steps > kStepLimit - 1) {
                iflag = 1;
                break;
            }
            if (t_done >= t_end) break;
        }
    }

    // 12. Exit: statistics.
    const double peak_ratio = v_norm != 0.0 ? w_peak / v_norm : 0.0;
    const double final_ratio = v_norm != 0.0 ? w_norm / v_norm : 0.0;
    const double stats[10] = {min_step, max_step, 0.0, 0.0, max_err, sum_err,
                              t_breakdown, t_sign * t_done, peak_ratio, final_ratio};
    for (int i = 0; i < 10; ++i) wsp[i] = cplx(stats[i], 0.0);
    const int istats[7] = {n_products, n_exponentials, n_squarings, n_steps,
                           n_rejections, breakdown_flag, mbrkdwn};
    std::copy(istats, istats + 7, iwsp);
}

}  // namespace krylom

extern "C" KRYLOM_API void krylom_integrator(const int* n, const int* m, const double* t,
                                             const krylom_complex* v, krylom_complex* w, double* tol,
                                             const double* anorm, krylom_complex* wsp,
                                             const int* lwsp, int* iwsp, const int* liwsp,
                                             const int* itrace, int* iflag) {
    krylom::run_or_stop([&] {
        krylom::krylom(*n, *m, *t, v, w, *tol, *anorm, wsp, *lwsp, iwsp, *liwsp, *itrace, *iflag);
    });
}
