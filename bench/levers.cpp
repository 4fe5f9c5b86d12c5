// The kernel levers measured alone on the 2-D heat operator: what one Krylov
// column costs with the BLAS level-1 sequence on whole vectors (LocalSpace),
// on the engine's row-blocked space (BlockedSpace, 1 and more threads), and
// with fused passes over the same blocks.
//
//   levers K M REPS [THREADS,...]     grid K x K (n = K^2), basis of M columns
//
// Output: key=value lines, seconds per operation (best of REPS):
//   product_<t>          y := A x, CSR, t threads (kernels::csr_product)
//   lanczos_blas         one Lanczos column with BLAS level-1 calls around a
//                        plain CSR product: product, axpy, dot, axpy, nrm2, scal
//   lanczos_blocked_<t>  the same column on BlockedSpace, t threads
//   lanczos_fused_<t>    the same column as the engine runs it for a CSR
//                        matrix on BlockedSpace (lanczos_passes.hpp): the
//                        update and the dot in the product's pass, the norm
//                        in the update's pass, then the scaling
//   mgs_blas             one Arnoldi column j = M/2 by modified Gram-Schmidt
//                        with BLAS dot/axpy pairs (no product)
//   mgs_blocked_<t>      the same on BlockedSpace
//   mgs_fused_<t>        the same with axpy_dot (one pass per basis vector)
//   combine_gemv         w := V y by dgemv, M columns
//   combine_blocked_<t>  BlockedSpace::combine (an axpy per column, block by
//                        block)
//   combine_fused_<t>    a loop over the columns per block
//   stream_<t>           one read of 2 vectors and one write (a triad): the
//                        memory floor of a pass over the data
#include "../src/common/blas.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../src/engine/kernels.hpp"
#include "../src/engine/lanczos_passes.hpp"
#include "../src/engine/operators.hpp"
#include "../src/engine/space_blocked.hpp"

namespace k = krylom::engine::kernels;
using Clock = std::chrono::steady_clock;

// Fused alternatives to the BLAS sequence that the engine does not take
// (Gram-Schmidt and the combination), over the engine's row blocks with the
// same fixed reduction order.
namespace fused {

using k::block_count;
using k::cplx;
using k::for_blocks;
using k::mul;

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

inline double sum_blocks(const double* p, std::int64_t nb) {
    double s = 0.0;
    for (std::int64_t b = 0; b < nb; ++b) s += p[b];
    return s;
}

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

// ---- kernels ---------------------------------------------------------------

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

}  // namespace fused

namespace {

struct Csr {
    std::int64_t n = 0;
    std::vector<std::int64_t> indptr;
    std::vector<std::int32_t> indices;
    std::vector<double> values;
};

// -Laplacian, 5-point, unscaled, on a K x K grid; rows in increasing column order.
Csr heat(std::int64_t K) {
    Csr A;
    A.n = K * K;
    A.indptr.push_back(0);
    for (std::int64_t r = 0; r < K; ++r)
        for (std::int64_t c = 0; c < K; ++c) {
            const std::int64_t i = r * K + c;
            auto put = [&](std::int64_t j, double v) {
                A.indices.push_back(static_cast<std::int32_t>(j));
                A.values.push_back(v);
            };
            if (r > 0) put(i - K, 1.0);
            if (c > 0) put(i - 1, 1.0);
            put(i, -4.0);
            if (c < K - 1) put(i + 1, 1.0);
            if (r < K - 1) put(i + K, 1.0);
            A.indptr.push_back(static_cast<std::int64_t>(A.indices.size()));
        }
    return A;
}

template <class F>
double best(int reps, F&& f) {
    f();
    double b = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        f();
        b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return b;
}

volatile double sink = 0;

}  // namespace

