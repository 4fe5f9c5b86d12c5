// Times one benchmark problem natively: the integrator called directly (no
// Python), and the kernels its run consists of, measured alone with the run's
// own counts. The ratio of the two is the efficiency of the integrator.
//
//   kernel_floor PROBLEM_FILE REPETITIONS
//
// PROBLEM_FILE (little-endian, written by bench/run.py):
//   int32 n, nz, m; float64 t, tol, anorm;
//   complex128 a[nz]; int32 ia[nz], ja[nz] (1-based); complex128 v[n].
//
// The integrator is run as the benchmark's Python driver runs it: when the
// 500-step limit ends a call short of t, the next call continues from w over
// the time left. Its statistics (summed over the calls) fix the kernel
// sequence that is then replayed on a workspace of the same layout, through
// the integrator's own basis stage (engine::Arnoldi::build, with operator and
// space wrapped in timers when the kernel groups are timed apart):
//   per step: m products through the row view, j dotc/axpy pairs for column
//   j = 1..m, one nrm2 and one dscal per column, the extra product and its
//   nrm2, one zgemv n x (m+1) and the nrm2 of w;
//   per exponential: zgpadm of order m+2, the squarings distributed over the
//   calls so that their total equals the run's.
// A happy breakdown step replays mbrkdwn columns, no extra product and the
// order mbrkdwn. Output: key=value lines, times in seconds (medians).
//
//   kernel_floor --steps K M STEPS
//
// The cost of one step of each engine instance (Arnoldi and Lanczos, real and
// complex) on the 2-D Laplacian of a K x K grid (n = K^2, CSR) at Krylov
// dimension M: STEPS steps of a run that cannot end sooner, timed, divided.
//
//   kernel_floor --small M REPETITIONS
//
// The small exponential of a Lanczos tridiagonal of order M two ways: the
// engine's eigendecomposition (first attempt of a step, and each further
// attempt) against the Pade approximant of the augmented matrix of order
// M+2, real (Hermitian A) and complex (A = -i*H), with their difference.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "../src/common/blas.hpp"
#include "../src/common/lapack_stev.hpp"
#include "../src/numeric/cmat.hpp"
#include "../src/numeric/engine/basis_arnoldi.hpp"
#include "../src/numeric/engine/basis_lanczos.hpp"
#include "../src/numeric/engine/engine.hpp"
#include "../src/numeric/engine/limits.hpp"
#include "../src/numeric/engine/operators.hpp"
#include "../src/numeric/engine/space.hpp"
#include "../src/numeric/expm.hpp"
#include "../src/numeric/integrator.hpp"
#include "../src/numeric/rowview.hpp"

using krylom::cplx;
using krylom::kStepLimit;
namespace eng = krylom::engine;

namespace {

struct Problem {
    int n = 0, nz = 0, m = 0;
    double t = 0, tol = 0, anorm = 0;
    std::vector<cplx> v;
};

template <class T>
void read_into(std::ifstream& in, T* dst, std::size_t count) {
    in.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(sizeof(T) * count));
}

// Reads the problem file and fills the store.
bool load(const char* path, Problem& p) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::int32_t head[3];
    double reals[3];
    read_into(in, head, 3);
    read_into(in, reals, 3);
    p.n = head[0];
    p.nz = head[1];
    p.m = head[2];
    p.t = reals[0];
    p.tol = reals[1];
    p.anorm = reals[2];
    if (!in || p.nz < 0 || p.nz > krylom::kCapacity || p.n < 2 || p.m < 1 || p.m >= p.n) return false;
    read_into(in, krylom::cmat.a, static_cast<std::size_t>(p.nz));
    read_into(in, krylom::cmat.ia, static_cast<std::size_t>(p.nz));
    read_into(in, krylom::cmat.ja, static_cast<std::size_t>(p.nz));
    krylom::cmat.nz = p.nz;
    krylom::cmat.n = p.n;
    p.v.resize(static_cast<std::size_t>(p.n));
    read_into(in, p.v.data(), p.v.size());
    if (!in) return false;
    for (int k = 0; k < p.nz; ++k)
        if (krylom::cmat.ia[k] < 1 || krylom::cmat.ia[k] > p.n || krylom::cmat.ja[k] < 1 ||
            krylom::cmat.ja[k] > p.n)
            return false;
    return true;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    const std::size_t h = x.size() / 2;
    return x.size() % 2 ? x[h] : 0.5 * (x[h - 1] + x[h]);
}

