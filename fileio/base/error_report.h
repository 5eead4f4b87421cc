// The one place where an Error becomes the text the C interface and the
// programs print: the perror text first (with its errno), then the text for
// standard error, then the detail lines on standard output. The core never
// prints; only the C interface and the programs come here.
#pragma once

#include <string>

#include "error_values.h"

namespace tallow {

// What printing an error writes, in the order it is written.
struct ErrorText {
  bool with_perror = false;  // perror(perror_text) with errno perror_errno
  std::string perror_text;
  int perror_errno = 0;
  std::string stderr_text;  // then this on standard error
  std::string stdout_text;  // and this on standard output

  bool operator==(const ErrorText &) const = default;
};

// The text of an error, made from its facts alone.
ErrorText render(const Error &error);

// Prints the error and goes on (a bad pair of a text model file read
// through the C interface is reported so and skipped).
void warn(const Error &error);

// Prints the error and ends the process with exit status 1.
[[noreturn]] void die(const Error &error);

// Out of memory: the message and exit of my_mallocIO.
[[noreturn]] void die_out_of_memory();

}  // namespace tallow
