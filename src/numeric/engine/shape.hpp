// Which Lanczos shape a CSR matrix has, found from its entries: Hermitian
// (A' = conj(A) transposed equals A; real symmetric), or skew-Hermitian
// (A^H = -A, i.e. A = -i*H with H = i*A Hermitian; real skew-symmetric), or
// neither (general). Exact comparison of the entries: a matrix formed as
// (B + B^H)/2 or -i*(B + B^H)/2 qualifies, one perturbed by rounding does not.
//
// Cost: one pass to transpose the pattern by counting (O(n + nnz) memory,
// allocated here, before any integration), one pass over the rows comparing
// each row of A with the same row of A^H through a dense accumulator of
// length n. Repeated entries are summed first, as a product would.
#pragma once

#include <cstdint>
#include <vector>

#include "../../common/complex.hpp"
#include "kinds.hpp"
#include "operators.hpp"

namespace krylom {
namespace engine {

template <class V, class I>
Shape detect_shape(const Csr<V, I>& a) {
    a.check();
    const std::int64_t n = a.n;
    const std::int64_t nnz = n > 0 ? a.indptr[n] : 0;
    // Transpose: row j of t lists the entries (i, j) of A, i ascending.
    std::vector<std::int64_t> start(static_cast<std::size_t>(n) + 1, 0);
    for (std::int64_t k = 0; k < nnz; ++k) ++start[static_cast<std::size_t>(a.indices[k]) + 1];
    for (std::int64_t j = 0; j < n; ++j) start[j + 1] += start[j];
    std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
    std::vector<std::int64_t> t_row(static_cast<std::size_t>(nnz));
    std::vector<V> t_val(static_cast<std::size_t>(nnz));
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t k = a.indptr[i]; k < a.indptr[i + 1]; ++k) {
            const std::int64_t p = fill[a.indices[k]]++;
            t_row[p] = i;
            t_val[p] = a.data[k];
        }

    // Row i: plus(j) = A(i,j) - conj(A(j,i)), minus(j) = A(i,j) + conj(A(j,i)).
    std::vector<V> plus(static_cast<std::size_t>(n), V(0.0)), minus(static_cast<std::size_t>(n), V(0.0));
    bool is_hermitian = true, is_skew = true;
    for (std::int64_t i = 0; i < n && (is_hermitian || is_skew); ++i) {
        for (std::int64_t k = a.indptr[i]; k < a.indptr[i + 1]; ++k) {
            plus[a.indices[k]] += a.data[k];
            minus[a.indices[k]] += a.data[k];
        }
        for (std::int64_t p = start[i]; p < start[i + 1]; ++p) {
            plus[t_row[p]] -= conj(t_val[p]);
            minus[t_row[p]] += conj(t_val[p]);
        }
        // Check and clear the touched positions (both patterns).
        auto settle = [&](std::int64_t j) {
            if (plus[j] != V(0.0)) is_hermitian = false;
            if (minus[j] != V(0.0)) is_skew = false;
            plus[j] = V(0.0);
            minus[j] = V(0.0);
        };
        for (std::int64_t k = a.indptr[i]; k < a.indptr[i + 1]; ++k) settle(a.indices[k]);
        for (std::int64_t p = start[i]; p < start[i + 1]; ++p) settle(t_row[p]);
    }
    if (is_hermitian) return Shape::hermitian;  // a null matrix counts as Hermitian
    if (is_skew) return Shape::minus_i_hermitian;
    return Shape::general;
}

}  // namespace engine
}  // namespace krylom
