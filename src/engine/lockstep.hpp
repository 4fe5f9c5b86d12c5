// Several start vectors in lockstep: w_c := exp(t*A)*v_c for c = 0..k-1 and
// one CSR matrix A, each product of the k integrations one pass over A.
//
//   run_lockstep(a, k, v, w, t, settings, budget, hooks, steps, stats)
//
// Every column runs the one-vector integration (solve.hpp) unchanged, with
// its own step control and statistics, in a context of its own (ucontext: a
// stack of its own on the caller's thread) whose operator posts x and hands
// control back. The caller, the broker, resumes each waiting column in turn;
// when all that are left wait for a product, it forms them all in one sweep
// over A's rows (kernels::csr_block_rows) and resumes them again. A column
// that has finished drops out. Everything runs on the caller's thread.
//
// Each product is summed row by row as the one-vector run sums it, and a
// Lanczos column on the row-blocked space gets its fused update and block
// dots in the same order too: every column's w and statistics have the bits
// of run() on that column alone with the same settings (threads = 1).
//
// Steps: all columns together take at most `budget` steps. A column claims
// each step before it starts it (the first ones in column order); a column
// that finds the budget spent ends at the step boundary with
// Stats::step_limit, w the value at its t_reached.
//
// Progress: hooks.progress is called by the broker between products, about
// every hooks.progress_interval seconds, as progress(ctx, t, steps) with t
// the signed time every unfinished column has reached and steps the accepted
// steps of all columns; false (or an exception in a column) stops every
// column at its next column or step boundary (Stats::interrupted).
//
// The first exception of a column, in column order, is rethrown once every
// column has ended. The workspaces of all columns are one block.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

// Under the address sanitizer, whose runtime reports every switch of
// stacks, the columns are threads handing on a baton instead (one of them
// running at a time); the arithmetic is the same.
#if defined(__SANITIZE_ADDRESS__)
#define KRYLOM_LOCKSTEP_THREADS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KRYLOM_LOCKSTEP_THREADS 1
#endif
#endif
#if defined(KRYLOM_LOCKSTEP_THREADS)
#include <condition_variable>
#include <mutex>
#include <thread>
#else
#include <sys/mman.h>
#include <ucontext.h>
#endif

#include "../common/blas.hpp"
#include "engine.hpp"
#include "kernels.hpp"
#include "lanczos_passes.hpp"
#include "run.hpp"
#include "solve.hpp"
#include "space.hpp"
#include "space_blocked.hpp"

namespace krylom {
namespace engine {

template <class S>
class Lockstep;

// The operator of one column: its products are formed by the broker.
template <class S>
struct LockstepColumn {
    Lockstep<S>* broker;
    int col;
    void apply(const S* x, S* y) const { broker->product(col, x, nullptr, S(0.0), false, y); }
};

// The fused Lanczos passes on the row-blocked space, for a lockstep column:
// the broker forms y := A x - c u and the block dots <x, y> as
// BlockedSpace::apply_update_dot does.
template <class S>
S product_update_dot(const LockstepColumn<S>& op, const BlockedSpace<S>&, const S* x, const S* u, S c, S* y) {
    return op.broker->product(op.col, x, u, c, true, y);
}
template <class S>
S product_dot(const LockstepColumn<S>& op, const BlockedSpace<S>&, const S* x, S* y) {
    return op.broker->product(op.col, x, nullptr, S(0.0), true, y);
}

template <class S>
class Lockstep {
public:
    // Called in a column's context inside its integration: posts the request
    // and hands control to the broker. fused: also y -= c u (u not null) and the
    // block dots; returns <x, y> then (0 otherwise).
    S product(int col, const S* x, const S* u, S c, bool fused, S* y) {
        Slot& s = slots_[col];
        s.x = x;
        s.u = u;
        s.c = c;
        s.fused = fused;
        s.y = y;
        s.wants = true;
        pass_back(s);
        return s.d;
    }

    Lockstep(int k, long budget, std::int64_t n) : slots_(k), budget_(budget), n_(n) {}

