// Building the library's errors. The core hands back a tallow::Error (see
// tallow.hpp) as a value: what went wrong, where, and how the C interface
// prints it (error_report.h does the printing). Running out of memory inside
// the core throws std::bad_alloc, which every entry point turns into an
// out_of_memory Error through guarded().
#pragma once

#include <new>
#include <optional>
#include <string>

#include "error.hpp"

namespace tallow {

// Printed through perror(text) with the given errno, plus detail lines on
// standard output. The message is text without its line end.
Error perror_failure(std::string text, int err, std::string detail = {});
// Reading errors that have no errno of their own. A reader reports them
// where it would report an errno, and file_failure() gives each its message.
inline constexpr int kReadOutOfMemory = -1000;   // "Out of memory!", as my_mallocIO says it
inline constexpr int kReadGzipCorrupt = -1001;   // "<path>: not a valid gzip stream"
inline constexpr int kReadGzipTruncated = -1002; // "<path>: gzip stream ends early"

// Opening, reading or writing `path` failed: perror(path), or the message of
// one of the reading errors above.
Error file_failure(const std::string &path, int err);
// A file whose content is not what its format promises: "<path>: <what>".
Error content_failure(const std::string &path, const std::string &what);
// The allocation failed: printed as the library's allocator prints it.
Error out_of_memory_error();
// The call asked for something it cannot do: "<what>" on standard error.
Error invalid_argument_error(const std::string &what);

// Runs f (which returns std::optional<Error>), turning std::bad_alloc into
// the out-of-memory error.
template <typename F>
std::optional<Error> guarded(F &&f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return out_of_memory_error();
  }
}

// malloc that throws std::bad_alloc instead of returning null (n = 0 gives
// a block of its own too).
void *allocate_bytes(std::size_t n);

}  // namespace tallow
