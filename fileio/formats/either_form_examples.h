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

// threads: resolved by the caller (thread_count). zero_based applies to text
// files only, checking and keep_pair_counts (out.pair_counts: each list's
// count as the file gives it) to binary files only.
std::optional<Error> read_examples(ByteSource &source, const std::string &path, ExampleRecords &out,
                                   bool &binary, unsigned threads, const ReadEvents &events = {},
                                   ZeroBased zero_based = ZeroBased::no,
                                   Checking checking = Checking::strict,
                                   bool keep_pair_counts = false);

}  // namespace tallow
