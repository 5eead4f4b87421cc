// The errors of the library's C++ face (tallow.hpp), as values: every call
// hands back a Result, its value or the Error that stopped it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace tallow {

// ---------------------------------------------------------------- errors

enum class ErrorKind {
  io,                // opening, reading or writing a file failed (sys_errno says why)
  format,            // the bytes are not what the format promises
  out_of_memory,     // an allocation failed
  invalid_argument,  // the call was asked for something it can't do
};

class Error {
 public:
  ErrorKind kind = ErrorKind::io;
  std::string message;    // what went wrong, e.g. "Features must be in increasing order!!!"
  std::string file;       // the path, "" for a memory buffer or a descriptor without one
  int64_t line = 0;       // physical line, counting every line of the file from 1; 0 when none
  int64_t offset = -1;    // byte offset in the file where known, else -1
  int sys_errno = 0;      // errno for ErrorKind::io (ENOMEM for out_of_memory)

  // One line for people: "file:line: message (system text)", the system's
  // text left out where it is the message itself.
  std::string what() const;

  // How the C interface prints this error (its perror text, detail lines and
  // streams). Filled by the library; callers of the C++ API can ignore it.
  struct Rendering {
    bool with_perror = false;
    std::string perror_text;
    std::string stdout_text;
    std::string stderr_text;
  } rendering;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Only on ok() / !ok() respectively.
  T &value() & { return std::get<0>(v_); }
  const T &value() const & { return std::get<0>(v_); }
  T &&value() && { return std::get<0>(std::move(v_)); }
  const Error &error() const & { return std::get<1>(v_); }
  Error &&error() && { return std::get<1>(std::move(v_)); }

  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// A call with nothing to hand back but its outcome.
struct Done {};
using Status = Result<Done>;

}  // namespace tallow
