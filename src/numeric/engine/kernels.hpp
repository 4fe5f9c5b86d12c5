// Vector kernels of the engine's threaded space: row blocks, fixed reduction
// order, fused passes.
//
// Every kernel runs over the index range 0..n-1 cut into blocks of kBlock
// entries. A block is the unit of work of one thread, and every reduction
// (dot product, squared norm) is formed per block in a fixed order inside the
// block and then summed over the blocks in increasing block order, by one
// thread. The result therefore depends on n only, never on the number of
// threads: one thread and sixteen give the same bits.
//
// Fused kernels save passes over memory, which is what the time of a Krylov
// step is made of once n is large:
//   csr_product            y := A x
//   lanczos_product        w := A v - beta u, returns Re <v, w>
//   axpy_norm2             w := w - alpha x, returns ||w||^2
//   axpy_dot               w := w - alpha x, returns <z, w> (next Gram-Schmidt
//                          coefficient in the same pass)
//   scale_into             y := s x
//   combine                w := V y (a basis of m columns times a vector)
//
// Real arithmetic for real data; complex products are written out as
// (ac - bd, ad + bc) so the rounding does not depend on the compiler's complex
// multiplication. Nothing here allocates: the block partials live in a
// Partials buffer the caller owns (sized once per run).
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

namespace krylom {
namespace engine {
namespace kernels {

using cplx = std::complex<double>;

// Entries per block. Fixed: the reduction order, hence the bits of every
// result, follows from it.
constexpr std::int64_t kBlock = 8192;
// Below this length one thread does the work: starting a team costs more
// than it gains. (The results are the same either way.)
constexpr std::int64_t kThreadMinLength = 1 << 16;

inline std::int64_t block_count(std::int64_t n) { return (n + kBlock - 1) / kBlock; }

// One partial sum per block, and per reduction of a fused kernel.
class Partials {
public:
    Partials() = default;
    explicit Partials(std::int64_t n) : re_(static_cast<std::size_t>(2 * block_count(n))),
                                        im_(static_cast<std::size_t>(2 * block_count(n))) {}
    static std::size_t bytes(std::int64_t n) { return 4 * sizeof(double) * block_count(n); }
    double* re(int slot) { return re_.data() + slot * (re_.size() / 2); }
    double* im(int slot) { return im_.data() + slot * (im_.size() / 2); }

private:
    std::vector<double> re_, im_;
};

// f(block, lo, hi) for every block; on `threads` threads when n is long
// enough and the build has OpenMP.
template <class F>
inline void for_blocks(std::int64_t n, int threads, F&& f) {
    const std::int64_t nb = block_count(n);
#if defined(_OPENMP)
    if (threads > 1 && n >= kThreadMinLength && nb > 1) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::int64_t b = 0; b < nb; ++b) f(b, b * kBlock, std::min(n, (b + 1) * kBlock));
        return;
    }
#else
    (void)threads;
#endif
    for (std::int64_t b = 0; b < nb; ++b) f(b, b * kBlock, std::min(n, (b + 1) * kBlock));
}

inline double sum_blocks(const double* p, std::int64_t nb) {
    double s = 0.0;
    for (std::int64_t b = 0; b < nb; ++b) s += p[b];
    return s;
}

// ---- scalar helpers: real and complex written once -------------------------

inline double mul(double a, double b) { return a * b; }
inline cplx mul(cplx a, cplx b) {
    return cplx(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}
inline cplx mul(double a, cplx b) { return cplx(a * b.real(), a * b.imag()); }
inline double norm2(double a) { return a * a; }
inline double norm2(cplx a) { return a.real() * a.real() + a.imag() * a.imag(); }

// Four interleaved accumulators: a fixed order the compiler can keep in
// vector registers.
struct Acc4 {
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    double total() const { return (a0 + a1) + (a2 + a3); }
};

// <x, y> = sum conj(x_i) y_i over [lo, hi), fixed order.
inline void dot_block(const double* x, const double* y, std::int64_t lo, std::int64_t hi, double& re,
                      double& im) {
    Acc4 s;
    std::int64_t i = lo;
    for (; i + 4 <= hi; i += 4) {
        s.a0 += x[i] * y[i];
        s.a1 += x[i + 1] * y[i + 1];
        s.a2 += x[i + 2] * y[i + 2];
        s.a3 += x[i + 3] * y[i + 3];
    }
    double t = s.total();
    for (; i < hi; ++i) t += x[i] * y[i];
    re = t;
    im = 0.0;
}

inline void dot_block(const cplx* x, const cplx* y, std::int64_t lo, std::int64_t hi, double& re,
                      double& im) {
    Acc4 r, q;
    std::int64_t i = lo;
    for (; i + 2 <= hi; i += 2) {
        r.a0 += x[i].real() * y[i].real();
        r.a1 += x[i].imag() * y[i].imag();
        q.a0 += x[i].real() * y[i].imag();
        q.a1 -= x[i].imag() * y[i].real();
        r.a2 += x[i + 1].real() * y[i + 1].real();
        r.a3 += x[i + 1].imag() * y[i + 1].imag();
        q.a2 += x[i + 1].real() * y[i + 1].imag();
        q.a3 -= x[i + 1].imag() * y[i + 1].real();
    }
    double tr = r.total(), ti = q.total();
    for (; i < hi; ++i) {
        tr += x[i].real() * y[i].real() + x[i].imag() * y[i].imag();
        ti += x[i].real() * y[i].imag() - x[i].imag() * y[i].real();
    }
    re = tr;
    im = ti;
}

template <class S>
inline S make(double re, double im);
template <>
inline double make<double>(double re, double) { return re; }
template <>
inline cplx make<cplx>(double re, double im) { return cplx(re, im); }

inline double conj_(double x) { return x; }
inline cplx conj_(cplx x) { return cplx(x.real(), -x.imag()); }

// ---- kernels ---------------------------------------------------------------

// Squared 2-norm, and the norm with the scaling that keeps squares of large
// or tiny entries finite: when the plain sum of squares over- or underflows,
// a second, scaled pass decides.
template <class S>
double norm2_sum(std::int64_t n, const S* x, Partials& p, int threads) {
    double* pr = p.re(0);
    for_blocks(n, threads, [&](std::int64_t b, std::int64_t lo, std::int64_t hi) {
        double re, im;
        dot_block(x, x, lo, hi, re, im);
        pr[b] = re;
    });
    return sum_blocks(pr, block_count(n));
}

template <class S>
double nrm2(std::int64_t n, const S* x, Partials& p, int threads) {
    const double ss = norm2_sum(n, x, p, threads);
    if (ss > std::numeric_limits<double>::min() && ss < std::numeric_limits<double>::max())
        return std::sqrt(ss);
    // Scaled pass: the largest part magnitude first, then the sum of squares
    // of the scaled entries.
    double* pr = p.re(0);
    for_blocks(n, threads, [&](std::int64_t b, std::int64_t lo, std::int64_t hi) {
        double mx = 0.0;
        for (std::int64_t i = lo; i < hi; ++i) {
            mx = std::max(mx, std::fabs(std::real(x[i])));
            mx = std::max(mx, std::fabs(std::imag(x[i])));
        }
        pr[b] = mx;
    });
    double scale = 0.0;
    for (std::int64_t b = 0; b < block_count(n); ++b) scale = std::max(scale, pr[b]);
    if (scale == 0.0 || !std::isfinite(scale)) return scale == 0.0 ? 0.0 : scale;
    const double inv = 1.0 / scale;
    for_blocks(n, threads, [&](std::int64_t b, std::int64_t lo, std::int64_t hi) {
        double s = 0.0;
        for (std::int64_t i = lo; i < hi; ++i) s += norm2(mul(inv, x[i]));
        pr[b] = s;
    });
    return scale * std::sqrt(sum_blocks(pr, block_count(n)));
}

// <x, y>, conjugating x.
template <class S>
S dot(std::int64_t n, const S* x, const S* y, Partials& p, int threads) {
    double *pr = p.re(0), *pi = p.im(0);
    for_blocks(n, threads, [&](std::int64_t b, std::int64_t lo, std::int64_t hi) {
        dot_block(x, y, lo, hi, pr[b], pi[b]);
    });
    const std::int64_t nb = block_count(n);
    return make<S>(sum_blocks(pr, nb), sum_blocks(pi, nb));
}

// y := s x (s real or of x's type).
template <class F, class S>
void scale_into(std::int64_t n, F s, const S* x, S* y, int threads) {
    for_blocks(n, threads, [&](std::int64_t, std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) y[i] = mul(s, x[i]);
    });
}

// One CSR row: sum of a_ik x_col(k) in increasing k.
template <class V, class I, class S>
inline S csr_row(const std::int64_t* indptr, const I* indices, const V* values, const S* x, std::int64_t i) {
    S acc = S(0);
    const std::int64_t end = indptr[i + 1];
    for (std::int64_t k = indptr[i]; k < end; ++k) acc += mul(values[k], x[indices[k]]);
    return acc;
}

// y := A x for a CSR matrix of order n.
template <class V, class I, class S>
void csr_product(std::int64_t n, const std::int64_t* indptr, const I* indices, const V* values, const S* x,
                 S* y, int threads) {
    for_blocks(n, threads, [&](std::int64_t, std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) y[i] = csr_row(indptr, indices, values, x, i);
    });
}

