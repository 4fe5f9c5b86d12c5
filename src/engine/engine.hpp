// The engine for bindings: w := exp(t*A)*v on contiguous vectors, for a CSR
// matrix or a callback operator, real or complex, by Arnoldi or Lanczos steps
// with the absolute or the relative error norm.
//
//   Stats run<Scalar, Op>(op, n, v, w, t, settings, hooks)
//
// Scalar is double or std::complex<double> (the vectors v and w, length n);
// Op is one of
//   Csr<double, std::int32_t>  Csr<double, std::int64_t>      (any Scalar)
//   Csr<cplx, std::int32_t>    Csr<cplx, std::int64_t>        (complex Scalar)
//   Callback<Scalar>
// (operators.hpp), instantiated in the krylom_engine library (instances.cpp).
// The run takes one workspace of workspace_bytes(n, m, basis, is_complex)
// before it computes anything: the block its thread kept from an earlier run
// when that is large enough, else a new one, kept for the thread's next run
// (beyond 512 MiB its pages are lent back to the system between runs, see
// run.hpp's Workspace). It holds no other state between runs and may run in any
// number of threads at once (each with its own operator data, v and w). They
// share the BLAS library, whose gemv and gemm calls take one process-wide
// lock on a system OpenBLAS (common/blas.hpp), and, for runs with
// Settings::threads > 1 over long vectors, the OpenMP runtime's threads.
//
// tol is per unit time in the norm's measure: with NormKind::absolute each
// accepted step of size h has an estimated error below about 1.2*h*tol (so
// about tol*|t| in all), with NormKind::relative the same for the error
// divided by ||w|| at the step's start (Stats::err_rel_max is the largest
// such ratio, for either norm).
//
// Errors (thrown; nothing is left allocated):
//   std::invalid_argument  a setting out of range (message names it), a CSR
//                          whose offsets or columns do not fit n
//   WorkspaceTooLarge      (a std::bad_alloc) the workspace, bytes() of it,
//                          cannot be had
//   OperatorFailed         a callback returned nonzero
//   OperatorNotFinite      a product A*x came out infinite or NaN
//   fatal_error            the step size underflowed, or a small exponential
//                          failed (the routine's message)
// A w whose norm leaves the normal doubles before t ends the run early with
// Stats::range set (integrate.hpp).
#pragma once

#include <cstdint>

#include "../common/complex.hpp"
#include "errors.hpp"
#include "integrate.hpp"
#include "kinds.hpp"
#include "workspace.hpp"
#include "operators.hpp"

namespace krylom {
namespace engine {

struct Settings {
    int m = 30;           // Krylov dimension, >= 1; min(m, n) is used
    double tol = 0.0;     // per unit time, positive and finite; used as given
    double anorm = 1.0;   // norm estimate of A, positive and finite
    BasisKind basis = BasisKind::arnoldi;
    NormKind norm = NormKind::absolute;  // relative: the same rule on err/||w||
    Shape shape = Shape::general;        // Lanczos needs a shape other than general
    long max_steps = kStepLimit;         // >= 1
    int threads = 1;  // >= 1; cut to the processors online (the results do not depend on it)
    // The adaptive step control (integrate.hpp, Integration::adaptive); false
    // gives krylom.krylom's rule. shift: the scalar part of A taken out of
    // the small exponential (finite).
    bool adaptive = true;
    double shift = 0.0;
    // With the adaptive control, each step's basis ends at the first
    // dimension up to m whose error estimate meets the tolerance; false: m
    // columns every step.
    bool adaptive_dimension = false;
};

struct Hooks {
    // Between steps and between the columns of long steps, at most about
    // every progress_interval seconds of work: progress(ctx, t_reached,
    // accepted steps); false stops the run (Stats::interrupted, w is the
    // value at t_reached, a step in progress dropped).
    bool (*progress)(void* ctx, double t_reached, long steps) = nullptr;
    void* progress_ctx = nullptr;
    double progress_interval = 0.05;
    // When given, the accepted steps are written here (the caller allocates
    // steps_capacity records, e.g. max_steps); Stats::steps_recorded counts
    // every accepted step, also those beyond the capacity.
    StepRecord* steps = nullptr;
    long steps_capacity = 0;
};

// Counts (integrate.hpp): products, exponentials, squarings, steps,
// rejections, breakdown, krylov_dim, t_breakdown, min_step, max_step,
// max_err, sum_err, t_reached, peak_ratio, final_ratio, err_rel_max,
// amplification, tol, step_limit, interrupted.
struct Stats : Counts {
    long steps_recorded = 0;
    std::uint64_t workspace_bytes = 0;
};

template <class Scalar, class Op>
Stats run(const Op& op, std::int64_t n, const Scalar* v, Scalar* w, double t, const Settings& settings,
          const Hooks& hooks = Hooks());

// hermitian, minus_i_hermitian (A^H = -A) or general, by exact comparison of
// the entries of A and A^H (csr_facts.hpp); allocates n row cursors when the
// columns increase strictly within every row, O(n + nnz) otherwise.
// Throws std::invalid_argument for a CSR that does not fit its order.
template <class V, class I>
Shape detect_shape(const Csr<V, I>& a);

// ||A||_1, the largest column sum of |A(i,j)|, repeated entries summed first
// (csr_facts.hpp); allocates n sums (and n accumulators for rows not sorted).
template <class V, class I>
double norm1(const Csr<V, I>& a);

// The offsets and columns checked, the first value that is not finite,
// ||A||_1 and the shape, in one pass over the entries (csr_facts.hpp).
struct Facts;
template <class V, class I>
Facts inspect(const Csr<V, I>& a, V* diagonal = nullptr);

using CsrReal32 = Csr<double, std::int32_t>;
using CsrReal64 = Csr<double, std::int64_t>;
using CsrComplex32 = Csr<cplx, std::int32_t>;
using CsrComplex64 = Csr<cplx, std::int64_t>;

// The instances compiled in the krylom_engine library.
#define KRYLOM_ENGINE_INSTANCES(X) \
    X(double, CsrReal32)           \
    X(double, CsrReal64)           \
    X(double, Callback<double>)    \
    X(cplx, CsrReal32)             \
    X(cplx, CsrReal64)             \
    X(cplx, CsrComplex32)          \
    X(cplx, CsrComplex64)          \
    X(cplx, Callback<cplx>)

#define KRYLOM_ENGINE_EXTERN(S, OP)                                                             \
    extern template Stats run<S, OP>(const OP&, std::int64_t, const S*, S*, double, const Settings&, \
                                     const Hooks&);
KRYLOM_ENGINE_INSTANCES(KRYLOM_ENGINE_EXTERN)
#undef KRYLOM_ENGINE_EXTERN

extern template Shape detect_shape(const CsrReal32&);
extern template Shape detect_shape(const CsrReal64&);
extern template Shape detect_shape(const CsrComplex32&);
extern template Shape detect_shape(const CsrComplex64&);
extern template double norm1(const CsrReal32&);
extern template double norm1(const CsrReal64&);
extern template double norm1(const CsrComplex32&);
extern template double norm1(const CsrComplex64&);
extern template Facts inspect(const CsrReal32&, double*);
extern template Facts inspect(const CsrReal64&, double*);
extern template Facts inspect(const CsrComplex32&, cplx*);
extern template Facts inspect(const CsrComplex64&, cplx*);

}  // namespace engine
}  // namespace krylom
