// An example set as the readers hand it back.
#pragma once

#include <cstdint>

#include "records.h"

namespace tallow {

struct ExampleSet {
  Document *docs = nullptr;
  double *labels = nullptr;
  int32_t highest_feature = 0;
  int32_t count = 0;
};

}  // namespace tallow