int main(int argc, char** argv) {
    krylom::blas::hold_to_one_thread();  // the BLAS serial, as in the modules
    if (argc < 4) {
        std::fprintf(stderr, "usage: levers K M REPS [THREADS,...]\n");
        return 2;
    }
    const std::int64_t K = std::atoll(argv[1]);
    const int M = std::atoi(argv[2]);
    const int reps = std::atoi(argv[3]);
    std::vector<int> threads = {1};
    if (argc > 4) {
        threads.clear();
        std::string s = argv[4];
        std::size_t pos = 0;
        while (pos < s.size()) {
            const std::size_t e = s.find(',', pos);
            threads.push_back(std::atoi(s.substr(pos, e - pos).c_str()));
            if (e == std::string::npos) break;
            pos = e + 1;
        }
    }
    const Csr A = heat(K);
    const std::int64_t n = A.n;
    const int ni = static_cast<int>(n);
    std::vector<double> V(static_cast<std::size_t>(n) * (M + 1));
    for (std::size_t i = 0; i < V.size(); ++i) V[i] = std::sin(0.001 * static_cast<double>(i)) / std::sqrt(double(n));
    std::vector<double> w(n), x(n), y(M, 0.01);
    fused::Partials part(n);
    std::printf("n=%lld\nnnz=%lld\nm=%d\n", (long long)n, (long long)A.indices.size(), M);

    for (int t : threads) {
        const double s = best(reps, [&] {
            k::csr_product(n, A.indptr.data(), A.indices.data(), A.values.data(), V.data(), w.data(), t);
        });
        std::printf("product_%d=%.6g\n", t, s);
    }

    const double* vj = V.data() + n;
    const double* vp = V.data();
    double* vn = V.data() + 2 * n;
    const double beta = 0.5;
    std::printf("lanczos_blas=%.6g\n", best(reps, [&] {
                    k::csr_product(n, A.indptr.data(), A.indices.data(), A.values.data(), vj, w.data(), 1);
                    cblas_daxpy(ni, -beta, vp, 1, w.data(), 1);
                    const double alpha = cblas_ddot(ni, vj, 1, w.data(), 1);
                    cblas_daxpy(ni, -alpha, vj, 1, w.data(), 1);
                    const double b = cblas_dnrm2(ni, w.data(), 1);
                    cblas_dcopy(ni, w.data(), 1, vn, 1);
                    cblas_dscal(ni, 1.0 / b, vn, 1);
                }));
    for (int t : threads) {
        const krylom::engine::BlockedSpace<double> space(n, V.data(), t);
        const double s = best(reps, [&] {
            k::csr_product(n, A.indptr.data(), A.indices.data(), A.values.data(), vj, w.data(), t);
            space.axpy(-beta, vp, w.data());
            const double alpha = space.dotc(vj, w.data());
            space.axpy(-alpha, vj, w.data());
            const double b = space.nrm2(w.data());
            space.scale_copy(1.0 / b, w.data(), vn);
        });
        std::printf("lanczos_blocked_%d=%.6g\n", t, s);
    }
    const krylom::engine::Csr<double, std::int32_t> csr{n, A.indptr.data(), A.indices.data(), A.values.data()};
    for (int t : threads) {
        const krylom::engine::BlockedSpace<double> space(n, V.data(), t);
        const krylom::engine::RowBlocked<krylom::engine::Csr<double, std::int32_t>> op{csr, t};
        const double s = best(reps, [&] {
            const double alpha = krylom::engine::product_update_dot(op, space, vj, vp, beta, w.data());
            const double b = krylom::engine::update_norm(space, alpha, vj, w.data());
            space.scale_copy(1.0 / b, w.data(), vn);
        });
        std::printf("lanczos_fused_%d=%.6g\n", t, s);
    }

    const int j = M / 2;
    std::printf("mgs_blas=%.6g\n", best(reps, [&] {
                    for (int i = 0; i <= j; ++i) {
                        const double h = cblas_ddot(ni, V.data() + i * n, 1, w.data(), 1);
                        cblas_daxpy(ni, -h, V.data() + i * n, 1, w.data(), 1);
                    }
                    sink = cblas_dnrm2(ni, w.data(), 1);
                }));
    for (int t : threads) {
        const krylom::engine::BlockedSpace<double> space(n, V.data(), t);
        const double s = best(reps, [&] {
            for (int i = 0; i <= j; ++i) {
                const double h = space.dotc(V.data() + i * n, w.data());
                space.axpy(-h, V.data() + i * n, w.data());
            }
            sink = space.nrm2(w.data());
        });
        std::printf("mgs_blocked_%d=%.6g\n", t, s);
    }
    for (int t : threads) {
        const double s = best(reps, [&] {
            double h = fused::dot(n, V.data(), w.data(), part, t);
            for (int i = 0; i < j; ++i)
                h = fused::axpy_dot(n, h, V.data() + i * n, w.data(), V.data() + (i + 1) * n, part, t);
            sink = fused::axpy_norm2(n, h, V.data() + j * n, w.data(), part, t);
        });
        std::printf("mgs_fused_%d=%.6g\n", t, s);
    }

    std::printf("combine_gemv=%.6g\n", best(reps, [&] {
                    cblas_dgemv(CblasColMajor, CblasNoTrans, ni, M, 1.0, V.data(), ni, y.data(), 1, 0.0,
                                w.data(), 1);
                }));
    for (int t : threads) {
        const krylom::engine::BlockedSpace<double> space(n, V.data(), t);
        const double s = best(reps, [&] { space.combine(M, 1.0, y.data(), w.data()); });
        std::printf("combine_blocked_%d=%.6g\n", t, s);
    }
    for (int t : threads) {
        const double s = best(reps, [&] { fused::combine(n, M, V.data(), n, y.data(), w.data(), t); });
        std::printf("combine_fused_%d=%.6g\n", t, s);
    }
    for (int t : threads) {
        const double s = best(reps, [&] {
            k::for_blocks(n, t, [&](std::int64_t, std::int64_t lo, std::int64_t hi) {
                for (std::int64_t i = lo; i < hi; ++i) x[i] = w[i] + 0.5 * V[i];
            });
        });
        std::printf("stream_%d=%.6g\n", t, s);
    }
    return 0;
}
