// An example set as the readers hand it back: the records the C interface
// hands out, and every block they live in (the Document array, the labels
// and the pair blocks), freed together when the set goes.
#pragma once

#include <cstdint>
#include <vector>

#include "pair_blocks.h"
#include "records.h"

namespace tallow {

struct ExampleRecords {
  Document *docs = nullptr;
  double *labels = nullptr;
  int32_t highest_feature = 0;
  int32_t count = 0;
  bool zero_based = false;  // feature numbers were read one higher than written
  // Each list's pair count as a binary file gave it, terminator included,
  // where the reader was asked to keep them; else empty.
  std::vector<int32_t> pair_counts;
  OwnedBlocks blocks;
};

}  // namespace tallow