    template <class A, class Run>
    void go(const A& a, const Hooks& hooks, Run&& run_column) {
        const int k = static_cast<int>(slots_.size());
        runner_ = [](void* run, int col, const LockstepColumn<S>& op) -> Stats {
            return (*static_cast<std::remove_reference_t<Run>*>(run))(col, op);
        };
        runner_ctx_ = &run_column;
#if defined(KRYLOM_LOCKSTEP_THREADS)
        std::exception_ptr start_failure;
        std::vector<std::thread> threads;
        threads.reserve(static_cast<std::size_t>(k));
#else
        Stacks stacks(k);
#endif
        for (int c = 0; c < k; ++c) {
            Slot& s = slots_[c];
            if (claimed_ >= budget_ || stop_) {
                s.done = true;
                s.unstarted = true;
                continue;
            }
            ++claimed_;
#if defined(KRYLOM_LOCKSTEP_THREADS)
            try {
                threads.emplace_back([this, c] { thread_main(c); });
            } catch (...) {
                start_failure = std::current_exception();
                s.done = true;
                s.unstarted = true;
                stop_ = true;
            }
#else
            s.stack = stacks.at(c);
            getcontext(&s.context);
            s.context.uc_stack.ss_sp = s.stack;
            s.context.uc_stack.ss_size = Stacks::kBytes;
            s.context.uc_link = &broker_context_;
            const auto self = reinterpret_cast<std::uintptr_t>(this);
            makecontext(&s.context, reinterpret_cast<void (*)()>(&Lockstep::entry), 3,
                        static_cast<unsigned>(self & 0xffffffffu), static_cast<unsigned>(self >> 32), c);
#endif
        }
        std::vector<int> ready;
        ready.reserve(k);
        const std::int64_t blocks = kernels::block_count(n_);
        partial_re_.assign(static_cast<std::size_t>(k * blocks), 0.0);
        partial_im_.assign(static_cast<std::size_t>(k * blocks), 0.0);
        auto last_call = std::chrono::steady_clock::now();
        for (;;) {
            ready.clear();
            for (int c = 0; c < k; ++c) {
                if (slots_[c].done) continue;
                resume(slots_[c]);
                if (!slots_[c].done) ready.push_back(c);
            }
            if (ready.empty()) break;
            block_product(a, ready, blocks);
            if (hooks.progress && !stop_) {
                const auto now = std::chrono::steady_clock::now();
                if (std::chrono::duration<double>(now - last_call).count() >= hooks.progress_interval) {
                    last_call = now;
                    double t = 0.0;
                    bool first = true;
                    long steps = 0;
                    for (const Slot& s : slots_) {
                        steps += s.steps_seen;
                        if (s.done) continue;
                        if (first || std::fabs(s.t_seen) < std::fabs(t)) t = s.t_seen;
                        first = false;
                    }
                    if (!hooks.progress(hooks.progress_ctx, t, steps)) stop_ = true;
                }
            }
        }
#if defined(KRYLOM_LOCKSTEP_THREADS)
        for (std::thread& th : threads) th.join();
        if (start_failure) std::rethrow_exception(start_failure);
#endif
        for (const Slot& s : slots_)
            if (s.error) std::rethrow_exception(s.error);
    }

    // The column hook, called by the integration between its columns and
    // steps (interval 0): claims the next step after each accepted one.
    static bool column_poll(void* ctx, double t_reached, long steps) {
        auto* self = static_cast<ColumnCtx*>(ctx)->broker;
        Slot& s = self->slots_[static_cast<ColumnCtx*>(ctx)->col];
        s.t_seen = t_reached;
        if (self->stop_) return false;
        if (steps > s.steps_seen) {
            s.steps_seen = steps;
            if (self->claimed_ >= self->budget_) {
                s.budget_spent = true;
                return false;
            }
            ++self->claimed_;
        }
        return true;
    }

    struct ColumnCtx {
        Lockstep* broker;
        int col;
    };

    bool unstarted(int c) const { return slots_[c].unstarted; }
    bool budget_spent(int c) const { return slots_[c].budget_spent; }
    Stats& stats(int c) { return slots_[c].stats; }

private:
    struct Slot {
#if defined(KRYLOM_LOCKSTEP_THREADS)
        std::condition_variable cv;
        bool turn = false;
#else
        ucontext_t context;
        char* stack = nullptr;
#endif
        bool done = false, wants = false, fused = false;
        bool unstarted = false, budget_spent = false;
        const S* x = nullptr;
        const S* u = nullptr;
        S* y = nullptr;
        S c = S(0.0), d = S(0.0);
        double t_seen = 0.0;
        long steps_seen = 0;
        Stats stats;
        std::exception_ptr error;
    };

