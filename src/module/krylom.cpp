// The Krylov integrator: w := exp(t*A)*v for the matrix A of order n in the
// coordinate store, without forming exp(t*A).
//
// The engine's instance over complex vectors in the caller's workspace, the
// store's row view, the Arnoldi basis with modified Gram-Schmidt and the
// absolute error per unit time (engine/integrate.hpp has the algorithm).
// Each step builds an orthonormal basis V of the Krylov space of the current
// w,
//     A * V(:, 1:m) = V(:, 1:m+1) * H(1:m+1, 1:m),
// augments H by two rows and columns, takes the exponential of the small
// matrix with zgpadm and estimates the local error from the two augmented
// entries of its first column. A rejected attempt retries the exponential on
// the same basis with a smaller step.
//
// Arguments (1-based positions below):
//   n       order of A; length of v and w
//   m       largest Krylov dimension, 1 <= m <= n-1
//   t       signed time
//   v       start vector, only read
//   w       result
//   tol     accuracy per unit of time; raised to 2^-26 (and stored back) when
//           it is <= 2^-52
//   anorm   norm estimate of A (first step size, error floor, breakdown test)
//   wsp     complex workspace of lwsp >= n*(m+2) + 5*(m+2)^2 + 7 entries
//   iwsp    integer workspace of liwsp >= max(m+2, 7) entries
//   itrace  nonzero: trace lines for every step and every rejection
//   iflag   0 when t was reached; 1 when the 500-step limit ended the run
//
// Workspace layout during the run:
//   wsp(1 .. n*(m+1))              V, column j at (j-1)*n + 1
//   wsp(n*(m+1)+1 .. n*(m+2))      A*V(:, m+1), used for its norm only
//   wsp(h_pos ..), h_pos = n*(m+2)+1, (m+2)^2 entries: H, leading dim m+2
//   wsp(free_pos .. lwsp)          workspace of zgpadm, which leaves F there
//   iwsp(1 .. h_order)             pivots of zgpadm's linear solve
//
// Statistics on return: wsp(1) smallest and wsp(2) largest accepted step,
// wsp(5) largest and wsp(6) summed recorded local error, wsp(7) time at the
// start of the step of a happy breakdown, wsp(8) signed time reached,
// wsp(9) largest ||w|| / ||v||, wsp(10) final ||w|| / ||v|| (real parts; the
// imaginary parts and wsp(3), wsp(4) are 0). iwsp(1) products, iwsp(2)
// exponentials, iwsp(3) squarings, iwsp(4) steps, iwsp(5) rejections,
// iwsp(6) 1 after a happy breakdown, iwsp(7) Krylov dimension in use.
//
// Fatal (fatal_stop): "bad sizes (in input of KRYLOM)" for a short workspace
// or m outside 1..n-1, before anything is written; a t or tol that is not
// finite, or an anorm that is not a positive finite number, likewise;
// "Error - step size underflow in KRYLOM." when rejections (at the ends of the
// double range) drive the step size to 0; and the failures of zgpadm. The
// store must hold a matrix of order n; the routine does not test it. Nothing
// is allocated.
#include "krylom.hpp"

#include <algorithm>
#include <cmath>

#include "../common/fatal.hpp"
#include "../common/trace.hpp"
#include "cmat.hpp"
#include "../engine/basis_arnoldi.hpp"
#include "../engine/integrate.hpp"
#include "../engine/space.hpp"
#include "rowview.hpp"

