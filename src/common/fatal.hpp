// Fatal conditions of the numerical routines.
//
// fatal_stop throws fatal_error; the routines allocate nothing, so unwinding
// through them is safe. The exported C entry points turn it into the end of the
// process (message on standard error, status 1); the Python wrappers turn it
// into krylom.error with the same message.
#pragma once

#include <exception>
#include <string>

namespace krylom {

class fatal_error : public std::exception {
public:
    explicit fatal_error(const char* message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

[[noreturn]] void fatal_stop(const char* message);

// Writes the message and a line break on standard error and ends the process
// with status 1.
[[noreturn]] void end_process(const char* message) noexcept;

// Runs body; a fatal_error ends the process. Used by every exported C entry
// point, which a C or Fortran caller expects to stop the program.
template <class Body>
inline void run_or_stop(Body&& body) noexcept {
    try {
        body();
    } catch (const fatal_error& e) {
        end_process(e.what());
    } catch (...) {
        end_process("krylom: unexpected internal error");
    }
}

}  // namespace krylom
