// 1-based views over caller storage, so that algorithms stated with indices
// from 1 read as stated: the conversion to 0-based offsets happens here once.
#pragma once

#include <cstddef>

namespace krylom {

// Column-major matrix with leading dimension ld: element (i, j) at
// (i-1) + (j-1)*ld.
template <class T>
class ColMajor {
public:
    ColMajor(T* data, int ld) : data_(data), ld_(ld) {}
    T& operator()(int i, int j) const {
        return data_[(i - 1) + static_cast<std::ptrdiff_t>(j - 1) * ld_];
    }
    // Address of element (i, j): the start of a column segment for BLAS.
    T* at(int i, int j) const { return &(*this)(i, j); }
    T* data() const { return data_; }

private:
    T* data_;
    int ld_;
};

// Vector: element i at i-1.
template <class T>
class OneBased {
public:
    explicit OneBased(T* data) : data_(data) {}
    T& operator[](int i) const { return data_[i - 1]; }
    T& operator()(int i) const { return data_[i - 1]; }
    // Address of element i: the start of a segment for BLAS.
    T* at(int i) const { return data_ + (i - 1); }

private:
    T* data_;
};

}  // namespace krylom
