#include "program_input.h"

#include <cstdio>
#include <cstring>

namespace tallow {

bool is_standard_stream(const char *path) { return std::strcmp(path, "-") == 0; }

std::string input_name(const char *path) {
  return is_standard_stream(path) ? "standard input" : path;
}

std::optional<Error> open_input(ByteSource &source, const char *path) {
  if (is_standard_stream(path)) {
    if (ReadFailure failure = source.attach_descriptor(0)) {
      return file_failure("standard input", failure);
    }
    return std::nullopt;
  }
  if (ReadFailure failure = source.open(path)) return file_failure(path, failure);
  return std::nullopt;
}

}  // namespace tallow