// Statistics of a whole run, summed over its calls.
struct Counts {
    long products = 0, exponentials = 0, squarings = 0, steps = 0, rejections = 0;
    int breakdown = 0, mbrkdwn = 0, calls = 0;
};

struct Integrator {
    const Problem& p;
    std::vector<cplx> w, v, wsp;
    std::vector<int> iwsp;
    explicit Integrator(const Problem& problem)
        : p(problem),
          w(static_cast<std::size_t>(p.n)),
          v(static_cast<std::size_t>(p.n)),
          wsp(static_cast<std::size_t>(krylom::krylom_wsp_length(p.n, p.m))),
          iwsp(static_cast<std::size_t>(krylom::krylom_iwsp_length(p.m))) {}

    // One run over [0, t], continued after the step limit as the Python
    // driver does.
    Counts run() {
        Counts c;
        v = p.v;
        double left = p.t;
        for (;;) {
            double tol = p.tol;
            int iflag = 0;
            krylom::krylom(p.n, p.m, left, v.data(), w.data(), tol, p.anorm, wsp.data(),
                           static_cast<int>(wsp.size()), iwsp.data(), static_cast<int>(iwsp.size()), 0,
                           iflag);
            ++c.calls;
            c.products += iwsp[0];
            c.exponentials += iwsp[1];
            c.squarings += iwsp[2];
            c.steps += iwsp[3];
            c.rejections += iwsp[4];
            c.breakdown |= iwsp[5];
            c.mbrkdwn = iwsp[6];
            const double reached = wsp[7].real();
            if (!(iwsp[3] == kStepLimit && std::fabs(reached) < std::fabs(left))) break;
            left -= reached;
            std::swap(v, w);
        }
        return c;
    }
};

// The kernels of a run, replayed on a workspace laid out as the integrator's.
// With `timed`, each kernel group is timed apart (the clock reads then add to
// the total, so the total comes from an untimed replay).
// Operator and space wrapped so that each kernel group is timed on its own:
// products, Gram-Schmidt (dotc, axpy), norms and scaling (nrm2, scal).
struct Timers {
    double products = 0, gs = 0, norms = 0;
};

template <bool timed>
struct TimedRows {
    eng::StoreRows rows;
    Timers* timers;
    void prepare() const {}
    void apply(const cplx* x, cplx* y) const {
        const double t0 = timed ? now() : 0.0;
        rows.apply(x, y);
        if (timed) timers->products += now() - t0;
    }
};

template <bool timed>
struct TimedSpace : eng::LocalSpace<cplx> {
    Timers* timers;
    TimedSpace(std::int64_t n, cplx* basis, Timers* t) : eng::LocalSpace<cplx>(n, basis), timers(t) {}
    template <class F>
    auto timed_call(double& into, F&& f) const {
        const double t0 = timed ? now() : 0.0;
        auto r = f();
        if (timed) into += now() - t0;
        return r;
    }
    cplx dotc(const cplx* x, const cplx* y) const {
        return timed_call(timers->gs, [&] { return eng::LocalSpace<cplx>::dotc(x, y); });
    }
    void axpy(cplx a, const cplx* x, cplx* y) const {
        timed_call(timers->gs, [&] { eng::LocalSpace<cplx>::axpy(a, x, y); return 0; });
    }
    double nrm2(const cplx* x) const {
        return timed_call(timers->norms, [&] { return eng::LocalSpace<cplx>::nrm2(x); });
    }
    void scal(double a, cplx* x) const {
        timed_call(timers->norms, [&] { eng::LocalSpace<cplx>::scal(a, x); return 0; });
    }
};

struct Floor {
    const Problem& p;
    const Counts& c;
    int n, m, ldh;
    std::vector<cplx> wsp, w, f;
    std::vector<int> ipiv;
    eng::Arnoldi<cplx> basis;
    long exps_done = 0, squarings_done = 0;
    Timers timers;
    double t_gemv = 0, t_expm = 0;

    Floor(const Problem& problem, const Counts& counts)
        : p(problem), c(counts), n(p.n), m(p.m), ldh(p.m + 2),
          wsp(static_cast<std::size_t>(krylom::krylom_wsp_length(p.n, p.m))),
          w(p.v), f(static_cast<std::size_t>(p.m + 1)), ipiv(static_cast<std::size_t>(ldh)),
          basis(m, H(), static_cast<long>(wsp.size()) - static_cast<long>(n) * (m + 2), ipiv.data(), false) {}

