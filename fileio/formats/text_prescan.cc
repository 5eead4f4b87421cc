/*
 * Measures text in one pass, byte by byte; the totals of the unfinished line outlive each feed, so
 * a line may span blocks of a stream.
 */
#include "text_prescan.h"

#include <vector>

#include "char_classes.h"

namespace tallow {
namespace {

struct Counter {
  TextShape shape;
  int64_t length = 0, spaces = 0;

  void feed(const unsigned char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char c = p[i];
      ++length;
      if (kCharTable.of[c] & kSpaceOrNul) {
        ++spaces;
        // The line end is already counted here: "a b\n" has length 4 and 2 spaces.
        if (c == '\n') {
          ++shape.lines;
          if (length > shape.widest_line) shape.widest_line = length;
          if (spaces > shape.most_whitespace) shape.most_whitespace = spaces;
          length = spaces = 0;
        }
      }
    }
  }
  // Folds in a last line that has no line end; lines starts at 1 and so already counts it:
  // "a\nbcd" gives 2 lines, the widest 3.
  TextShape finish() {
    if (length > 0) {
      if (length > shape.widest_line) shape.widest_line = length;
      if (spaces > shape.most_whitespace) shape.most_whitespace = spaces;
    }
    return shape;
  }
};

}  // namespace

TextShape text_shape(const char *p, std::size_t n) {
  Counter c;
  c.feed(reinterpret_cast<const unsigned char *>(p), n);
  return c.finish();
}

bool text_shape(ByteSource &source, TextShape &out) {
  Counter c;
  std::vector<unsigned char> block(std::size_t(1) << 20);
  std::size_t got;
  while ((got = source.read(block.data(), block.size())) > 0) c.feed(block.data(), got);
  // Filled even when reading failed, then from only the bytes read until that point.
  out = c.finish();
  return !source.error();
}

}  // namespace tallow
