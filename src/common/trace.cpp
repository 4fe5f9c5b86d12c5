/*
 * Appends texts and numbers to a string the caller owns, then writes the finished line to standard
 * output.
 */
#include "trace.hpp"

#include <cstdio>
#include <cstdlib>

namespace krylom {

std::string shortest_real(double value) {
    char buf[40];
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, value);
        // 17 digits identify any finite double, so that pass needs no read-back; NaN, equal to
        // nothing, also ends there. 0.1 stops at 15.
        if (digits == 17 || std::strtod(buf, nullptr) == value) break;
    }
    return buf;
}

namespace trace_detail {

void append(std::string& line, const char* text) { line += text; }

void append(std::string& line, int value) { line += std::to_string(value); }

void append(std::string& line, double value) { line += shortest_real(value); }

void emit(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    // fputs adds no newline itself.
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace trace_detail
}  // namespace krylom