    cplx* H() { return wsp.data() + static_cast<std::size_t>(n) * (m + 2); }
    cplx& Hij(int i, int j) { return H()[(i - 1) + static_cast<std::size_t>(j - 1) * ldh]; }

    template <bool timed>
    static double clock() { return timed ? now() : 0.0; }

    // One Krylov step of `cols` columns by the integrator's basis stage, with
    // the extra product when `extra` (else a breakdown forced at column
    // `cols`), so that the exponentials work on a genuine Hessenberg matrix
    // of this problem.
    template <bool timed>
    void step(int cols, bool extra) {
        const TimedSpace<timed> space(n, wsp.data(), &timers);
        const TimedRows<timed> op{eng::StoreRows{&krylom::row_view, &krylom::cmat}, &timers};
        basis.start(space, w.data(), krylom::blas::nrm2(n, w.data()));
        long products = 0;
        basis.build(op, space, [&](int j, double) { return !extra && j == cols; }, products);
        // The update w := V(:, 1:k)*f and ||w||, with f the first unit
        // vector, so that the replay neither grows nor decays.
        const int k = extra ? m + 1 : cols;
        std::fill(f.begin(), f.end(), cplx(0.0, 0.0));
        f[0] = cplx(1.0, 0.0);
        const double t0 = clock<timed>();
        krylom::blas::gemv(n, k, cplx(1.0, 0.0), wsp.data(), n, f.data(), cplx(0.0, 0.0), w.data());
        krylom::blas::nrm2(n, w.data());
        t_gemv += clock<timed>() - t0;
    }

    // `count` exponentials of the current H at order h_order. The run's
    // squarings are spread over all its exponentials, q or q + 1 each, so
    // that their total is the run's.
    template <bool timed>
    void exponentials(long count, int dim, int augment) {
        const int h_order = dim + augment;
        // ||H(1:h, 1:h)||inf with the modulus, as zgpadm forms it.
        double hn = 0.0;
        for (int i = 1; i <= h_order; ++i) {
            double row = 0.0;
            for (int j = 1; j <= h_order; ++j) row += std::abs(Hij(i, j));
            hn = std::max(hn, row);
        }
        if (!(hn > 0.0)) hn = 1.0;
        const long total = std::max(1L, c.exponentials);
        const long q = c.squarings / total, r = c.squarings % total;
        for (long e = 0; e < count; ++e, ++exps_done) {
            const long want = q + (exps_done < r ? 1 : 0);
            // zgpadm squares max(0, trunc(log2(|t|*hn)) + 2) times.
            const double x = want >= 2 ? std::ldexp(1.5, static_cast<int>(want - 2)) : (want == 1 ? 0.375 : 0.1);
            const double t0 = clock<timed>();
            const int nsq = basis.exponential(x / hn, dim, augment);
            t_expm += clock<timed>() - t0;
            squarings_done += nsq;
        }
    }

    // The whole replay; returns its time.
    template <bool timed>
    double run() {
        timers = Timers();
        t_gemv = t_expm = 0;
        exps_done = squarings_done = 0;
        w = p.v;
        const double start = now();
        // A breakdown step is the last one and makes one exponential (it is
        // accepted without test); the other exponentials belong to the normal
        // steps, spread evenly over them.
        const long normal_steps = c.steps - (c.breakdown ? 1 : 0);
        const long exps = c.exponentials - (c.breakdown ? 1 : 0);
        for (long s = 0; s < normal_steps; ++s) {
            step<timed>(m, true);
            exponentials<timed>(exps / normal_steps + (s < exps % normal_steps ? 1 : 0), m, 2);
        }
        if (c.breakdown) {
            step<timed>(c.mbrkdwn, false);
            exponentials<timed>(1, c.mbrkdwn, 0);
        }
        return now() - start;
    }
};

// ---- --steps: the cost of one engine step per instance -------------------

