// The coordinate matrix store and its product.
//
// One store per process, in static memory, all zero at process start. Entry k
// (1-based) is a(k), ia(k), ja(k) at position k-1 of each field; entries
// 1..nz are in use; several entries may share a (row, column) pair and then
// add up.
#pragma once

#include "../common/complex.hpp"

namespace krylom {

// Entries of the coordinate store.
constexpr int kCapacity = 50000;

// The five fields in this order, one after the other without gaps.
struct CoordinateStore {
    cplx a[kCapacity];
    int ia[kCapacity];
    int ja[kCapacity];
    int nz;
    int n;
};

static_assert(sizeof(CoordinateStore) ==
                  kCapacity * sizeof(cplx) + 2 * kCapacity * sizeof(int) + 2 * sizeof(int),
              "store fields must be contiguous");

extern CoordinateStore cmat;

// y := A*x over the store. Clears y(1..n) (nothing when n <= 0), then adds
// a(k)*x(ja(k)) into y(ia(k)) for k = 1..nz in increasing order. x is only
// read. The caller guarantees x holds at least max ja(k) elements, y at least
// max(n, max ia(k)), and that they do not overlap. Nothing is checked.
void zgcoov(const cplx* x, cplx* y) noexcept;

// Hands the addresses of the five fields, in order, to setup.
using cmat_setup_fn = void (*)(char* a, char* ia, char* ja, char* nz, char* n);
void f2pyinitcmat(cmat_setup_fn setup);

}  // namespace krylom