// Lanczos: w := A v - beta u and the coefficient alpha = Re <v, w>, in one
// pass over the rows (u may be null when beta is 0: the first column).
template <class V, class I, class S>
double lanczos_product(std::int64_t n, const std::int64_t* indptr, const I* indices, const V* values,
                       const S* v, const S* u, double beta, S* w, Partials& p, int threads) {
    double* pr = p.re(0);
    for_blocks(n, threads, [&](std::int64_t b, std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) {
            S y = csr_row(indptr, indices, values, v, i);
            if (u) y -= mul(beta, u[i]);
            w[i] = y;
        }
        double re, im;
        dot_block(v, w, lo, hi, re, im);  // the block is still in cache
        pr[b] = re;
    });
    return sum_blocks(pr, block_count(n));
}

// w := w - alpha x and returns ||w||^2 (plain sum of squares: the caller
// falls back to nrm2 when it is not a normal number).
template <class F, class S>
double axpy_norm2(std::int64_t n, F alpha, const S* x, S* w, Partials& p, int threads) {
    double* pr = p.re(0);
    for_blocks(n, threads, [&](std::int64_t b, std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) w[i] -= mul(alpha, x[i]);
        double re, im;
        dot_block(w, w, lo, hi, re, im);
        pr[b] = re;
    });
    return sum_blocks(pr, block_count(n));
}

