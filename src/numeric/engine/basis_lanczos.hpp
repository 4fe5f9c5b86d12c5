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
// The small exponential is that of the augmented matrix, as for Arnoldi,
//     [ T_A          0  0 ]
//     [ beta_m e_m'  0  0 ]      (order m+2),
//     [ 0            1  0 ]
// whose first column is exp(tau*T_A) e_1, tau*beta_m e_m' phi1(tau*T_A) e_1
// and tau^2*beta_m e_m' phi2(tau*T_A) e_1 (phi1(z) = (e^z - 1)/z, phi2(z) =
// (e^z - 1 - z)/z^2): the same coefficients F(1:m+1) and error terms F(m+1),
// F(m+2) as Arnoldi's for the same matrix, formed here from the eigen-
// decomposition T = Q*Lambda*Q' (LAPACK dstev),
//     F(j) = c^(j-1) * sum_i Q(j,i) * f(z_i) * Q(1,i),  z_i = tau*lambda_i or
//            sigma*i*tau*lambda_i,
// with f = exp, and f = phi1, phi2 (times the factors above) for row m.
// Why the decomposition and not the Pade approximant of the augmented
// matrix: MEASUREMENT PENDING.
//
// Storage (caller's): F, m+2 scalars; reals, m*m + 8m entries: alpha, beta,
// the eigenvalues, the solver's off-diagonal copy, Q (leading dimension dim),
// the solver's work (2m), the weights f(z_i)*Q(1,i) (2m, real and imaginary
// parts).
#pragma once

#include <cmath>

#include "../../common/complex.hpp"
#include "../../common/fatal.hpp"
#include "../../common/lapack_stev.hpp"
#include "vector_ops.hpp"

namespace krylom {
namespace engine {

// phi1(z) = (e^z - 1)/z and phi2(z) = (e^z - 1 - z)/z^2; near 0 by their
// Taylor series, where the closed forms cancel.
inline void phi12(cplx z, cplx& p1, cplx& p2) {
    constexpr int kTerms = 17;  // |z| < 1/2: the next term is below 2^-70
    if (std::abs(z) < 0.5) {
        double inv_fact[kTerms + 3];
        inv_fact[0] = 1.0;
        for (int k = 1; k < kTerms + 3; ++k) inv_fact[k] = inv_fact[k - 1] / k;
        cplx a1(inv_fact[kTerms + 1], 0.0), a2(inv_fact[kTerms + 2], 0.0);
        for (int k = kTerms; k >= 1; --k) {
            a1 = cmul(a1, z) + cplx(inv_fact[k], 0.0);
            a2 = cmul(a2, z) + cplx(inv_fact[k + 1], 0.0);
        }
        p1 = a1;
        p2 = a2;
        return;
    }
    const double r = std::exp(z.real());
    const cplx ez(r * std::cos(z.imag()), r * std::sin(z.imag()));
    p1 = cdiv(cplx(ez.real() - 1.0, ez.imag()), z);
    p2 = cdiv(cplx(p1.real() - 1.0, p1.imag()), z);
}

// z * c^k with c = -sigma*i (sigma = 0: z), exactly (only signs and parts swap).
inline cplx rotate(cplx z, int sigma, int k) {
    if (sigma == 0) return z;
    switch (k % 4) {
        case 0: return z;
        case 1: return sigma < 0 ? cplx(-z.imag(), z.real()) : cplx(z.imag(), -z.real());
        case 2: return cplx(-z.real(), -z.imag());
        default: return sigma < 0 ? cplx(z.imag(), -z.real()) : cplx(-z.imag(), z.real());
    }
}

template <class S>
class Lanczos {
public:
    Lanczos(int m, int sigma, S* f, double* reals)
        : m_(m),
          sigma_(sigma),
          f_(f),
          alpha_(reals),
          beta_(alpha_ + m),
          lambda_(beta_ + m),
          offdiag_(lambda_ + m),
          q_(offdiag_ + m),
          work_(q_ + static_cast<long>(m) * m),
          weight_(work_ + 2 * m) {}

    int m() const { return m_; }

    // V(:, 1) := w / w_norm.
    template <class Space>
    void start(const Space& space, typename Space::ConstVec w, double w_norm) {
        normalise(space, w_norm, w, space.column(1));
        decomposed_ = 0;
    }

