// Exceptions of the engine. Bindings map them: WorkspaceTooLarge to a memory
// error naming bytes(), OperatorFailed to the error the operator's owner
// recorded, std::invalid_argument to a value error, fatal_error (numerical
// failure, with the routine's message) to a runtime error.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "../common/fatal.hpp"

namespace krylom {
namespace engine {

// Rejections (at the ends of the double range) drove the step size to 0.
class StepSizeUnderflow : public fatal_error {
public:
    StepSizeUnderflow() : fatal_error("step size underflow") {}
};

// The workspace of a call could not be had: thrown before anything of the
// call is allocated or computed when the size cannot be counted or exceeds
// the machine's memory, else when the one allocation fails.
class WorkspaceTooLarge : public std::bad_alloc {
public:
    explicit WorkspaceTooLarge(std::uint64_t bytes)
        : bytes_(bytes),
          message_(bytes == UINT64_MAX
                       ? std::string("engine workspace too large to count")
                       : "engine workspace of " + std::to_string(static_cast<unsigned long long>(bytes)) + " bytes cannot be allocated") {}
    std::uint64_t bytes() const noexcept { return bytes_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::uint64_t bytes_;
    std::string message_;
};

// A callback operator reported failure (returned nonzero); the run is
// abandoned, w is left partly written.
class OperatorFailed : public std::exception {
public:
    const char* what() const noexcept override { return "operator callback failed"; }
};

// A product A*x came out not finite (infinite or NaN) for a finite x: the
// operator returned such values, or its entries overflow in the product.
// The run is abandoned, w is left partly written.
class OperatorNotFinite : public std::exception {
public:
    const char* what() const noexcept override { return "A*x is not finite for a finite x"; }
};

}  // namespace engine
}  // namespace krylom
