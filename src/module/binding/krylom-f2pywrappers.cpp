/*
 * Connects the definition table of the cmat store to its storage and checks the store's contents
 * for the routines that use it. The field records start without storage; f2py_init_cmat passes
 * f2py_setup_cmat on as the callback that fills in their addresses. The checks raise krylom_error
 * with a message that starts with the routine's name.
 */
#include "krylom-f2pywrappers.hpp"

#include <string>

#include "../cmat.hpp"
#include "convert.hpp"

namespace krylom {
namespace binding {

// Views address the store's memory directly, so element types and sizes must agree exactly.
static_assert(NPY_CDOUBLE == 15 && NPY_INT == 5, "store element types");
static_assert(sizeof(npy_int) == sizeof(int) && sizeof(npy_cdouble) == sizeof(cplx), "store layout");

FortranDataDef f2py_cmat_def[] = {
    {"a", 1, {{kCapacity}}, NPY_CDOUBLE, nullptr, nullptr, nullptr},
    {"ia", 1, {{kCapacity}}, NPY_INT, nullptr, nullptr, nullptr},
    {"ja", 1, {{kCapacity}}, NPY_INT, nullptr, nullptr, nullptr},
    {"nz", 0, {{-1}}, NPY_INT, nullptr, nullptr, nullptr},
    {"n", 0, {{-1}}, NPY_INT, nullptr, nullptr, nullptr},
    {},
};

// Addresses are matched by position, so the parameters must keep the table's order: index 3 is nz
// in both.
void f2py_setup_cmat(char* a, char* ia, char* ja, char* nz, char* n) {
    char* const fields[] = {a, ia, ja, nz, n};
    for (int i = 0; i < 5; ++i) f2py_cmat_def[i].data = fields[i];
}

void f2py_init_cmat() { krylom::f2pyinitcmat(f2py_setup_cmat); }

namespace {

std::string num(long long value) { return std::to_string(value); }

[[noreturn]] void store_error(const char* routine, const std::string& what) {
    raise(krylom_error, std::string(routine) + ": " + what);
}

// index(k) = value against 1..bound.
void check_index(const char* routine, const char* field, int k, int value, const IndexBound& bound) {
    // k counts from 1, as in Fortran: a zero in cmat.ja[2] is reported as "ja(3) = 0 is below 1".
    const std::string entry = std::string(field) + "(" + num(k) + ") = " + num(value);
    if (value < 1) store_error(routine, entry + " is below 1");
    if (value > bound.limit)
        store_error(routine, entry + " exceeds " + bound.name + " = " + num(bound.limit));
}

}  // namespace

void check_store(const char* routine, IndexBound rows, IndexBound cols, OrderRule rule) {
    const int nz = cmat.nz;
    const int n = cmat.n;
    // Must precede the loop, which trusts nz as its bound on ia and ja.
    if (nz < 0 || nz > kCapacity)
        store_error(routine, "nz = " + num(nz) + " is outside 0.." + num(kCapacity));
    // With a row limit of 5, a store n of 4 passes within_rows but fails equal_rows.
    if (rule == OrderRule::within_rows && n > rows.limit)
        store_error(routine, "n = " + num(n) + " exceeds " + rows.name + " = " + num(rows.limit));
    if (rule == OrderRule::equal_rows && n != rows.limit)
        store_error(routine, "store n = " + num(n) + " differs from " + rows.name + " = " +
                                 num(rows.limit) + " of the call");
    for (int k = 0; k < nz; ++k) {
        // Messages are built only on failure: valid input costs two compares per index.
        const int i = cmat.ia[k], j = cmat.ja[k];
        if (i < 1 || i > rows.limit) check_index(routine, "ia", k + 1, i, rows);
        if (j < 1 || j > cols.limit) check_index(routine, "ja", k + 1, j, cols);
    }
}

// The range runs from ia to the end of cmat. Writing through an overlapping array could change
// indices after check_store has accepted them.
void check_not_store_indices(const char* routine, const char* name, PyArrayObject* arr) {
    const void* begin = cmat.ia;
    const void* end = &cmat + 1;
    if (array_overlaps(arr, begin, end))
        store_error(routine, std::string(name) + " overlaps the index fields of the store");
}

}  // namespace binding
}  // namespace krylom
