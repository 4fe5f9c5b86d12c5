// The Krylov dimension a run takes when none is given: the cost model of
// krylom_tools.planning (its docstring states the model), in C++ so that a
// call plans in microseconds. The arithmetic is the Python model's, operation
// by operation (the same logarithms and exponentials of the C library), so
// the same m comes out.
//
//   step_size  largest tau <= limit whose a-priori error bound is within
//              tol_per_time * tau (to a factor 1.05 below), 0 where none of
//              1e-30 * limit or more is
//   step_work  floating-point operations of one step of dimension m
//   choose_m   m in 2 .. m_limit (1 when m_limit is 1) minimising the work
//              per unit time over whole steps
//   largest_m  largest m in 1 .. limit whose workspace fits a byte budget
#pragma once

#include <cmath>
#include <cstdint>

#include "kinds.hpp"
#include "workspace.hpp"

namespace krylom {
namespace engine {

// Which a-priori bound gives the step size: the general one, Hermitian A's,
// or that of i times a Hermitian matrix.
enum class BoundKind { general, hermitian, skew };

struct MChoice {
    int m = 1;
    double rate = HUGE_VAL;  // estimated work per unit time
};

namespace plan_detail {

inline double log_gamma(double x) {
#if defined(__GLIBC__)
    int sign = 0;
    return ::lgamma_r(x, &sign);  // lgamma itself writes the global signgam
#else
    return std::lgamma(x);
#endif
}

// exp, +inf where it overflows (the bounds then say nothing).
inline double exp_or_inf(double x) { return x < 709.0 ? std::exp(x) : HUGE_VAL; }

}  // namespace plan_detail

inline double step_size(BoundKind kind, int m, double anorm, double tol_per_time, double limit) {
    if (anorm <= 0.0 || tol_per_time <= 0.0) return limit;
    static const double kLog4 = std::log(4.0), kLog10 = std::log(10.0), kLog12 = std::log(12.0);
    static const double kRange = std::log(1e30), kRatio = std::log(1.05);
    const double log_a = std::log(anorm), log_tol = std::log(tol_per_time);
    double s_hi = std::log(limit);
    double s_lo = s_hi - kRange;
    const double mm = m;
    if (kind == BoundKind::general) {
        // log bound - log(tol * tau) is linear in s = log tau: its root directly
        const double s = (log_tol - kLog4 + plan_detail::log_gamma(mm + 2.0) - (mm + 1.0) * log_a) / mm;
        return s >= s_hi ? limit : (s >= s_lo ? std::exp(s) : 0.0);
    }
    const double log_m = std::log(mm);
    const bool hermitian = kind == BoundKind::hermitian;
    // log of the step's bound <= log(tol_per_time * tau) at tau = e^s
    auto fits = [&](double s) {
        double bound;
        if (hermitian) {
            const double log_rho = s + log_a - 0.6931471805599453;  // rho = tau ||A|| / 2
            const double rho = plan_detail::exp_or_inf(log_rho);
            if (mm >= 2.0 * rho)
                bound = kLog10 - log_rho - rho + mm * (1.0 + log_rho - log_m);
            else if (mm * mm >= 4.0 * rho)
                bound = kLog10 - mm * mm / (5.0 * rho);
            else
                return false;
        } else {
            const double log_rho = s + log_a;
            const double rho = plan_detail::exp_or_inf(log_rho);
            if (mm < rho) return false;
            bound = kLog12 - rho * rho / mm + mm * (1.0 + log_rho - log_m);
        }
        return bound <= log_tol + s;
    };
    if (fits(s_hi)) return limit;
    if (!fits(s_lo)) return 0.0;
    while (s_hi - s_lo > kRatio) {  // bisection in the logarithm of tau
        const double mid = 0.5 * (s_lo + s_hi);
        (fits(mid) ? s_lo : s_hi) = mid;
    }
    return std::exp(s_lo);
}

inline double step_work(BasisKind basis, int m, double n, double nnz, bool is_complex) {
    const double c = is_complex ? 8.0 : 2.0;
    const double mm = m;
    const double products = (mm + 1.0) * nnz * c;
    const double orthogonal = basis == BasisKind::arnoldi ? c * n * mm * (mm + 1.0) : 5.0 * c * n * mm;
    const double cube = (mm + 2.0) * (mm + 2.0) * (mm + 2.0);
    return products + orthogonal + 2.0 * (mm + 1.0) * n * c + 30.0 * cube;
}

inline MChoice choose_m(BasisKind basis, BoundKind kind, double n, double nnz, bool is_complex, double anorm,
                        double tol_per_time, double interval, int m_limit) {
    MChoice best;
    for (int m = m_limit < 2 ? m_limit : 2; m <= m_limit; ++m) {
        const double tau = step_size(kind, m, anorm, tol_per_time, interval);
        if (tau <= 0.0) continue;
        // whole steps: a step that falls just short of the interval means two
        const double steps = std::ceil(interval / tau * (1.0 - 1e-12));
        const double rate = step_work(basis, m, n, nnz, is_complex) * steps / interval;
        if (rate < best.rate * (1 - 1e-9)) {
            best.m = m;
            best.rate = rate;
        }
        // one step covers the interval; a larger m only costs more work
        if (tau >= interval) break;
    }
    return best;
}

// Largest m in 1 .. limit with workspace_bytes(n, m) <= budget (1 when none).
inline int largest_m(int limit, std::int64_t n, BasisKind basis, bool is_complex, std::uint64_t budget) {
    auto fits = [&](int m) { return workspace_bytes(n, m, basis, is_complex) <= budget; };
    if (fits(limit)) return limit;
    int low = 1, high = limit - 1;
    while (low < high) {
        const int mid = (low + high + 1) / 2;
        if (fits(mid))
            low = mid;
        else
            high = mid - 1;
    }
    return low > 1 ? low : 1;
}

}  // namespace engine
}  // namespace krylom
