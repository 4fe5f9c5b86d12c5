// A row-grouped copy of the coordinate store, for the integrator's products.
//
// The entries 1..nz are stably sorted by row, so that each row's contributions
// keep their increasing order k. A product through the view accumulates each
// row in registers, starting from 0, and writes y(i) once: the same additions
// in the same order as zgcoov, hence bit for bit the same result, without the
// load-add-store chain through y. Built once per integrator call, O(nz), in
// static storage (nothing is allocated). When the entries already come row by
// row the view keeps only the row groups and reads values and columns from
// the store itself.
#pragma once

#include "../common/complex.hpp"
#include "cmat.hpp"

namespace krylom {

class RowView {
public:
    // Copies the store's entries 1..nz grouped by row. Requires 0 <= nz <=
    // kCapacity and 1 <= ia(k) for k <= nz.
    void build(const CoordinateStore& store);

    // y := A*x for the store's rows as they were at build(). Requires every
    // row index within 1..n, n the store's n.
    void apply(const cplx* x, cplx* y) const noexcept;

private:
    int n_ = 0;
    int groups_ = 0;
    bool covers_all_rows_ = false;  // every row 1..n has an entry: no clearing
    int row_[kCapacity];            // 0-based row of each group
    int start_[kCapacity + 1];      // first entry of each group
    const cplx* val_ptr_ = nullptr;  // values in row order: the store's or val_
    const int* col_ptr_ = nullptr;   // 1-based columns in row order: the store's or col_
    int col_[kCapacity];             // copies for a store not in row order
    cplx val_[kCapacity];
};

// The integrator's view; one per process, like the store it copies.
extern RowView row_view;

}  // namespace krylom
