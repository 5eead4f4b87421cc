// A model as the readers hand it back: the record the C interface hands out
// and every block its arrays and support vectors live in, freed together.
#pragma once

#include "pair_blocks.h"
#include "records.h"
#include "tallow.hpp"

namespace tallow {

struct ModelFile::Storage {
  Model model{};
  OwnedBlocks blocks;
};

using ModelRecords = ModelFile::Storage;

}  // namespace tallow
