// Combinations of phi-functions by time steps on A's own Krylov space.
//
// The state x = [u; z] of order n + p is that of the augmented system
// x' = M x, M = [[A, W], [0, J]] (augmented.hpp): u' = A u + W z, z' = J z,
// so that W J^k z(s) is the k-th derivative at s of the source W z(s). A step
// of size h from s solves the system exactly but for one Krylov
// approximation:
//
//   u(s+h) = sum_{j=0..p} h^j phi_j(hA) c_j,   c_0 = u(s), c_j = W J^(j-1) z(s),
//          = sum_{j<p} h^j / j! w_j + h^p phi_p(hA) w_p,
//   w_0 = c_0, w_j = A w_{j-1} + c_j   (phi_j(z) = z phi_{j+1}(z) + 1/j!),
//
// at p products a step, and z(s+h) = exp(hJ) z(s). h^p phi_p(hA) w_p is taken
// as beta V h^p phi_p(hH) e1 on the Krylov space of A and w_p (beta =
// ||w_p||), built by the engine's Arnoldi or Lanczos basis: A's own space, so
// Lanczos where A is Hermitian or +-i times a Hermitian matrix.
//
// One small exponential gives the step and its error terms: with
// Hh = [[H, 0], [h_(d+1,d) e_d', 0]] of order d + 1 and
//   G = [[Hh, e1 e1'], [0, J_(p+1)]]   of order d + p + 2,
// column d+1+j of exp(hG), rows 1..d+1, is h^j phi_j(h Hh) e1 =
// [h^j phi_j(hH) e1; h^(j+1) h_(d+1,d) e_d' phi_(j+1)(hH) e1]. The step takes
// F = column d+1+p on V(:, 1:d+1) (its last entry on v_(d+1): the corrected
// form, as the exponential's); the error terms are beta |F(d+1)|, the leading
// term of the uncorrected form, and beta |F'(d+1)| ||A v_(d+1)||, F' =
// column d+2+p, the leading term of the corrected one. They are combined as
// local_error does (integrate.hpp), relative to ||u|| at the step's end, per
// unit time; step sizes and their sums follow the engine's adaptive rules for
// the relative norm, the dimension check (adaptive_dimension) included. A
// basis that breaks down at column j is exact on its space: the step drops
// the term of column j+1 and records its size. The terms h^j / j! w_j cancel
// with the phi_p term where |h| ||A|| is large; their rounding, 2^-51 times
// the sum of their norms relative to ||u||, is part of every step's error.
//
// z is the polynomial part: it advances exactly (up to rounding) whatever h.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../common/complex.hpp"
#include "../solvers/expm.hpp"
#include "augmented.hpp"
#include "basis_arnoldi.hpp"
#include "basis_lanczos.hpp"
#include "engine.hpp"
#include "integrate.hpp"
#include "run.hpp"
#include "solve.hpp"
#include "space.hpp"
#include "space_blocked.hpp"
#include "workspace.hpp"

namespace krylom {
namespace engine {

// The augmented operator, to be integrated by the phi steps instead of as
// one operator of order n + p.
template <class CsrOp, class S>
struct PhiSteps {
    Augmented<CsrOp, S> aug;
};

// The augmented operator on the blocked space's threads (engine::run's
// space for orders n + p from kBlockedMinLength on): A's rows and the source
// columns' updates shared by the same blocks, each entry computed as
// Augmented::apply computes it, so its bits are the operator's for any number
// of threads.
template <class CsrOp, class S>
struct RowBlocked<Augmented<CsrOp, S>> {
    const Augmented<CsrOp, S>& op;
    int threads;
    void apply(const S* x, S* y) const {
        const std::int64_t n = op.a.n;
        const RowBlocked<CsrOp> a{op.a, threads};
        a.apply(x, y);
        kernels::for_blocks(n, threads, [&](std::int64_t, std::int64_t lo, std::int64_t hi) {
            for (std::int64_t j = 0; j < op.p; ++j) {
                const S zj = x[n + j];
                if (zj == S(0)) continue;
                const S* col = op.w + j * n;
                for (std::int64_t i = lo; i < hi; ++i) {
                    if constexpr (kIsComplex<S>)
                        y[i] = y[i] + cmul(col[i], zj);
                    else
                        y[i] = y[i] + col[i] * zj;
                }
            }
        });
        for (std::int64_t j = 0; j + 1 < op.p; ++j) y[n + j] = x[n + j + 1];
        y[n + op.p - 1] = S(0);
    }
};

template <class CsrOp, class S>
struct ChecksFromKnownDimension<RowBlocked<Augmented<CsrOp, S>>> : std::true_type {};

namespace detail {

template <class CsrOp, class S>
void check_operator(const PhiSteps<CsrOp, S>& op, std::int64_t n) {
    check_operator(op.aug, n);
}

// exp(tau*G) for G of order d + p + 2 as above, in storage for d <= m.
template <class S>
class PhiSmall {
public:
    PhiSmall(int m, int p)
        : cap_(m + p + 2),
          g_(static_cast<std::size_t>(cap_) * cap_),
          wsp_(4 * static_cast<std::size_t>(cap_) * cap_ + 7),
          ipiv_(static_cast<std::size_t>(cap_)) {}

