// Rewriting an example file in the other form (or its own) with the memory
// it takes bounded, whatever the file's size: what does not fit waits in
// spool files (spool_file.h) beside the output, never in the process.
//
// Text to binary: the binary file needs the example count and every
// per-example array before the lists. A regular file's examples are counted
// first (a quick pass over its line starts), and each joined piece's arrays
// and lists then go straight to their places in the output's temporary
// file. Input that can't be read twice (a pipe, gzip), or an output that is
// a stream, is read once: the parts go to one spool each, in file order,
// and the output is put together from them once the input is read whole.
//
// Binary to either form checks the whole set first, then writes: the
// output is opened only once nothing can be refused, so a refused set
// leaves nothing written, also on standard output. A regular, uncompressed
// file is read by position (binary_example_blocks.h); any other input is
// copied to a spool first, exactly as far as its counts announce.
//
// The output bytes, the refusals and their precedence are those of reading
// the set whole and writing it (either_form_examples.h, example_check.h,
// the writers).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "byte_source.h"
#include "error_values.h"
#include "example_records.h"
#include "options.hpp"
#include "read_events.h"

namespace tallow {

// Where a conversion writes: the path OutputFile opens, and the name that
// the failures of opening and writing it carry.
struct ConversionOutput {
  std::string path;
  std::string name;
};

// The text example file on source (behind the header test; feature numbers
// from 1), named path in errors, parsed on `threads` threads (resolved by
// the caller), written as a binary example file. piece_bytes: the size of
// the pieces the text is cut into; 0 chooses one that keeps the pieces in
// flight within the bound for that many threads.
std::optional<Error> convert_text_examples_to_binary(ByteSource &source, const std::string &path,
                                                     unsigned threads, const ReadEvents &events,
                                                     const ConversionOutput &out,
                                                     std::size_t piece_bytes = 0);

// Where a set that is not held goes: the empty file that make() opens
// once the set has been read (the caller's to close), written as a binary
// example file; make() sets fd, and name, which the failures of writing it
// name. The spools go to the temporary directory (TMPDIR, else /tmp).
struct SpillFile {
  std::function<std::optional<Error>(int &fd, std::string &name)> make;
};

// The text example file on source (behind the header test) read as the
// read into memory reads it, with the same pieces (piece_bytes), events,
// faults and their order. While the set takes at most `room` bytes it is
// held: then it ends up in `held`, the records that read makes, and spilled
// is false. A set that grows past that goes on to spools instead, from
// there on and with what was held, and is written to spill as a binary
// example file (spilled true): its memory stays bounded.
std::optional<Error> read_text_examples_or_spill(ByteSource &source, const std::string &path,
                                                 unsigned threads, std::size_t piece_bytes,
                                                 const ReadEvents &events, ZeroBased zero_based,
                                                 uint64_t room, ExampleRecords &held,
                                                 const SpillFile &spill, bool &spilled);

// The binary example file on source (behind the header test), written as
// text (to_text) or binary.
std::optional<Error> convert_binary_examples(ByteSource &source, const std::string &path,
                                             const ConversionOutput &out, bool to_text);

}  // namespace tallow
