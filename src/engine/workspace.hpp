// The engine's workspace: the layout of the one block a call allocates and
// its size. The nanobind extensions publish workspace_bytes; krylom_tools
// reads it from them.
#pragma once

#include <cstdint>
#include <limits>

#include "kinds.hpp"

namespace krylom {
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
