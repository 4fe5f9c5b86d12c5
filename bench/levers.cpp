// The kernel levers measured alone on the 2-D heat operator: what one Krylov
// column costs with the BLAS level-1 sequence and with the fused, row-blocked
// kernels of src/numeric/engine/kernels.hpp, on 1 and more threads.
//
//   levers K M REPS [THREADS,...]     grid K x K (n = K^2), basis of M columns
//
// Output: key=value lines, seconds per operation (best of REPS):
//   product_<t>          y := A x, CSR, t threads (kernels::csr_product)
//   lanczos_blas         one Lanczos column with BLAS level-1 calls around a
//                        plain CSR product: product, axpy, dot, axpy, nrm2, scal
//   lanczos_fused_<t>    the same column fused: lanczos_product, axpy_norm2,
//                        scale_into
//   mgs_blas             one Arnoldi column j = M/2 by modified Gram-Schmidt
//                        with BLAS dot/axpy pairs (no product)
//   mgs_fused_<t>        the same with axpy_dot (one pass per basis vector)
//   combine_gemv         w := V y by dgemv, M columns
//   combine_<t>          w := V y by kernels::combine
//   stream_<t>           one read of 2 vectors and one write (a triad): the
//                        memory floor of a pass over the data
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../src/numeric/engine/kernels.hpp"

namespace k = krylom::engine::kernels;
using Clock = std::chrono::steady_clock;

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
    k::Partials part(n);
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
        const double s = best(reps, [&] {
            const double alpha = k::lanczos_product(n, A.indptr.data(), A.indices.data(), A.values.data(), vj,
                                                    vp, beta, w.data(), part, t);
            const double ss = k::axpy_norm2(n, alpha, vj, w.data(), part, t);
            k::scale_into(n, 1.0 / std::sqrt(ss), w.data(), vn, t);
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
        const double s = best(reps, [&] {
            double h = k::dot(n, V.data(), w.data(), part, t);
            for (int i = 0; i < j; ++i)
                h = k::axpy_dot(n, h, V.data() + i * n, w.data(), V.data() + (i + 1) * n, part, t);
            sink = k::axpy_norm2(n, h, V.data() + j * n, w.data(), part, t);
        });
        std::printf("mgs_fused_%d=%.6g\n", t, s);
    }

    std::printf("combine_gemv=%.6g\n", best(reps, [&] {
                    cblas_dgemv(CblasColMajor, CblasNoTrans, ni, M, 1.0, V.data(), ni, y.data(), 1, 0.0,
                                w.data(), 1);
                }));
    for (int t : threads) {
        const double s = best(reps, [&] { k::combine(n, M, V.data(), n, y.data(), w.data(), t); });
        std::printf("combine_%d=%.6g\n", t, s);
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
