// The adaptive Krylov integrator, w := exp(t*A)*v, over its policies:
//
//   Op     the operator (operators.hpp): apply(x, y)
//   Space  where the vectors live (space.hpp)
//   Basis  Arnoldi or Lanczos: start(), build() with the breakdown test,
//          exponential() giving F, the step's coefficients and error terms
//   Norm   Absolute (error per unit time, as krylom.krylom) or Relative
//          (the same rule on the error relative to ||w||)
//   Sink   where the trace of the steps goes (krylom prints, the engine
//          collects)
//
// The interval 0..|t| is covered in steps. A step builds the Krylov basis
// of the current w, takes the small exponential and its local error, and
// either accepts (w advances) or retries the exponential on the same basis
// with a smaller step. Step sizes follow a power law in tolerated over
// estimated error and are cut to one or two significant digits. A happy
// breakdown (an invariant subspace) makes the rest of the interval one exact
// step. These rules, the rounding and the statistics are the same for every
// instance; the order of operations is that of krylom.krylom.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <type_traits>
#include <vector>

#include "errors.hpp"
#include "vector_ops.hpp"

namespace krylom {

// Steps after which an integration returns its partial result (krylom's
// iflag = 1, the engine's step_limit); the engine's default max_steps.
constexpr int kStepLimit = 500;

namespace engine {

constexpr double kHappyBreakdown = 1e-7;
// A breakdown where A need not be normal (see integrate's breaks): a residual
// within kInvariantToRounding * ||A V(:, j)|| (4096 units of 2^-52: the
// rounding of a basis of a few close eigenvalues, whose later columns come
// from cancellation), or ||A V(:, j)|| within kNullToRounding * ||A||_1.
constexpr double kInvariantToRounding = 0x1p-40;
constexpr double kNullToRounding = 0x1p-50;  // 4 * 2^-52
constexpr double kEps = 0x1p-52;         // 2^-52
constexpr double kSqrtTenth = 0.31622776601683794;
constexpr double kMaxDouble = 1.7976931348623157e308;
constexpr double kMinNormal = 0x1p-1022;

// ---- error norms ---------------------------------------------------------
// weight(w_norm) turns the estimate for a unit start vector into the norm's
// measure; relative(err, w_norm) is an error in that measure relative to ||w||;
// floor(anorm) is the least local error a step records (its rounding level).

struct Absolute {
    static double weight(double w_norm) { return w_norm; }
    static constexpr bool judged_at_end = false;
    static double relative(double err, double w_norm) { return err / w_norm; }
    static double floor(double anorm) { return anorm * kEps; }
};

// Relative to ||w|| a step's rounding is a few units of 2^-52 whatever ||A||.
struct Relative {
    static double weight(double) { return 1.0; }
    // The adaptive control judges a step's error against the smaller of
    // ||w|| at its start and at its end.
    static constexpr bool judged_at_end = true;
    static double relative(double err, double) { return err; }
    static double floor(double) { return 2.0 * kEps; }
};

// ---- what a run reports --------------------------------------------------

// One accepted step: signed time reached, step size, recorded local error,
// proposed next step, squarings of the accepted exponential, rejected
// attempts before it, whether it was the breakdown step.
struct StepRecord {
    double t = 0.0, step_size = 0.0, err_loc = 0.0, next_step = 0.0;
    int squarings = 0, rejections = 0;
    bool breakdown = false;
};

struct Counts {
    long products = 0, exponentials = 0, squarings = 0, steps = 0, rejections = 0;
    bool breakdown = false;
    int krylov_dim = 0;  // m (the largest dimension used, where it adapts), or the breakdown column
    int dim_max = 0;     // the largest dimension a step used
    double t_breakdown = 0.0, min_step = 0.0, max_step = 0.0, max_err = 0.0, sum_err = 0.0;
    double t_reached = 0.0;  // signed
    double peak_ratio = 0.0, final_ratio = 0.0;
    double err_rel_max = 0.0;  // largest recorded err_loc relative to ||w||
    double tol = 0.0;          // the tolerance used
    double err_floor = 0.0;    // least recorded local error (Norm::floor)
    // General A under the adaptive control: the largest factor (its natural
    // logarithm, at least 0) by which the steps from some step to the end
    // grow the space's vectors beyond w's own growth, as the 2-norms of their
    // small exponentials exp(tau*H) show. An error made along the way can
    // grow so much more than w does (far-from-normal A); 0 elsewhere.
    double amplification = 0.0;
    bool step_limit = false, interrupted = false;
    // With Integration::stop_outside_range, when a step before the last leaves
    // ||w|| outside the normal doubles: -1 below them (underflow: the caller
    // takes w = 0), +1 beyond the largest (overflow: the caller takes +-inf);
    // w is left as that step produced it, t_range is the step's signed end.
    int range = 0;
    double t_range = 0.0;
};

// What one integration is asked: the signed time, the tolerance per unit
// time, the norm estimate of A, the step limit, and the control's rules.
struct Integration {
    double t = 0.0, tol = 0.0, anorm = 0.0;
    long max_steps = 0;
    // The adaptive control of every instance but krylom.krylom (which keeps
    // the rule below as it is): the local error is the larger error term
    // where the terms do not decrease, a step grows at most kMaxGrowth times
    // over the last accepted one, a breakdown step records the residual it
    // drops, the relative norm judges against the w a step produces, the
    // scalar part `shift` of A is taken out of the small exponential
    // exactly.
    bool adaptive = false;
    double shift = 0.0;
    // Stop, with Counts::range, when a step before the last leaves ||w||
    // below the normal doubles (further steps would only resolve rounding)
    // or beyond the largest (the next basis could not be normalised).
    // krylom.krylom goes on as it specifies.
    bool stop_outside_range = false;
    // The step sizes are summed with their rounding errors carried
    // (two-sum), so that they add up to |t| whatever their number: a time
    // error dt costs about ||A||*|dt| relative in w, which small relative
    // tolerances notice. Otherwise they are summed plainly.
    bool compensated_time = false;
    // The basis may end below m, at the first dimension whose error estimate
    // meets the step's tolerance (adaptive control only); m is then the
    // largest dimension. length: the vectors' length (0 where unknown), for
    // the cost of such a check against that of a column.
    bool adaptive_dimension = false;
    double length = 0.0;
};

constexpr double kMaxGrowth = 5.0;

// Called between steps and between the columns of a basis when at least
// `interval` seconds have passed since the run's start or the last call, as
// fn(ctx, t_reached, accepted steps); returning false stops the run with w at
// t_reached (Counts::interrupted), a step in progress abandoned.
struct Progress {
    bool (*fn)(void* ctx, double t_reached, long steps) = nullptr;
    void* ctx = nullptr;
    double interval = 0.05;
};

// ---- stages --------------------------------------------------------------

// Cuts a proposed step size to one or two significant digits, the last kept
// digit raised when the dropped part is at least 0.45 of its unit. Values that
// are zero, negative, infinite or NaN have no meaningful rounding and are kept.
inline double round_step(double x) {
    if (!(x > 0.0) || std::isinf(x)) return x;
    const double e = std::log10(x) - kSqrtTenth;
    const int k = static_cast<int>(e > 0.0 ? std::trunc(e + 0.5) : std::trunc(e - 0.5));
    const double p = std::pow(10.0, k - 1);
    return std::trunc(x / p + 0.55) * p;
}

// First step size from the a-priori bound of the Krylov error, for a start
// vector of measure v_weight (its norm, or 1 for the relative norm).
inline double first_step(int m, double tol, double v_weight, double anorm) {
    const double fact = std::pow((m + 1) / 2.72, m + 1) * std::sqrt(6.28 * (m + 1));
    double step = (1.0 / anorm) * std::pow(fact * tol / (4.0 * v_weight * anorm), 1.0 / m);
    // Near the ends of the double range the products above over- or
    // underflow; the same formula in logarithms then gives the step.
    if (!(step > 0.0) || std::isinf(step))
        step = std::exp((std::log(fact) + std::log(tol) - std::log(4.0) - std::log(v_weight) -
                         std::log(anorm)) / m - std::log(anorm));
    return round_step(step);
}

// The first step size of a basis: the a-priori bound above. A basis whose
// error estimate is sharp from the first step may start larger (an overload
// for its type); a first step that is too large costs small exponentials
// only, since rejections retry on the same basis.
template <class Basis>
double initial_step(const Basis&, int m, double tol, double v_weight, double anorm, double) {
    return first_step(m, tol, v_weight, anorm);
}

// 0.9 * t_step * (t_step*tol/err_loc)^step_exponent, cut.
inline double propose_step(double t_step, double tol, double err_loc, double step_exponent) {
    return round_step(0.9 * t_step * std::pow(t_step * tol / err_loc, step_exponent));
}

// Local error from the error terms of F: p1 = |F(m+1)|*weight and
// p2 = |F(m+2)|*weight*av_norm; p2 where the terms fall off fast, the
// corrected p1*p2/(p1-p2) where they fall off slowly. Where they do not
// decrease (the series has not started to converge) krylom.krylom's rule
// takes p1, the adaptive rule (larger) the larger term, NaN staying NaN
// (rejected by the caller); both with the exponent of p1. Sets
// step_exponent with the chosen rule.
template <class S>
double local_error(const S* f, int m, double weight, double av_norm, double& step_exponent,
                   bool larger = false) {
    const double p1 = std::abs(f[m]) * weight;
    const double p2 = std::abs(f[m + 1]) * weight * av_norm;
    if (p1 > 10.0 * p2) {
        step_exponent = 1.0 / m;
        return p2;
    }
    if (p1 > p2) {
        step_exponent = 1.0 / m;
        return (p1 * p2) / (p1 - p2);
    }
    // also when a value is NaN; m = 1 keeps the exponent 1
    step_exponent = m > 1 ? 1.0 / (m - 1) : 1.0;
    if (!larger) return p1;
    if (std::isnan(p1) || std::isnan(p2)) return std::nan("");
    return std::max(p1, p2);
}

// What a check of the dimension at d costs in columns, for vectors of a
// known length > 0: the small exponential of order d+2, about
// 0.4*(d+2)^3/length columns (Pade, measured against a Lanczos column of the
// 2-D Laplacian).
inline double check_cost(int d, double length) {
    const double x = d + 2.0;
    return 0.4 * x * x * x / length;
}

// Columns between two checks of the dimension at dimension d, for vectors of
// the given length (0: unknown, taken as long). Over a span of about ten
// columns, checking every s columns costs ten/s checks and s/2 columns past
// the dimension needed, least at s = sqrt(20 * check_cost).
inline int check_stride(int d, double length) {
    if (!(length > 0.0)) return 1;
    const double s = std::ceil(std::sqrt(20.0 * check_cost(d, length)));
    return s < 1.0 ? 1 : s > 8.0 ? 8 : static_cast<int>(s);
}

// Whether a check of the dimension at d < m can pay for itself in a step
// that is unlikely to end below m: it saves at most the m - d columns left.
// extra: the order of the check's small exponential beyond d + 2. Unknown
// length: always.
inline bool check_pays(int d, int m, double length, int extra = 0) {
    return !(length > 0.0) || check_cost(d + extra, length) < m - d;
}

// The error a dimension check keeps a step's basis within (why: at its use
// in integrate's check).
inline double check_limit(double t_step, double tol, double anorm) {
    return 0.5 * t_step * tol * std::min(1.0, tol / (100.0 * kEps * anorm));
}

// The fall per column of the error estimates from err_before at d_before to
// err at d: (err / err_before)^(1 / (d - d_before)), in (0, 1); 0 where
// they do not fall or there is no check before.
inline double fall_per_column(int d_before, double err_before, int d, double err) {
    if (!(d_before > 0 && d > d_before && err_before > err && err > 0.0)) return 0.0;
    return std::pow(err / err_before, 1.0 / (d - d_before));
}

// Where a step's dimension checks start, from the dimension the last basis
// ended at. A step proposed for m columns by a full basis expects its
// estimate at m near 0.9^m times the tolerance, and a step no shorter than
// one whose basis stopped at d needs about d columns or more: a basis ending
// well below that would need the estimates to fall by orders of magnitude in
// a few columns, so the dimension is checked from 3/4 of it on (a step cut to
// the interval's end, shorter, from 2). Where the last basis took all m
// columns, no check that costs more than the columns left; a step sized like
// the last one, whose checks all failed, runs to m unchecked: its step size
// is what adapts. For Lanczos in complex arithmetic only (A normal by
// structure, a complex small exponential): there a column is a few vector
// passes and a check as dear as many of them, while an Arnoldi column
// orthogonalises against all before it; in real arithmetic a check is cheap
// and a basis that stops early (w smooths out as it decays) pays for it.
// Operators may ask for the rule for their Arnoldi basis in complex
// arithmetic too (ChecksFromKnownDimension).
class KnownDimension {
public:
    explicit KnownDimension(int m) : m_(m) {}
    // At a step's start: applies (the basis and arithmetic above), whether
    // the step is the one proposed (not cut to the interval's end).
    void start(bool applies, bool proposed) {
        known_ = applies && proposed ? dim_known_ : 0;
        unchecked_ = known_ == m_ && full_though_checked_;
    }
    int first_check() const { return unchecked_ ? m_ : std::max(2, known_ - known_ / 4); }
    // Whether the check at d < m is worth making (extra as for check_pays).
    bool worth(int d, double length, int extra = 0) const {
        return known_ < m_ || check_pays(d, m_, length, extra);
    }
    // At a step's acceptance: its basis took all m columns (full), stopped at
    // a check at dim, or neither (a breakdown or no basis: nothing known);
    // checked: a check was made; next_not_shorter: the next step is no
    // shorter than this one.
    void accepted(bool full, bool stopped, int dim, bool checked, bool next_not_shorter) {
        full_though_checked_ = known_ == m_ && full && (unchecked_ || checked);
        dim_known_ = full ? m_ : stopped && next_not_shorter ? dim : 0;
    }

private:
    int m_;
    int known_ = 0, dim_known_ = 0;
    bool unchecked_ = false, full_though_checked_ = false;
};

// Operators whose Arnoldi steps in complex arithmetic start their dimension
// checks as KnownDimension says: specialised by the operators that ask.
template <class Op>
struct ChecksFromKnownDimension : std::false_type {};

// ---- accepting a step ----------------------------------------------------

// The error estimate at m columns, extrapolated from the fall of the
// estimates err_before at d_before and err at d (the last two checks of the
// dimension); 0 where they do not fall.
inline double estimate_at_m(int m, int d_before, double err_before, int d, double err) {
    if (!(d_before > 0 && err_before > err && err > 0.0)) return 0.0;
    const double fall = std::log(err / err_before) / (d - d_before);
    return err * std::exp(fall * (m - d));
}

// The next step after one whose basis ended at a check below m columns:
// sized for m columns by at_m (estimate_at_m; the growth limit where it is
// 0) with that dimension's exponent, never shorter than t_step. Too long a
// step costs small exponentials only: it is retried on its basis.
inline double step_for_m(double t_step, double tol, double at_m, double exponent) {
    const double next_step = at_m > 0.0 ? propose_step(t_step, tol, at_m, exponent) : kMaxGrowth * t_step;
    return next_step < t_step ? t_step : next_step;
}

// t_done += t_step, the rounding of the sum carried in t_lost (two-sum), so
// that the steps add up to t_end whatever their number; the step that takes
// the rest (t_step >= remaining) ends at t_end exactly.
inline void advance_time(double t_step, double remaining, double t_end, double& t_done, double& t_lost) {
    if (t_step >= remaining) {
        t_done = t_end;
        t_lost = 0.0;
        return;
    }
    const double sum = t_done + t_step;
    const double part = sum - t_done;
    t_lost += (t_done - (sum - part)) + (t_step - part);
    t_done = sum;
}

// Hands the accepted step to the sink and adds it to the counts: rec.err_loc
// is raised to err_floor first; returns it.
template <class Sink>
double record_step(Sink& sink, Counts& c, long step, StepRecord rec, double err_floor) {
    if (err_floor > rec.err_loc) rec.err_loc = err_floor;
    sink.accepted(step, rec);
    c.sum_err += rec.err_loc;
    if (rec.step_size > c.max_step) c.max_step = rec.step_size;
    if (rec.step_size < c.min_step) c.min_step = rec.step_size;
    if (rec.err_loc > c.max_err) c.max_err = rec.err_loc;
    return rec.err_loc;
}

// ---- the integrator ------------------------------------------------------

// w := exp(t*A)*v by steps of the basis' dimension m. Requires t finite, tol
// positive and finite, anorm positive and finite, 1 <= m (the bases hold m+2
// columns of the space), max_steps >= 1. Throws StepSizeUnderflow when
// rejections drive the step size to 0; fatal: the failures of the small
// exponential. Allocates nothing.
template <class Op, class Space, class Basis, class Norm, class Sink>
Counts integrate(const Op& op, const Space& space, Basis& basis, const Norm&, Sink& sink,
                 const Integration& pb, typename Space::ConstVec v, typename Space::Vec w,
                 const Progress& progress = Progress()) {
    const int m = basis.m();
    Counts c;

    const double t_end = std::fabs(pb.t);
    const double t_sign = std::copysign(1.0, pb.t);
    const double tol = pb.tol;
    const double err_floor = Norm::floor(pb.anorm);
    c.tol = tol;
    c.err_floor = err_floor;

    space.copy(v, w);
    double w_norm = space.nrm2(w);
    const double v_norm = w_norm;
    double w_peak = w_norm;
    double step_exponent = 1.0 / m;
    const double breakdown_tol = kHappyBreakdown * std::min(1.0, pb.anorm);
    const bool adaptive = pb.adaptive;
    basis.want_dot(adaptive && pb.shift != 0.0);
    double shift = 0.0;  // the shift in use (0 where the basis cannot take it)
    // Counts::amplification: the power method's two vectors, and the sum of
    // the steps' log factors over w's log growth from the last step back to
    // where it is largest
    constexpr bool measures_amplification = !Basis::normal_by_structure;
    std::vector<typename Space::Scalar> amp_work(measures_amplification && adaptive ? 2 * (m + 2) : 0);
    double amp_suffix = 0.0;

    c.min_step = t_end;
    double t_done = 0.0;
    double t_lost = 0.0;  // time applied but missing from t_done's rounded sum
    int augment = 2, mbrkdwn = m;

    // exp(t*A)*0 = 0: nothing to integrate, statistics as for t = 0.
    if (v_norm == 0.0) c.min_step = 0.0;
    if (t_end != 0.0 && v_norm != 0.0) {
        double next_step = initial_step(basis, m, tol, Norm::weight(v_norm), pb.anorm, t_end);
        // The dimension the last basis ended at, for where the checks start.
        KnownDimension known(m);
        auto last_call = std::chrono::steady_clock::now();
        auto step_end = last_call;
        // Within a step the clock is read between all columns once the step
        // has lasted an eighth of the interval, which the first step checks
        // after its 1st, 2nd, 4th, ... column and each later step takes from
        // the one before: a read costs about as much as a short column.
        const double long_step = 0.125 * progress.interval;
        bool poll_columns = false;
        long asked = 0;
        // false when the progress callback, due, asks to stop
        auto keep_going = [&](long steps_done, bool between_steps) {
            if (!progress.fn) return true;
            const auto now = std::chrono::steady_clock::now();
            if (between_steps) {
                poll_columns = std::chrono::duration<double>(now - step_end).count() >= long_step;
                step_end = now;
                asked = 0;
            }
            if (std::chrono::duration<double>(now - last_call).count() < progress.interval) return true;
            last_call = now;
            return progress.fn(progress.ctx, t_sign * t_done, steps_done);
        };
        // Within a step (seconds on long vectors): a stop abandons it, the
        // step in progress counts as not taken.
        auto abandon = [&]() {
            if (!progress.fn) return false;
            ++asked;
            if (!poll_columns) {
                if (c.steps != 1 || (asked & (asked - 1)) != 0) return false;
                const auto now = std::chrono::steady_clock::now();
                if (std::chrono::duration<double>(now - step_end).count() < long_step) return false;
                poll_columns = true;
            }
            return !keep_going(c.steps - 1, false);
        };

        for (;;) {
            // Step start.
            ++c.steps;
            const double remaining = t_end - t_done - t_lost;
            double t_step = next_step < remaining ? next_step : remaining;
            known.start((Basis::normal_by_structure || ChecksFromKnownDimension<Op>::value) &&
                            kIsComplex<typename Space::Scalar>,
                        next_step <= remaining);
            basis.start(space, w, w_norm);
            const double weight = Norm::weight(w_norm);

            // The dimension check: at due dimensions d < m, the small
            // exponential of dimension d for the step size in hand; the
            // basis ends at the first d whose estimate meets the step's
            // tolerance (the step is then accepted on it).
            int next_check = known.first_check();
            double err_check = 0.0, err_check_before = 0.0;
            int d_check = 0, d_check_before = 0;
            double shift_check = 0.0;  // the shift a stopped basis took
            int nsq_check = 0;
            double step_exponent_check = 0.0, f_norm_check = 1.0, err_loc_check = 0.0;
            // The adaptive control's local error of the exponential in F at
            // dimension d (augmented), ||A V(:, d+1)|| = av, shift sh; sets
            // the step exponent and f_norm = ||F(1:d+1)||. The terms of the
            // shifted exponential are relative to the shifted w, and relative
            // to ||w|| at the step's end the shift cancels. Where the shift
            // decays, times exp(sh*tau) they are relative to ||w|| at the
            // start; whether w decays over the step by logarithms
            // (exp(sh*tau) * ||F|| may lie below the doubles).
            auto judge = [&](int d, double av, double sh, double& expo, double& fn) {
                double err = local_error(basis.f(), d, weight, av, expo, true);
                double ss = 0.0;
                for (int i = 0; i < d + 1; ++i) ss += std::norm(basis.f()[i]);
                fn = std::sqrt(ss);
                const double rel = fn > 0.0 ? err / weight / fn : HUGE_VAL;
                const double x = sh * (t_sign * t_step);
                if (x < 0.0) err *= std::exp(x);
                const bool decays = fn > 0.0 && std::log(fn) + x < 0.0;
                if (Norm::judged_at_end && decays) err = rel;
                return err;
            };
            auto due = [&](int d) {
                return pb.adaptive_dimension && d >= next_check && d < m && known.worth(d, pb.length);
            };
            auto enough = [&](int d, double av, double dot) {
                next_check = d + check_stride(d, pb.length);
                double sh = 0.0;
                if (pb.shift != 0.0) {
                    if (!(std::fabs(pb.shift * t_step) < 600.0)) return false;
                    sh = basis.shift_diagonal(pb.shift, d) ? pb.shift : 0.0;
                    if (sh != 0.0) av = std::sqrt(std::max(av * av - 2.0 * sh * dot + sh * sh, 0.0));
                }
                ++c.exponentials;
                const int nsq_d = basis.exponential(t_sign * t_step, d, 2);
                c.squarings += nsq_d;
                double expo = 0.0, fn = 1.0;
                const double next_term = judge(d, av, sh, expo, fn);
                d_check_before = d_check;
                err_check_before = err_check;
                d_check = d;
                err_check = next_term;
                // The estimate is that of the first term left out; the
                // columns after it add terms that fall by about the rate q
                // per column seen between the checks, so the error of the
                // basis ending at d is about next_term / (1 - q) (where the
                // estimates fall slowly, twice and more the first term).
                const double q = fall_per_column(d_check_before, err_check_before, d, next_term);
                const double err = q > 0.0 ? next_term / (1.0 - q) : next_term;
                // A dimension is kept where its estimate is within half the
                // step's tolerance (the estimate of one step may be low by a
                // small factor, and the acceptance of a full basis allows
                // 1.2 times); for a tolerance below 100 times the rounding
                // of the products over time, 2^-52*||A|| per unit time, that
                // times tol over it (a request close to that level asks for
                // all the accuracy the doubles hold, which is often far
                // better: the rounding level bounds, it does not estimate).
                const double kept = check_limit(t_step, tol, pb.anorm);
                if (!std::isfinite(err) || err > kept) return false;
                shift_check = sh;
                nsq_check = nsq_d;
                step_exponent_check = expo;
                f_norm_check = fn;
                err_loc_check = err;
                return true;
            };
            auto check = dimension_check(due, enough);

            // Basis. The breakdown step goes to t_end without an error
            // estimate; its local error is about h_sub in the norm's
            // measure, so the residual left out must also be within tol.
            bool breakdown_now = false;
            double breakdown_motion = 0.0;  // ||A w|| / ||w|| of a steady w taken as invariant
            auto breaks = [&](int j, double h_sub) {
                if (!(h_sub <= breakdown_tol && h_sub * weight <= tol)) return false;
                if constexpr (!Basis::normal_by_structure) {
                    // Where A need not be normal, a small residual does not
                    // make exp(tau*H) on V(:, 1:j) accurate over a long step:
                    // its error is the residual times how ill-conditioned the
                    // eigenvalues are, unknown here (a nearly steady state of
                    // an augmented system with a small tail: 1e3 times the
                    // residual). The adaptive control takes the breakdown where
                    // the subspace is invariant to the rounding of A*V(:, j),
                    // where A*V(:, j) is at the rounding of A, or where w
                    // itself (j = 1) moves by less than tol/2 per unit time:
                    // then the step errs by at most about 2 tau ||A w|| / ||w||,
                    // which it records. Otherwise the basis goes on.
                    if (adaptive && h_sub != 0.0) {
                        const double av = basis.product_norm(j, h_sub);
                        const bool invariant = h_sub <= kInvariantToRounding * av ||
                                               av <= kNullToRounding * pb.anorm;
                        const bool steady = j == 1 && av * weight <= 0.5 * tol;
                        if (!(invariant || steady)) return false;
                        breakdown_motion = invariant ? 0.0 : av;
                    }
                }
                // Happy breakdown: V(:, 1:j) spans an invariant subspace; the
                // rest of the interval is one exact step.
                sink.breakdown(j, h_sub);
                augment = 0;
                c.breakdown = true;
                mbrkdwn = j;
                c.t_breakdown = t_done;
                t_step = remaining;
                breakdown_now = true;
                return true;
            };
            const BuildResult built = basis.build(op, space, breaks, abandon, check, c.products);
            if (built.abandoned) {
                --c.steps;
                c.interrupted = true;
                break;
            }
            // this step's dimension
            const int dim = built.stopped ? built.column : mbrkdwn;
            if (dim > c.dim_max) c.dim_max = dim;
            double av_norm = built.av_norm;
            if (built.stopped) {
                shift = shift_check;
            } else if (adaptive && pb.shift != 0.0) {
                shift = basis.shift_diagonal(pb.shift, mbrkdwn) ? pb.shift : 0.0;
                // ||(A - shift*I) V(:, m+1)||
                const double sq = av_norm * av_norm - 2.0 * shift * built.av_dot + shift * shift;
                if (!built.breakdown) av_norm = std::sqrt(std::max(sq, 0.0));
            }
            // ||F(1:k)||: ||w|| at the step's end over ||w|| at its start
            // (for the shifted exponential)
            auto growth_of_f = [&]() {
                const int kk = dim + std::max(0, augment - 1);
                double ss = 0.0;
                for (int i = 0; i < kk; ++i) ss += std::norm(basis.f()[i]);
                return std::sqrt(ss);
            };
            double f_norm = 1.0;

            // Small exponential and local error; rejections on the same basis.
            int nsq = 0, rejections = 0;
            double err_loc = 0.0;
            bool abandoned = false;
            if (built.stopped) {
                // accepted on the check's exponential
                nsq = nsq_check;
                err_loc = err_loc_check;
                step_exponent = step_exponent_check;
                f_norm = f_norm_check;
            }
            while (!built.stopped) {
                // (a retry's small exponential lasts long where m is large)
                if (rejections > 0 && abandon()) {
                    abandoned = true;
                    break;
                }
                // A step size that has shrunk to zero cannot advance w (and
                // would reach the small exponential as a null matrix).
                if (t_step == 0.0) throw StepSizeUnderflow();
                // A shift whose exp(shift*tau) leaves the double range is put
                // back into the small matrix for this step.
                if (shift != 0.0 && !(std::fabs(shift * t_step) < 600.0)) {
                    basis.unshift_diagonal(shift);
                    shift = 0.0;
                    if (!built.breakdown) av_norm = built.av_norm;
                }
                ++c.exponentials;
                nsq = basis.exponential(t_sign * t_step, dim, augment);
                c.squarings += nsq;

                if (augment == 0) {
                    // the breakdown step drops the residual h_sub (in the
                    // norm's measure); krylom.krylom records tol
                    err_loc = tol;
                    if (adaptive) {
                        // the residual dropped, h_sub * V(:, j+1), carried
                        // over the step: about tau * h_sub * |F(j)|. Where A
                        // is normal, F(j) of the shifted exponential times
                        // exp(shift*tau); where it need not be, the residual
                        // may grow by how ill-conditioned the eigenvalues
                        // are, and the shifted coefficient, larger where the
                        // shift decays, is kept as the bound.
                        double f_last = std::abs(basis.f()[dim - 1]);
                        if constexpr (Basis::normal_by_structure) {
                            if (shift != 0.0) f_last *= std::exp(shift * (t_sign * t_step));
                        }
                        err_loc = built.h_sub * weight * std::max(1.0, t_step * f_last);
                        err_loc = std::max(err_loc, 2.0 * t_step * breakdown_motion * weight);
                        f_norm = growth_of_f();
                    }
                    break;
                }
                if (!adaptive) {
                    err_loc = local_error(basis.f(), m, weight, built.av_norm, step_exponent);
                } else {
                    err_loc = judge(dim, av_norm, shift, step_exponent, f_norm);
                }

                const double err_required = 1.2 * t_step * tol;
                // The adaptive control retries an estimate that is not finite
                // (the small exponential over- or underflowed) on a quarter of
                // the step.
                if (adaptive && !std::isfinite(err_loc)) {
                    const double t_old = t_step;
                    t_step = round_step(0.25 * t_step);
                    sink.rejected(t_old, err_loc, err_required, t_step);
                    ++c.rejections;
                    ++rejections;
                    continue;
                }
                if (!(err_loc > err_required)) break;  // a NaN estimate is accepted

                const double t_old = t_step;
                t_step = propose_step(t_step, tol, err_loc, step_exponent);
                sink.rejected(t_old, err_loc, 1.2 * t_old * tol, t_step);
                ++c.rejections;
                ++rejections;
            }

            if (abandoned) {
                --c.steps;
                c.interrupted = true;
                break;
            }

            // Acceptance: w := w_norm * V(:, 1:k) * F(1:k).
            const double w_norm_step = w_norm;
            const int k = dim + std::max(0, augment - 1);
            double scale = w_norm;
            if (shift != 0.0) {
                // w_norm * exp(shift*tau); where that factor alone leaves the
                // double range (the shifted F then makes up for it), by
                // logarithms through the norm of the result
                const double x = shift * (t_sign * t_step);
                scale = w_norm * std::exp(x);
                if (!(std::fabs(x) < 600.0) && f_norm > 0.0)
                    scale = std::exp(std::log(w_norm) + x + std::log(f_norm)) / f_norm;
            }
            if (std::isfinite(scale) && scale > 0.0) {
                space.combine(k, scale, basis.f(), w);
            } else {
                // exp(shift*tau) alone leaves the range: the IEEE result
                space.combine(k, w_norm, basis.f(), w);
                space.scal(std::exp(shift * (t_sign * t_step)), w);
            }
            w_norm = space.nrm2(w);
            if (w_norm > w_peak) w_peak = w_norm;
            if constexpr (measures_amplification) {
                if (adaptive && w_norm_step > 0.0 && w_norm > 0.0) {
                    const double x = std::log(basis.exponential_norm(dim, amp_work.data())) +
                                     shift * (t_sign * t_step) - std::log(w_norm / w_norm_step);
                    if (std::isfinite(x)) amp_suffix = std::max(amp_suffix, 0.0) + x;
                }
            }

            // The proposal uses the estimate before the floor.
            next_step = propose_step(t_step, tol, err_loc, step_exponent);
            if (built.stopped) {
                // the basis ended at dim < m: the next step is sized for m
                const double at_m = estimate_at_m(m, d_check_before, err_check_before, d_check, err_check);
                next_step = step_for_m(t_step, tol, at_m, 1.0 / m);
            }
            if (adaptive) {
                if (next_step > kMaxGrowth * t_step) next_step = round_step(kMaxGrowth * t_step);
                // no growth where the shifted exponential nears overflow
                if (f_norm > 1e100 && next_step > t_step) next_step = t_step;
            }
            {
                const bool none = !adaptive || breakdown_now || augment == 0;
                known.accepted(!none && !built.stopped, !none && built.stopped, dim, d_check > 0,
                               next_step >= t_step);
            }
            if (!pb.compensated_time) {
                t_done = t_done + t_step;
            } else {
                advance_time(t_step, remaining, t_end, t_done, t_lost);
            }

            StepRecord rec;
            rec.t = t_sign * t_done;
            rec.step_size = t_step;
            rec.err_loc = err_loc;
            rec.next_step = next_step;
            rec.squarings = nsq;
            rec.rejections = rejections;
            rec.breakdown = breakdown_now;
            err_loc = record_step(sink, c, c.steps, rec, err_floor);
            const double rel = Norm::relative(err_loc, w_norm_step);
            if (rel > c.err_rel_max) c.err_rel_max = rel;

            if (pb.stop_outside_range && t_done < t_end && !(w_norm >= kMinNormal && w_norm <= kMaxDouble)) {
                c.range = w_norm < kMinNormal ? -1 : 1;
                c.t_range = t_sign * t_done;
                t_done = t_end;
                break;
            }
            if (c.steps > pb.max_steps - 1) {
                c.step_limit = true;
                break;
            }
            if (t_done >= t_end) break;
            // w underflowed to 0: it stays 0 to the end
            if (adaptive && w_norm == 0.0) {
                t_done = t_end;
                break;
            }

            if (!keep_going(c.steps, true)) {
                c.interrupted = true;
                break;
            }
        }
    }

    c.krylov_dim = mbrkdwn;
    if (pb.adaptive_dimension && !c.breakdown && c.dim_max > 0) c.krylov_dim = c.dim_max;
    c.t_reached = t_sign * t_done;
    c.peak_ratio = v_norm != 0.0 ? w_peak / v_norm : 0.0;
    c.final_ratio = v_norm != 0.0 ? w_norm / v_norm : 0.0;
    c.amplification = std::max(amp_suffix, 0.0);
    return c;
}

// ---- trace sinks ---------------------------------------------------------

// Prints nothing and keeps nothing.
struct NoTrace {
    void breakdown(int, double) {}
    void rejected(double, double, double, double) {}
    void accepted(long, const StepRecord&) {}
};

// Keeps the accepted steps in caller storage of `capacity` records (allocated
// before the run: nothing is allocated inside a step); `count` may exceed
// capacity, the records beyond it are dropped.
struct CollectSteps {
    StepRecord* records = nullptr;
    long capacity = 0;
    long count = 0;
    void breakdown(int, double) {}
    void rejected(double, double, double, double) {}
    void accepted(long, const StepRecord& r) {
        if (count < capacity) records[count] = r;
        ++count;
    }
};

}  // namespace engine
}  // namespace krylom
