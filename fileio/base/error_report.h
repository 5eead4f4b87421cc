// Printing an Error the way the C interface and the programs always have:
// the perror text first (with its errno), then the text for standard error,
// then the detail lines on standard output. The core never prints; only the
// C interface and the programs come here.
#pragma once

#include "error_values.h"

namespace tallow {

// Prints the error and goes on (a bad pair of a text model file read
// through the C interface is reported so and skipped).
void warn(const Error &error);

// Prints the error and ends the process with exit status 1.
[[noreturn]] void die(const Error &error);

// Out of memory: the message and exit of my_mallocIO.
[[noreturn]] void die_out_of_memory();

}  // namespace tallow
