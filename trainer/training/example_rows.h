// The examples that training reads, in either of the forms they come in:
// the records of a set (a Document per example, its list of pairs ended by
// feature 0), or the CSR arrays of a matrix read where they lie. What
// training asks of an example is asked through the functions here, the same
// for both forms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records.h"
#include "weight_lookup.h"

namespace tallow {

struct ExampleRecordsView {
  const Document *docs;
  const double *labels;
  int32_t count;
};

// A set as CSR arrays, read where they lie: example i has the pairs
// (columns[k] + 1, values[k]) for k from starts[i] to starts[i + 1], its
// columns strictly increasing and below the highest feature number, so that
// every list is plain. Value is float, or double, each value then rounded to
// float as it is read (as a file stores it). norm_sq[i]: the row's values
// (as floats) times themselves, summed in extended precision in column order
// and rounded to double, as the readers make a record's norm_sq (csr_norms).
template <typename Value>
struct CsrRowsView {
  const int64_t *starts;
  const int32_t *columns;
  const Value *values;
  const double *norm_sq;
  const double *labels;
  int32_t count;
};

// Example i of either form (and a CSR row's length): its list's values as the estimate kernels take
// them (value_at), its norm_sq, its pairs in list order (fn(feature, value)
// returns false to stop), the weights of a plain list by feature number
// (ByFeature or ByColumn, Stride as there), and the list's product with
// itself in extended precision, as sprod_ssIO gives it (a CSR row's columns
// increase, so every pair meets itself).
inline const FeaturePair *values_of(const ExampleRecordsView &s, std::size_t i) {
  return s.docs[i].features;
}
template <typename V>
inline const V *values_of(const CsrRowsView<V> &s, std::size_t i) {
  return s.values + s.starts[i];
}
inline double norm_sq_of(const ExampleRecordsView &s, std::size_t i) { return s.docs[i].norm_sq; }
template <typename V>
inline double norm_sq_of(const CsrRowsView<V> &s, std::size_t i) {
  return s.norm_sq[i];
}
template <typename V>
inline int32_t row_length(const CsrRowsView<V> &s, std::size_t i) {
  return static_cast<int32_t>(s.starts[i + 1] - s.starts[i]);
}
template <typename Fn>
inline void each_pair(const ExampleRecordsView &s, std::size_t i, Fn fn) {
  for (const FeaturePair *x = s.docs[i].features; x->feature != 0; ++x) {
    if (!fn(x->feature, x->value)) return;
  }
}
template <typename V, typename Fn>
inline void each_pair(const CsrRowsView<V> &s, std::size_t i, Fn fn) {
  const int32_t *columns = s.columns + s.starts[i];
  const V *values = values_of(s, i);
  const int32_t m = row_length(s, i);
  for (int32_t k = 0; k < m; ++k) {
    if (!fn(columns[k] + 1, value_at(values, k))) return;
  }
}
template <std::ptrdiff_t Stride>
inline ByFeature<Stride> by_number(float *first, const ExampleRecordsView &s, std::size_t i) {
  return ByFeature<Stride>{first, s.docs[i].features};
}
template <std::ptrdiff_t Stride, typename V>
inline ByColumn<Stride> by_number(float *first, const CsrRowsView<V> &s, std::size_t i) {
  return ByColumn<Stride>{first, s.columns + s.starts[i]};
}
// sprod_ssIO(x, x) without its walk: a list walked against itself meets
// every pair up to the terminator, with itself, so the sum is the same chain
// of the same exact products, bit for bit, without a comparison a pair.
inline long double list_self_product(const FeaturePair *x) {
  long double sum = 0.0L;
  for (; x->feature != 0; ++x) {
    const long double v = x->value;
    sum += v * v;
  }
  return sum;
}
inline long double self_product(const ExampleRecordsView &s, std::size_t i) {
  return list_self_product(s.docs[i].features);
}
template <typename V>
inline long double self_product(const CsrRowsView<V> &s, std::size_t i) {
  const V *values = values_of(s, i);
  const int32_t m = row_length(s, i);
  long double sum = 0.0L;
  for (int32_t k = 0; k < m; ++k) {
    const long double v = value_at(values, k);
    sum += v * v;
  }
  return sum;
}

}  // namespace tallow
