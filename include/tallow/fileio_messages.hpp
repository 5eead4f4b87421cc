// The messages of the C interface (fileio.h), for a C++ program that reports
// failures as it does: an Error of the C++ face (tallow.hpp) printed byte
// for byte as the C functions print the same failure, and the process ended
// as they end it. The C++ face itself never prints or exits.
#pragma once

#include "error.hpp"

namespace tallow {

// Prints the error as the C interface does: standard output flushed first;
// then, as the failure has them, perror's line (the file of an io Error,
// or the message of a broken rule, with the error's errno), a line on
// standard error ("<file>: <message>", "<file>:<line>: <message>"), and the
// offending line and item on standard output.
void print_error(const Error &error);

// Prints the error and ends the process with exit status 1.
[[noreturn]] void exit_with_error(const Error &error);

// Running out of memory, as the C interface's allocator ends the process:
// perror("Out of memory!") with ENOMEM, exit status 1.
[[noreturn]] void exit_out_of_memory();

}  // namespace tallow
