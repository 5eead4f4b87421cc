// What CsrRows holds: the caller's arrays, and beside them only what they
// lack (see CsrRows::of).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "perceptron.h"
#include "tallow.hpp"

namespace tallow {

struct CsrRowsStorage {
  std::size_t rows = 0;
  std::size_t nonzeros = 0;
  int32_t highest = 0;
  bool canonical = true;
  bool finite = true;
  const int64_t *starts = nullptr;   // rows + 1: the caller's, or own_starts
  const int32_t *columns = nullptr;  // the caller's, or own_columns
  const void *values = nullptr;      // the caller's floats or doubles
  bool values_64 = true;
  std::vector<int64_t> own_starts;
  std::vector<int32_t> own_columns;
  std::vector<double> norm_sq;  // for training only

  // fn(view) with the CsrRowsView of these rows and labels, of the values'
  // own type.
  template <typename Fn>
  auto with_view(const double *labels, Fn fn) const {
    const int32_t count = static_cast<int32_t>(rows);
    if (values_64) {
      return fn(CsrRowsView<double>{starts, columns, static_cast<const double *>(values),
                                    norm_sq.data(), labels, count});
    }
    return fn(CsrRowsView<float>{starts, columns, static_cast<const float *>(values),
                                 norm_sq.data(), labels, count});
  }
};

}  // namespace tallow
