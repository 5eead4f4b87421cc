// Reads the text examples of a regular file on several threads with no
// thread that copies the input for the others: the file is cut into pieces
// of fixed size by position alone, and each worker reads the pieces it
// takes straight from the file (pread) into a buffer of its own, finds the
// first line that starts in its piece and parses every line that starts
// there, reading on past the piece's end to finish the last one. A line
// belongs to the piece that holds its first byte, so every line is parsed
// exactly once, whatever the piece size. The parsed pieces are handed on
// strictly in file order, and none after a failing one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <vector>

#include "error_values.h"
#include "pair_blocks.h"
#include "text_chunk_parser.h"

namespace tallow {

// Takes the parsed pieces in file order, each with the size of its text and,
// when it failed, where its failing line begins in that text; an error ends
// the read with it. So does an exception (std::bad_alloc), which
// read_text_ranges throws again once every worker has ended.
using PieceSink =
    std::function<std::optional<Error>(ExampleChunk &, std::size_t text_size, std::size_t line_at)>;

// Reads [offset, offset + size) of the file open at fd, whose first byte
// starts a line, in pieces of piece_bytes on `threads` workers (the calling
// thread is one of them). zero_based as for parse_example_chunk. The feature
// lists go to pairs, one store per worker (at least `threads` of them).
std::optional<Error> read_text_ranges(int fd, int64_t offset, int64_t size,
                                      const std::string &path, unsigned threads,
                                      std::size_t piece_bytes, bool zero_based,
                                      std::vector<PairBlocks> &pairs, const PieceSink &sink);

}  // namespace tallow