// The 2-D Laplacian of a k x k grid (5-point stencil), CSR with 32-bit
// indices, values as the scalar V.
template <class V>
struct Laplacian2d {
    std::int64_t n;
    std::vector<std::int64_t> indptr;
    std::vector<std::int32_t> indices;
    std::vector<V> data;
    explicit Laplacian2d(int k) : n(static_cast<std::int64_t>(k) * k) {
        indptr.reserve(static_cast<std::size_t>(n) + 1);
        indptr.push_back(0);
        for (int r = 0; r < k; ++r)
            for (int q = 0; q < k; ++q) {
                const std::int64_t i = static_cast<std::int64_t>(r) * k + q;
                auto add = [&](std::int64_t j, double x) {
                    indices.push_back(static_cast<std::int32_t>(j));
                    data.push_back(V(x));
                };
                if (r > 0) add(i - k, 1.0);
                if (q > 0) add(i - 1, 1.0);
                add(i, -4.0);
                if (q + 1 < k) add(i + 1, 1.0);
                if (r + 1 < k) add(i + k, 1.0);
                indptr.push_back(static_cast<std::int64_t>(indices.size()));
            }
    }
    eng::Csr<V, std::int32_t> csr() const { return {n, indptr.data(), indices.data(), data.data()}; }
};

// Runs `steps` steps (the interval is far too long to end sooner) and
// returns seconds per step, with the run's statistics.
template <class S, class V>
double time_steps(const Laplacian2d<V>& A, int m, long steps, eng::BasisKind basis, eng::Shape shape,
                  eng::Stats& st) {
    std::vector<S> v(static_cast<std::size_t>(A.n)), w(static_cast<std::size_t>(A.n));
    for (std::int64_t i = 0; i < A.n; ++i) v[i] = S(1.0 + 0.5 * std::sin(0.001 * static_cast<double>(i)));
    eng::Settings s;
    s.m = m;
    s.tol = 1e-8;
    s.anorm = 8.0;
    s.basis = basis;
    s.shape = shape;
    s.max_steps = steps;
    const double t0 = now();
    st = eng::run<S>(A.csr(), A.n, v.data(), w.data(), 1e6, s);
    return (now() - t0) / static_cast<double>(st.steps);
}

int steps_mode(int k, int m, long steps) {
    const Laplacian2d<double> real(k);
    const Laplacian2d<cplx> cmplx(k);
    std::printf("n=%lld nnz=%lld m=%d steps=%ld\n", static_cast<long long>(real.n),
                static_cast<long long>(real.indptr.back()), m, steps);
    Laplacian2d<cplx> skew(k);  // A = -i*L: Lanczos with the complex small exponential
    for (cplx& x : skew.data) x = cplx(0.0, -x.real());
    using Run = std::function<double(long, eng::Stats&)>;
    const std::pair<const char*, Run> cases[] = {
        {"arnoldi_real", [&](long ss, eng::Stats& st) {
             return time_steps<double>(real, m, ss, eng::BasisKind::arnoldi, eng::Shape::general, st);
         }},
        {"lanczos_real", [&](long ss, eng::Stats& st) {
             return time_steps<double>(real, m, ss, eng::BasisKind::lanczos, eng::Shape::hermitian, st);
         }},
        {"arnoldi_complex", [&](long ss, eng::Stats& st) {
             return time_steps<cplx>(cmplx, m, ss, eng::BasisKind::arnoldi, eng::Shape::general, st);
         }},
        {"lanczos_complex", [&](long ss, eng::Stats& st) {
             return time_steps<cplx>(cmplx, m, ss, eng::BasisKind::lanczos, eng::Shape::hermitian, st);
         }},
        {"lanczos_complex_minus_ih", [&](long ss, eng::Stats& st) {
             return time_steps<cplx>(skew, m, ss, eng::BasisKind::lanczos, eng::Shape::minus_i_hermitian, st);
         }},
        {"arnoldi_complex_realdata", [&](long ss, eng::Stats& st) {
             return time_steps<cplx>(real, m, ss, eng::BasisKind::arnoldi, eng::Shape::general, st);
         }},
    };
    // One product alone, real and complex, for the split of a step's time.
    {
        std::vector<double> x(real.n, 1.0), y(real.n);
        std::vector<cplx> xc(real.n, cplx(1.0, 0.5)), yc(real.n);
        std::vector<double> tr, tc;
        for (int r = 0; r < 21; ++r) {
            double t0 = now();
            real.csr().apply(x.data(), y.data());
            tr.push_back(now() - t0);
            t0 = now();
            cmplx.csr().apply(xc.data(), yc.data());
            tc.push_back(now() - t0);
        }
        std::printf("product_real=%.6e product_complex=%.6e\n", median(tr), median(tc));
    }
    for (const auto& c : cases) {
        eng::Stats st;
        c.second(1, st);  // warm-up: pages of the workspace and the matrix
        const double per_step = c.second(steps, st);
        std::printf("%s step=%.6e products=%ld exponentials=%ld squarings=%ld workspace_bytes=%llu\n", c.first,
                    per_step, st.products / st.steps, st.exponentials, st.squarings,
                    static_cast<unsigned long long>(st.workspace_bytes));
    }
    return 0;
}

