// Native check of the engine: every instance against a dense exp(t*A)*v (the
// Pade routine on the whole matrix) over matrix families, Krylov dimensions
// and both norms; the Arnoldi basis' orthogonality and Arnoldi relation on
// matrices far from normal; and krylom.krylom's instance against the
// engine's Arnoldi instance on the same CSR matrix, bit for bit. Exit status
// 0 when all pass.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../../src/common/blas.hpp"
#include "../../src/module/cmat.hpp"
#include "../../src/engine/basis_arnoldi.hpp"
#include "../../src/engine/engine.hpp"
#include "../../src/engine/space.hpp"
#include "../../src/solvers/expm.hpp"
#include "../../src/module/krylom.hpp"

using krylom::cplx;
namespace eng = krylom::engine;

namespace {

// Dense column-major matrix of order n.
template <class S>
struct Dense {
    // Order of the matrix, and the stride between columns in a.
    int n;
    std::vector<S> a;
    // The order is widened to size_t before squaring, so the product is not formed in int. Every
    // entry starts at zero, so the generators below write just their nonzeros.
    explicit Dense(int order) : n(order), a(static_cast<size_t>(order) * order, S(0.0)) {}
    // Zero-based access: with n = 48, entry (2, 1) sits at 2 + 1*48 = 50. There is no const
    // overload, which is why functions that only read a matrix still take a non-const reference.
    S& operator()(int i, int j) { return a[i + static_cast<size_t>(j) * n]; }
};

// Owns the arrays that the engine's Csr operators point into, so it must outlive each operator
// made from it. The same column indices are kept in both widths, which lets one matrix drive the
// 32-bit and the 64-bit instance with identical values.
template <class S>
struct CsrData {
    std::vector<std::int64_t> indptr;
    std::vector<std::int32_t> idx32;
    std::vector<std::int64_t> idx64;
    std::vector<S> val;
};

// Scans row by row with ascending columns, so the entry order is fixed by the matrix alone; the
// bit comparisons need this, since sums taken in another order may round differently.
template <class S>
CsrData<S> to_csr(Dense<S>& A) {
    CsrData<S> c;
    c.indptr.push_back(0);
    for (int i = 0; i < A.n; ++i) {
        // Exact zeros, including negative zero, are left out; however small, a nonzero entry is
        // stored.
        for (int j = 0; j < A.n; ++j)
            if (A(i, j) != S(0.0)) {
                c.idx32.push_back(j);
                c.idx64.push_back(j);
                c.val.push_back(A(i, j));
            }
        // Pushed once per row even when the row is empty, giving n + 1 offsets. A tridiagonal
        // matrix of order 3 has rows of 2, 3 and 2 entries and yields 0, 2, 5, 7.
        c.indptr.push_back(static_cast<std::int64_t>(c.val.size()));
    }
    return c;
}

// Largest column sum of moduli, handed to the engine as anorm. For laplacian(48) an inner column
// gives 2.401 + 4.802 + 2.401 = 9.604. A zero matrix gives 0.
template <class S>
double norm1(Dense<S>& A) {
    double best = 0.0;
    for (int j = 0; j < A.n; ++j) {
        double s = 0.0;
        for (int i = 0; i < A.n; ++i) s += std::abs(A(i, j));
        best = std::max(best, s);
    }
    return best;
}

// exp(t*A)*v by the Pade approximant of the whole matrix.
template <class S>
std::vector<S> dense_expv(Dense<S>& A, double t, const std::vector<S>& v) {
    const int n = A.n;
    // The Pade routine demands at least 4*n^2 + degree + 1 entries; with the degree 6 used below
    // that is 4*n^2 + 7, or 9223 for n = 48. Raising the degree means raising the 7 with it.
    std::vector<S> wsp(4 * static_cast<size_t>(n) * n + 7);
    std::vector<int> ipiv(n);
    int pos = 0, nsq = 0, iflag = 0;
    // The Pade routine ends the process when |t| times the norm is 0, so t = 0 is answered here
    // with exp(0)*v = v. A zero matrix with nonzero t is not caught, so callers must pass a matrix
    // with some nonzero entry.
    if (t == 0.0) return v;
    krylom::gpadm(6, n, t, A.a.data(), n, wsp.data(), static_cast<int>(wsp.size()), ipiv.data(), pos, nsq,
                  iflag);
    // pos is a one-based position in wsp, hence the - 1. The result lies inside wsp with leading
    // dimension n and is valid only while wsp lives.
    const S* E = wsp.data() + pos - 1;
    std::vector<S> w(n, S(0.0));
    // Columns in the outer loop walk E in storage order.
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) w[i] += E[i + static_cast<size_t>(j) * n] * v[j];
    return w;
}

// Euclidean norm of x - ref over that of ref. std::norm is the squared modulus, so one square root
// of the quotient is enough. ref must be at least as long as x.
template <class S>
double rel_err(const std::vector<S>& x, const std::vector<S>& ref) {
    double d = 0.0, r = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        d += std::norm(x[i] - ref[i]);
        r += std::norm(ref[i]);
    }
    // With a zero reference the quotient is undefined, so the absolute error is returned: x = (3,
    // 4) against zeros gives 5.
    return r > 0.0 ? std::sqrt(d / r) : std::sqrt(d);
}

// Shared by all checks and turned into the exit status by main. It is a plain int, so report must
// stay on the main thread; the worker threads record their outcome in their own Job instead.
int failures = 0;

// The verdict is ok alone; err is only printed. Checks without a meaningful error pass 0.0, so a
// failure showing 0 does not mean the results agreed.
void report(bool ok, const std::string& what, double err) {
    if (!ok) {
        ++failures;
        std::printf("FAIL %s: err %.3e\n", what.c_str(), err);
    }
}

