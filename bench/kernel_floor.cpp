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
// sequence that is then replayed on a workspace of the same layout:
//   per step: m products through the row view, j dotc/axpy pairs for column
//   j = 1..m, one nrm2 and one dscal per column, the extra product and its
//   nrm2, one zgemv n x (m+1) and the nrm2 of w;
//   per exponential: zgpadm of order m+2, the squarings distributed over the
//   calls so that their total equals the run's.
// A happy breakdown step replays mbrkdwn columns, no extra product and the
// order mbrkdwn. Output: key=value lines, times in seconds (medians).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "../src/common/blas.hpp"
#include "../src/numeric/cmat.hpp"
#include "../src/numeric/expm.hpp"
#include "../src/numeric/integrator.hpp"
#include "../src/numeric/rowview.hpp"

using krylom::cplx;

namespace {

constexpr int kStepLimit = 500;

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
          wsp(static_cast<std::size_t>(p.n) * (p.m + 2) + 5 * static_cast<std::size_t>(p.m + 2) * (p.m + 2) + 7),
          iwsp(static_cast<std::size_t>(std::max(p.m + 2, 7))) {}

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
struct Floor {
    const Problem& p;
    const Counts& c;
    int n, m, ldh;
    std::vector<cplx> wsp, w, f;
    std::vector<int> ipiv;
    long exps_done = 0, squarings_done = 0;
    double t_products = 0, t_gs = 0, t_norms = 0, t_gemv = 0, t_expm = 0;

    Floor(const Problem& problem, const Counts& counts)
        : p(problem), c(counts), n(p.n), m(p.m), ldh(p.m + 2),
          wsp(static_cast<std::size_t>(n) * (m + 2) + 5 * static_cast<std::size_t>(ldh) * ldh + 7),
          w(p.v), f(static_cast<std::size_t>(p.m + 1)), ipiv(static_cast<std::size_t>(ldh)) {}

    cplx* V(int j) { return wsp.data() + static_cast<std::size_t>(j - 1) * n; }
    cplx* H() { return wsp.data() + static_cast<std::size_t>(n) * (m + 2); }
    cplx& Hij(int i, int j) { return H()[(i - 1) + static_cast<std::size_t>(j - 1) * ldh]; }

    template <bool timed>
    static double clock() { return timed ? now() : 0.0; }

    // One Krylov step of `cols` columns, with the extra product when `extra`.
    // H is filled as the integrator fills it, so that the exponentials work
    // on a genuine Hessenberg matrix of this problem.
    template <bool timed>
    void step(int cols, bool extra) {
        const double inv = 1.0 / krylom::blas::nrm2(n, w.data());
        for (int i = 0; i < n; ++i) V(1)[i] = krylom::scale(inv, w[i]);
        std::fill(H(), H() + static_cast<std::size_t>(ldh) * ldh, cplx(0.0, 0.0));
        for (int j = 1; j <= cols; ++j) {
            cplx* const y = V(j + 1);
            const double t0 = clock<timed>();
            krylom::row_view.apply(V(j), y);
            const double t1 = clock<timed>();
            for (int i = 1; i <= j; ++i) {
                const cplx h = krylom::blas::dotc(n, V(i), y);
                krylom::blas::axpy(n, -h, V(i), y);
                Hij(i, j) = h;
            }
            const double t2 = clock<timed>();
            const double h_sub = krylom::blas::nrm2(n, y);
            Hij(j + 1, j) = cplx(h_sub, 0.0);
            // A vanishing vector is left as it is: the replay keeps its sizes.
            if (h_sub > 0.0) krylom::blas::dscal(n, 1.0 / h_sub, y);
            const double t3 = clock<timed>();
            t_products += t1 - t0;
            t_gs += t2 - t1;
            t_norms += t3 - t2;
        }
        if (extra) {
            const double t0 = clock<timed>();
            krylom::row_view.apply(V(m + 1), V(m + 2));
            const double t1 = clock<timed>();
            krylom::blas::nrm2(n, V(m + 2));
            const double t2 = clock<timed>();
            t_products += t1 - t0;
            t_norms += t2 - t1;
        }
        Hij(m + 2, m + 1) = cplx(1.0, 0.0);
        // The update w := V(:, 1:k)*f and ||w||, with f the first unit
        // vector, so that the replay neither grows nor decays.
        const int k = extra ? m + 1 : cols;
        std::fill(f.begin(), f.end(), cplx(0.0, 0.0));
        f[0] = cplx(1.0, 0.0);
        const double t0 = clock<timed>();
        krylom::blas::gemv(n, k, cplx(1.0, 0.0), V(1), n, f.data(), cplx(0.0, 0.0), w.data());
        krylom::blas::nrm2(n, w.data());
        t_gemv += clock<timed>() - t0;
    }

    // `count` exponentials of the current H at order h_order. The run's
    // squarings are spread over all its exponentials, q or q + 1 each, so
    // that their total is the run's.
    template <bool timed>
    void exponentials(long count, int h_order) {
        cplx* const free_area = H() + static_cast<std::size_t>(ldh) * ldh;
        const int free_len = static_cast<int>(wsp.data() + wsp.size() - free_area);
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
            int result_pos = 0, nsq = 0, iflag = 0;
            const double t0 = clock<timed>();
            krylom::zgpadm(6, h_order, x / hn, H(), ldh, free_area, free_len, ipiv.data(), result_pos, nsq,
                           iflag);
            t_expm += clock<timed>() - t0;
            squarings_done += nsq;
        }
    }

    // The whole replay; returns its time.
    template <bool timed>
    double run() {
        t_products = t_gs = t_norms = t_gemv = t_expm = 0;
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
            exponentials<timed>(exps / normal_steps + (s < exps % normal_steps ? 1 : 0), m + 2);
        }
        if (c.breakdown) {
            step<timed>(c.mbrkdwn, false);
            exponentials<timed>(1, c.mbrkdwn);
        }
        return now() - start;
    }
};

}  // namespace

int main(int argc, char** argv) {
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
            tp.push_back(floor.t_products);
            tg.push_back(floor.t_gs);
            tn.push_back(floor.t_norms);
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
