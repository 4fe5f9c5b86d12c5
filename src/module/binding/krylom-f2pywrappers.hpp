// The store's side of the binding: the field definition table of krylom.cmat,
// its setup hooks, and the check of the store that runs before every product.
#pragma once

#include "fortranobject.hpp"

namespace krylom {
namespace binding {

// Records "a", "ia", "ja", "nz", "n"; their storage is filled in by f2py_init_cmat.
extern FortranDataDef f2py_cmat_def[];

// Records the five field addresses, in table order, as the records' storage.
void f2py_setup_cmat(char* a, char* ia, char* ja, char* nz, char* n);

// Hands f2py_setup_cmat to the store's registration hook.
void f2py_init_cmat();

// A limit on the stored indices of one kind, and how messages name it.
struct IndexBound {
    npy_intp limit;    // largest admissible index
    const char* name;  // "len(y)", "n", ...
};

// How the store's order n must relate to the row bound.
enum class OrderRule {
    within_rows,  // n <= rows.limit (the product clears y(1..n))
    equal_rows,   // n == rows.limit (the integrator's order)
};

// Checks the store before routine (the message prefix) runs a product:
// 0 <= nz <= 50000, the order rule, and for k = 1..nz 1 <= ia(k) <= rows.limit
// and 1 <= ja(k) <= cols.limit, in one pass. A failure raises krylom.error
// naming the field and the values, e.g. "zgcoov: ja(7) = 12 exceeds len(x) = 10".
void check_store(const char* routine, IndexBound rows, IndexBound cols, OrderRule rule);

// Refuses an array the routine writes into whose memory overlaps the store's
// indices or counts (ia, ja, nz, n): changing them during the product would
// send it outside its vectors. Raises krylom.error naming the argument.
void check_not_store_indices(const char* routine, const char* name, PyArrayObject* arr);

}  // namespace binding
}  // namespace krylom
