// Definition of engine::run (engine.hpp): checks the settings, allocates the
// workspace once, cuts it by workspace_layout and runs the integrator with
// the chosen basis and norm over LocalSpace, or for long vectors over the
// row-blocked space (space_blocked.hpp).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include <unistd.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "basis_arnoldi.hpp"
#include "basis_lanczos.hpp"
#include "engine.hpp"
#include "space.hpp"
#include "space_blocked.hpp"

namespace krylom {
namespace engine {
namespace detail {

// Both overloads are called by run once the settings have passed and before the workspace is
// sized, so a bad operator costs no allocation. Here the order is compared before op.check() looks
// at the arrays.
template <class V, class I>
void check_operator(const Csr<V, I>& op, std::int64_t n) {
    if (op.n != n) throw std::invalid_argument("CSR order differs from the length of v");
    op.check();
}
template <class S>
void check_operator(const Callback<S>& op, std::int64_t) {
    if (op.fn == nullptr) throw std::invalid_argument("callback operator without a function");
}

// Throws std::invalid_argument at the first setting out of range. run calls it first because the
// later steps rely on it: with n and m at least 1, min(m, n) is at least 1 too. A zero or negative
// t passes.
inline void check_settings(std::int64_t n, double t, const Settings& s) {
    if (n < 1) throw std::invalid_argument("n must be at least 1");
    if (s.m < 1) throw std::invalid_argument("m must be at least 1");
    if (!std::isfinite(t)) throw std::invalid_argument("t is not finite");
    // The negated comparison also catches NaN, which compares false with everything; infinity
    // passes it and needs the second test.
    if (!(s.tol > 0.0) || !std::isfinite(s.tol))
        throw std::invalid_argument("tol is not a positive finite number");
    if (!(s.anorm > 0.0) || !std::isfinite(s.anorm))
        throw std::invalid_argument("anorm is not a positive finite number");
    if (s.max_steps < 1) throw std::invalid_argument("max_steps must be at least 1");
    if (s.threads < 1) throw std::invalid_argument("threads must be at least 1");
    if (!std::isfinite(s.shift)) throw std::invalid_argument("shift is not finite");
    // run maps every shape other than the first two to sigma = 1, so a general matrix let through
    // here would be treated as +ih.
    if (s.basis == BasisKind::lanczos && s.shape == Shape::general)
        throw std::invalid_argument("lanczos needs a hermitian, -ih or +ih shape");
}

// Large workspaces in huge pages where the system offers them on request
// (Linux, transparent huge pages in "madvise" mode): the basis is touched
// page by page on its first use, and 4 KiB pages cost a fault each.
inline void prefer_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    if (bytes < 4 * kHuge) return;
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    // Rounded inward to 2 MiB boundaries, so the advice never reaches memory outside the block. A
    // block of 8 MiB starting at 3 MiB gives lo = 4 MiB and hi = 10 MiB. The result of madvise is
    // ignored: it is only a hint.
    const std::uintptr_t lo = (a + kHuge - 1) / kHuge * kHuge, hi = (a + bytes) / kHuge * kHuge;
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// The block comes from malloc, so it must go back through free; the unique_ptr in run does this
// also when the integration throws.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

inline char* align_up(char* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    // The outer remainder keeps an aligned pointer where it is: an address 16 past a boundary
    // moves by 48, one on a boundary by 0 instead of 64.
    return p + ((kAlign - a % kAlign) % kAlign);
}

template <class S, class Op, class Basis, class Norm, class Space>
Stats integrate_in(const Op& op, const Space& space, Basis& basis, const S* v, S* w, double t,
                   const Settings& s, const Hooks& hooks) {
    CollectSteps sink;
    sink.records = hooks.steps;
    // Without a record buffer the capacity is forced to 0, whatever the caller put in
    // steps_capacity.
    sink.capacity = hooks.steps ? hooks.steps_capacity : 0;
    Problem pb;
    pb.t = t;
    pb.tol = s.tol;
    pb.anorm = s.anorm;
    pb.max_steps = s.max_steps;
    pb.adaptive = s.adaptive;
    pb.shift = s.shift;
    pb.stop_outside_range = true;
    pb.compensated_time = s.norm == NormKind::relative;
    Progress progress;
    progress.fn = hooks.progress;
    progress.ctx = hooks.progress_ctx;
    progress.interval = hooks.progress_interval;
    Stats st;
    // Only the Counts part of st is assigned; steps_recorded follows from the sink, and run adds
    // workspace_bytes.
    static_cast<Counts&>(st) = integrate(op, space, basis, Norm(), sink, pb, v, w, progress);
    st.steps_recorded = sink.count;
    return st;
}

// Long vectors take the row-blocked space and product (on s.threads threads,
// the same bits for any number), short ones LocalSpace.
template <class S, class Op, class Basis, class Norm>
Stats integrate_local(const Op& op, std::int64_t n, Basis& basis, S* vectors, const S* v, S* w,
                      double t, const Settings& s, const Hooks& hooks) {
    // The choice depends on n alone, not on the thread count, so a long vector takes the blocked
    // path even with one thread.
    if (n >= kBlockedMinLength) {
        const BlockedSpace<S> space(n, vectors, s.threads);
        const RowBlocked<Op> blocked{op, s.threads};
        return integrate_in<S, RowBlocked<Op>, Basis, Norm>(blocked, space, basis, v, w, t, s, hooks);
    }
    const LocalSpace<S> space(n, vectors);
    return integrate_in<S, Op, Basis, Norm>(op, space, basis, v, w, t, s, hooks);
}

// Turns the run-time norm setting into a template argument, so the choice is made once per run and
// not inside the integration.
template <class S, class Op, class Basis>
Stats with_norm(const Op& op, std::int64_t n, Basis& basis, S* vectors, const S* v, S* w, double t,
                const Settings& s, const Hooks& hooks) {
    if (s.norm == NormKind::relative)
        return integrate_local<S, Op, Basis, Relative>(op, n, basis, vectors, v, w, t, s, hooks);
    return integrate_local<S, Op, Basis, Absolute>(op, n, basis, vectors, v, w, t, s, hooks);
}

}  // namespace detail

template <class Scalar, class Op>
Stats run(const Op& op, std::int64_t n, const Scalar* v, Scalar* w, double t, const Settings& given,
          const Hooks& hooks) {
    detail::check_settings(n, t, given);
    // No more threads than processors: the results do not depend on the
    // number, and a team far beyond it cannot even be allocated.
    Settings settings = given;
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the number is unknown, and the request then stands. The cast cannot
    // overflow, since processors is below an int here.
    if (processors >= 1 && settings.threads > processors) settings.threads = static_cast<int>(processors);
    detail::check_operator(op, n);
    const int m = static_cast<std::int64_t>(settings.m) > n ? static_cast<int>(n) : settings.m;
    const bool is_complex = kIsComplex<Scalar>;
    // The bases below must get this same reduced m, as the parts are sized for it. For n = 1000, m
    // = 30, real Lanczos: 256000 + 41280 + 512 + 128 bytes, plus 64 of slack, is 297984.
    const WorkspaceLayout lay = workspace_layout(n, m, settings.basis, is_complex);
    // More than the machine's memory cannot fit; below that the allocation
    // itself decides.
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    // Divides the bytes by the page size because pages * page might overflow.
    const bool beyond_memory = pages > 0 && page > 0 &&
                               lay.bytes / static_cast<std::uint64_t>(page) > static_cast<std::uint64_t>(pages);
    if (lay.bytes == UINT64_MAX || lay.bytes > SIZE_MAX || beyond_memory) throw WorkspaceTooLarge(lay.bytes);
    std::unique_ptr<void, detail::FreeDeleter> block(std::malloc(static_cast<std::size_t>(lay.bytes)));
    if (!block) throw WorkspaceTooLarge(lay.bytes);
    detail::prefer_huge_pages(block.get(), static_cast<std::size_t>(lay.bytes));

    // The first alignment may skip up to 63 bytes, which the extra kAlign in lay.bytes pays for.
    // The cuts below must keep the order and rounding of workspace_layout, or the last part would
    // run past the block.
    char* p = detail::align_up(static_cast<char*>(block.get()));
    Scalar* const vectors = reinterpret_cast<Scalar*>(p);
    p = detail::align_up(p + lay.vectors * sizeof(Scalar));
    Scalar* const small = reinterpret_cast<Scalar*>(p);
    p = detail::align_up(p + lay.small * sizeof(Scalar));
    // With Arnoldi this part is empty and shares its address with ints, so it is not handed to
    // that basis.
    double* const reals = reinterpret_cast<double*>(p);
    p = detail::align_up(p + lay.reals * sizeof(double));
    int* const ints = reinterpret_cast<int*>(p);

    Stats st;
    if (settings.basis == BasisKind::arnoldi) {
        Arnoldi<Scalar> basis(m, small, static_cast<long>(lay.small), ints);
        st = detail::with_norm(op, n, basis, vectors, v, w, t, settings, hooks);
    } else {
        const int sigma = settings.shape == Shape::hermitian           ? 0
                          : settings.shape == Shape::minus_i_hermitian ? -1
                                                                       : 1;
        Lanczos<Scalar> basis(m, sigma, small, static_cast<long>(lay.small), reals, ints);
        st = detail::with_norm(op, n, basis, vectors, v, w, t, settings, hooks);
    }
    // Set last, because the assignment from with_norm replaces the whole of st.
    st.workspace_bytes = lay.bytes;
    return st;
}

}  // namespace engine
}  // namespace krylom
