#include "counted_read.h"

namespace tallow {

std::optional<Error> check_input_ends(ByteSource &source, const std::string &path,
                                      const char *form) {
  const int64_t left = source.remaining_size();
  if (left == 0) return std::nullopt;
  if (left < 0 && source.peek(1) == 0) {
    if (source.error()) return file_failure(path, source.error());
    return std::nullopt;
  }
  // The same words whether the size was known or not, so that a pipe and
  // the file it carries fail alike.
  return content_failure(path, std::string(form) + " has bytes after the data its counts announce");
}

}  // namespace tallow
