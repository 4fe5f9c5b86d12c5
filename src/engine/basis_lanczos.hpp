// The Lanczos basis for A = H (Hermitian, sigma = 0) or A = sigma*i*H
// (sigma = -1: A = -i*H, sigma = +1: A = +i*H), H Hermitian: a three-term
// recurrence instead of Gram-Schmidt against every earlier vector.
//
// The recurrence runs on the products A*x themselves. Its matrix T_A is
// tridiagonal with
//     T_A(j+1, j) = beta_j > 0,  T_A(j, j+1) = beta_j (Hermitian) or -beta_j,
//     T_A(j, j) = alpha_j (Hermitian) or sigma*i*alpha_j,
// alpha_j, beta_j real, so that T_A = D * (sigma*i*T) * D^H with T the real
// symmetric tridiagonal matrix (alpha, beta) of Lanczos on H and D =
// diag(c^(j-1)), c = -sigma*i (D = I for sigma = 0): the basis vectors are
// those of Lanczos on H up to the unit factors c^(j-1).
//
// The small exponential is that of the augmented matrix of order m+2, as for
// Arnoldi, with T_A in place of the Hessenberg matrix:
//     [ T_A          0  0 ]
//     [ beta_m e_m'  0  0 ]
//     [ 0            1  0 ]
// whose first column holds the step's coefficients F(1:m+1) and the error
// terms F(m+1), F(m+2): the same rule and estimate as Arnoldi's for the same
// matrix. It is real (dgpadm) when T_A is (A Hermitian, or a real skew-
// symmetric A), complex (zgpadm) for a complex A = +-i*H.
//
// Why Pade and not the eigendecomposition T = Q*Lambda*Q' (LAPACK dstev)
// with F(j) = sum_i Q(j,i) f(tau*lambda_i) Q(1,i): the decomposition is not
// faster per attempt for m from 30 to 100, and it is not accurate where it
// matters: the error terms are sums of O(1) terms that cancel, so rounding
// leaves them near 1e-17 where the Pade of the block-triangular augmented
// matrix gives their true size (4.3e-35 at m = 30, 1.7e-161 at m = 100). An
// estimate stuck at rounding level would hold back every following step
// size (the proposal grows with (tol/err)^(1/m)).
//
// Storage (caller's): small, 5*(m+2)^2 + 7 + (m+2) scalars: the augmented
// matrix (leading dimension m+2, real or complex) and the Pade workspace,
// then F (m+2); reals, 2m: alpha, beta; m+2 pivots.
#pragma once

#include <algorithm>
#include <cmath>

#include "../common/complex.hpp"
#include "../solvers/expm.hpp"
#include "errors.hpp"
#include "integrate.hpp"
#include "lanczos_passes.hpp"
#include "vector_ops.hpp"

namespace krylom {
namespace engine {

template <class S>
class Lanczos {
public:
    Lanczos(int m, int sigma, S* small, long small_len, double* reals, int* ipiv)
        : m_(m),
          sigma_(sigma),
          real_small_(sigma == 0 || !kIsComplex<S>),
          small_(small),
          small_len_(small_len - (m + 2)),
          f_(small + small_len_),
          alpha_(reals),
          beta_(reals + m),
          ipiv_(ipiv) {}

    int m() const { return m_; }
    int sigma() const { return sigma_; }

    // A is Hermitian (or -i times Hermitian): a small residual bounds the
    // error of the invariant-subspace step.
    static constexpr bool normal_by_structure = true;

    // V(:, 1) := w / w_norm.
    template <class Space>
    void start(const Space& space, typename Space::ConstVec w, double w_norm) {
        normalise(space, w_norm, w, space.column(1));
        filled_ = -1;
        shifted_ = 0;
    }