// Runs the engine on A (CSR, 32- and 64-bit indices) and compares with the
// dense reference.
template <class S>
double check_case(const std::string& name, Dense<S>& A, const std::vector<S>& v, double t,
                  eng::Settings s) {
    // Converted once, so both index widths read the same values and row offsets.
    CsrData<S> c = to_csr(A);
    std::vector<S> w(v.size());
    double worst = 0.0;
    // First pass with 32-bit column indices, second with 64-bit ones. Both write w, which is
    // compared before the next pass overwrites it.
    for (int wide = 0; wide < 2; ++wide) {
        eng::Stats st;
        if (wide) {
            const eng::Csr<S, std::int64_t> op{A.n, c.indptr.data(), c.idx64.data(), c.val.data()};
            st = eng::run<S>(op, A.n, v.data(), w.data(), t, s);
        } else {
            const eng::Csr<S, std::int32_t> op{A.n, c.indptr.data(), c.idx32.data(), c.val.data()};
            st = eng::run<S>(op, A.n, v.data(), w.data(), t, s);
        }
        // A run that meets the step limit (small m) must be right at the time
        // it reached.
        const std::vector<S> ref = dense_expv(A, st.t_reached, v);
        const double err = rel_err(w, ref);
        // The local errors add up over the interval: tol per unit time in the
        // norm's measure, with room for the estimate's own looseness.
        const double bound = std::max(1e-9, 1e3 * s.tol * std::max(1.0, std::fabs(t)));
        const std::string what = name + " m=" + std::to_string(s.m) +
                                 (s.basis == eng::BasisKind::lanczos ? " lanczos" : " arnoldi") +
                                 (s.norm == eng::NormKind::relative ? " relative" : " absolute") +
                                 (wide ? " int64" : " int32");
        // A run cut off by the step limit must have used exactly max_steps and stopped short of t.
        // Any other run must land on t itself, compared without tolerance, so a last step that
        // leaves t_reached one rounding away from t fails.
        const bool reached = st.step_limit ? st.steps == s.max_steps && std::fabs(st.t_reached) < std::fabs(t)
                                           : st.t_reached == t;
        // With tol = 1e-10 and t = 2 the bound is 1e3 * 1e-10 * 2 = 2e-7; for |t| below 1 the
        // factor stays 1, giving 1e-7. A NaN error makes the comparison false and is therefore
        // reported as a failure.
        const bool ok = err <= bound && reached;
        report(ok, what + " steps=" + std::to_string(st.steps), err);
        worst = std::max(worst, err);
    }
    return worst;
}

// S cannot be deduced from the arguments, so callers name it.
template <class S>
std::vector<S> ones(int n) {
    return std::vector<S>(n, S(1.0));
}

// Symmetric second-difference matrix with negative eigenvalues, so exp(t*A)*v decays for t > 0 and
// grows for t < 0.
Dense<double> laplacian(int n) {
    Dense<double> A(n);
    // The factor grows with the order: 49*49/1e3 = 2.401 for n = 48, but 0.004 for n = 1, so the
    // small orders are also mild problems.
    const double h = (n + 1.0) * (n + 1.0) / 1e3;
    for (int i = 0; i < n; ++i) {
        A(i, i) = -2.0 * h;
        if (i > 0) A(i, i - 1) = h;
        if (i + 1 < n) A(i, i + 1) = h;
    }
    return A;
}

// Random sparse matrix that is Hermitian to the last bit: the diagonal is real and each lower
// entry is the conjugate of the stored upper one. The shape test depends on this exactness. Equal
// seeds give the same matrix within one build.
Dense<cplx> hermitian(int n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> z;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Dense<cplx> H(n);
    for (int i = 0; i < n; ++i) {
        H(i, i) = cplx(z(g), 0.0);
        for (int j = i + 1; j < n; ++j)
            if (u(g) < 0.15) {
                H(i, j) = cplx(z(g), z(g));
                H(j, i) = std::conj(H(i, j));
            }
    }
    return H;
}

// A is a copy, so the caller's matrix is unchanged. A factor of -i may turn zeros into negative
// zeros, which to_csr still drops, so the sparsity pattern stays the same.
Dense<cplx> times(Dense<cplx> A, cplx f) {
    for (auto& x : A.a) x = x * f;
    return A;
}

// General matrix: about 8 percent of the entries are random, with nothing tying (i, j) to (j, i).
// The diagonal of -2 shifts the whole spectrum to the left.
Dense<cplx> nonnormal(int n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> z;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Dense<cplx> A(n);
    for (int i = 0; i < n; ++i) {
        A(i, i) = cplx(-2.0, 0.0);
        // j may equal i, so the random value is added; plain assignment would lose the -2 on the
        // diagonal.
        for (int j = 0; j < n; ++j)
            if (u(g) < 0.08) A(i, j) += cplx(z(g), z(g));
    }
    return A;
}

// Off-diagonal entries are nonnegative and each diagonal entry cancels the rest of its column.
// Columns therefore sum to zero up to rounding, and exp(t*Q)*v keeps the sum of v: a vector of 48
// ones still sums to 48 at t = 20.
Dense<double> markov(int n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Dense<double> Q(n);
    for (int j = 0; j < n; ++j) {
        double out = 0.0;
        for (int i = 0; i < n; ++i)
            if (i != j && u(g) < 0.1) {
                Q(i, j) = u(g);
                out += Q(i, j);
            }
        Q(j, j) = -out;
    }
    return Q;
}

