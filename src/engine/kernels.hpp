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

}  // namespace kernels
}  // namespace engine
}  // namespace krylom
