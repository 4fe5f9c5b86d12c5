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
#include <vector>

#include "common/complex.hpp"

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

// y := A*x by MatMult (the operator policy of src/engine/operators.hpp).
class MatOperator {
  public:
    explicit MatOperator(Mat A) : A_(A) {}
    void apply(Vec x, Vec y) const { check(MatMult(A_, x, y), "MatMult"); }

  private:
    Mat A_;
};

// Basis storage and the vector operations of the integrator (the space
// policy of src/engine/space.hpp) over PETSc Vecs with the layout of
// the start vector: columns 1..m+2 allocated once per call. Reductions (dotc,
// nrm2) are global; the entry-wise operations run on each rank's own entries
// with the same rounding as the local space.
class PetscSpace {
  public:
    using Scalar = krylom::petsc::Scalar;
    using Vec = ::Vec;
    using ConstVec = ::Vec;

    PetscSpace(::Vec like, int columns) : count_(columns), coef_(static_cast<std::size_t>(columns)) {
        check(VecDuplicateVecs(like, columns, &columns_), "VecDuplicateVecs");
    }
    ~PetscSpace() { VecDestroyVecs(count_, &columns_); }
    PetscSpace(const PetscSpace&) = delete;
    PetscSpace& operator=(const PetscSpace&) = delete;

    // Basis vector j = 1..columns.
    Vec column(int j) const { return columns_[j - 1]; }

    void copy(ConstVec x, Vec y) const { check(VecCopy(x, y), "VecCopy"); }

    // sum conj(x(i))*y(i); PETSc's VecDot(a, b) is b^H a.
    Scalar dotc(ConstVec x, ConstVec y) const {
        Scalar r;
        check(VecDot(y, x, &r), "VecDot");
        return r;
    }

    double nrm2(ConstVec x) const {
        PetscReal r;
        check(VecNorm(x, NORM_2, &r), "VecNorm");
        return r;
    }

    // y := y + a*x
    void axpy(Scalar a, ConstVec x, Vec y) const { check(VecAXPY(y, a, x), "VecAXPY"); }

    // x := a*x, both parts of every entry multiplied by the real a.
    void scal(double a, Vec x) const {
        Local out(x);
        for (PetscInt i = 0; i < out.size; ++i) out.data[i] = krylom::scale(a, out.data[i]);
    }
    void scale_copy(double a, ConstVec x, Vec y) const {
        if (x == y) return scal(a, y);
        LocalRead in(x);
        Local out(y);
        for (PetscInt i = 0; i < out.size; ++i) out.data[i] = krylom::scale(a, in.data[i]);
    }
    void divide(double d, ConstVec x, Vec y) const {
        if (x == y) {
            Local out(y);
            for (PetscInt i = 0; i < out.size; ++i) out.data[i] = krylom::rdiv(out.data[i], d);
            return;
        }
        LocalRead in(x);
        Local out(y);
        for (PetscInt i = 0; i < out.size; ++i) out.data[i] = krylom::rdiv(in.data[i], d);
    }

    // w := alpha*V(:, 1:k)*f(1:k): the coefficients alpha*f(j) first, then
    // one VecMAXPY over the columns.
    void combine(int k, double alpha, const Scalar* f, Vec w) const {
        for (int j = 0; j < k; ++j) coef_[j] = krylom::cmul(Scalar(alpha), f[j]);
        check(VecSet(w, Scalar(0.0)), "VecSet");
        check(VecMAXPY(w, k, coef_.data(), columns_), "VecMAXPY");
    }

  private:
    struct Local {
        explicit Local(::Vec v) : vec(v) {
            check(VecGetLocalSize(v, &size), "VecGetLocalSize");
            check(VecGetArray(v, &data), "VecGetArray");
        }
        ~Local() { VecRestoreArray(vec, &data); }
        ::Vec vec;
        PetscInt size = 0;
        Scalar* data = nullptr;
    };
    struct LocalRead {
        explicit LocalRead(::Vec v) : vec(v) { check(VecGetArrayRead(v, &data), "VecGetArrayRead"); }
        ~LocalRead() { VecRestoreArrayRead(vec, &data); }
        ::Vec vec;
        const Scalar* data = nullptr;
    };

    int count_;
    mutable std::vector<Scalar> coef_;
    ::Vec* columns_ = nullptr;
};

}  // namespace krylom::petsc
