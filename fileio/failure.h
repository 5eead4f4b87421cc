// The one way the library's errors leave it. The core reports a Failure as a
// value; the functions with the formats' own names hand it to die(), which
// prints it as the formats define and ends the process with status 1.
#pragma once

#include <string>

namespace tallow {

struct Failure {
  // Printed first through perror (with errno set to err) when with_perror
  // is set; the text may be empty (a file with an empty name).
  bool with_perror = false;
  std::string perror_text;
  int err = 0;
  // Printed next on standard output (detail lines, or the whole message for
  // the errors that the formats print there).
  std::string stdout_text;
  // Printed on standard error without a system text (messages that name a
  // file and say what is wrong with it).
  std::string stderr_text;
};

// A failure reported as perror(text) with the given errno, plus detail lines.
Failure perror_failure(std::string text, int err, std::string detail = {});
// Reading errors that have no errno of their own. A reader reports them
// where it would report an errno, and file_failure() gives each its message.
inline constexpr int kReadOutOfMemory = -1000;   // "Out of memory!", as my_mallocIO says it
inline constexpr int kReadGzipCorrupt = -1001;   // "<path>: not a valid gzip stream"
inline constexpr int kReadGzipTruncated = -1002; // "<path>: gzip stream ends early"

// A failure that opening, reading or writing `path` met: perror(path), or
// the message of one of the reading errors above.
Failure file_failure(const std::string &path, int err);
// Out of memory, printed as die_out_of_memory() prints it.
Failure out_of_memory_failure();
// A file whose content is not what its format promises: "<path>: <what>".
Failure content_failure(const std::string &path, const std::string &what);

[[noreturn]] void die(const Failure &failure);
// Prints a failure the same way but goes on (the one message that does not
// end the process: a bad pair in a text model file).
void warn(const Failure &failure);

// Out of memory: the message and exit of my_mallocIO.
[[noreturn]] void die_out_of_memory();

}  // namespace tallow
