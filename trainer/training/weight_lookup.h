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

// by the column of a CSR row's k-th value (feature = column + 1),
template <std::ptrdiff_t Stride>
struct ByColumn {
  float *first;  // weight 1
  const int32_t *columns;
  float &operator[](int32_t k) const {
    return first[static_cast<std::ptrdiff_t>(columns[k]) * Stride];
  }
};

// or by the pair's slot in a packed array of the features that occur.
struct BySlot {
  float *first;
  const int32_t *slots;  // one per pair of the list
  float &operator[](int32_t k) const { return first[slots[k]]; }
};

// The k-th value of a list as training takes it: a record's pair, or a CSR
// row's value, a double rounded to float as a file stores it.
inline float value_at(const FeaturePair *x, int32_t k) { return x[k].value; }
inline float value_at(const float *x, int32_t k) { return x[k]; }
inline float value_at(const double *x, int32_t k) { return static_cast<float>(x[k]); }

}  // namespace tallow
