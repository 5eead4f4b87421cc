/*
 * Rejects input that goes on after its announced data, with the number of extra bytes in the
 * message when the source can tell it.
 */
#include "counted_read.h"

namespace tallow {

std::optional<Error> check_input_ends(ByteSource &source, const std::string &path,
                                      const char *form) {
  int64_t left = source.remaining_size();
  if (left < 0) {
    // Without a known size, one byte of lookahead decides; getting none may also mean a read
    // error, so that is checked before the input counts as ended.
    if (source.peek(1) == 0) {
      if (source.error() != 0) return file_failure(path, source.error());
      return std::nullopt;
    }
    return content_failure(path, std::string(form) + " has bytes after the data its counts announce");
  }
  if (left == 0) return std::nullopt;
  return content_failure(path, std::string(form) + " has " + std::to_string(left) +
                                   (left == 1 ? " byte" : " bytes") +
                                   " after the data its counts announce");
}

}  // namespace tallow
