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

#include "failure.h"
#include "text_chunk_parser.h"

namespace tallow {

// Takes the parsed pieces in file order; a failure ends the read with it.
using PieceSink = std::function<std::optional<Failure>(ExampleChunk &)>;

// Reads [offset, offset + size) of the file open at fd, whose first byte
// starts a line, in pieces of piece_bytes on `threads` workers (the calling
// thread is one of them).
std::optional<Failure> read_text_ranges(int fd, int64_t offset, int64_t size,
                                        const std::string &path, unsigned threads,
                                        std::size_t piece_bytes, const PieceSink &sink);

}  // namespace tallow
