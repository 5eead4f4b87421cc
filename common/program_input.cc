/*
 * Compares the whole path with "-", so "./-" still names a file; path must not be null.
 */
#include "program_input.h"

#include <cstring>

namespace tallow {

bool is_standard_stream(const char *path) { return std::strcmp(path, "-") == 0; }

std::string input_name(const char *path) {
  return is_standard_stream(path) ? "standard input" : path;
}

}  // namespace tallow