// Modified Gram-Schmidt, fused: w := w - h x and returns <z, w> with the
// updated w: the coefficient of the next basis vector z, one pass instead of
// two.
template <class S>
S axpy_dot(std::int64_t n, S h, const S* x, S* w, const S* z, Partials& p, int threads) {
    double *pr = p.re(0), *pi = p.im(0);
    for_blocks(n, threads, [&](std::int64_t b, std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) w[i] -= mul(h, x[i]);
        dot_block(z, w, lo, hi, pr[b], pi[b]);
    });
    const std::int64_t nb = block_count(n);
    return make<S>(sum_blocks(pr, nb), sum_blocks(pi, nb));
}

// w := sum_j y_j V(:, j), j = 0..m-1, V column-major with leading dimension
// ldv; each entry summed over j in increasing order.
template <class S, class Y>
void combine(std::int64_t n, int m, const S* V, std::int64_t ldv, const Y* y, S* w, int threads) {
    for_blocks(n, threads, [&](std::int64_t, std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) w[i] = mul(y[0], V[i]);
        for (int j = 1; j < m; ++j) {
            const S* col = V + j * ldv;
            const Y yj = y[j];
            for (std::int64_t i = lo; i < hi; ++i) w[i] += mul(yj, col[i]);
        }
    });
}

}  // namespace kernels
}  // namespace engine
}  // namespace krylom
