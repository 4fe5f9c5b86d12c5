// The choices of an engine run: basis, error norm, and what A is.
#pragma once

namespace krylom {
namespace engine {

enum class BasisKind { arnoldi, lanczos };

// absolute: the local error per unit time; relative: the same rule on the
// local error divided by the current ||w||.
enum class NormKind { absolute, relative };

// What A is, for Lanczos: Hermitian, or -i*H, or +i*H with H Hermitian (a
// real skew-symmetric A is -i*H with H = i*A). The operator computes A*x in
// every case, never H*x. Arnoldi takes any A and ignores the shape.
enum class Shape { general, hermitian, minus_i_hermitian, plus_i_hermitian };

}  // namespace engine
}  // namespace krylom