// Real with A(j, i) = -A(i, j) and a zero diagonal, so exp(t*A) is orthogonal and keeps the length
// of v. Both i*A and -i*A are Hermitian, which is why main may declare this matrix as either of
// the two skew shapes.
Dense<double> skew(int n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> z;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Dense<double> A(n);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (u(g) < 0.15) {
                A(i, j) = z(g);
                A(j, i) = -A(i, j);
            }
    return A;
}

// Ones on the first superdiagonal only. Its n-th power is zero although its norm is 1, so the
// exponential is a finite sum: with v all ones, the last component stays 1 and the one above
// becomes 1 + t.
Dense<double> shift(int n) {
    Dense<double> A(n);
    for (int i = 0; i + 1 < n; ++i) A(i, i + 1) = 1.0;
    return A;
}

// S appears in no argument, so callers must name it. Fields not set here, such as max_steps and
// adaptive, keep the engine's defaults.
template <class S>
eng::Settings settings(int m, double anorm, eng::BasisKind b, eng::NormKind nk, eng::Shape sh) {
    eng::Settings s;
    s.m = m;
    s.tol = 1e-10;
    s.anorm = anorm;
    s.basis = b;
    s.norm = nk;
    s.shape = sh;
    return s;
}

// Runs every combination of Krylov dimension and norm with Arnoldi, and with Lanczos as well when
// a shape is declared. Seven dimensions with a shape make 7 * 2 norms * 2 bases * 2 index widths =
// 56 runs. The caller vouches for the shape; it is not checked here.
template <class S>
void families_for(const std::string& name, Dense<S> A, std::vector<S> v, double t, eng::Shape shape,
                  std::initializer_list<int> ms) {
    // A zero matrix would give anorm = 0, so 1 is passed in its place.
    const double an = norm1(A) > 0.0 ? norm1(A) : 1.0;
    double worst = 0.0;
    for (int m : ms)
        for (auto nk : {eng::NormKind::absolute, eng::NormKind::relative}) {
            worst = std::max(worst, check_case(name, A, v, t, settings<S>(m, an, eng::BasisKind::arnoldi, nk, shape)));
            // Lanczos without a declared shape is refused by the engine with an exception, which
            // would end the whole program's checks, so general matrices skip it.
            if (shape != eng::Shape::general)
                worst = std::max(worst,
                                 check_case(name, A, v, t, settings<S>(m, an, eng::BasisKind::lanczos, nk, shape)));
        }
    std::printf("%-22s worst relative error %.2e\n", name.c_str(), worst);
}

// Only the complex specialisation below is defined; another S would fail to link.
template <class S>
Dense<S> as(Dense<double>& A);
template <>
[[maybe_unused]] Dense<cplx> as<cplx>(Dense<double>& A) {
    Dense<cplx> B(A.n);
    for (size_t k = 0; k < A.a.size(); ++k) B.a[k] = A.a[k];
    return B;
}

// krylom::krylom over the store against the engine's Arnoldi instance on the
// CSR matrix of the same entries in the same order: w and every statistic.
void bit_for_bit(Dense<cplx>& A, double t, int m, double tol) {
    CsrData<cplx> c = to_csr(A);
    const int n = A.n;
    // cmat is a global store, overwritten by each call of this function, so this check cannot run
    // beside other users of it.
    krylom::cmat.n = n;
    krylom::cmat.nz = static_cast<int>(c.val.size());
    // k is not reset between rows: it runs once through all entries while i follows the row
    // offsets. The store thus gets the CSR order, with row and column numbers raised to start at
    // 1. Another order could round the products differently and break the bit comparison.
    for (int i = 0, k = 0; i < n; ++i)
        for (; k < c.indptr[i + 1]; ++k) {
            krylom::cmat.a[k] = c.val[k];
            krylom::cmat.ia[k] = i + 1;
            krylom::cmat.ja[k] = c.idx32[k] + 1;
        }
    std::vector<cplx> v(n);
    // Every component differs in real and imaginary part, so a swapped or conjugated entry changes
    // the result.
    for (int i = 0; i < n; ++i) v[i] = cplx(std::cos(i), std::sin(0.3 * i));
    std::vector<cplx> w1(n), w2(n);
    std::vector<cplx> wsp(static_cast<size_t>(krylom::krylom_wsp_length(n, m)));
    std::vector<int> iwsp(static_cast<size_t>(krylom::krylom_iwsp_length(m)));
    // A separate variable for the krylom call, so the engine run below is sure to get the
    // tolerance as it was given.
    double tol1 = tol;
    int iflag = 0;
    const double an = norm1(A);
    krylom::krylom(n, m, t, v.data(), w1.data(), tol1, an, wsp.data(), static_cast<int>(wsp.size()),
                   iwsp.data(), static_cast<int>(iwsp.size()), 0, iflag);
    eng::Settings s;
    s.m = m;
    s.tol = tol;
    s.anorm = an;
    s.adaptive = false;  // krylom.krylom's step control
    const eng::Csr<cplx, std::int32_t> op{n, c.indptr.data(), c.idx32.data(), c.val.data()};
    const eng::Stats st = eng::run<cplx>(op, n, v.data(), w2.data(), t, s);
    // Compared as bytes, which is stricter than ==: a zero of the other sign counts as a
    // difference.
    const bool same_w = std::memcmp(w1.data(), w2.data(), sizeof(cplx) * n) == 0;
    // The real statistics sit in the real parts of the leading wsp entries; positions 2 and 3 are
    // not compared. The order here must match s2 element by element.
    const double s1[8] = {wsp[0].real(), wsp[1].real(), wsp[4].real(), wsp[5].real(),
                          wsp[6].real(), wsp[7].real(), wsp[8].real(), wsp[9].real()};
    const double s2[8] = {st.min_step, st.max_step, st.max_err, st.sum_err,
                          st.t_breakdown, st.t_reached, st.peak_ratio, st.final_ratio};
    // Both integer lists are widened to long so that memcmp sees the same element type and size on
    // each side.
    const long i1[7] = {iwsp[0], iwsp[1], iwsp[2], iwsp[3], iwsp[4], iwsp[5], iwsp[6]};
    const long i2[7] = {st.products, st.exponentials, st.squarings, st.steps, st.rejections,
                        st.breakdown ? 1 : 0, st.krylov_dim};
    const bool same_stats = std::memcmp(s1, s2, sizeof s1) == 0 && std::memcmp(i1, i2, sizeof i1) == 0;
    // If w agrees and a statistic does not, the check fails with err 0, which points to the
    // statistics.
    report(same_w && same_stats, "krylom vs engine bit for bit n=" + std::to_string(n) + " m=" + std::to_string(m),
           same_w ? 0.0 : rel_err(w1, w2));
    std::printf("bit for bit, n=%d m=%d steps=%ld: w %s, statistics %s\n", n, m, st.steps,
                same_w ? "equal" : "DIFFER", same_stats ? "equal" : "DIFFER");
}

