// A model as the readers hand it back: the record the C interface hands out
// and every block its arrays and support vectors live in, freed together.
#pragma once

#include "pair_blocks.h"
#include "records.h"

namespace tallow {

struct ModelRecords {
  Model model{};
  OwnedBlocks blocks;
};

}  // namespace tallow
