// Reads a text example file into example records, through the one text
// reader (text_reader.h): the input is cut into pieces (by position on a
// regular file, at line ends by one cutter otherwise), the pieces are parsed
// on all cores and joined in file order, so the result and every error
// report are those of reading it line by line.
#pragma once

#include <optional>
#include <string>

#include "byte_source.h"
#include "error_values.h"
#include "example_records.h"
#include "options.hpp"
#include "read_events.h"

namespace tallow {

// Size of the pieces handed to the parsing threads.
constexpr std::size_t kTextChunkBytes = std::size_t(1) << 20;

// Parses on `threads` threads (resolved by the caller) in pieces of chunk_bytes.
// zero_based says how feature numbers are taken (no: from 1, 0 an error; yes:
// from 0, stored one higher; automatic: from 0 when feature 0 occurs
// anywhere in the file, else from 1; yes for a part of the file). range: the
// part of the input to read (text_reader.h).
// A failing line's Error carries its physical line (every line counted from
// 1) and the byte offset of the offending item (of the line where no item
// is to blame). Running out of memory throws std::bad_alloc.
std::optional<Error> read_text_examples(ByteSource &source, const std::string &path,
                                        ExampleRecords &out, unsigned threads,
                                        std::size_t chunk_bytes = kTextChunkBytes,
                                        const ReadEvents &events = {},
                                        ZeroBased zero_based = ZeroBased::no,
                                        const ByteRange &range = {});

}  // namespace tallow
