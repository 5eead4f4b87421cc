/*
 * Builds Error values by kind and puts them into words for messages. The builders return the error
 * and print nothing; the file_failure that takes a ReadFailure sorts by cause and hands over to
 * the other builders. allocate_bytes instead reports failure by throwing.
 */
#include "error_values.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tallow {

std::string Error::what() const {
  std::string s;
  if (!file.empty()) {
    s += file;
    if (line > 0) {
      s += ':';
      s += std::to_string(line);
    }
    s += ": ";
  }
  s += message;
  // A failed open, read or write says the system's text as its message.
  if (sys_errno != 0 && kind == ErrorKind::io && message != std::strerror(sys_errno)) {
    s += " (";
    s += std::strerror(sys_errno);
    s += ")";
  }
  return s;
}

Error rule_failure(FormatRule rule, std::string message, int err) {
  Error e;
  e.kind = ErrorKind::format;
  e.message = std::move(message);
  e.sys_errno = err;
  e.rule = rule;
  return e;
}

Error file_failure(const std::string &path, ReadFailure failure) {
  switch (failure.cause) {
    case ReadFailure::Cause::out_of_memory:
      return out_of_memory_error();
    case ReadFailure::Cause::gzip_corrupt:
      return content_failure(path, "not a valid gzip stream");
    case ReadFailure::Cause::gzip_truncated:
      return content_failure(path, "gzip stream ends early");
    case ReadFailure::Cause::none:
    case ReadFailure::Cause::system:
      break;
  }
  // Reached for cause none as well as system; an err of 0 gives the fixed text "input/output
  // failed".
  return file_failure(path, failure.err);
}

Error file_failure(const std::string &path, int err) {
  Error e;
  e.kind = ErrorKind::io;
  e.message = err != 0 ? std::strerror(err) : "input/output failed";
  e.file = path;
  e.sys_errno = err;
  return e;
}

Error content_failure(const std::string &path, const std::string &what) {
  Error e;
  e.kind = ErrorKind::format;
  e.message = what;
  e.file = path;
  return e;
}

Error out_of_memory_error() {
  Error e;
  e.kind = ErrorKind::out_of_memory;
  e.message = "Out of memory!";
  e.sys_errno = ENOMEM;
  return e;
}

Error invalid_argument_error(const std::string &what) {
  Error e;
  e.kind = ErrorKind::invalid_argument;
  e.message = what;
  e.sys_errno = EINVAL;
  return e;
}

void *allocate_bytes(std::size_t n) {
  // malloc may return null for a size of 0, which would look like a failure, so one byte is
  // requested instead. The block must be released with free.
  void *block = std::malloc(n == 0 ? 1 : n);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace tallow
