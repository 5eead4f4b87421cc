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

Error perror_failure(std::string text, int err, std::string detail) {
  Error e;
  e.kind = err == ENOMEM ? ErrorKind::out_of_memory : ErrorKind::format;
  e.message = text;
  while (!e.message.empty() && e.message.back() == '\n') e.message.pop_back();
  e.sys_errno = err;
  e.rendering.with_perror = true;
  e.rendering.perror_text = std::move(text);
  e.rendering.stdout_text = std::move(detail);
  return e;
}

Error file_failure(const std::string &path, int err) {
  switch (err) {
    case kReadOutOfMemory:
      return out_of_memory_error();
    case kReadGzipCorrupt:
      return content_failure(path, "not a valid gzip stream");
    case kReadGzipTruncated:
      return content_failure(path, "gzip stream ends early");
    default:
      break;
  }
  Error e;
  e.kind = ErrorKind::io;
  e.message = err != 0 ? std::strerror(err) : "input/output failed";
  e.file = path;
  e.sys_errno = err;
  e.rendering.with_perror = true;
  e.rendering.perror_text = path;
  return e;
}

Error content_failure(const std::string &path, const std::string &what) {
  Error e;
  e.kind = ErrorKind::format;
  e.message = what;
  e.file = path;
  e.rendering.stderr_text = path + ": " + what + "\n";
  return e;
}

Error out_of_memory_error() { return perror_failure("Out of memory!\n", ENOMEM); }

Error invalid_argument_error(const std::string &what) {
  Error e;
  e.kind = ErrorKind::invalid_argument;
  e.message = what;
  e.sys_errno = EINVAL;
  e.rendering.stderr_text = what + "\n";
  return e;
}

void *allocate_bytes(std::size_t n) {
  void *block = std::malloc(n == 0 ? 1 : n);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace tallow
