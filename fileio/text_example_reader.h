// Reads a text example file: the input is cut into pieces (at line ends by
// one reading worker, or by position on a regular file, see
// text_range_reader.h), the pieces are parsed on all cores and joined in
// file order, so the result and every error report are those of reading it
// line by line.
#pragma once

#include <optional>
#include <string>

#include "byte_source.h"
#include "example_set.h"
#include "failure.h"

namespace tallow {

// Size of the pieces handed to the parsing threads.
constexpr std::size_t kTextChunkBytes = std::size_t(1) << 20;

// Parses on `threads` threads (0: default_threads()); 1 reads in one piece.
std::optional<Failure> read_text_examples(ByteSource &source, const std::string &path,
                                          ExampleSet &out, unsigned threads,
                                          std::size_t chunk_bytes = kTextChunkBytes);

}  // namespace tallow