    // Column col's integration; an exception stops every column.
    void column(int col) {
        Slot& s = slots_[col];
        try {
            s.stats = runner_(runner_ctx_, col, LockstepColumn<S>{this, col});
        } catch (...) {
            s.error = std::current_exception();
            stop_ = true;
        }
        s.done = true;
        s.wants = false;
    }

#if defined(KRYLOM_LOCKSTEP_THREADS)
    void thread_main(int col) {
        Slot& s = slots_[col];
        {
            std::unique_lock<std::mutex> lock(mu_);
            s.cv.wait(lock, [&] { return s.turn; });
        }
        column(col);
        std::unique_lock<std::mutex> lock(mu_);
        s.turn = false;
        back_.notify_one();
    }
    // The broker hands the baton to a column until it posts a request or ends.
    void resume(Slot& s) {
        std::unique_lock<std::mutex> lock(mu_);
        s.wants = false;
        s.turn = true;
        s.cv.notify_one();
        back_.wait(lock, [&] { return !s.turn; });
    }
    // A column hands the baton back and waits for its turn.
    void pass_back(Slot& s) {
        std::unique_lock<std::mutex> lock(mu_);
        s.turn = false;
        back_.notify_one();
        s.cv.wait(lock, [&] { return s.turn; });
    }
#else
    // The columns' stacks, one mapping (only the pages touched are used).
    struct Stacks {
        static constexpr std::size_t kBytes = std::size_t(1) << 20;
        explicit Stacks(int k) : bytes(kBytes * static_cast<std::size_t>(k)) {
            base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (base == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_NOHUGEPAGE)
            // a column touches a few pages of its stack: huge pages would be
            // faulted in (and zeroed) whole on every call
            madvise(base, bytes, MADV_NOHUGEPAGE);
#endif
        }
        ~Stacks() { munmap(base, bytes); }
        Stacks(const Stacks&) = delete;
        Stacks& operator=(const Stacks&) = delete;
        char* at(int c) const { return static_cast<char*>(base) + kBytes * static_cast<std::size_t>(c); }
        void* base;
        std::size_t bytes;
    };

    // A column's context: its integration, then back to the broker
    // (uc_link) for good.
    static void entry(unsigned lo, unsigned hi, int col) {
        reinterpret_cast<Lockstep*>(static_cast<std::uintptr_t>(lo) | (static_cast<std::uintptr_t>(hi) << 32))
            ->column(col);
    }
    // The broker runs a column until it posts a request or ends.
    void resume(Slot& s) {
        s.wants = false;
        swapcontext(&broker_context_, &s.context);
    }
    // A column hands control back to the broker and goes on when resumed.
    void pass_back(Slot& s) { swapcontext(&s.context, &broker_context_); }
#endif

    template <class A>
    void block_product(const A& a, const std::vector<int>& ready, std::int64_t blocks) {
        const int r = static_cast<int>(ready.size());
        xs_.resize(static_cast<std::size_t>(r));
        ys_.resize(static_cast<std::size_t>(r));
        for (int q = 0; q < r; ++q) {
            xs_[q] = slots_[ready[q]].x;
            ys_[q] = slots_[ready[q]].y;
        }
        kernels::for_blocks(n_, 1, [&](std::int64_t b, std::int64_t lo, std::int64_t hi) {
            kernels::csr_block_rows(a.indptr, a.indices, a.data, r, xs_.data(), ys_.data(), lo, hi);
            const int len = static_cast<int>(hi - lo);
            for (int q = 0; q < r; ++q) {
                Slot& s = slots_[ready[q]];
                if (!s.fused) continue;
                if (s.u) {
                    for (std::int64_t i = lo; i < hi; ++i) s.y[i] = s.y[i] - kernels::mul(s.c, s.u[i]);
                }
                const S d = blas::dotc(len, s.x + lo, s.y + lo);
                partial_re_[static_cast<std::size_t>(ready[q] * blocks + b)] = std::real(d);
                partial_im_[static_cast<std::size_t>(ready[q] * blocks + b)] = std::imag(d);
            }
        });
        for (int q = 0; q < r; ++q) {
            Slot& s = slots_[ready[q]];
            if (!s.fused) continue;
            double sr = 0.0, si = 0.0;
            const double* pr = partial_re_.data() + ready[q] * blocks;
            const double* pi = partial_im_.data() + ready[q] * blocks;
            for (std::int64_t b = 0; b < blocks; ++b) {
                sr += pr[b];
                si += pi[b];
            }
            if constexpr (kIsComplex<S>)
                s.d = S(sr, si);
            else
                s.d = sr;
        }
    }