    // Columns 2..m+1 by y := A*V(:, j) - T_A(j-1, j)*V(:, j-1), then
    // y := y - T_A(j, j)*V(:, j) with T_A(j, j) from V(:, j)'*y (its real part,
    // or sigma times its imaginary part, is alpha_j). breaks(j, beta_j) as for
    // Arnoldi; without breakdown av_norm = ||A*V(:, m+1)||.
    template <class Op, class Space, class Breaks>
    BuildResult build(const Op& op, const Space& space, Breaks&& breaks, long& products) {
        BuildResult r;
        for (int j = 1; j <= m_; ++j) {
            ++products;
            const auto y = space.column(j + 1);
            op.apply(space.column(j), y);
            if (j > 1) {
                const double up = sigma_ == 0 ? beta_[j - 2] : -beta_[j - 2];  // T_A(j-1, j)
                space.axpy(S(-up), space.column(j - 1), y);
            }
            const S d = space.dotc(space.column(j), y);
            const double a = sigma_ == 0 ? std::real(d) : sigma_ * std::imag(d);
            alpha_[j - 1] = a;
            const S diag = sigma_ == 0 ? S(a) : from_parts<S>(0.0, sigma_ * a);  // T_A(j, j)
            if (diag != S(0.0)) space.axpy(-diag, space.column(j), y);
            const double b = space.nrm2(y);
            beta_[j - 1] = b;
            if (breaks(j, b)) {
                r.breakdown = true;
                r.column = j;
                r.h_sub = b;
                break;
            }
            normalise(space, b, y, y);
        }
        if (!r.breakdown) {
            ++products;
            op.apply(space.column(m_ + 1), space.column(m_ + 2));
            r.av_norm = space.nrm2(space.column(m_ + 2));
        }
        return r;
    }

    // F := first column of exp(tau * augmented T_A) for the leading dim x dim
    // part (augment 2: the two error rows too; 0 after a breakdown at dim).
    // The decomposition is made once per basis. Returns 0 (no squarings).
    int exponential(double tau, int dim, int augment) {
        if (decomposed_ != dim) decompose(dim);
        for (int i = 0; i < dim; ++i) {
            const double q1 = q_[static_cast<long>(i) * dim];
            const cplx e = exp_of(z_of(tau, lambda_[i]));
            weight_[2 * i] = e.real() * q1;
            weight_[2 * i + 1] = e.imag() * q1;
        }
        for (int j = 0; j < dim; ++j) {
            double re = 0.0, im = 0.0;
            for (int i = 0; i < dim; ++i) {
                const double qj = q_[j + static_cast<long>(i) * dim];
                re = re + qj * weight_[2 * i];
                im = im + qj * weight_[2 * i + 1];
            }
            const cplx g = rotate(cplx(re, im), sigma_, j);
            f_[j] = from_parts<S>(g.real(), g.imag());
        }
        if (augment != 0) {
            cplx s1(0.0, 0.0), s2(0.0, 0.0);
            for (int i = 0; i < dim; ++i) {
                const double qq = q_[(dim - 1) + static_cast<long>(i) * dim] * q_[static_cast<long>(i) * dim];
                cplx p1, p2;
                phi12(z_of(tau, lambda_[i]), p1, p2);
                s1 = s1 + scale(qq, p1);
                s2 = s2 + scale(qq, p2);
            }
            const double b = beta_[dim - 1];
            const cplx e1 = rotate(scale(tau * b, s1), sigma_, dim - 1);
            const cplx e2 = rotate(scale(tau * tau * b, s2), sigma_, dim - 1);
            f_[dim] = from_parts<S>(e1.real(), e1.imag());
            f_[dim + 1] = from_parts<S>(e2.real(), e2.imag());
        }
        return 0;
    }

    const S* f() const { return f_; }

private:
    cplx z_of(double tau, double lambda) const {
        return sigma_ == 0 ? cplx(tau * lambda, 0.0) : cplx(0.0, sigma_ * (tau * lambda));
    }
    static cplx exp_of(cplx z) {
        if (z.imag() == 0.0) return cplx(std::exp(z.real()), 0.0);
        const double r = std::exp(z.real());
        return cplx(r * std::cos(z.imag()), r * std::sin(z.imag()));
    }

    void decompose(int dim) {
        for (int i = 0; i < dim; ++i) lambda_[i] = alpha_[i];
        for (int i = 0; i + 1 < dim; ++i) offdiag_[i] = beta_[i];
        if (lapack::stev(dim, lambda_, offdiag_, q_, dim, work_) != 0)
            fatal_stop("Error - eigenvalues of the Lanczos matrix did not converge.");
        decomposed_ = dim;
    }

    int m_, sigma_;
    S* f_;
    double* alpha_;
    double* beta_;
    double* lambda_;
    double* offdiag_;
    double* q_;
    double* work_;
    double* weight_;
    int decomposed_ = 0;
};

}  // namespace engine
}  // namespace krylom
