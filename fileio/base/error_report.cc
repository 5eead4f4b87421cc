/*
 * Turns an Error into up to three pieces of text and prints them. render picks the pieces without
 * touching a stream: a format rule with a layout of its own decides first, and otherwise the
 * error's kind does. warn prints the pieces and returns, while die calls warn and then exits.
 */
#include "error_report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tallow {

ErrorText render(const Error &e) {
  ErrorText t;
  // perror itself adds a colon, the errno's text and a newline, so a message ending in a newline
  // puts that addition on the next line.
  auto perror_of = [&](std::string text) {
    t.with_perror = true;
    t.perror_text = std::move(text);
    t.perror_errno = e.sys_errno;
  };
  const std::string line = "LINE: " + e.line_text + "\n";
  const std::string item = "'" + e.item + "' in " + line;
  // Each rule with its own layout returns from its case; FormatRule::none goes on to the switch on
  // kind.
  switch (e.rule) {
    case FormatRule::none:
      break;
    case FormatRule::example_empty_line:
      t.stdout_text = "\n" + e.message + "\n" + e.line_text;
      return t;
    case FormatRule::example_feature_limit:
      t.stdout_text = "\n" + e.message + "\n" + line;
      return t;
    case FormatRule::example_label:
    case FormatRule::example_feature_below_1:
      perror_of(e.message + "\n");
      t.stdout_text = line;
      return t;
    case FormatRule::example_item:
    case FormatRule::example_number_range:
      perror_of(e.message + "\n");
      t.stdout_text = item;
      return t;
    case FormatRule::example_feature_order:
      perror_of(e.message + "\n");
      t.stdout_text = "Got " + std::to_string(e.previous_feature) + " then " +
                      std::to_string(e.feature) + "\n" + line;
      return t;
    case FormatRule::example_line:
      perror_of(e.message + "\n");
      return t;
    case FormatRule::model_header:
    case FormatRule::model_version:
      perror_of(e.message);
      return t;
    case FormatRule::model_pair:
      perror_of(e.message);
      t.stdout_text = line;
      return t;
  }
  switch (e.kind) {
    case ErrorKind::out_of_memory:
      // The allocator's failure names no file; a file's need that the
      // process can't meet (its weight list) is said as "<file>: <what>".
      if (e.file.empty()) {
        perror_of(e.message + "\n");
      } else {
        t.stderr_text = e.file + ": " + e.message + "\n";
      }
      break;
    case ErrorKind::io:
      // perror supplies the system's text from the errno, so only the file name is passed and
      // e.message is not used.
      perror_of(e.file);
      break;
    case ErrorKind::format:
      // "<file>: <what>", with the line where one is known.
      t.stderr_text = (e.line > 0 ? e.what() : e.file + ": " + e.message) + "\n";
      break;
    case ErrorKind::invalid_argument:
      t.stderr_text = e.message + "\n";
      break;
  }
  return t;
}

void warn(const Error &error) {
  const ErrorText t = render(error);
  // Puts earlier standard output ahead of the error text when both streams go to the same place.
  std::fflush(stdout);
  if (t.with_perror) {
    // Set right before perror, because the flush above may change errno.
    errno = t.perror_errno;
    std::perror(t.perror_text.c_str());
  }
  if (!t.stderr_text.empty()) std::fputs(t.stderr_text.c_str(), stderr);
  // Written by length, so a NUL byte inside a quoted line does not cut the text short.
  if (!t.stdout_text.empty()) std::fwrite(t.stdout_text.data(), 1, t.stdout_text.size(), stdout);
  std::fflush(stdout);
}

void die(const Error &error) {
  warn(error);
  std::exit(1);
}

void die_out_of_memory() { die(out_of_memory_error()); }

}  // namespace tallow