// ---- --small: the Lanczos small exponential two ways ----------------------

// The alternative to the engine's Pade: T = Q*Lambda*Q' by dstev, then
// F(j) = sum_i Q(j,i) f(tau*lambda_i) Q(1,i) with f = exp for j <= m, and for
// the error terms tau*beta_m*sum_i Q(m,i) phi_k(tau*lambda_i) Q(1,i), k = 1, 2.
struct EigExponential {
    int m;
    std::vector<double> lambda, off, q, work, g;
    explicit EigExponential(int order)
        : m(order), lambda(order), off(order), q(static_cast<std::size_t>(order) * order),
          work(2 * order), g(order) {}
    void decompose(const double* alpha, const double* beta) {
        std::copy(alpha, alpha + m, lambda.begin());
        std::copy(beta, beta + m - 1, off.begin());
        krylom::lapack::stev(m, lambda.data(), off.data(), q.data(), m, work.data());
    }
    static void phi12(double z, double& p1, double& p2) {
        if (std::fabs(z) < 0.5) {  // Taylor, where the closed forms cancel
            double a1 = 0.0, a2 = 0.0, f = 1.0;
            double fk[20];
            for (int k = 0; k < 20; ++k) fk[k] = (f /= (k + 1));  // 1/(k+1)!
            for (int k = 17; k >= 0; --k) {
                a1 = a1 * z + fk[k];
                a2 = a2 * z + fk[k + 1];
            }
            p1 = a1;
            p2 = a2;
            return;
        }
        p1 = std::expm1(z) / z;
        p2 = (p1 - 1.0) / z;
    }
    void apply(double tau, double beta_m, double* F) {
        for (int i = 0; i < m; ++i) g[i] = std::exp(tau * lambda[i]) * q[static_cast<std::size_t>(i) * m];
        for (int j = 0; j < m; ++j) {
            double s = 0.0;
            for (int i = 0; i < m; ++i) s += q[j + static_cast<std::size_t>(i) * m] * g[i];
            F[j] = s;
        }
        double s1 = 0.0, s2 = 0.0;
        for (int i = 0; i < m; ++i) {
            double p1, p2;
            phi12(tau * lambda[i], p1, p2);
            const double qq = q[(m - 1) + static_cast<std::size_t>(i) * m] * q[static_cast<std::size_t>(i) * m];
            s1 += qq * p1;
            s2 += qq * p2;
        }
        F[m] = tau * beta_m * s1;
        F[m + 1] = tau * tau * beta_m * s2;
    }
};

