// Parses a run of complete lines of a text example file held in memory.
// Knows nothing of files or threads: the reader cuts the input into such
// runs at line ends and joins the results in file order.
#pragma once

#include <cstdint>

#include "example_line.h"
#include "pair_blocks.h"

namespace tallow {

struct ExampleChunk {
  GrowingArray<Document> docs;  // index is set when the chunks are joined
  GrowingArray<double> labels;
  int32_t highest_feature = 0;
  int64_t lines = 0;       // physical lines passed (up to the failing one)
  bool saw_zero = false;   // zero-based reading met feature 0
  // The first failing line of the run; examples before it are in docs.
  bool failed = false;
  ParsedLine failure;
  const char *failure_begin = nullptr, *failure_end = nullptr;

  void clear() {
    docs.clear();
    labels.clear();
    highest_feature = 0;
    lines = 0;
    saw_zero = false;
    failed = false;
  }
};

// Parses the lines of [begin, end) into out (cleared first), with their
// feature lists in pairs. Stops at the first failing line. With zero_based,
// feature numbers are read from 0 and stored one higher.
void parse_example_chunk(const char *begin, const char *end, PairBlocks &pairs, ExampleChunk &out,
                         bool zero_based = false);

}  // namespace tallow