// The callback operator, max_steps, the step records, the progress hook that
// stops a run, and the refusals before any allocation.
void hooks_and_errors() {
    const int n = 48;
    Dense<cplx> A = nonnormal(n, 7);
    CsrData<cplx> c = to_csr(A);
    const eng::Csr<cplx, std::int32_t> csr{n, c.indptr.data(), c.idx32.data(), c.val.data()};
    std::vector<cplx> v = ones<cplx>(n), w1(n), w2(n);
    eng::Settings s;
    s.m = 6;
    s.tol = 1e-9;
    s.anorm = norm1(A);

    // A callback computing the same product gives the same bits.
    auto fn = [](void* ctx, const cplx* x, cplx* y) -> int {
        // The context is the CSR operator itself, so both runs perform the same products in the
        // same order.
        static_cast<const eng::Csr<cplx, std::int32_t>*>(ctx)->apply(x, y);
        return 0;
    };
    // The const_cast is needed only because the context is a plain void pointer; the callback
    // casts it back to a pointer to const and does not write through it.
    const eng::Callback<cplx> cb{fn, const_cast<eng::Csr<cplx, std::int32_t>*>(&csr)};
    // Room for 600 steps. The checks below need one record per step, so a setting that makes the
    // run longer needs a larger buffer.
    std::vector<eng::StepRecord> rec(600);
    eng::Hooks h;
    h.steps = rec.data();
    h.steps_capacity = static_cast<long>(rec.size());
    const eng::Stats a = eng::run<cplx>(csr, n, v.data(), w1.data(), 3.0, s);
    const eng::Stats b = eng::run<cplx>(cb, n, v.data(), w2.data(), 3.0, s, h);
    // The order of the conditions matters: rec[b.steps - 1] is read only after steps_recorded has
    // been found equal to steps. The hooks are passed to the second run only, so this also shows
    // that recording leaves the result unchanged.
    report(std::memcmp(w1.data(), w2.data(), sizeof(cplx) * n) == 0 && a.steps == b.steps &&
               b.steps_recorded == b.steps && rec[b.steps - 1].t == b.t_reached,
           "callback equals CSR, steps recorded", 0.0);
    double sum = 0.0;
    for (long k = 0; k < b.steps; ++k) sum += rec[k].err_loc;
    // Exact equality is meant: adding the same doubles from zero in step order gives the same
    // rounded sum.
    report(sum == b.sum_err, "step records sum to sum_err", std::fabs(sum - b.sum_err));

    // max_steps ends the run; w is right at t_reached.
    eng::Settings few = s;
    few.max_steps = 3;
    const eng::Stats lim = eng::run<cplx>(csr, n, v.data(), w1.data(), 3.0, few);
    // The reference is taken at the time reached, not at 3.0, since three steps are expected to
    // fall short of the end.
    report(lim.step_limit && lim.steps == 3 && rel_err(w1, dense_expv(A, lim.t_reached, v)) < 1e-8,
           "max_steps", 0.0);

    // A progress hook returning false stops the run at its first call, which
    // with no interval comes between the first step's columns: no step taken,
    // w = v.
    struct Seen {
        // Filled by the progress hooks through progress_ctx. Two runs share the object: calls
        // belongs to the first, calls_after_two to the second, and t is overwritten by both.
        long calls = 0, calls_after_two = 0;
        double t = 0.0;
    } seen;
    eng::Hooks stop;
    stop.progress_interval = 0.0;
    stop.progress_ctx = &seen;
    stop.progress = [](void* ctx, double t, long) {
        auto* p = static_cast<Seen*>(ctx);
        ++p->calls;
        p->t = t;
        return false;
    };
    const eng::Stats in = eng::run<cplx>(csr, n, v.data(), w1.data(), 3.0, s, stop);
    report(in.interrupted && seen.calls == 1 && in.steps == 0 && in.t_reached == 0.0 && seen.t == 0.0 &&
               std::memcmp(w1.data(), v.data(), sizeof(cplx) * n) == 0,
           "progress stops the run in its first step", 0.0);

    // Stopped between the columns of the third step (the second call after
    // two accepted steps; the first is between the steps): w and the time
    // are those of two steps, bit for bit.
    eng::Hooks mid = stop;
    mid.progress_ctx = &seen;
    mid.progress = [](void* ctx, double t, long steps) {
        auto* p = static_cast<Seen*>(ctx);
        p->t = t;
        // The && keeps the counter still while steps is 0 or 1. With two steps accepted, the first
        // call raises it to 1 and returns true; the second raises it to 2 and returns false, which
        // stops the run.
        return !(steps == 2 && ++p->calls_after_two == 2);
    };
    // The reference is the same run ended by the step limit after two steps, so both should hold
    // the same state.
    eng::Settings two = s;
    two.max_steps = 2;
    const eng::Stats cut = eng::run<cplx>(csr, n, v.data(), w1.data(), 3.0, s, mid);
    const eng::Stats ref2 = eng::run<cplx>(csr, n, v.data(), w2.data(), 3.0, two);
    // More products than in the two-step run prove that the third step had begun; equal bytes in w
    // prove that its unfinished work left no trace.
    report(cut.interrupted && !cut.step_limit && cut.steps == 2 && ref2.step_limit &&
               cut.t_reached == ref2.t_reached && seen.t == cut.t_reached && cut.products > ref2.products &&
               std::memcmp(w1.data(), w2.data(), sizeof(cplx) * n) == 0,
           "progress stops the run between columns", 0.0);

    // A failing callback abandons the run.
    const eng::Callback<cplx> bad{[](void*, const cplx*, cplx*) -> int { return 1; }, nullptr};
    bool thrown = false;
    try {
        // Any other exception type passes this handler and ends up in main, which reports it and
        // stops the remaining checks.
        eng::run<cplx>(bad, n, v.data(), w1.data(), 1.0, s);
    } catch (const eng::OperatorFailed&) {
        thrown = true;
    }
    report(thrown, "failing callback throws OperatorFailed", 0.0);

    // Refusals: too large a workspace (counted before allocating), a column
    // out of range, a Lanczos run without a shape.
    thrown = false;
    // Only the copy is changed; s is still used by the checks that follow.
    eng::Settings huge = s;
    huge.m = 1 << 30;
    try {
        std::vector<cplx> big(1);
        const eng::Callback<cplx> ok{fn, const_cast<eng::Csr<cplx, std::int32_t>*>(&csr)};
        // 2^40 rows by 2^30 columns are 2^70 basis entries, beyond any 64-bit count. The vector
        // holds a single entry, so the refusal has to come before v or w is touched.
        eng::run<cplx>(ok, std::int64_t(1) << 40, big.data(), big.data(), 1.0, huge);
    } catch (const eng::WorkspaceTooLarge& e) {
        thrown = e.bytes() == eng::workspace_bytes(std::int64_t(1) << 40, 1 << 30, eng::BasisKind::arnoldi, true);
    }
    report(thrown, "workspace too large", 0.0);
    std::vector<std::int32_t> bad_idx = c.idx32;
    // Valid columns are 0 to n - 1 = 47, so 48 is the smallest index out of range. Placing it last
    // means that the whole index array has to be examined.
    bad_idx.back() = n;
    const eng::Csr<cplx, std::int32_t> out{n, c.indptr.data(), bad_idx.data(), c.val.data()};
    thrown = false;
    try {
        eng::run<cplx>(out, n, v.data(), w1.data(), 1.0, s);
    } catch (const std::invalid_argument&) {
        thrown = true;
    }
    report(thrown, "column out of range refused", 0.0);
    eng::Settings lz = s;
    // The shape is left at its default, which does not allow the short recurrence.
    lz.basis = eng::BasisKind::lanczos;
    thrown = false;
    try {
        eng::run<cplx>(csr, n, v.data(), w1.data(), 1.0, lz);
    } catch (const std::invalid_argument&) {
        thrown = true;
    }
    report(thrown, "lanczos without shape refused", 0.0);

    // A null operator: exp(t*0)*v = v.
    std::vector<std::int64_t> zp(n + 1, 0);
    const eng::Csr<double, std::int32_t> zero{n, zp.data(), nullptr, nullptr};
    const eng::Stats z = eng::run<cplx>(zero, n, v.data(), w1.data(), 2.0, s);
    // Since A*v = 0, the Krylov space is spanned by v alone: the run must report a breakdown at
    // dimension 1 and return v unchanged.
    report(w1 == v && z.breakdown && z.krylov_dim == 1, "null operator gives v", 0.0);
    // Shapes found from the entries.
    {
        // Both hermitian calls use seed 5, so K is -i times H.
        Dense<cplx> H = hermitian(30, 5), K = times(hermitian(30, 5), cplx(0.0, -1.0)), G = nonnormal(30, 5);
        Dense<double> L = laplacian(30), S = skew(30, 6);
        auto shape_of = [](auto& M) {
            // d owns the arrays that the operator views, so it has to stay alive until
            // detect_shape returns.
            auto d = to_csr(M);
            using V = typename std::decay_t<decltype(M.a)>::value_type;
            return eng::detect_shape(eng::Csr<V, std::int64_t>{M.n, d.indptr.data(), d.idx64.data(), d.val.data()});
        };
        Dense<cplx> Hp = H;
        Hp(3, 7) += cplx(1e-15, 0.0);  // one entry off: general
        // A real symmetric matrix must be found hermitian. A real skew matrix fits both skew
        // shapes, and minus_i_hermitian is the expected answer.
        report(shape_of(H) == eng::Shape::hermitian && shape_of(K) == eng::Shape::minus_i_hermitian &&
                   shape_of(G) == eng::Shape::general && shape_of(L) == eng::Shape::hermitian &&
                   shape_of(S) == eng::Shape::minus_i_hermitian && shape_of(Hp) == eng::Shape::general,
               "detect_shape", 0.0);
    }
    std::printf("hooks and errors checked\n");
}