    // h_last: the entry (d+1, d); returns the squarings.
    template <class Basis>
    int exponential(const Basis& basis, int d, double h_last, int p, double tau) {
        const int k = d + p + 2;
        order_ = k;
        std::fill(g_.begin(), g_.begin() + static_cast<long>(k) * k, S(0.0));
        auto at = [&](int i, int j) -> S& { return g_[(i - 1) + static_cast<long>(j - 1) * k]; };
        for (int j = 1; j <= d; ++j)
            for (int i = 1; i <= std::min(j + 1, d); ++i) at(i, j) = basis.projected(i, j);
        at(d + 1, d) = S(h_last);
        at(1, d + 2) = S(1.0);
        for (int q = 1; q <= p; ++q) at(d + 1 + q, d + 2 + q) = S(1.0);
        int pos = 0, nsq = 0, iflag = 0;
        gpadm(6, k, tau, g_.data(), k, wsp_.data(), static_cast<int>(wsp_.size()), ipiv_.data(), pos, nsq,
              iflag);
        e_ = wsp_.data() + (pos - 1);
        return nsq;
    }

    // Column c (1-based) of the last exponential.
    const S* column(int c) const { return e_ + static_cast<long>(c - 1) * order_; }

private:
    int cap_;
    std::vector<S> g_, wsp_;
    std::vector<int> ipiv_;
    const S* e_ = nullptr;
    int order_ = 0;
};

}  // namespace detail

// x := the state at t of x' = M x from x0 (both of order n + p), by the phi
// steps on basis (of dimension m, over space of length n); a is A's product
// on space (op.a itself, or row-blocked as the space is). work holds
// (p + 2) n scalars. tol per unit time, relative to ||u||.
template <class CsrOp, class S, class AOp, class Space, class Basis, class Sink>
Counts phi_integrate(const Augmented<CsrOp, S>& op, const AOp& a, const Space& space, Basis& basis, Sink& sink,
                     const Integration& pb, const S* x0, S* x, S* work, const Progress& progress) {
    const int m = basis.m();
    const std::int64_t n = op.a.n;
    const int p = static_cast<int>(op.p);
    Counts c;
    const double t_end = std::fabs(pb.t);
    const double t_sign = std::copysign(1.0, pb.t);
    const double tol = pb.tol;
    const double err_floor = Relative::floor(pb.anorm);
    c.tol = tol;
    c.err_floor = err_floor;

    std::copy(x0, x0 + n + p, x);
    S* const u = x;
    S* const z = x + n;
    auto wj = [&](int j) { return work + static_cast<std::int64_t>(j) * n; };
    S* const u_new = work + static_cast<std::int64_t>(p + 1) * n;

    double u_norm = space.nrm2(u);
    const double v_norm = u_norm;
    double u_peak = u_norm;
    const double breakdown_tol = kHappyBreakdown * std::min(1.0, pb.anorm);
    detail::PhiSmall<S> small(m, p);
    std::vector<double> w_norms(static_cast<std::size_t>(p) + 1);
    bool round_judged = false;
    basis.want_dot(false);

    c.min_step = t_end;
    double t_done = 0.0, t_lost = 0.0;
    bool any_z = false;
    for (int j = 0; j < p; ++j) any_z = any_z || z[j] != S(0.0);
    if (v_norm == 0.0 && !any_z) c.min_step = 0.0;
    if (t_end != 0.0 && (v_norm != 0.0 || any_z)) {
        double next_step = initial_step(basis, m, tol, 1.0, pb.anorm, t_end);
        auto last_call = std::chrono::steady_clock::now();
        auto never = []() { return false; };
        // The dimension the last basis ended at, for where the checks start
        // (as the exponential's, on A's own space).
        KnownDimension known(m);
        constexpr bool from_known = Basis::normal_by_structure && kIsComplex<S>;
        for (;;) {
            ++c.steps;
            const double remaining = t_end - t_done - t_lost;
            double t_step = next_step < remaining ? next_step : remaining;
            known.start(from_known, next_step <= remaining);

            // w_0 .. w_p
            space.copy(u, wj(0));
            for (int k = 1; k <= p; ++k) {
                a.apply(wj(k - 1), wj(k));
                ++c.products;
                for (int i = 0; i + k - 1 < p; ++i) {
                    const S zi = z[i + k - 1];
                    if (zi != S(0.0)) space.axpy(zi, op.w + static_cast<std::int64_t>(i) * n, wj(k));
                }
            }
            const double beta = space.nrm2(wj(p));
            if (!std::isfinite(beta)) throw OperatorNotFinite();
            for (int j = 1; j < p; ++j) w_norms[j] = space.nrm2(wj(j));

            int dim = 0, nsq = 0, rejections = 0, kept = 0;
            double err_rel = 0.0, step_exponent = 1.0, un_norm = 0.0, at_m = 0.0, round_rel = 0.0;
            double round_report = 0.0;
            bool breakdown_now = false, stopped = false, checked = false;
            // The rounding of sum_{0<j<p} tau^j / j! w_j, whose terms cancel
            // with the phi_p term where |tau| ||A|| is large, relative to
            // ||u_new||. A step judges it with its error where smaller steps
            // lessen it (|tau| ||A|| > 1).
            auto rounding = [&](double tau) {
                double r = 0.0, coef = 1.0;
                for (int j = 1; j < p; ++j) {
                    coef *= std::fabs(tau) / j;
                    r += coef * w_norms[j];
                }
                return r > 0.0 && un_norm > 0.0 ? 2.0 * kEps * r / un_norm : 0.0;
            };
            // The rounding the step records in its error, for the accuracy:
            // where p >= 2 the terms that cancel include the phi_p term
            // itself (of norm phi_norm), and each term carries the rounding of
            // the products that formed its w_j besides that of the sum, so
            // twice the judged form with the phi_p term added. The step
            // control keeps the judged form.
            auto reported_rounding = [&](double phi_norm) {
                if (p < 2 || un_norm <= 0.0) return round_rel;
                return 2.0 * round_rel + 4.0 * kEps * phi_norm / un_norm;
            };
            // u_new := sum_{j<p} tau^j / j! w_j (+ beta V(:, 1:kept) f)
            auto form = [&](const S* f, double tau) {
                if (kept > 0) {
                    space.combine(kept, beta, f, u_new);
                } else {
                    for (std::int64_t i = 0; i < n; ++i) u_new[i] = S(0.0);
                }
                double coef = 1.0;
                for (int j = 0; j < p; ++j) {
                    space.axpy(S(coef), wj(j), u_new);
                    coef *= tau / (j + 1);
                }
                return space.nrm2(u_new);
            };
            if (beta == 0.0) {
                // h^p phi_p(hA) w_p = 0: the rest of the interval is exact
                t_step = remaining;
                un_norm = form(nullptr, t_sign * t_step);
                round_rel = rounding(t_sign * t_step);
                round_report = reported_rounding(0.0);
                round_judged = false;
            } else {
                basis.start(space, wj(p), beta);
                // The small exponential at dimension d and its error for the
                // step size in hand, u_new formed; av < 0: no corrected term
                // (a breakdown). fail_above > 0 (a check): where the error
                // exceeds fail_above times a bound of ||u_new|| the attempt
                // fails whatever u_new is, and u_new is not formed; err is
                // then the error over that bound, err_abs the error itself.
                double err_abs = 0.0;
                bool formed = true;
                auto attempt = [&](int d, double h_last, double av, int keep, double& err, double& expo,
                                   double fail_above) {
                    const double tau = t_sign * t_step;
                    ++c.exponentials;
                    const int sq = small.exponential(basis, d, h_last, p, tau);
                    c.squarings += sq;
                    const S* f = small.column(d + 1 + p);
                    const S* f_next = small.column(d + 2 + p);
                    const double p1 = beta * std::abs(f[d]);
                    err = p1;
                    const int order = d + p;  // the order in h of the uncorrected term
                    expo = order > 1 ? 1.0 / (order - 1) : 1.0;
                    if (av >= 0.0) {
                        const double p2 = beta * std::abs(f_next[d]) * av;
                        if (p1 > 10.0 * p2) {
                            err = p2;
                            expo = 1.0 / order;
                        } else if (p1 > p2) {
                            err = (p1 * p2) / (p1 - p2);
                            expo = 1.0 / order;
                        } else {
                            err = (std::isnan(p1) || std::isnan(p2)) ? std::nan("") : std::max(p1, p2);
                        }
                    }
                    kept = keep;
                    err_abs = err;
                    formed = true;
                    if (fail_above > 0.0 && std::isfinite(err)) {
                        // ||u_new|| <= sum_{j<p} |tau|^j / j! ||w_j|| + beta ||f|| sqrt(keep):
                        // V's columns have unit norm
                        double bound = 0.0, coef = 1.0, f2 = 0.0;
                        for (int j = 0; j < p; ++j) {
                            bound += coef * (j == 0 ? u_norm : w_norms[j]);
                            coef *= std::fabs(tau) / (j + 1);
                        }
                        for (int i = 0; i < keep; ++i) f2 += std::norm(f[i]);
                        bound += beta * std::sqrt(f2 * keep);
                        if (err > fail_above * bound) {
                            err /= bound;
                            formed = false;
                            return sq;
                        }
                    }
                    un_norm = form(f, tau);
                    err = un_norm > 0.0 ? err / un_norm : (err == 0.0 ? 0.0 : HUGE_VAL);
                    if (!std::isfinite(un_norm)) err = HUGE_VAL;
                    round_rel = rounding(tau);
                    {
                        double f2 = 0.0;
                        for (int i = 0; i < keep; ++i) f2 += std::norm(f[i]);
                        round_report = reported_rounding(beta * std::sqrt(f2));
                    }
                    round_judged = std::fabs(tau) * pb.anorm > 1.0;
                    if (round_judged) err += round_rel;
                    return sq;
                };
                // The dimension check, as the exponential's (integrate.hpp):
                // at due d < m the step for the step size in hand, the basis
                // ending at the first d whose error is within half the
                // step's tolerance. The small exponential is of order
                // d + p + 2.
                int next_check = known.first_check(), d_check = 0, d_check_before = 0;
                double err_check = 0.0, err_check_before = 0.0, abs_check = 0.0, abs_check_before = 0.0;
                bool formed_check = true, formed_check_before = true;
                auto due = [&](int d) {
                    return pb.adaptive_dimension && d >= next_check && d < m && known.worth(d, pb.length, p);
                };
                auto enough = [&](int d, double av, double) {
                    next_check = d + check_stride(d + p, pb.length);
                    checked = true;
                    double err = 0.0, expo = 1.0;
                    const double limit = check_limit(t_step, tol, pb.anorm);
                    const int sq = attempt(d, std::abs(basis.projected(d + 1, d)), av, d + 1, err, expo, limit);
                    d_check_before = d_check;
                    err_check_before = err_check;
                    abs_check_before = abs_check;
                    formed_check_before = formed_check;
                    abs_check = err_abs;
                    formed_check = formed;
                    d_check = d;
                    err_check = err;
                    if (!std::isfinite(err) || err > limit) return false;
                    nsq = sq;
                    err_rel = err;
                    step_exponent = expo;
                    return true;
                };
                auto check = dimension_check(due, enough);
                auto breaks = [&](int j, double h_sub) {
                    if (!(h_sub <= breakdown_tol && h_sub <= tol)) return false;
                    sink.breakdown(j, h_sub);
                    c.breakdown = true;
                    c.t_breakdown = t_done;
                    breakdown_now = true;
                    return true;
                };
                const BuildResult built = basis.build(a, space, breaks, never, check, c.products);
                stopped = built.stopped;
                dim = built.stopped ? built.column : built.breakdown ? built.column : m;
                if (dim > c.dim_max) c.dim_max = dim;
                const double h_last = built.breakdown ? built.h_sub : std::abs(basis.projected(m + 1, m));
                while (!built.stopped) {
                    if (t_step == 0.0) throw StepSizeUnderflow();
                    nsq = attempt(dim, h_last, built.breakdown ? -1.0 : built.av_norm,
                                  built.breakdown ? dim : dim + 1, err_rel, step_exponent, 0.0);
                    const double err_required = 1.2 * t_step * tol;
                    if (!std::isfinite(err_rel)) {
                        const double t_old = t_step;
                        t_step = round_step(0.25 * t_step);
                        sink.rejected(t_old, err_rel, err_required, t_step);
                        ++c.rejections;
                        ++rejections;
                        continue;
                    }
                    if (!(err_rel > err_required)) break;
                    const double t_old = t_step;
                    t_step = propose_step(t_step, tol, err_rel, step_exponent);
                    if (t_step > t_old) t_step = round_step(0.5 * t_old);
                    sink.rejected(t_old, err_rel, err_required, t_step);
                    ++c.rejections;
                    ++rejections;
                }
                if (stopped) {
                    // a check before the last that did not form u_new: its
                    // error relative to the last one's ||u_new||, as the last's
                    if (!formed_check_before && un_norm > 0.0)
                        err_check_before = abs_check_before / un_norm + (round_judged ? round_rel : 0.0);
                    at_m = estimate_at_m(m, d_check_before, err_check_before, d_check, err_check);
                }
            }

            // Acceptance: u := u_new, z := exp(tau J) z.
            const double tau = t_sign * t_step;
            space.copy(u_new, u);
            for (int j = 0; j < p; ++j) {
                S sum = S(0.0);
                double coef = 1.0;
                for (int l = j; l < p; ++l) {
                    sum += S(coef) * z[l];
                    coef *= tau / (l - j + 1);
                }
                z[j] = sum;
            }
            u_norm = un_norm;
            if (u_norm > u_peak) u_peak = u_norm;

            next_step = err_rel > 0.0 ? propose_step(t_step, tol, err_rel, step_exponent)
                                      : round_step(kMaxGrowth * t_step);
            // the basis ended below m: sized for m columns
            if (stopped) next_step = step_for_m(t_step, tol, at_m, 1.0 / (m + p));
            if (next_step > kMaxGrowth * t_step) next_step = round_step(kMaxGrowth * t_step);
            // A full basis whose error a check would have kept: no shorter
            // step follows, as none follows a basis that stopped at a check.
            // Where checks are left out after full bases (from_known), the
            // proposal's power law in the dimension's order need not hold
            // (the rounding of the source terms grows more slowly with the
            // step size), and its safety factor alone would shrink the steps.
            if (from_known && !stopped && !breakdown_now && beta != 0.0 && next_step < t_step &&
                err_rel <= check_limit(t_step, tol, pb.anorm))
                next_step = t_step;
            {
                const bool none = beta == 0.0 || breakdown_now;
                known.accepted(!none && !stopped, !none && stopped, dim, checked, next_step >= t_step);
            }
            advance_time(t_step, remaining, t_end, t_done, t_lost);
            // the rounding is recorded whether or not the step judged it, in
            // its reported form
            err_rel += round_judged ? round_report - round_rel : round_report;

            StepRecord rec;
            rec.t = t_sign * t_done;
            rec.step_size = t_step;
            rec.err_loc = err_rel;
            rec.next_step = next_step;
            rec.squarings = nsq;
            rec.rejections = rejections;
            rec.breakdown = breakdown_now;
            err_rel = record_step(sink, c, c.steps, rec, err_floor);
            if (err_rel > c.err_rel_max) c.err_rel_max = err_rel;

            if (t_done < t_end && !(u_norm <= kMaxDouble)) {
                c.range = 1;
                c.t_range = t_sign * t_done;
                t_done = t_end;
                break;
            }
            if (c.steps > pb.max_steps - 1) {
                c.step_limit = true;
                break;
            }
            if (t_done >= t_end) break;
            if (progress.fn) {
                const auto now = std::chrono::steady_clock::now();
                if (std::chrono::duration<double>(now - last_call).count() >= progress.interval) {
                    last_call = now;
                    if (!progress.fn(progress.ctx, t_sign * t_done, c.steps)) {
                        c.interrupted = true;
                        break;
                    }
                }
            }
        }
    }
    c.krylov_dim = c.dim_max > 0 ? c.dim_max : m;
    c.t_reached = t_sign * t_done;
    c.peak_ratio = v_norm != 0.0 ? u_peak / v_norm : 0.0;
    c.final_ratio = v_norm != 0.0 ? u_norm / v_norm : 0.0;
    return c;
}

// Bytes of the phi steps' storage for A of order n, p sources, dimension m.
inline std::uint64_t phi_steps_bytes(std::int64_t n, int p, int m, BasisKind basis, bool is_complex) {
    const std::uint64_t sb = is_complex ? 16 : 8;
    const std::uint64_t base = workspace_bytes(n, m, basis, is_complex);
    if (base == UINT64_MAX) return base;
    const double k = static_cast<double>(m) + p + 2;
    const double more = (static_cast<double>(p) + 2) * static_cast<double>(n) * sb + (5.0 * k * k + 7) * sb;
    if (!(more < 1e18)) return UINT64_MAX;
    return base + static_cast<std::uint64_t>(more);
}

// engine::run for the phi steps: x(t) of the augmented system, the
// tolerance per unit time relative to ||u||. Settings as for run (norm
// relative; adaptive, shift and adaptive_dimension are not used). The space
// and A's product are those run takes for vectors of length n: row-blocked
// and threaded for long ones (the same bits for any number of threads),
// LocalSpace for short ones.
template <class Scalar, class CsrOp>
Stats run(const PhiSteps<CsrOp, Scalar>& phi, std::int64_t n_total, const Scalar* v, Scalar* w, double t,
          const Settings& given, const Hooks& hooks) {
    check_settings(t, given);
    detail::check_operator(phi, n_total);
    Settings s = given;
    s.threads = detail::usable_threads(s.threads);
    const auto& op = phi.aug;
    const std::int64_t n = op.a.n;
    const int p = static_cast<int>(op.p);
    const int m = static_cast<std::int64_t>(s.m) > n ? static_cast<int>(n) : s.m;
    const bool is_complex = kIsComplex<Scalar>;
    const WorkspaceLayout lay = workspace_layout(n, m, s.basis, is_complex);
    if (lay.bytes == UINT64_MAX) throw WorkspaceTooLarge(lay.bytes);
    // The source vectors, then the basis and its small parts, in one block of
    // run's workspace (kept by the thread between calls: its pages stay
    // mapped).
    const std::uint64_t work_bytes = static_cast<std::uint64_t>(p + 2) * static_cast<std::uint64_t>(n) *
                                     sizeof(Scalar);
    const std::uint64_t bytes = work_bytes + lay.bytes + 2 * kAlign;
    if (bytes > SIZE_MAX) throw WorkspaceTooLarge(bytes);
    const detail::Workspace block(static_cast<std::size_t>(bytes));
    if (!block.get()) throw WorkspaceTooLarge(bytes);
    char* const at = detail::align_up(static_cast<char*>(block.get()));
    Scalar* const work = reinterpret_cast<Scalar*>(at);
    const detail::Carved<Scalar> ws = detail::carve<Scalar>(at + work_bytes, lay);

    CollectSteps sink = detail::step_sink(hooks);
    Integration pb = detail::integration(t, s);
    pb.adaptive = true;
    pb.adaptive_dimension = s.adaptive_dimension;
    pb.length = static_cast<double>(n);
    const Progress progress = detail::progress_of(hooks);

    Stats st;
    static_cast<Counts&>(st) =
        detail::on_space(op.a, n, ws.vectors, s.basis, s.threads, [&](const auto& a, const auto& space) {
            const SmallParts<Scalar>& sp = ws.parts;
            if (s.basis == BasisKind::arnoldi) {
                Arnoldi<Scalar> basis(m, sp.small, sp.small_len, sp.ints);
                basis.norms_by_sum_of_squares(true);
                return phi_integrate(op, a, space, basis, sink, pb, v, w, work, progress);
            }
            const int sigma = s.shape == Shape::hermitian ? 0 : s.shape == Shape::minus_i_hermitian ? -1 : 1;
            Lanczos<Scalar> basis(m, sigma, sp.small, sp.small_len, sp.reals, sp.ints);
            return phi_integrate(op, a, space, basis, sink, pb, v, w, work, progress);
        });
    st.steps_recorded = sink.count;
    st.workspace_bytes = phi_steps_bytes(n, p, m, s.basis, is_complex);
    return st;
}

}  // namespace engine
}  // namespace krylom