    // Columns 2..m+1 by y := A*V(:, j) - T_A(j-1, j)*V(:, j-1), then
    // y := y - T_A(j, j)*V(:, j) with T_A(j, j) from V(:, j)'*y (its real part,
    // or sigma times its imaginary part, is alpha_j). breaks(j, beta_j) and
    // abandon() as for Arnoldi; without breakdown av_norm = ||A*V(:, m+1)||.
    // check as for Arnoldi, asked once column d+2 is formed: A*V(:, d+1) =
    // beta_d V(:, d) + T_A(d+1, d+1) V(:, d+1) + beta_(d+1) V(:, d+2) gives
    // its norm and av_dot = alpha_(d+1) without a pass over the vectors.
    template <class Op, class Space, class Breaks, class Abandon, class Check>
    BuildResult build(const Op& op, const Space& space, Breaks&& breaks, Abandon&& abandon, Check&& check,
                      long& products) {
        BuildResult r;
        for (int j = 1; j <= m_; ++j) {
            if (j > 1 && abandoned(abandon, r)) return r;
            ++products;
            const auto y = space.column(j + 1);
            const S d = j > 1 ? product_update_dot(op, space, space.column(j), space.column(j - 1), S(up(j - 1)), y)
                              : product_dot(op, space, space.column(j), y);
            alpha_[j - 1] = sigma_ == 0 ? std::real(d) : sigma_ * std::imag(d);
            const S diag = sigma_ == 0 ? S(alpha_[j - 1]) : from_parts<S>(0.0, sigma_ * alpha_[j - 1]);
            const double b = update_norm(space, diag, space.column(j), y);
            if (!std::isfinite(b) || !std::isfinite(alpha_[j - 1])) throw OperatorNotFinite();
            beta_[j - 1] = b;
            if (breaks(j, b)) {
                r.breakdown = true;
                r.column = j;
                r.h_sub = b;
                break;
            }
            normalise(space, b, y, y);
            if (j > 1 && check.due(j - 1)) {
                const double a = alpha_[j - 1];
                const double av = std::sqrt(beta_[j - 2] * beta_[j - 2] + a * a + b * b);
                if (stopped_at(check, j - 1, av, a, r)) return r;
            }
        }
        if (!r.breakdown) {
            extra_product(op, space, m_, want_dot_, abandon, [](double x) {
                if (!std::isfinite(x)) throw OperatorNotFinite();
            }, products, r);
        }
        return r;
    }

    // alpha_j -= shift for j = 1..dim: the tridiagonal matrix of A - shift*I.
    // Hermitian A only (false, nothing changed, for A = +-i*H); want_dot:
    // build() also gives av_dot.
    bool shift_diagonal(double shift, int dim) {
        if (sigma_ != 0) return false;
        for (int j = shifted_; j < dim; ++j) alpha_[j] -= shift;
        if (dim > shifted_) shifted_ = dim;
        filled_ = -1;
        return true;
    }
    void unshift_diagonal(double shift) {
        for (int j = 0; j < shifted_; ++j) alpha_[j] -= -shift;
        shifted_ = 0;
        filled_ = -1;
    }
    void want_dot(bool on) { want_dot_ = on; }

    // F := first column of exp(tau * augmented T_A) of order dim + augment
    // (augment 2, or 0 after a breakdown at dim); returns the squarings. The
    // matrix is formed once per basis.
    int exponential(double tau, int dim, int augment) {
        const int h_order = dim + augment;
        int result_pos = 0, nsq = 0, iflag = 0;
        if (real_small_) {
            double* const h = reinterpret_cast<double*>(small_);
            double* const free = h + ld() * ld();
            const int free_len = static_cast<int>(small_len_ * (sizeof(S) / sizeof(double)) - ld() * ld());
            if (filled_ != h_order) fill(h, dim, augment, [&](int j) { return alpha_[j - 1]; },
                                         [&](int j) { return up(j); });
            filled_ = h_order;
            if (scaled_is_null(h, ld(), h_order, tau)) return identity_column(h_order);
            dgpadm(6, h_order, tau, h, ld(), free, free_len, ipiv_, result_pos, nsq, iflag);
            const double* F = free + (result_pos - 1);
            for (int i = 0; i < h_order; ++i) f_[i] = S(F[i]);
        } else {
            S* const h = small_;
            S* const free = h + ld() * ld();
            const int free_len = static_cast<int>(small_len_ - ld() * ld());
            if (filled_ != h_order)
                fill(h, dim, augment, [&](int j) { return from_parts<S>(0.0, sigma_ * alpha_[j - 1]); },
                     [&](int j) { return S(up(j)); });
            filled_ = h_order;
            if (scaled_is_null(h, ld(), h_order, tau)) return identity_column(h_order);
            gpadm(6, h_order, tau, h, ld(), free, free_len, ipiv_, result_pos, nsq, iflag);
            const S* F = free + (result_pos - 1);
            for (int i = 0; i < h_order; ++i) f_[i] = F[i];
        }
        filled_ = h_order;
        return nsq;
    }