// Eight threads at once, each on its own matrix and instance, repeatedly:
// every result equal, bit for bit, to the same run alone.
void threads() {
    const int n = 300, kThreads = 8, kRounds = 20;
    // All that one thread uses, apart from its own output vector. alone is written before the
    // threads start and only read afterwards; ok is written by the owning thread alone.
    struct Job {
        Dense<cplx> A{1};
        CsrData<cplx> c;
        std::vector<cplx> v, alone;
        eng::Settings s;
        bool ok = true;
    };
    std::vector<Job> jobs(kThreads);
    for (int k = 0; k < kThreads; ++k) {
        Job& j = jobs[k];
        // Odd jobs get -i times a Hermitian matrix and run Lanczos, even ones a general matrix and
        // run Arnoldi, so both kinds overlap in time.
        j.A = k % 2 ? times(hermitian(n, 10 + k), cplx(0.0, -1.0)) : nonnormal(n, 20 + k);
        j.c = to_csr(j.A);
        j.v.assign(n, cplx(1.0, 0.1 * k));
        // Dimensions 10, 13, up to 31: workspaces of different sizes make any sharing between
        // threads more likely to show.
        j.s.m = 10 + 3 * k;
        j.s.tol = 1e-9;
        j.s.anorm = norm1(j.A);
        if (k % 2) {
            j.s.basis = eng::BasisKind::lanczos;
            j.s.shape = eng::Shape::minus_i_hermitian;
        }
        // Jobs 1 and 5 use the relative norm, so Lanczos runs with both norms.
        if (k % 4 == 1) j.s.norm = eng::NormKind::relative;
        j.alone.resize(n);
        const eng::Csr<cplx, std::int64_t> op{n, j.c.indptr.data(), j.c.idx64.data(), j.c.val.data()};
        // This reference must be complete before any thread starts, since every later comparison
        // is against it.
        eng::run<cplx>(op, n, j.v.data(), j.alone.data(), 2.0, j.s);
    }
    // The same runs again one after the other: a difference here is not the
    // threads' doing.
    for (int k = 0; k < kThreads; ++k) {
        Job& j = jobs[k];
        const eng::Csr<cplx, std::int64_t> op{n, j.c.indptr.data(), j.c.idx64.data(), j.c.val.data()};
        std::vector<cplx> w(n);
        eng::run<cplx>(op, n, j.v.data(), w.data(), 2.0, j.s);
        report(std::memcmp(w.data(), j.alone.data(), sizeof(cplx) * n) == 0,
               "repeat alone, job " + std::to_string(k), rel_err(w, j.alone));
    }
    std::vector<std::thread> pool;
    // k is captured by value because the loop changes it while threads run. jobs is captured by
    // reference, so the vector must not be resized before the join.
    for (int k = 0; k < kThreads; ++k)
        pool.emplace_back([&jobs, k, n] {
            Job& j = jobs[k];
            const eng::Csr<cplx, std::int64_t> op{n, j.c.indptr.data(), j.c.idx64.data(), j.c.val.data()};
            std::vector<cplx> w(n);
            for (int r = 0; r < kRounds; ++r) {
                eng::run<cplx>(op, n, j.v.data(), w.data(), 2.0, j.s);
                if (std::memcmp(w.data(), j.alone.data(), sizeof(cplx) * n) != 0) {
                    // Printed for the first differing round of a job only, as ok is cleared right
                    // after. The remaining rounds still run to keep the load on the other threads.
                    if (j.ok) std::printf("job %d round %d: relative difference %.3e\n", k, r, rel_err(w, j.alone));
                    j.ok = false;
                }
            }
        });
    // Joining first makes the threads' writes to ok visible here; reading the flags earlier would
    // be a data race.
    for (auto& t : pool) t.join();
    int bad = 0;
    for (const Job& j : jobs) bad += j.ok ? 0 : 1;
    report(bad == 0, "threads: " + std::to_string(bad) + " of 8 differ", bad);
    std::printf("%d threads x %d runs: %s\n", kThreads, kRounds, bad ? "DIFFER" : "all equal to the runs alone");
}

