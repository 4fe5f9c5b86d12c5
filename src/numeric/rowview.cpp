#include "rowview.hpp"

#include <cstring>

namespace krylom {

RowView row_view;

namespace {

constexpr int kDigitBits = 11;
constexpr int kBuckets = 1 << kDigitBits;

// Stable sort of entry numbers by 0-based row, least significant digit first;
// passes whose digit is zero for every row are skipped. Sorting scratch is
// static, like the store.
int order_[kCapacity];
int scratch_[kCapacity];
int counts_[kBuckets + 1];

void sort_by_row(const int* ia, int nz) {
    unsigned max_row = 0;
    for (int k = 0; k < nz; ++k) {
        order_[k] = k;
        const unsigned r = static_cast<unsigned>(ia[k] - 1);
        if (r > max_row) max_row = r;
    }
    for (int shift = 0; shift < 32 && (max_row >> shift) != 0; shift += kDigitBits) {
        std::memset(counts_, 0, sizeof counts_);
        for (int k = 0; k < nz; ++k)
            ++counts_[((static_cast<unsigned>(ia[order_[k]] - 1) >> shift) & (kBuckets - 1)) + 1];
        for (int b = 0; b < kBuckets; ++b) counts_[b + 1] += counts_[b];
        for (int k = 0; k < nz; ++k) {
            const int e = order_[k];
            scratch_[counts_[(static_cast<unsigned>(ia[e] - 1) >> shift) & (kBuckets - 1)]++] = e;
        }
        std::memcpy(order_, scratch_, sizeof(int) * static_cast<size_t>(nz));
    }
}

}  // namespace

void RowView::build(const CoordinateStore& store) {
    const int nz = store.nz;
    n_ = store.n;
    sort_by_row(store.ia, nz);
    groups_ = 0;
    int previous = -1;
    for (int k = 0; k < nz; ++k) {
        const int e = order_[k];
        const int row = store.ia[e] - 1;
        if (row != previous) {
            row_[groups_] = row;
            start_[groups_] = k;
            ++groups_;
            previous = row;
        }
        col_[k] = store.ja[e] - 1;
        val_[k] = store.a[e];
    }
    start_[groups_] = nz;
    // Sorted distinct rows within 0..n-1 cover them all exactly when there are n.
    covers_all_rows_ = groups_ == n_;
}

void RowView::apply(const cplx* x, cplx* y) const noexcept {
    if (!covers_all_rows_)
        for (int i = 0; i < n_; ++i) y[i] = cplx(0.0, 0.0);
    for (int g = 0; g < groups_; ++g) {
        double re = 0.0, im = 0.0;
        for (int k = start_[g]; k < start_[g + 1]; ++k) {
            const cplx p = cmul(val_[k], x[col_[k]]);
            re = re + p.real();
            im = im + p.imag();
        }
        y[row_[g]] = cplx(re, im);
    }
}

}  // namespace krylom
