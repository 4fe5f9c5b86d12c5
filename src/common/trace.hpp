// trace_line: one line on standard output made of texts and numbers in the
// given order, separated by single blanks. Texts are written as given, integers
// in decimal, reals in the shortest form that reads back to the same double
// (%.15g, widened to %.16g or %.17g when needed). The line is flushed at once so
// that it keeps its place among the host program's own output.
#pragma once

#include <string>

namespace krylom {

// The shortest of %.15g, %.16g, %.17g that reads back to the same double.
std::string shortest_real(double value);

namespace trace_detail {

void append(std::string& line, const char* text);
void append(std::string& line, int value);
void append(std::string& line, double value);
void emit(const std::string& line);

}  // namespace trace_detail

template <class... Items>
void trace_line(const Items&... items) {
    std::string line;
    bool first = true;
    auto add = [&](const auto& item) {
        if (!first) line += ' ';
        first = false;
        trace_detail::append(line, item);
    };
    (add(items), ...);
    trace_detail::emit(line);
}

}  // namespace krylom