// Grcar's matrix: -1 on the subdiagonal, 1 on the diagonal and the first k
// superdiagonals (far from normal: its eigenvalues are very sensitive).
Dense<double> grcar(int n, int k = 3) {
    Dense<double> G(n);
    for (int i = 0; i < n; ++i) {
        if (i > 0) G(i, i - 1) = -1.0;
        // The second condition cuts the band at the right edge: with n = 5 and k = 3, row 3 gets
        // only columns 3 and 4.
        for (int d = 0; d <= k && i + d < n; ++d) G(i, i + d) = 1.0;
    }
    return G;
}

// (u_xx + u_yy) - peclet*(u_x + u_y) on the unit square, k*k interior points,
// upwind first differences.
Dense<double> upwind_convection_diffusion(int k, double peclet) {
    // One unknown per interior point, so k = 40 gives order 1600 and the dense matrix holds 2.56
    // million entries.
    const int n = k * k;
    const double h = 1.0 / (k + 1);
    Dense<double> A(n);
    for (int y = 0; y < k; ++y)
        for (int x = 0; x < k; ++x) {
            // x runs fastest, so the neighbours in x are at i - 1 and i + 1 and those in y at i -
            // k and i + k. Neighbours on the boundary are left out, which amounts to zero boundary
            // values.
            const int i = x + k * y;
            // For k = 40 and peclet = 1000, 1/h^2 = 1681 and peclet/h = 41000: the diagonal is
            // -88724, the upstream entries 42681 and the downstream ones 1681. An inner row sums
            // to zero, while the imbalance across the diagonal makes the matrix far from normal.
            A(i, i) = -4.0 / (h * h) - 2.0 * peclet / h;
            if (x > 0) A(i, i - 1) = 1.0 / (h * h) + peclet / h;
            if (x + 1 < k) A(i, i + 1) = 1.0 / (h * h);
            if (y > 0) A(i, i - k) = 1.0 / (h * h) + peclet / h;
            if (y + 1 < k) A(i, i + k) = 1.0 / (h * h);
        }
    return A;
}

