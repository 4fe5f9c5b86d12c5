// Row blocks for the engine's threaded space, and the CSR product over them.
//
// The index range 0..n-1 is cut into blocks of kBlock entries. A block is the
// unit of work of one thread; a reduction over a vector is formed per block
// and then summed over the blocks in increasing block order by one thread, so
// its result depends on n only, never on the number of threads
// (space_blocked.hpp). Nothing here allocates.
#pragma once

#include <algorithm>
#include <complex>
#include <cstdint>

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

// Products written out as (ac - bd, ad + bc), as Csr::apply forms them.
inline double mul(double a, double b) { return a * b; }
inline cplx mul(cplx a, cplx b) {
    return cplx(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}
inline cplx mul(double a, cplx b) { return cplx(a * b.real(), a * b.imag()); }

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

// Rows lo..hi-1 of A times g <= G vectors, their sums in registers (G fixed
// at compile time where g == G).
template <int G, class V, class I, class S>
inline void csr_rows_group(const std::int64_t* indptr, const I* indices, const V* values, int g,
                           const S* const* x, S* const* y, std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo; i < hi; ++i) {
        S acc[G];
        for (int c = 0; c < G; ++c) acc[c] = S(0);
        const std::int64_t end = indptr[i + 1];
        for (std::int64_t e = indptr[i]; e < end; ++e) {
            const V a = values[e];
            const std::int64_t j = indices[e];
            for (int c = 0; c < G; ++c)
                if (G == g || c < g) acc[c] += mul(a, x[c][j]);
        }
        for (int c = 0; c < G; ++c)
            if (G == g || c < g) y[c][i] = acc[c];
    }
}

// y[c] := A x[c] on rows lo..hi-1 for the k vectors x[0..k-1]: one pass over
// the rows of A for every group of up to 8 of them. Each row sum is formed as
// csr_row forms it (from 0, in increasing k), so every y[c] has the bits of
// csr_product on x[c].
template <class V, class I, class S>
void csr_block_rows(const std::int64_t* indptr, const I* indices, const V* values, int k, const S* const* x,
                    S* const* y, std::int64_t lo, std::int64_t hi) {
    constexpr int kGroup = 8;
    int c0 = 0;
    for (; c0 + kGroup <= k; c0 += kGroup)
        csr_rows_group<kGroup>(indptr, indices, values, kGroup, x + c0, y + c0, lo, hi);
    const int rest = k - c0;
    if (rest > 4)
        csr_rows_group<kGroup>(indptr, indices, values, rest, x + c0, y + c0, lo, hi);
    else if (rest > 1)
        csr_rows_group<4>(indptr, indices, values, rest, x + c0, y + c0, lo, hi);
    else if (rest == 1)
        csr_rows_group<1>(indptr, indices, values, 1, x + c0, y + c0, lo, hi);
}

}  // namespace kernels
}  // namespace engine
}  // namespace krylom