    const S* f() const { return f_; }

    // T_A(i, j) of the basis built (the Hessenberg form Arnoldi would give),
    // i <= j + 1 <= m + 1.
    S projected(int i, int j) const {
        if (i == j) return sigma_ == 0 ? S(alpha_[j - 1]) : from_parts<S>(0.0, sigma_ * alpha_[j - 1]);
        if (i == j + 1) return S(beta_[j - 1]);
        if (i + 1 == j) return S(up(i));
        return S(0.0);
    }

private:
    long ld() const { return m_ + 2; }

    // F := e_1 for exp(tau*T) = I (tau*T null: A*v = 0, or tau*T underflowing).
    int identity_column(int h_order) {
        std::fill(f_, f_ + h_order, S(0.0));
        f_[0] = S(1.0);
        return 0;
    }

    // T_A(j, j+1): beta_j, or -beta_j for A = +-i*H.
    double up(int j) const { return sigma_ == 0 ? beta_[j - 1] : -beta_[j - 1]; }

    // The augmented T_A of order dim + augment into h (leading dimension
    // m+2), everything else 0.
    template <class T, class Diag, class Up>
    void fill(T* h, int dim, int augment, Diag&& diag, Up&& upper) {
        const long ldh = ld();
        std::fill(h, h + ldh * ldh, T(0.0));
        auto at = [&](int i, int j) -> T& { return h[(i - 1) + (j - 1) * ldh]; };
        for (int j = 1; j <= dim; ++j) {
            at(j, j) = diag(j);
            if (j < dim) {
                at(j + 1, j) = T(beta_[j - 1]);
                at(j, j + 1) = upper(j);
            }
        }
        if (augment != 0) {
            at(dim + 1, dim) = T(beta_[dim - 1]);
            at(dim + 2, dim + 1) = T(1.0);
        }
    }

    int m_, sigma_;
    bool real_small_;
    S* small_;
    long small_len_;  // the matrix and the Pade workspace, in scalars
    S* f_;
    double* alpha_;
    double* beta_;
    int* ipiv_;
    int filled_ = -1;
    int shifted_ = 0;
    bool want_dot_ = false;
};

// Lanczos may start with a larger step than the general bound allows: for
// Hermitian A the Krylov error depends on the width of the spectral interval
// (rho = tau*||A||/2), for i times a Hermitian matrix on rho = tau*||A||, not
// on ||tau*A||^m/m!. log of the bound on the error of one step of length tau
// (Hochbruck and Lubich), or +inf where it says nothing:
inline double lanczos_log_bound(int sigma, int m, double x) {
    const double mm = m;
    if (sigma == 0) {
        const double rho = x / 2.0;
        if (mm >= 2.0 * rho) return std::log(10.0) - std::log(rho) - rho + mm * (1.0 + std::log(rho) - std::log(mm));
        if (mm * mm >= 4.0 * rho) return std::log(10.0) - mm * mm / (5.0 * rho);
        return HUGE_VAL;
    }
    const double rho = x;
    if (mm >= rho) return std::log(12.0) - rho * rho / mm + mm * (1.0 + std::log(rho) - std::log(mm));
    return HUGE_VAL;
}

// The first step: the largest tau <= t_end (bisection in log tau) whose bound,
// in the norm's measure, is within tau*tol, when that is longer than the
// general rule's; the step's own error estimate still decides.
template <class S>
double initial_step(const Lanczos<S>& basis, int m, double tol, double v_weight, double anorm, double t_end) {
    const double general = first_step(m, tol, v_weight, anorm);
    auto fits = [&](double tau) {
        return lanczos_log_bound(basis.sigma(), m, tau * anorm) + std::log(v_weight) <= std::log(tol * tau);
    };
    if (!(general < t_end) || !(tol > 0.0) || !(anorm > 0.0)) return general;
    if (fits(t_end)) return t_end;
    double lo = general, hi = t_end;
    if (!fits(lo)) return general;
    for (int i = 0; i < 40 && hi > 1.01 * lo; ++i) {
        const double mid = std::sqrt(lo * hi);
        (fits(mid) ? lo : hi) = mid;
    }
    return round_step(lo) > general ? round_step(lo) : general;
}

}  // namespace engine
}  // namespace krylom