    std::vector<Slot> slots_;
#if defined(KRYLOM_LOCKSTEP_THREADS)
    std::mutex mu_;
    std::condition_variable back_;
#else
    ucontext_t broker_context_;
#endif
    Stats (*runner_)(void*, int, const LockstepColumn<S>&) = nullptr;
    void* runner_ctx_ = nullptr;
    long budget_;
    long claimed_ = 0;
    bool stop_ = false;
    std::int64_t n_;
    std::vector<const S*> xs_;
    std::vector<S*> ys_;
    std::vector<double> partial_re_, partial_im_;
};

// w[c] := exp(t*A) v[c] for c = 0..k-1 in lockstep (above). settings as for
// run() (threads is taken as 1); steps[c], when not null, receives column c's
// accepted steps (steps_capacity records each); stats[c] its statistics.
// Throws as run() does, before anything is computed for a setting, a CSR or
// a workspace that does not fit.
template <class Scalar, class Value, class Index>
void run_lockstep(const Csr<Value, Index>& a, int k, const Scalar* const* v, Scalar* const* w, double t,
                  const Settings& given, long budget, const Hooks& hooks, StepRecord* const* steps,
                  long steps_capacity, Stats* stats) {
    const std::int64_t n = a.n;
    if (n < 1) throw std::invalid_argument("n must be at least 1");
    if (k < 1) throw std::invalid_argument("k must be at least 1");
    if (budget < 1) throw std::invalid_argument("the step budget must be at least 1");
    check_settings(t, given);
    detail::check_operator(a, n);
    Settings settings = given;
    settings.threads = 1;
    settings.max_steps = std::min(settings.max_steps, budget);
    const int m = static_cast<std::int64_t>(settings.m) > n ? static_cast<int>(n) : settings.m;
    settings.m = m;
    const WorkspaceLayout lay = workspace_layout(n, m, settings.basis, kIsComplex<Scalar>);
    const std::uint64_t kk = static_cast<std::uint64_t>(k);
    if (lay.bytes == UINT64_MAX || lay.bytes > SIZE_MAX / kk) throw WorkspaceTooLarge(UINT64_MAX);
    const std::uint64_t total = lay.bytes * kk;
    if (detail::beyond_memory(total)) throw WorkspaceTooLarge(total);
    const detail::Workspace block(static_cast<std::size_t>(total));
    if (!block.get()) throw WorkspaceTooLarge(total);

    const bool blocked = detail::takes_blocked_space(n, settings.basis);
    Lockstep<Scalar> broker(k, budget, n);
    std::vector<typename Lockstep<Scalar>::ColumnCtx> ctx(static_cast<std::size_t>(k));
    auto run_column = [&](int c, const LockstepColumn<Scalar>& op) -> Stats {
        const detail::Carved<Scalar> ws =
            detail::carve<Scalar>(static_cast<char*>(block.get()) + static_cast<std::size_t>(lay.bytes) * c, lay);
        ctx[c] = {&broker, c};
        Hooks h;
        h.progress = &Lockstep<Scalar>::column_poll;
        h.progress_ctx = &ctx[c];
        h.progress_interval = 0.0;
        if (steps && steps[c]) {
            h.steps = steps[c];
            h.steps_capacity = steps_capacity;
        }
        Stats st;
        if (blocked) {
            const BlockedSpace<Scalar> space(n, ws.vectors, 1);
            st = solve(op, space, ws.parts, v[c], w[c], t, settings, h);
        } else {
            const LocalSpace<Scalar> space(n, ws.vectors);
            st = solve(op, space, ws.parts, v[c], w[c], t, settings, h);
        }
        st.workspace_bytes = lay.bytes;
        return st;
    };
    broker.go(a, hooks, run_column);
    for (int c = 0; c < k; ++c) {
        Stats& st = broker.stats(c);
        if (broker.unstarted(c)) {
            st = Stats();
            std::copy(v[c], v[c] + n, w[c]);
            st.tol = settings.tol;
            st.step_limit = true;
        } else if (broker.budget_spent(c)) {
            st.interrupted = false;
            st.step_limit = true;
        }
        stats[c] = st;
    }
}

}  // namespace engine
}  // namespace krylom
