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
    source.attach_descriptor(0);
    if (source.error()) return file_failure("standard input", source.error());
    return std::nullopt;
  }
  if (source.open(path)) return std::nullopt;
  return file_failure(path, source.error());
}

}  // namespace tallow