// The Arnoldi basis built by Arnoldi::build on LocalSpace, m columns without
// breakdown, on matrices far from normal: the columns orthonormal,
// ||V' V - I||_F <= 2e-12, and the Arnoldi relation
// ||A V(:, 1:m) - V(:, 1:m+1) H||_F <= 1e-14 ||A||_F (a coefficient taken
// against the wrong vector, or conjugated on the wrong side, breaks either).
template <class S>
void basis_orthogonality(const std::string& name, Dense<S> A, int m) {
    const int n = A.n;
    CsrData<S> c = to_csr(A);
    const eng::Csr<S, std::int32_t> op{n, c.indptr.data(), c.idx32.data(), c.val.data()};
    // m + 1 columns of V are examined below; the storage has room for m + 2.
    std::vector<S> V(static_cast<size_t>(n) * (m + 2)), v(n);
    std::mt19937 gen(11);
    std::normal_distribution<double> g;
    for (int i = 0; i < n; ++i) {
        if constexpr (std::is_same<S, cplx>::value) {
            v[i] = cplx(g(gen), g(gen));
        } else {
            v[i] = g(gen);
        }
    }
    const long ldh = m + 2;
    // Small arrays of the basis, sized from ldh: for m = 30, ldh = 32 and 5*1024 + 7 = 5127
    // entries. basis and space work on these vectors, so all of them must outlive both.
    std::vector<S> small(static_cast<size_t>(5 * ldh * ldh + 7));
    std::vector<int> ipiv(static_cast<size_t>(ldh));
    eng::Arnoldi<S> basis(m, small.data(), static_cast<long>(small.size()), ipiv.data());
    const eng::LocalSpace<S> space(n, V.data());
    // start takes the norm of v as an argument, so it is formed here first.
    double v_norm = 0.0;
    for (const S& x : v) v_norm += std::norm(x);
    basis.start(space, v.data(), std::sqrt(v_norm));
    long products = 0;
    // The first predicate holds only for a subdiagonal entry of exactly 0 and the others always
    // return false, so no callback asks build to end before column m.
    const eng::BuildResult r = basis.build(
        op, space, [](int, double h_sub) { return h_sub == 0.0; }, [] { return false; },
        eng::dimension_check([](int) { return false; }, [](int, double, double) { return false; }), products);
    double orth = 0.0, res = 0.0, a_norm = 0.0;
    // Columns are numbered from 1. The check includes column m + 1, which the Arnoldi relation
    // also uses.
    for (int i = 1; i <= m + 1; ++i)
        for (int j = 1; j <= m + 1; ++j) {
            S d = S(0.0);
            for (int k = 0; k < n; ++k) {
                // The conjugate belongs on the left factor. The real case is compiled separately
                // because std::conj of a double returns a complex value, which cannot be added to
                // a double.
                if constexpr (std::is_same<S, cplx>::value) {
                    d += std::conj(space.column(i)[k]) * space.column(j)[k];
                } else {
                    d += space.column(i)[k] * space.column(j)[k];
                }
            }
            orth += std::norm(d - S(i == j ? 1.0 : 0.0));
        }
    for (const S& x : A.a) a_norm += std::norm(x);
    std::vector<S> av(n);
    for (int j = 1; j <= m; ++j) {
        // av starts as A times column j. Column j of H ends at row j + 1, so subtracting those j +
        // 1 terms should leave only rounding error.
        op.apply(space.column(j), av.data());
        for (int i = 1; i <= j + 1; ++i) {
            const S h = basis.projected(i, j);
            for (int k = 0; k < n; ++k) av[k] -= h * space.column(i)[k];
        }
        for (const S& x : av) res += std::norm(x);
    }
    orth = std::sqrt(orth);
    // Both sums are still squared here, so one square root gives the ratio of the Frobenius norms.
    res = std::sqrt(res / a_norm);
    // The product count shows that all m columns were built, with one further product. NaN in
    // either measure fails its comparison.
    const bool ok = !r.breakdown && products == m + 1 && orth <= 2e-12 && res <= 1e-14;
    report(ok, "Arnoldi basis " + name + " m=" + std::to_string(m), std::max(orth, res));
    std::printf("Arnoldi basis %-26s m=%d: ||V'V - I||_F %.1e, ||AV - VH||_F/||A||_F %.1e\n", name.c_str(), m, orth,
                res);
}

}  // namespace

