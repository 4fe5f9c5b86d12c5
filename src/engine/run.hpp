// Definition of engine::run (engine.hpp): checks the settings, takes the
// workspace (the thread's kept block, or one of its own), cuts it by
// workspace_layout and solves (solve.hpp) over LocalSpace, or for long
// vectors over the row-blocked space
// (space_blocked.hpp).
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

#include "engine.hpp"
#include "solve.hpp"
#include "space.hpp"
#include "space_blocked.hpp"

namespace krylom {
namespace engine {
namespace detail {

template <class V, class I>
void check_operator(const Csr<V, I>& op, std::int64_t n) {
    if (op.n != n) throw std::invalid_argument("CSR order differs from the length of v");
    op.check();
}
template <class S>
void check_operator(const Callback<S>& op, std::int64_t) {
    if (op.fn == nullptr) throw std::invalid_argument("callback operator without a function");
}

// The machine's physical memory in pages of page_bytes(), or 0 when the
// system does not say; asked once per process (a system call each time).
inline long physical_pages() {
    static const long pages = sysconf(_SC_PHYS_PAGES);
    return pages;
}
inline long page_bytes() {
    static const long page = sysconf(_SC_PAGE_SIZE);
    return page;
}

// True when bytes are more than the machine's memory (so cannot fit; below
// that the allocation itself decides).
inline bool beyond_memory(std::uint64_t bytes) {
    const long pages = physical_pages(), page = page_bytes();
    return pages > 0 && page > 0 && bytes / static_cast<std::uint64_t>(page) > static_cast<std::uint64_t>(pages);
}

#if defined(__linux__)
// madvise(advice) over the units of `unit` bytes that lie whole inside
// [p, p + bytes).
inline void advise_inside(void* p, std::size_t bytes, std::uintptr_t unit, int advice) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t lo = (a + unit - 1) / unit * unit, hi = (a + bytes) / unit * unit;
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, advice);
}
#endif

// Large workspaces in huge pages where the system offers them on request
// (Linux, transparent huge pages in "madvise" mode): the basis is touched
// page by page on its first use, and 4 KiB pages cost a fault each.
inline void prefer_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    if (bytes >= 4 * kHuge) advise_inside(p, bytes, kHuge, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// Pages [p, p + bytes) whole inside the range, handed back to the system
// should it need the memory (Linux): until then they stay mapped, and a
// later write takes them again without a fault. Their contents are lost.
inline void lend_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_FREE)
    advise_inside(p, bytes, static_cast<std::uintptr_t>(page_bytes()), MADV_FREE);
#else
    (void)p;
    (void)bytes;
#endif
}

// The workspace of a run. Each thread keeps the block of its largest run and
// a later run that fits in it reuses it: its pages are mapped already, where
// a fresh block would be faulted in (and zeroed by the system) on every
// call. Beyond kHeldBytes the kept block's pages are lent back to the system
// between runs (lend_pages): it takes them only under memory pressure. A
// run that starts while the kept block is in use (a progress callback that
// runs the engine again) has a block of its own, freed when it ends.
class Workspace {
public:
    static constexpr std::size_t kHeldBytes = std::size_t(512) << 20;

