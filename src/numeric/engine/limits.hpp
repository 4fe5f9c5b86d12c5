// The numbers every user of the integrators shares: the store's capacity,
// the step limit, and the workspace formulas of krylom.krylom and of the
// engine. The nanobind extensions publish them (CAPACITY, STEP_LIMIT,
// workspace_bytes); krylom_tools states the krylom module's three again
// (constants.py, store.workspace_sizes) for an interpreter without the
// engine module, where the krylom module is all there is.
#pragma once

#include <cstdint>
#include <limits>

#include "kinds.hpp"

namespace krylom {

// Entries of the coordinate store.
constexpr int kCapacity = 50000;

// Steps after which an integration returns its partial result (krylom's
// iflag = 1, the engine's step_limit); the engine's default max_steps.
constexpr int kStepLimit = 500;

// krylom.krylom: complex entries of wsp, n*(m+2) + 5*(m+2)^2 + 7, formed in
// floating point so that no n or m wraps it (exact below 2^53, and beyond
// that larger than any int), and integer entries of iwsp, max(m+2, 7) (the
// statistics take seven).
constexpr double krylom_wsp_length(int n, int m) {
    const double mm = static_cast<double>(m) + 2.0;
    return static_cast<double>(n) * mm + 5.0 * mm * mm + 7.0;
}
constexpr double krylom_iwsp_length(int m) {
    const double mm = static_cast<double>(m) + 2.0;
    return mm > 7.0 ? mm : 7.0;
}

namespace engine {

// The engine's workspace for one call, one block cut into these parts in
// this order (each part starts on a 64-byte boundary):
//   vectors  n*(m+2) scalars: the basis V(:, 1:m+1) column by column, then
//            the slot of A*V(:, m+1)
//   small    scalars of the small problem: H ((m+2)^2, leading dimension
//            m+2) and the Pade workspace (4*(m+2)^2 + 7), as in krylom's
//            wsp; Lanczos also F (m+2)
//   reals    Lanczos only: the tridiagonal's alpha and beta (m each)
//   ints     the pivots of the Pade solve (m+2)
// m is the Krylov dimension in use (the engine takes min(m, n)).
struct WorkspaceLayout {
    std::uint64_t vectors = 0, small = 0, reals = 0, ints = 0;  // entries of each part
    std::uint64_t scalar_bytes = 0;                              // size of one scalar
    std::uint64_t bytes = 0;  // the whole block; UINT64_MAX when it cannot be counted
};

constexpr std::uint64_t kAlign = 64;

constexpr WorkspaceLayout workspace_layout(std::int64_t n, int m, BasisKind basis, bool is_complex) {
    WorkspaceLayout w;
    w.scalar_bytes = is_complex ? 16 : 8;
    if (n < 0 || m < 0) return w;
    const std::uint64_t mm = static_cast<std::uint64_t>(m) + 2;
    const std::uint64_t un = static_cast<std::uint64_t>(n);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    w.small = 5 * mm * mm + 7 + (basis == BasisKind::lanczos ? mm : 0);
    w.reals = basis == BasisKind::lanczos ? 2 * static_cast<std::uint64_t>(m) : 0;
    w.ints = mm;
    // n*(m+2)*scalar_bytes in 64 bits, refused (UINT64_MAX) when it would wrap.
    if (un > (max / 64) / mm / w.scalar_bytes) {
        w.bytes = max;
        return w;
    }
    w.vectors = un * mm;
    auto up = [](std::uint64_t b) { return (b + kAlign - 1) / kAlign * kAlign; };
    w.bytes = up(w.vectors * w.scalar_bytes) + up(w.small * w.scalar_bytes) + up(w.reals * 8) +
              up(w.ints * 4) + kAlign;
    return w;
}

// Bytes one engine call allocates for a problem of order n at Krylov
// dimension m (before min(m, n)); UINT64_MAX when the count itself overflows.
constexpr std::uint64_t workspace_bytes(std::int64_t n, int m, BasisKind basis, bool is_complex) {
    const int m_used = static_cast<std::int64_t>(m) > n ? static_cast<int>(n) : m;
    return workspace_layout(n, m_used, basis, is_complex).bytes;
}

}  // namespace engine
}  // namespace krylom
