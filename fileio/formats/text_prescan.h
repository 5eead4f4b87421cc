// The pre-scan of a text file: how many lines, the widest line and the most
// whitespace in one line, each line's end included.
#pragma once

#include <cstdint>

#include "byte_source.h"

namespace tallow {

struct TextShape {
  int64_t lines = 1;            // one more than the number of line ends
  int64_t widest_line = 0;      // in characters, the line end included
  int64_t most_whitespace = 0;  // whitespace and NUL characters, the line end included
};

// Shape of the bytes [p, p + n) taken as a whole file.
TextShape text_shape(const char *p, std::size_t n);
// Shape of everything left in source; false when reading failed.
bool text_shape(ByteSource &source, TextShape &out);

}  // namespace tallow
