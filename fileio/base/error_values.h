// Building the library's errors. The core hands back a tallow::Error (see
// tallow.hpp) as a value: the facts of what went wrong and where, from
// which error_report.h makes the C interface's text. Running out of memory
// inside the core throws std::bad_alloc, which passes through it untouched:
// only the entry points turn it into an out_of_memory Error (the C++ API
// through guarded(), the C interface and the programs by ending the process
// as my_mallocIO does), and the workers of a threaded step carry it to the
// thread that waits for them.
#pragma once

#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "error.hpp"

namespace tallow {

// Why reading an input stopped short: the system's errno, or a fault that
// has none. False while nothing failed.
struct ReadFailure {
  enum class Cause : unsigned char { none, system, out_of_memory, gzip_corrupt, gzip_truncated };
  Cause cause = Cause::none;
  int err = 0;  // errno, for Cause::system

  static ReadFailure system(int e) { return {Cause::system, e}; }
  static ReadFailure of(Cause c) { return {c, 0}; }
  explicit operator bool() const { return cause != Cause::none; }
  bool operator==(const ReadFailure &) const = default;
};

// A broken rule of a text format, with its message and the errno the C
// interface reports it with (EINVAL, or ERANGE for a number beyond its
// field); the caller adds what broke it (Error::line_text and the rest).
Error rule_failure(FormatRule rule, std::string message, int err = EINVAL);
// Opening, reading or writing `path` failed with the system's errno.
Error file_failure(const std::string &path, int err);
// Reading `path` failed: an io Error for the system's errno, an out_of_memory
// one, or a format one for a gzip stream that is corrupt or cut short.
Error file_failure(const std::string &path, ReadFailure failure);
// A file whose content is not what its format promises.
Error content_failure(const std::string &path, const std::string &what);
// An allocation failed.
Error out_of_memory_error();
// The call asked for something it cannot do.
Error invalid_argument_error(const std::string &what);

// Runs f (which returns std::optional<Error> or a Result), turning
// std::bad_alloc into the out-of-memory error. For the entry points.
template <typename F>
auto guarded(F &&f) noexcept -> decltype(f()) {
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
