/*
 * Raises a fatal condition as an exception, or reports it and exits.
 */
#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace krylom {

void fatal_stop(const char* message) { throw fatal_error(message); }

void end_process(const char* message) noexcept {
    // Flushed first, so output already buffered precedes the message.
    std::fflush(stdout);
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace krylom