namespace krylom {
namespace {

// A tol <= 2^-52 (zero included) is raised to 2^-26.
constexpr double kDefaultTol = 0x1p-26;  // 1.4901161193847656e-08

// The store through its row-grouped view: every product of a call goes
// through a row-grouped copy of the store, the same sums in the same order
// as zgcoov, in one tight pass. The view is built at the first product, so
// the products see the store as it is when the integration starts; a call
// that takes no step (t = 0 or v = 0) reads nothing of the store. The view
// and the store are process-wide: one such integration at a time.
class StoreRows {
public:
    StoreRows(RowView& view, const CoordinateStore& store) : view_(view), store_(store) {}
    void apply(const cplx* x, cplx* y) const noexcept {
        if (!built_) {
            view_.build(store_);
            built_ = true;
        }
        view_.apply(x, y);
    }

private:
    RowView& view_;
    const CoordinateStore& store_;
    mutable bool built_ = false;
};

// The fatal paths krylom.krylom keeps: a product norm that is not finite
// goes on into H, and a null tau*H reaches zgpadm.
struct AsSpecified {
    static void product_norm(double) {}
    static constexpr bool null_is_identity = false;
};

// krylom's trace: the breakdown line always, the step and rejection lines
// when itrace is nonzero.
struct PrintTrace {
    int itrace;
    void breakdown(int j, double h_sub) { trace_line("happy breakdown: mbrkdwn =", j, " h =", h_sub); }
    void rejected(double t_old, double err_loc, double err_required, double t_step) {
        if (itrace == 0) return;
        trace_line("t_step =", t_old);
        trace_line("err_loc =", err_loc);
        trace_line("err_required =", err_required);
        trace_line("stepsize rejected, stepping down to:", t_step);
    }
    void accepted(long n_steps, const engine::StepRecord& r) {
        if (itrace == 0) return;
        trace_line("integration", static_cast<int>(n_steps), "---------------------------------");
        trace_line("scale-square =", r.squarings);
        trace_line("step_size =", r.step_size);
        trace_line("err_loc   =", r.err_loc);
        trace_line("next_step =", r.next_step);
    }
};

}  // namespace

void krylom(int n, int m, double t, const cplx* v, cplx* w, double& tol, double anorm, cplx* wsp,
            int lwsp, int* iwsp, int liwsp, int itrace, int& iflag) {
    // Size checks, in floating point so that no n or m can wrap them.
    iflag = 0;
    if (static_cast<double>(lwsp) < krylom_wsp_length(n, m)) iflag = -1;
    if (static_cast<double>(liwsp) < krylom_iwsp_length(m)) iflag = -2;
    if (m >= n || m <= 0) iflag = -3;
    if (iflag != 0) fatal_stop("bad sizes (in input of KRYLOM)");
    if (!std::isfinite(t)) fatal_stop("Error - t not finite in input of KRYLOM.");
    if (!std::isfinite(tol)) fatal_stop("Error - tol not finite in input of KRYLOM.");
    if (!(anorm > 0.0) || !std::isfinite(anorm))
        fatal_stop("Error - anorm not a positive finite number in input of KRYLOM.");

    const long h_pos = static_cast<long>(n) * (m + 2);  // 0-based
    const engine::LocalSpace<cplx> space(n, wsp);
    engine::Arnoldi<cplx, AsSpecified> basis(m, wsp + h_pos, lwsp - h_pos, iwsp);
    const StoreRows op(row_view, cmat);
    PrintTrace trace{itrace};
    engine::Integration pb;
    pb.t = t;
    pb.tol = tol <= engine::kEps ? kDefaultTol : tol;
    pb.anorm = anorm;
    pb.max_steps = kStepLimit;

    engine::Counts c;
    try {
        c = engine::integrate(op, space, basis, engine::Absolute(), trace, pb, v, w);
    } catch (const engine::StepSizeUnderflow&) {
        fatal_stop("Error - step size underflow in KRYLOM.");
    }

    tol = c.tol;
    if (c.step_limit) iflag = 1;
    const double stats[10] = {c.min_step,    c.max_step,   0.0,          0.0,
                              c.max_err,     c.sum_err,    c.t_breakdown, c.t_reached,
                              c.peak_ratio,  c.final_ratio};
    for (int i = 0; i < 10; ++i) wsp[i] = cplx(stats[i], 0.0);
    const int istats[7] = {static_cast<int>(c.products),   static_cast<int>(c.exponentials),
                           static_cast<int>(c.squarings),  static_cast<int>(c.steps),
                           static_cast<int>(c.rejections), c.breakdown ? 1 : 0,
                           c.krylov_dim};
    std::copy(istats, istats + 7, iwsp);
}

}  // namespace krylom
