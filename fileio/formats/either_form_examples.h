// Reading an example file of either form from one input: the form is decided
// from the first bytes, which are then read on, not read again.
#pragma once

#include <optional>
#include <string>

#include "byte_source.h"
#include "error_values.h"
#include "example_records.h"
#include "options.hpp"
#include "read_checks.h"
#include "read_events.h"

namespace tallow {

// A byte range of a binary example file was asked for: its records are not
// lines and can't be cut at line ends.
inline Error binary_range_failure(const std::string &path) {
  Error e = invalid_argument_error(
      "a byte range can be read from a text example file only, and this one is binary");
  e.file = path;
  return e;
}

// threads: resolved by the caller (thread_count). zero_based applies to text
// files only, and so does range (a binary file is an error with a part
// asked for); checking and keep_pair_counts (out.pair_counts: each list's
// count as the file gives it) to binary files only.
std::optional<Error> read_examples(ByteSource &source, const std::string &path, ExampleRecords &out,
                                   bool &binary, unsigned threads, const ReadEvents &events = {},
                                   ZeroBased zero_based = ZeroBased::no,
                                   Checking checking = Checking::strict,
                                   bool keep_pair_counts = false, const ByteRange &range = {});

}  // namespace tallow
