// Reading an array whose length a binary file announces. Where the input's
// size is known, the count is checked against it before anything is
// allocated; on a pipe the array grows as the bytes arrive. Either way a
// corrupt count costs no more memory than the input really holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "byte_source.h"
#include "error_values.h"
#include "huge_pages.h"
#include "pair_blocks.h"

namespace tallow {

// Reads count elements into array (empty before); false when the input
// holds fewer or fails. Large arrays of a regular file are read by
// `threads` threads at once.
template <typename T>
bool read_counted(ByteSource &source, GrowingArray<T> &array, std::size_t count,
                  unsigned threads = 1) {
  const int64_t left = source.remaining_size();
  if (left >= 0) {
    if (static_cast<uint64_t>(left) / sizeof(T) < count) return false;
    array.resize(count);
    // Fresh memory for a large array is faulted in by the reading threads;
    // huge pages make that a few hundred faults instead of many thousands.
    ask_for_huge_pages(array.data(), count * sizeof(T));
    return source.read_exact_parallel(array.data(), count * sizeof(T), threads);
  }
  std::size_t piece = (std::size_t(1) << 20) / sizeof(T);
  while (array.size() < count) {
    const std::size_t have = array.size();
    const std::size_t n = count - have < piece ? count - have : piece;
    array.resize(have + n);
    if (!source.read_exact(array.data() + have, n * sizeof(T))) return false;
    if (piece < (std::size_t(1) << 30) / sizeof(T)) piece *= 2;
  }
  return true;
}

// After the last field that a binary file's counts announce: the input must
// end there. Bytes that follow mean the counts are wrong (a count that lies
// low reads later fields out of the wrong places), so they are refused,
// naming `form` ("binary example file"). Where the size is not known (a
// pipe, a compressed input) one more byte is asked for to tell.
std::optional<Error> check_input_ends(ByteSource &source, const std::string &path,
                                      const char *form);

}  // namespace tallow
