// Facts about a CSR matrix found from its entries.
//
// detect_shape: which Lanczos shape it has: Hermitian (A' = conj(A)
// transposed equals A; real symmetric), or skew-Hermitian (A^H = -A, i.e.
// A = -i*H with H = i*A Hermitian; real skew-symmetric), or neither (general).
// Exact comparison of the entries: a matrix formed as (B + B^H)/2 or
// -i*(B + B^H)/2 qualifies, one perturbed by rounding does not. Repeated
// entries are summed first, as a product would.
//
// norm1: ||A||_1, the largest column sum of |A(i,j)|, repeated entries summed
// first.
//
// inspect: what a caller needs to know before a run, in one pass over the
// entries: the offsets and columns checked, the first value that is not
// finite, ||A||_1, the shape and, on request, the diagonal.
//
// Cost: rows whose columns increase strictly (what SciPy makes) take one pass
// and an array of n row cursors for the shape, one pass and n sums for the
// norm. Other rows take a transpose
// of the pattern by counting (O(n + nnz) memory, allocated here) and dense
// accumulators of length n.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "../common/complex.hpp"
#include "kinds.hpp"
#include "operators.hpp"

namespace krylom {
namespace engine {

// |x|. For complex x, sqrt(re^2 + im^2) where the larger part lies within
// 2^-500 .. 2^500 (no square overflows, none that underflows matters): within
// an ulp or so of std::abs (hypot), at a fraction of its cost; hypot elsewhere.
inline double magnitude(double x) { return std::fabs(x); }
inline double magnitude(const std::complex<double>& x) {
    const double a = std::fabs(x.real()), b = std::fabs(x.imag());
    const double larger = a < b ? b : a;
    if (larger >= 0x1p-500 && larger <= 0x1p500) return std::sqrt(a * a + b * b);
    return std::hypot(a, b);
}

// True when the columns increase strictly within every row: sorted, no
// repeated entries.
template <class V, class I>
bool rows_sorted_unique(const Csr<V, I>& a) {
    for (std::int64_t i = 0; i < a.n; ++i)
        for (std::int64_t k = a.indptr[i] + 1; k < a.indptr[i + 1]; ++k)
            if (a.indices[k] <= a.indices[k - 1]) return false;
    return true;
}

// detect_shape for rows_sorted_unique(a): every entry (i, j) has its mirror
// (j, i) with A(i,j) = conj(A(j,i)) (Hermitian) or A(i,j) = -conj(A(j,i))
// (skew). Rows are visited in order, so the mirrors asked of row j come with
// i ascending, as row j stores them: a cursor per row finds each in turn, and
// a pattern that is not symmetric shows as a cursor that does not match.
template <class V, class I>
Shape shape_of_sorted(const Csr<V, I>& a) {
    std::vector<std::int64_t> cursor(a.indptr, a.indptr + a.n);
    bool is_hermitian = true, is_skew = true;
    for (std::int64_t i = 0; i < a.n; ++i) {
        for (std::int64_t k = a.indptr[i]; k < a.indptr[i + 1]; ++k) {
            const std::int64_t j = a.indices[k];
            const std::int64_t p = cursor[j]++;
            if (p >= a.indptr[j + 1] || static_cast<std::int64_t>(a.indices[p]) != i) return Shape::general;
            const V mirror = conj(a.data[p]);
            if (a.data[k] != mirror) is_hermitian = false;
            if (a.data[k] != -mirror) is_skew = false;
            if (!is_hermitian && !is_skew) return Shape::general;
        }
    }
    if (is_hermitian) return Shape::hermitian;  // a null matrix counts as Hermitian
    return Shape::minus_i_hermitian;
}

template <class V, class I>
Shape detect_shape(const Csr<V, I>& a) {
    a.check();
    if (rows_sorted_unique(a)) return shape_of_sorted(a);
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

template <class V, class I>
double norm1(const Csr<V, I>& a) {
    a.check();
    std::vector<double> column(static_cast<std::size_t>(a.n), 0.0);
    if (rows_sorted_unique(a)) {
        for (std::int64_t k = 0; k < (a.n > 0 ? a.indptr[a.n] : 0); ++k)
            column[a.indices[k]] += magnitude(a.data[k]);
    } else {
        // Row by row: the entries of a column summed first; the second visit
        // of a repeated column finds its sum already taken and adds zero.
        std::vector<V> sum(static_cast<std::size_t>(a.n), V(0.0));
        for (std::int64_t i = 0; i < a.n; ++i) {
            for (std::int64_t k = a.indptr[i]; k < a.indptr[i + 1]; ++k) sum[a.indices[k]] += a.data[k];
            for (std::int64_t k = a.indptr[i]; k < a.indptr[i + 1]; ++k) {
                column[a.indices[k]] += magnitude(sum[a.indices[k]]);
                sum[a.indices[k]] = V(0.0);
            }
        }
    }
    double largest = 0.0;
    for (const double c : column) largest = std::max(largest, c);
    return largest;
}

// What inspect finds. A `Facts` with `invalid` set says nothing else.
struct Facts {
    std::string invalid;           // why the arrays do not describe a matrix of order n
    std::int64_t not_finite = -1;  // the first entry whose value is not finite, or -1
    double norm1 = 0.0;
    Shape shape = Shape::general;
};

namespace detail {

// What inspect does with the values of a row besides the checks: sums
// |A(i,j)| into the row's sum (the shape may still hold), into the columns'
// sums (sorted rows of a general matrix), or nothing (rows that are not
// sorted: norm1 then takes its own pass).
enum class Sums { row, columns, none };

// What scan_row finds in the entries [begin, end) of row i. upper, sum and
// diagonal only with Sums::row.
template <class V>
struct Row {
    std::int64_t stop = 0;   // the first entry whose column lies outside 0 .. order-1, or end
    std::int64_t upper = 0;  // begin + the entries with column < i: a sorted row's first with column >= i
    double sum = 0.0;        // the sum of |A(i,j)|, in entry order
    V diagonal = V(0.0);     // the entries on the diagonal added in entry order (0 + A(i,i))
    bool finite = true, increasing = true;
};

// One loop over the entries of row i, up to the first column outside the
// order: each column checked, finite and increasing cleared for a value that
// is not finite and a column that does not increase, the sums as `kSums`
// says. With Sums::row also the diagonal and the mirrors of the entries with
// column j > i: the next entry of row j, claimed by cursor[j], must lie in
// the arrays, have column i and the value conj(A(i,j)) (hermitian) or
// -conj(A(i,j)) (skew); a diagonal entry must be real (hermitian) or
// imaginary (skew). The shape flags are cleared where that fails; they mean
// something only for a row whose columns increase (for another, inspect
// leaves the mirrors to detect_shape).
template <Sums kSums, class V, class I>
Row<V> scan_row(const I* indices, const V* data, std::int64_t i, std::int64_t begin, std::int64_t end,
                std::uint64_t order, double* column, std::int64_t* cursor, std::int64_t last, bool& hermitian,
                bool& skew) {
    constexpr double kLargest = std::numeric_limits<double>::max();
    constexpr std::int64_t kMirrorAhead = 128;  // entries
    Row<V> r;
    double sum = 0.0;
    V diagonal = V(0.0);
    bool finite = true, increasing = true, is_hermitian = hermitian, is_skew = skew;
    std::int64_t previous = -1, upper = begin, k = begin;
    for (; k < end; ++k) {
        const std::int64_t j = indices[k];
        if (static_cast<std::uint64_t>(j) >= order) break;
        const V x = data[k];
        // without a branch per entry: the row is searched again when it has one
        finite &= std::abs(std::real(x)) <= kLargest;
        if constexpr (kIsComplex<V>) finite &= std::abs(std::imag(x)) <= kLargest;
        increasing &= j > previous;
        previous = j;
        if constexpr (kSums == Sums::row) sum += magnitude(x);
        if constexpr (kSums == Sums::columns) column[j] += magnitude(x);
        if constexpr (kSums == Sums::row) {
            if (j < i) {
                ++upper;
            } else if (j == i) {
                diagonal += x;
                is_hermitian &= x == conj(x);
                is_skew &= x == -conj(x);
            } else {
                const std::int64_t p = cursor[j]++;
                if (p > last || static_cast<std::int64_t>(indices[p]) != i) {
                    is_hermitian = is_skew = false;
                    continue;
                }
                // The entries after a mirror are the mirrors of the rows that
                // follow; where they lie far ahead of the sweep they are not
                // in cache yet, and waiting for each would set the pace.
                const std::int64_t ahead = std::min(p + kMirrorAhead, last);
                __builtin_prefetch(indices + ahead);
                __builtin_prefetch(data + ahead);
                const V mirror = conj(data[p]);
                is_hermitian &= x == mirror;
                is_skew &= x == -mirror;
            }
        }
    }
    r.stop = k;
    r.upper = upper;
    r.sum = sum;
    r.diagonal = diagonal;
    r.finite = finite;
    r.increasing = increasing;
    hermitian = is_hermitian;
    skew = is_skew;
    return r;
}

}  // namespace detail

// The offsets are checked first (indptr[0] = 0, never decreasing: every row's
// entries then lie within the arrays); one pass over the entries then checks
// each column, looks for a value that is not finite and, where diagonal is
// given, writes A(i,i) into diagonal[i] (the row's entries on the diagonal
// added in order from 0, as SciPy's diagonal() adds them).
//
// While the rows are sorted and the matrix may still be Hermitian or skew,
// the pass sums each row's |A(i,j)| and compares each row's upper entries
// (i, j), j > i, with their mirrors (j, i): row j's lower entries, claimed in
// order by a cursor per row (rows are visited in increasing i, so the mirrors
// asked of row j come with i ascending, as row j stores them), in the same
// loop over the row's entries as the checks and the sum. After row i (whose
// own claims lie in later rows), its cursor must stand at its first entry
// with column >= i: every lower entry was claimed by exactly one upper entry,
// so the pattern is symmetric. A cursor that runs past the end of its row j is caught there,
// when row j is reached (its cursor then stands beyond it); until then it only
// reads entries within the arrays, whose columns need not be checked yet. For
// a Hermitian or skew matrix, whose mirrors have equal moduli, column j's sum
// is row j's, added in the same order: the row sums give ||A||_1 bit for bit
// as norm1 does, without scattering into n column sums.
//
// Once the shape is ruled out at row r, the column sums of rows 0 .. r are
// taken from the entries again and the pass adds the later rows into them (in
// the order of norm1's pass: each column's entries by increasing row), with
// neither row sums nor mirrors. Once a row's columns do not increase, the
// pass only checks: norm1 and detect_shape then take their own passes.
// Requires n >= 0, indptr[n] entries in indices and data, and room for n
// values in diagonal when it is not null.
template <class V, class I>
Facts inspect(const Csr<V, I>& a, V* diagonal) {
    using detail::Sums;
    Facts f;
    const std::int64_t n = a.n;
    // The arrays through locals: stores into the cursors must not make the
    // compiler read a's members again for every entry.
    const std::int64_t* const indptr = a.indptr;
    const I* const indices = a.indices;
    const V* const data = a.data;
    if (indptr[0] != 0) {
        f.invalid = "CSR indptr[0] must be 0, got " + std::to_string(static_cast<long long>(indptr[0]));
        return f;
    }
    for (std::int64_t i = 0; i < n; ++i)
        if (indptr[i + 1] < indptr[i]) {
            f.invalid = "CSR indptr decreases at row " + std::to_string(static_cast<long long>(i)) + " (" +
                        std::to_string(static_cast<long long>(indptr[i])) + " > " +
                        std::to_string(static_cast<long long>(indptr[i + 1])) + ")";
            return f;
        }
    std::vector<std::int64_t> cursors(indptr, indptr + n);
    std::int64_t* const cursor = cursors.data();
    std::vector<double> columns;
    const std::uint64_t order = static_cast<std::uint64_t>(n);
    const std::int64_t last = n > 0 ? indptr[n] - 1 : 0;
    bool is_hermitian = true, is_skew = true;
    std::int64_t not_finite = -1;
    double largest_row = 0.0;
    std::int64_t i = 0;
    // Row i scanned with the sums `sums` names (and its diagonal and mirrors
    // with Sums::row); false (f.invalid set) for a column out of range. Then
    // the first value that is not finite and the other rows' diagonal, from
    // the row again (in cache), out of the loop.
    detail::Row<V> row;
    using RowSums = std::integral_constant<Sums, Sums::row>;
    using ColumnSums = std::integral_constant<Sums, Sums::columns>;
    using NoSums = std::integral_constant<Sums, Sums::none>;
    const auto scan = [&](auto sums) {
        const std::int64_t begin = indptr[i], end = indptr[i + 1];
        row = detail::scan_row<decltype(sums)::value>(indices, data, i, begin, end, order, columns.data(), cursor,
                                                      last, is_hermitian, is_skew);
        if (row.stop < end) {
            const std::int64_t j = indices[row.stop];
            f.invalid = "CSR column index " + std::to_string(static_cast<long long>(j)) + " at entry " +
                        std::to_string(static_cast<long long>(row.stop)) + " lies outside 0 .. n-1 = " +
                        std::to_string(static_cast<long long>(n - 1));
            return false;
        }
        if (!std::is_same_v<decltype(sums), RowSums> || !row.increasing) {
            // the diagonal found apart: after the sorted row's lower entries,
            // or added in entry order
            V diag = V(0.0);
            if (row.increasing) {
                std::int64_t k = begin;
                while (k < end && static_cast<std::int64_t>(indices[k]) < i) ++k;
                if (k < end && static_cast<std::int64_t>(indices[k]) == i) diag += data[k];
            } else {
                for (std::int64_t k = begin; k < end; ++k)
                    if (static_cast<std::int64_t>(indices[k]) == i) diag += data[k];
            }
            row.diagonal = diag;
        }
        if (diagonal) diagonal[i] = row.diagonal;
        if (!row.finite && not_finite < 0)
            for (std::int64_t k = begin; k < end; ++k)
                if (!(std::isfinite(std::real(data[k])) && std::isfinite(std::imag(data[k])))) {
                    not_finite = k;
                    break;
                }
        return true;
    };
    Sums sums = Sums::row;
    // Sorted rows while the shape may hold.
    for (; i < n; ++i) {
        if (!scan(RowSums())) return f;
        if (!row.increasing) {
            sums = Sums::none;
            ++i;
            break;
        }
        if (row.sum > largest_row) largest_row = row.sum;
        // every lower entry of row i claimed by an upper entry of an earlier row
        if (cursor[i] != row.upper) is_hermitian = is_skew = false;
        if (!(is_hermitian || is_skew)) {
            // rows 0 .. i into the column sums (checked already)
            const std::int64_t end = indptr[i + 1];
            columns.assign(static_cast<std::size_t>(n), 0.0);
            double* const column = columns.data();
            for (std::int64_t k = 0; k < end; ++k) column[indices[k]] += magnitude(data[k]);
            sums = Sums::columns;
            ++i;
            break;
        }
    }
    // Sorted rows of a general matrix.
    if (sums == Sums::columns)
        for (; i < n; ++i) {
            if (!scan(ColumnSums())) return f;
            if (!row.increasing) {
                sums = Sums::none;
                ++i;
                break;
            }
        }
    // Rows after one whose columns do not increase (that row is scanned).
    if (sums == Sums::none)
        for (; i < n; ++i)
            if (!scan(NoSums())) return f;
    f.not_finite = not_finite;
    if (sums == Sums::none) {
        f.norm1 = norm1(a);
        f.shape = detect_shape(a);
        return f;
    }
    if (sums == Sums::row) {
        f.norm1 = largest_row;
        f.shape = is_hermitian ? Shape::hermitian : Shape::minus_i_hermitian;
        return f;
    }
    for (const double c : columns) f.norm1 = std::max(f.norm1, c);
    f.shape = Shape::general;
    return f;
}

}  // namespace engine
}  // namespace krylom
