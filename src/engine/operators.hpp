// Operators of the engine: y := A*x for the vectors of a space.
//
// An operator provides
//   void apply(const S* x, S* y) const    y := A*x, y(1..n) overwritten, x only read
// for the scalar S of the integration (LocalSpace vectors). A real operator
// may act on complex vectors; a complex one not on real vectors.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "../common/complex.hpp"
#include "errors.hpp"

namespace krylom {
namespace engine {

// A CSR matrix of order n owned by the caller and read in place: row i has
// the entries indptr[i] .. indptr[i+1]-1 (0-based), with columns indices[k]
// and values data[k]. Each row is summed in increasing k from 0 in registers
// and written once, real and imaginary parts apart, every product formed as
// (ac - bd, ad + bc): the sums of the store's row view for the same entries in
// the same order. Real values on complex vectors multiply both parts.
template <class Value, class Index>
struct Csr {
    static_assert(std::is_same<Index, std::int32_t>::value || std::is_same<Index, std::int64_t>::value,
                  "CSR indices are 32- or 64-bit");
    std::int64_t n;
    const std::int64_t* indptr;  // n + 1 offsets
    const Index* indices;
    const Value* data;

    // Throws std::invalid_argument unless indptr starts at 0 and never
    // decreases and every column lies in 0..n-1: the products then read only
    // within the arrays and x. O(n + nnz).
    void check() const {
        if (n < 0) throw std::invalid_argument("CSR order is negative");
        if (indptr[0] != 0) throw std::invalid_argument("CSR indptr[0] is not 0");
        for (std::int64_t i = 0; i < n; ++i)
            if (indptr[i + 1] < indptr[i])
                throw std::invalid_argument("CSR indptr decreases at row " + std::to_string(static_cast<long long>(i)));
        const std::int64_t nnz = indptr[n];
        for (std::int64_t k = 0; k < nnz; ++k)
            if (indices[k] < 0 || static_cast<std::int64_t>(indices[k]) >= n)
                throw std::invalid_argument("CSR column index " + std::to_string(static_cast<long long>(indices[k])) +
                                            " at entry " + std::to_string(static_cast<long long>(k)) + " is outside 0.." +
                                            std::to_string(static_cast<long long>(n - 1)));
    }


    template <class S>
    void apply(const S* x, S* y) const noexcept {
        static_assert(kIsComplex<S> || !kIsComplex<Value>, "complex matrix on real vectors");
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t end = indptr[i + 1];
            if constexpr (kIsComplex<S>) {
                double re = 0.0, im = 0.0;
                for (std::int64_t k = indptr[i]; k < end; ++k) {
                    const cplx xk = x[indices[k]];
                    if constexpr (kIsComplex<Value>) {
                        const cplx p = cmul(data[k], xk);
                        re = re + p.real();
                        im = im + p.imag();
                    } else {
                        re = re + data[k] * xk.real();
                        im = im + data[k] * xk.imag();
                    }
                }
                y[i] = cplx(re, im);
            } else {
                double s = 0.0;
                for (std::int64_t k = indptr[i]; k < end; ++k) s = s + data[k] * x[indices[k]];
                y[i] = s;
            }
        }
    }
};

// A matrix-free operator: fn(ctx, x, y) computes y := A*x and returns 0, or
// returns nonzero to abandon the integration (OperatorFailed is thrown; the
// owner of ctx keeps the reason).
template <class S>
struct Callback {
    int (*fn)(void* ctx, const S* x, S* y);
    void* ctx;

    void apply(const S* x, S* y) const {
        if (fn(ctx, x, y) != 0) throw OperatorFailed();
    }
};

}  // namespace engine
}  // namespace krylom