    // Null when the memory cannot be had.
    explicit Workspace(std::size_t bytes) {
        Kept& k = kept();
        if (!k.busy) {
            if (k.bytes < bytes) {
                std::free(k.block);
                k.bytes = 0;
                k.block = std::malloc(bytes);
                if (k.block == nullptr) return;
                k.bytes = bytes;
                prefer_huge_pages(k.block, bytes);
            }
            k.busy = true;
            block_ = k.block;
            kept_ = true;
            return;
        }
        block_ = std::malloc(bytes);
        if (block_ != nullptr) prefer_huge_pages(block_, bytes);
    }
    ~Workspace() {
        if (kept_) {
            Kept& k = kept();
            if (k.bytes > kHeldBytes) lend_pages(k.block, k.bytes);
            k.busy = false;
        } else {
            std::free(block_);
        }
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    void* get() const { return block_; }

private:
    struct Kept {
        void* block = nullptr;
        std::size_t bytes = 0;
        bool busy = false;
        ~Kept() { std::free(block); }
    };
    static Kept& kept() {
        thread_local Kept k;
        return k;
    }

    void* block_ = nullptr;
    bool kept_ = false;
};

inline char* align_up(char* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return p + ((kAlign - a % kAlign) % kAlign);
}

// Lanczos takes the row-blocked space from this length on: its fused passes
// (lanczos_passes.hpp) read each vector twice per column where the separate
// BLAS calls read it five times, which pays from about this length on
// (bench/levers.cpp times both).
constexpr std::int64_t kFusedLanczosMinLength = kernels::kBlock;

// Whether vectors of length n take the row-blocked space and product (else
// LocalSpace).
inline bool takes_blocked_space(std::int64_t n, BasisKind basis) {
    return n >= kBlockedMinLength || (basis == BasisKind::lanczos && n >= kFusedLanczosMinLength);
}

// One run's workspace, cut from the block at `at` as workspace_layout counts
// it: the basis vectors, then the small parts, each part aligned.
template <class S>
struct Carved {
    S* vectors;
    SmallParts<S> parts;
};
template <class S>
Carved<S> carve(char* at, const WorkspaceLayout& lay) {
    char* p = align_up(at);
    S* const vectors = reinterpret_cast<S*>(p);
    p = align_up(p + lay.vectors * sizeof(S));
    S* const small = reinterpret_cast<S*>(p);
    p = align_up(p + lay.small * sizeof(S));
    double* const reals = reinterpret_cast<double*>(p);
    p = align_up(p + lay.reals * sizeof(double));
    int* const ints = reinterpret_cast<int*>(p);
    return {vectors, SmallParts<S>{small, static_cast<long>(lay.small), reals, ints}};
}

// body(product, space) on the space vectors of length n take: long ones the
// row-blocked space and product (on `threads` threads, the same bits for any
// number), short ones LocalSpace and op itself.
template <class S, class Op, class Body>
auto on_space(const Op& op, std::int64_t n, S* vectors, BasisKind basis, int threads, Body&& body) {
    if (takes_blocked_space(n, basis)) {
        const BlockedSpace<S> space(n, vectors, threads);
        const RowBlocked<Op> blocked{op, threads};
        return body(blocked, space);
    }
    const LocalSpace<S> space(n, vectors);
    return body(op, space);
}

// No more threads than processors: the results do not depend on the number,
// and a team far beyond it cannot even be allocated. One thread needs no
// count (the system's reads a file for it).
inline int usable_threads(int threads) {
    if (threads <= 1) return threads;
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors >= 1 && threads > processors ? static_cast<int>(processors) : threads;
}

template <class S, class Op>
Stats solve_local(const Op& op, std::int64_t n, S* vectors, const SmallParts<S>& parts, const S* v, S* w,
                  double t, const Settings& s, const Hooks& hooks) {
    return on_space(op, n, vectors, s.basis, s.threads, [&](const auto& product, const auto& space) {
        return solve(product, space, parts, v, w, t, s, hooks);
    });
}

}  // namespace detail

template <class Scalar, class Op>
Stats run(const Op& op, std::int64_t n, const Scalar* v, Scalar* w, double t, const Settings& given,
          const Hooks& hooks) {
    if (n < 1) throw std::invalid_argument("n must be at least 1");
    check_settings(t, given);
    Settings settings = given;
    settings.threads = detail::usable_threads(settings.threads);
    detail::check_operator(op, n);
    const int m = static_cast<std::int64_t>(settings.m) > n ? static_cast<int>(n) : settings.m;
    const bool is_complex = kIsComplex<Scalar>;
    const WorkspaceLayout lay = workspace_layout(n, m, settings.basis, is_complex);
    if (lay.bytes == UINT64_MAX || lay.bytes > SIZE_MAX || detail::beyond_memory(lay.bytes))
        throw WorkspaceTooLarge(lay.bytes);
    const detail::Workspace block(static_cast<std::size_t>(lay.bytes));
    if (!block.get()) throw WorkspaceTooLarge(lay.bytes);

    const detail::Carved<Scalar> ws = detail::carve<Scalar>(static_cast<char*>(block.get()), lay);
    settings.m = m;
    Stats st = detail::solve_local(op, n, ws.vectors, ws.parts, v, w, t, settings, hooks);
    st.workspace_bytes = lay.bytes;
    return st;
}

}  // namespace engine
}  // namespace krylom
