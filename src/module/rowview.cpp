#include "rowview.hpp"

#include <cstring>

namespace krylom {

RowView row_view;

namespace {

constexpr int kDigitBits = 16;
constexpr unsigned kBuckets = 1u << kDigitBits;

// Stable sort of entry numbers by 0-based row, least significant digit first,
// one counting pass per 16-bit digit of the largest row (one pass for rows
// below 65536), each over only the buckets that digit reaches. Sorting
// scratch is static, like the store.
int order_[kCapacity];
int scratch_[kCapacity];
int counts_[kBuckets + 1];

void sort_by_row(const int* ia, int nz, unsigned max_row) {
    for (int k = 0; k < nz; ++k) order_[k] = k;
    for (int shift = 0; shift < 32 && (max_row >> shift) != 0; shift += kDigitBits) {
        const unsigned top = max_row >> shift;
        const unsigned buckets = top >= kBuckets - 1 ? kBuckets : top + 1;
        const unsigned mask = kBuckets - 1;
        std::memset(counts_, 0, sizeof(int) * (buckets + 1));
        for (int k = 0; k < nz; ++k)
            ++counts_[((static_cast<unsigned>(ia[order_[k]] - 1) >> shift) & mask) + 1];
        for (unsigned b = 0; b < buckets; ++b) counts_[b + 1] += counts_[b];
        for (int k = 0; k < nz; ++k) {
            const int e = order_[k];
            scratch_[counts_[(static_cast<unsigned>(ia[e] - 1) >> shift) & mask]++] = e;
        }
        std::memcpy(order_, scratch_, sizeof(int) * static_cast<size_t>(nz));
    }
}

}  // namespace

void RowView::build(const CoordinateStore& store) {
    const int nz = store.nz;
    n_ = store.n;
    // One pass over the rows finds the largest row and, when the entries
    // already come row by row (as from a CSR matrix), the groups: then the
    // stable order is the given one, and the products read the store's own
    // values and columns, with nothing sorted or copied.
    unsigned max_row = 0, previous = 0;
    bool sorted = true;
    groups_ = 0;
    for (int k = 0; k < nz; ++k) {
        const unsigned r = static_cast<unsigned>(store.ia[k] - 1);
        if (sorted) {
            if (k > 0 && r < previous) {
                sorted = false;
            } else if (k == 0 || r != previous) {
                row_[groups_] = static_cast<int>(r);
                start_[groups_] = k;
                ++groups_;
            }
            previous = r;
        }
        if (r > max_row) max_row = r;
    }
    if (sorted) {
        start_[groups_] = nz;
        val_ptr_ = store.a;
        col_ptr_ = store.ja;
    } else {
        sort_by_row(store.ia, nz, max_row);
        groups_ = 0;
        int last = -1;
        for (int k = 0; k < nz; ++k) {
            const int e = order_[k];
            const int row = store.ia[e] - 1;
            if (row != last) {
                row_[groups_] = row;
                start_[groups_] = k;
                ++groups_;
                last = row;
            }
            col_[k] = store.ja[e];
            val_[k] = store.a[e];
        }
        start_[groups_] = nz;
        val_ptr_ = val_;
        col_ptr_ = col_;
    }
    // Sorted distinct rows within 0..n-1 cover them all exactly when there are n.
    covers_all_rows_ = groups_ == n_;
}

void RowView::apply(const cplx* x, cplx* y) const noexcept {
    if (!covers_all_rows_)
        for (int i = 0; i < n_; ++i) y[i] = cplx(0.0, 0.0);
    const cplx* const val = val_ptr_;
    const int* const col = col_ptr_;  // 1-based
    for (int g = 0; g < groups_; ++g) {
        double re = 0.0, im = 0.0;
        for (int k = start_[g]; k < start_[g + 1]; ++k) {
            const cplx p = cmul(val[k], x[col[k] - 1]);
            re = re + p.real();
            im = im + p.imag();
        }
        y[row_[g]] = cplx(re, im);
    }
}

}  // namespace krylom