int main() {
    // This has to precede the first BLAS call: the bit-for-bit checks need each product summed the
    // same way every time.
    krylom::blas::hold_to_one_thread();  // the BLAS serial, as in the modules
    try {
        const int n = 48;
        {
            Dense<double> L = laplacian(n);
            // The dimensions go from 1 through n - 1 and n to beyond the matrix order, where the
            // basis cannot reach m columns.
            families_for<double>("laplacian real", L, ones<double>(n), 2.0, eng::Shape::hermitian,
                                 {1, 2, 5, 20, n - 1, n, n + 5});
            // The negative time runs the engine backwards, so the solution grows instead of
            // decaying.
            families_for<cplx>("laplacian complex", as<cplx>(L), ones<cplx>(n), -0.5, eng::Shape::hermitian,
                               {3, 30});
        }
        {
            Dense<cplx> H = hermitian(n, 1);
            families_for<cplx>("hermitian", H, ones<cplx>(n), 1.5, eng::Shape::hermitian, {4, 25});
            families_for<cplx>("-i hermitian", times(H, cplx(0.0, -1.0)), ones<cplx>(n), 6.0,
                               eng::Shape::minus_i_hermitian, {1, 2, 6, 30});
            families_for<cplx>("+i hermitian", times(H, cplx(0.0, 1.0)), ones<cplx>(n), -3.0,
                               eng::Shape::plus_i_hermitian, {6, 30});
        }
        {
            Dense<double> K = skew(n, 3);
            families_for<double>("real skew", K, ones<double>(n), 4.0, eng::Shape::minus_i_hermitian, {5, 30});
            // The same matrix and time under the opposite shape must give the same answer.
            families_for<double>("real skew as +ih", K, ones<double>(n), 4.0, eng::Shape::plus_i_hermitian, {12});
        }
        {
            // w decays by a factor of about 1e-9 over the interval: the
            // relative norm keeps its accuracy relative to ||w||.
            Dense<double> D = laplacian(n);
            // Subtracting the identity multiplies the solution by exp(-t), about 2e-9 at t = 20,
            // on top of the decay of the Laplacian itself.
            for (int i = 0; i < n; ++i) D(i, i) = D(i, i) - 1.0;
            const double t = 20.0;
            auto c = to_csr(D);
            std::vector<double> v = ones<double>(n), w(n);
            const std::vector<double> ref = dense_expv(D, t, v);
            for (auto b : {eng::BasisKind::arnoldi, eng::BasisKind::lanczos}) {
                eng::Settings s = settings<double>(20, norm1(D), b, eng::NormKind::relative, eng::Shape::hermitian);
                s.tol = 1e-12;
                const eng::Stats st = eng::run<double>(
                    eng::Csr<double, std::int32_t>{n, c.indptr.data(), c.idx32.data(), c.val.data()}, n, v.data(),
                    w.data(), t, s);
                const double err = rel_err(w, ref);
                // The second condition limits the largest relative local error to 1.2 * tol per
                // unit of step length: a largest step of 0.5 allows 6e-13. The factor 1.0001
                // leaves room for rounding.
                report(err < 1e-8 && st.err_rel_max <= 1.2 * st.max_step * s.tol * 1.0001 + 1e-30,
                       "decay, relative norm", err);
                std::printf("%-22s relative error %.2e (||w||/||v|| = %.1e, steps %ld)\n",
                            b == eng::BasisKind::arnoldi ? "decay arnoldi" : "decay lanczos", err, st.final_ratio,
                            st.steps);
            }
        }
        families_for<cplx>("non-normal", nonnormal(n, 4), ones<cplx>(n), 1.0, eng::Shape::general, {1, 5, 30});
        families_for<double>("markov", markov(n, 5), ones<double>(n), 20.0, eng::Shape::general, {4, 30});
        families_for<double>("nilpotent", shift(n), ones<double>(n), 1.0, eng::Shape::general, {10, n - 1});
        {
            // v in an invariant subspace of dimension 3: a breakdown at column 3.
            Dense<double> D(n);
            for (int i = 0; i < n; ++i) D(i, i) = -0.1 * (i + 1);
            std::vector<double> v(n, 0.0);
            // The three components belong to the distinct eigenvalues -0.1, -0.6 and -1.0. With m
            // = 3 the space fills exactly; with m = 10 the run must notice the breakdown and stop
            // early.
            v[0] = v[5] = v[9] = 1.0;
            families_for<double>("breakdown", D, v, 3.0, eng::Shape::hermitian, {3, 10});
        }
        for (int small : {1, 2, 3, 5}) {
            Dense<double> L = laplacian(small);
            // Without this uneven diagonal both the matrix and the vector of ones would be
            // symmetric under reversal, and the Krylov space would stop at about half the order: 3
            // instead of 5 for n = 5.
            for (int i = 0; i < small; ++i) L(i, i) = L(i, i) - 0.3 * i;
            // std::max keeps the dimension at 1 for order 1, which then runs m = 1 twice; order 5
            // runs 4 and 5.
            families_for<double>("small n=" + std::to_string(small), L, ones<double>(small), 1.0,
                                 eng::Shape::hermitian, {std::max(1, small - 1), small});
        }
        {
            Dense<double> G = grcar(200);
            // A factor of modulus 1 keeps the Frobenius norm but makes the coefficients truly
            // complex. With real data a conjugate on the wrong side would go unnoticed.
            const Dense<cplx> rotated = times(as<cplx>(G), std::polar(1.0, 0.6283185307179586));
            const Dense<double> cd = upwind_convection_diffusion(40, 1000.0);
            for (int m : {30, 45, 60}) {
                basis_orthogonality<double>("grcar n=200", G, m);
                basis_orthogonality<cplx>("e^(i pi/5) grcar n=200", rotated, m);
                basis_orthogonality<double>("upwind cd Pe=1000 k=40", cd, m);
            }
        }
        hooks_and_errors();
        threads();
        {
            Dense<cplx> A = nonnormal(40, 9);
            bit_for_bit(A, 1.0, 20, 1e-10);
            // A negative time with a small dimension and looser tolerance, so the comparison also
            // covers a run that goes backwards.
            bit_for_bit(A, -2.5, 5, 1e-7);
            Dense<cplx> H = times(hermitian(60, 2), cplx(0.0, -1.0));
            bit_for_bit(H, 10.0, 12, 1e-12);
        }
    } catch (const std::exception& e) {
        // An exception skips all checks after it and returns 1 whatever failures holds.
        std::printf("FAIL exception: %s\n", e.what());
        return 1;
    }
    // The extra argument is ignored when the chosen format has no conversion in it.
    std::printf(failures ? "%d failures\n" : "all passed\n", failures);
    // Returned as 0 or 1, not as the count: where an exit status keeps only eight bits, 256
    // failures would read as success.
    return failures ? 1 : 0;
}
