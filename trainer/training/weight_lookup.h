// Where the weight of a plain list's k-th pair is, for each layout of the
// weights that training keeps (see Perceptron::Layout). A plain list is
// strictly increasing within 1..highest, so every pair has its weight.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records.h"

namespace tallow {

// By its feature number, in the weight list's own pairs (Stride 2 floats) or
// in a packed copy (Stride 1):
template <std::ptrdiff_t Stride>
struct ByFeature {
  float *first;  // weight 1
  const FeaturePair *x;
  float &operator[](int32_t k) const {
    return first[static_cast<std::ptrdiff_t>(x[k].feature) * Stride - Stride];
  }
};

// or by the pair's slot in a packed array of the features that occur.
struct BySlot {
  float *first;
  const int32_t *slots;  // one per pair of the list
  float &operator[](int32_t k) const { return first[slots[k]]; }
};

}  // namespace tallow
