// The integrator's vector space over distributed PETSc vectors: the basis is
// an array of Vecs with the layout of the start vector, and every dot product
// and norm is a global reduction over the vector's communicator. Every rank
// receives the same reduced value, so the small matrices built from them, the
// small exponential and every step decision are the same on every rank.
#pragma once

#define PETSC_SKIP_CXX_COMPLEX_FIX 1
#include <petscmat.h>
#include <petscvec.h>

#include <complex>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace krylom::petsc {

using Scalar = PetscScalar;
#if defined(PETSC_USE_COMPLEX)
static_assert(std::is_same_v<Scalar, std::complex<double>>, "complex PETSc with double precision");
#else
static_assert(std::is_same_v<Scalar, double>, "real PETSc with double precision");
#endif

// A PETSc error (already reported on PETSc's error stream) as a C++ exception.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline void check(PetscErrorCode code, const char* what) {
    if (code != 0) {
        const char* text = nullptr;
        PetscErrorMessage(code, &text, nullptr);
        throw Error(std::string("PETSc error in ") + what + ": " + (text ? text : "unknown error"));
    }
}

// y := A*x by MatMult.
class MatOperator {
  public:
    explicit MatOperator(Mat A) : A_(A) {}
    void apply(Vec x, Vec y) const { check(MatMult(A_, x, y), "MatMult"); }

  private:
    Mat A_;
};

// Basis storage and the vector operations, in the integrator's order of
// operations; the columns are allocated once per call.
class PetscSpace {
  public:
    using Vector = Vec;

    // columns Vecs shaped like `like`.
    PetscSpace(Vec like, int columns) : count_(columns) {
        check(VecDuplicateVecs(like, columns, &columns_), "VecDuplicateVecs");
        check(VecGetLocalSize(like, &local_), "VecGetLocalSize");
    }
    ~PetscSpace() { VecDestroyVecs(count_, &columns_); }
    PetscSpace(const PetscSpace&) = delete;
    PetscSpace& operator=(const PetscSpace&) = delete;

    // Column j, 0-based.
    Vec column(int j) const { return columns_[j]; }
    const Vec* columns() const { return columns_; }

    static void copy(Vec src, Vec dst) { check(VecCopy(src, dst), "VecCopy"); }

    // x^H y (PETSc's VecDot(a, b) is b^H a).
    static Scalar dot(Vec x, Vec y) {
        Scalar r;
        check(VecDot(y, x, &r), "VecDot");
        return r;
    }

    // y := y + a*x
    static void axpy(Scalar a, Vec x, Vec y) { check(VecAXPY(y, a, x), "VecAXPY"); }

    static double nrm2(Vec x) {
        PetscReal r;
        check(VecNorm(x, NORM_2, &r), "VecNorm");
        return r;
    }

    // x := a*x with a real factor.
    static void scale(double a, Vec x) { check(VecScale(x, Scalar(a)), "VecScale"); }

    // dst := src / d entry by entry, for a norm whose reciprocal overflows.
    static void divide(double d, Vec src, Vec dst) {
        if (src != dst) copy(src, dst);
        Scalar* x;
        PetscInt len;
        check(VecGetLocalSize(dst, &len), "VecGetLocalSize");
        check(VecGetArray(dst, &x), "VecGetArray");
        for (PetscInt i = 0; i < len; ++i) {
#if defined(PETSC_USE_COMPLEX)
            x[i] = Scalar(x[i].real() / d, x[i].imag() / d);
#else
            x[i] = x[i] / d;
#endif
        }
        check(VecRestoreArray(dst, &x), "VecRestoreArray");
    }

    // w := beta * V(:, 0:k) * f, with the coefficients beta*f(j) formed first.
    void combine(Scalar beta, int k, const Scalar* f, Vec w, Scalar* coef) const {
        for (int j = 0; j < k; ++j) coef[j] = beta * f[j];
        check(VecSet(w, Scalar(0.0)), "VecSet");
        check(VecMAXPY(w, k, coef, columns_), "VecMAXPY");
    }

    PetscInt local_size() const { return local_; }

  private:
    int count_;
    PetscInt local_ = 0;
    Vec* columns_ = nullptr;
};

}  // namespace krylom::petsc