int small_mode(int m, int reps) {
    // A genuine tridiagonal: m Lanczos steps on the 2-D Laplacian of a 40 x 40
    // grid from a smooth start vector, through the engine's Lanczos basis.
    const Laplacian2d<double> A(40);
    const int n = static_cast<int>(A.n);
    const eng::WorkspaceLayout lay = eng::workspace_layout(n, m, eng::BasisKind::lanczos, false);
    std::vector<double> vectors(lay.vectors), small(lay.small), reals(lay.reals);
    std::vector<int> ipiv(lay.ints);
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = 1.0 + 0.3 * std::cos(0.1 * i);
    const eng::LocalSpace<double> space(n, vectors.data());
    eng::Lanczos<double> lz(m, 0, small.data(), static_cast<long>(small.size()), reals.data(), ipiv.data());
    lz.start(space, v.data(), krylom::blas::nrm2(n, v.data()));
    long products = 0;
    lz.build(A.csr(), space, [](int, double) { return false; }, products);
    const double* alpha = reals.data();
    const double* beta = reals.data() + m;
    const double tau = 0.5;  // ||tau*T|| about 4: a step of the heat problem

    // The engine's path: real Pade of order m+2 per attempt.
    std::vector<double> t_pade;
    for (int r = 0; r < reps; ++r) {
        const double t0 = now();
        lz.exponential(tau, m, 2);
        t_pade.push_back(now() - t0);
    }
    const std::vector<double> f_pade(lz.f(), lz.f() + m + 2);

    // The complex Pade the engine takes for A = -i*H: the same T as -i*T.
    const eng::WorkspaceLayout layc = eng::workspace_layout(n, m, eng::BasisKind::lanczos, true);
    std::vector<cplx> smallc(layc.small);
    std::vector<double> realsc(reals);
    eng::Lanczos<cplx> lzc(m, -1, smallc.data(), static_cast<long>(smallc.size()), realsc.data(), ipiv.data());
    std::vector<double> t_pade_c;
    for (int r = 0; r < reps; ++r) {
        const double t0 = now();
        lzc.exponential(tau, m, 2);
        t_pade_c.push_back(now() - t0);
    }

    // The eigendecomposition: first attempt of a step (decomposition and
    // sums) and a further attempt (sums only).
    EigExponential eig(m);
    std::vector<double> f_eig(m + 2), t_first, t_again;
    for (int r = 0; r < reps; ++r) {
        double t0 = now();
        eig.decompose(alpha, beta);
        eig.apply(tau, beta[m - 1], f_eig.data());
        t_first.push_back(now() - t0);
        t0 = now();
        eig.apply(0.9 * tau, beta[m - 1], f_eig.data());
        t_again.push_back(now() - t0);
    }
    eig.apply(tau, beta[m - 1], f_eig.data());
    double diff = 0.0;
    for (int i = 0; i < m + 1; ++i) diff = std::max(diff, std::fabs(f_eig[i] - f_pade[i]));
    std::printf("m=%d pade_real=%.3e pade_complex=%.3e eig_first=%.3e eig_again=%.3e max_diff_F=%.2e\n", m,
                median(t_pade), median(t_pade_c), median(t_first), median(t_again), diff);
    std::printf("  error terms F(m+1), F(m+2): pade %.6e %.6e, eig %.6e %.6e\n", f_pade[m], f_pade[m + 1],
                f_eig[m], f_eig[m + 1]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    krylom::blas::hold_to_one_thread();  // the BLAS serial, as in the modules
    if (argc == 5 && std::string(argv[1]) == "--steps")
        return steps_mode(std::atoi(argv[2]), std::atoi(argv[3]), std::atol(argv[4]));
    if (argc == 4 && std::string(argv[1]) == "--small") return small_mode(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc != 3) {
        std::fprintf(stderr, "usage: kernel_floor PROBLEM_FILE REPETITIONS\n");
        return 2;
    }
    Problem p;
    if (!load(argv[1], p)) {
        std::fprintf(stderr, "kernel_floor: cannot read a valid problem from %s\n", argv[1]);
        return 2;
    }
    const int reps = std::max(1, std::atoi(argv[2]));
    try {
        Integrator integ(p);
        const Counts c = integ.run();  // warm-up, and the counts
        std::vector<double> t_int;
        for (int r = 0; r < reps; ++r) {
            const double t0 = now();
            integ.run();
            t_int.push_back(now() - t0);
        }

        // The row view is built once per integrator call; the replay needs it
        // built for this store, and times its build apart.
        std::vector<double> t_build;
        for (int r = 0; r < reps; ++r) {
            const double t0 = now();
            krylom::row_view.build(krylom::cmat);
            t_build.push_back(now() - t0);
        }

        Floor floor(p, c);
        floor.run<false>();  // warm-up
        std::vector<double> t_floor, tp, tg, tn, tv, te;
        for (int r = 0; r < reps; ++r) t_floor.push_back(floor.run<false>());
        for (int r = 0; r < reps; ++r) {
            floor.run<true>();
            tp.push_back(floor.timers.products);
            tg.push_back(floor.timers.gs);
            tn.push_back(floor.timers.norms);
            tv.push_back(floor.t_gemv);
            te.push_back(floor.t_expm);
        }
        std::printf("calls=%d\nproducts=%ld\nexponentials=%ld\nsquarings=%ld\nsteps=%ld\n"
                    "rejections=%ld\nbreakdown=%d\nmbrkdwn=%d\nreplayed_squarings=%ld\n",
                    c.calls, c.products, c.exponentials, c.squarings, c.steps, c.rejections, c.breakdown,
                    c.mbrkdwn, floor.squarings_done);
        std::printf("integrator=%.9e\nfloor=%.9e\nfloor_products=%.9e\nfloor_gram_schmidt=%.9e\n"
                    "floor_norms=%.9e\nfloor_gemv=%.9e\nfloor_expm=%.9e\nrow_view_build=%.9e\n",
                    median(t_int), median(t_floor), median(tp), median(tg), median(tn), median(tv),
                    median(te), median(t_build));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kernel_floor: %s\n", e.what());
        return 1;
    }
    return 0;
}
