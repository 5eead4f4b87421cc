/*
 * Builds Failure values and prints them. The builders fill the fields, file_failure() picks the
 * builder by error code, and warn() prints whichever fields are set; die() is warn() followed by
 * exit.
 */
#include "failure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tallow {

Failure perror_failure(std::string text, int err, std::string detail) {
  Failure f;
  f.with_perror = true;
  f.perror_text = std::move(text);
  f.err = err;
  f.stdout_text = std::move(detail);
  return f;
}

Failure file_failure(const std::string &path, int err) {
  switch (err) {
    case kReadOutOfMemory:
      return out_of_memory_failure();
    case kReadGzipCorrupt:
      return content_failure(path, "not a valid gzip stream");
    case kReadGzipTruncated:
      return content_failure(path, "gzip stream ends early");
    default:
      return perror_failure(path, err);
  }
}

Failure out_of_memory_failure() { return perror_failure("Out of memory!\n", ENOMEM); }

Failure content_failure(const std::string &path, const std::string &what) {
  Failure f;
  f.stderr_text = path + ": " + what + "\n";
  return f;
}

// Flushing first puts output already buffered for stdout ahead of the message on stderr.
void warn(const Failure &failure) {
  std::fflush(stdout);
  if (failure.with_perror) {
    // Set right before perror, which reads errno, because the flush above may have changed it.
    errno = failure.err;
    std::perror(failure.perror_text.c_str());
  }
  if (!failure.stderr_text.empty()) std::fputs(failure.stderr_text.c_str(), stderr);
  if (!failure.stdout_text.empty()) {
    std::fwrite(failure.stdout_text.data(), 1, failure.stdout_text.size(), stdout);
  }
  std::fflush(stdout);
}

void die(const Failure &failure) {
  warn(failure);
  std::exit(1);
}

// Builds no Failure, so no string has to be allocated when memory has run out.
void die_out_of_memory() {
  std::fflush(stdout);
  errno = ENOMEM;
  std::perror("Out of memory!\n");
  std::exit(1);
}

}  // namespace tallow
