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

// The rule of a text format that a failure broke, where one is named: the
// C interface prints more than the message for these. none for any other
// failure (then message, file and line say it all).
enum class FormatRule {
  none,
  example_empty_line,       // a line without a label
  example_label,            // the first item is no label
  example_item,             // an item that is neither qid, cost nor feature:value
  example_feature_below_1,  // a feature number below the first
  example_feature_order,    // feature numbers that do not increase
  example_number_range,     // a number beyond the range of its field
  example_feature_limit,    // a feature number above the highest there may be
  example_line,             // a line that does not parse, for no reason above
  model_header,             // the first line is no model file's
  model_version,            // a model file of another version
  model_pair,               // a support vector's pair that does not parse
};

class Error {
 public:
  ErrorKind kind = ErrorKind::io;
  std::string message;  // what went wrong, e.g. "Features must be in increasing order!!!"
  std::string file;     // the path, "" for a memory buffer or a descriptor without one
  int64_t line = 0;     // physical line, counting every line of the file from 1; 0 when none
  int64_t offset = -1;  // byte offset in the file where known, else -1
  int sys_errno = 0;    // errno for ErrorKind::io (ENOMEM for out_of_memory)

  // Where a rule of a text format was broken, what broke it:
  FormatRule rule = FormatRule::none;
  std::string line_text;         // the line, as the file holds it (an example's cut at its '#')
  std::string item;              // the offending item of an example line
  int64_t examples_before = 0;   // examples read before the failing line
  int64_t previous_feature = 0;  // example_feature_order: the feature before,
  int64_t feature = 0;           // and the one that follows it

  // One line for people: "file:line: message (system text)", the system's
  // text left out where it is the message itself.
  std::string what() const;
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
