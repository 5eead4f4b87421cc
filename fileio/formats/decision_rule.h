// The decision value of an example under a stored model: the sum over the
// support vectors of alpha times the kernel of the support vector and the
// example, minus the model's b, in extended precision.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error_values.h"
#include "records.h"

namespace tallow {

enum KernelType : int32_t { kLinear = 0, kPolynomial = 1, kRadial = 2, kSigmoid = 3 };

// The failure for a model whose kernel type is none of the four.
std::optional<Error> check_kernel_type(const Model &model, const std::string &path);

class DecisionRule {
 public:
  // The model (with a known kernel type) must outlive the rule. A support
  // vector count of 1 or less means no support vectors: every decision is
  // then -b. Running out of memory while folding a linear model throws
  // std::bad_alloc.
  explicit DecisionRule(const Model &model);

  long double decide(const Document &x) const;

  // The sum term by term, one kernel value per support vector.
  long double by_support_vectors(const Document &x) const;

  // The decision of a row of CSR arrays, m values with their columns
  // (column c standing for feature c + 1), where the folded dense weights
  // give it: then true, with out what decide() gives for the row's list.
  // False where they do not (a model not so folded, a row out of order or
  // with a value that is not finite as a float): decide the list instead.
  template <typename Index, typename Value>
  bool decide_row(const Index *columns, const Value *values, int64_t m, long double &out) const {
    if (!folded_ || !sparse_.empty()) return false;
    long double sum;
    const bool plain = dense_floats_.empty() ? row_dot(dense_, columns, values, m, sum)
                                             : row_dot(dense_floats_, columns, values, m, sum);
    if (!plain) return false;
    out = finish(sum);
    return true;
  }

  // The folded weights of one support vector as floats, weight f at
  // position f of `size` (at least 1; position 0 holds 0), where the rule
  // has them; else null.
  const float *float_weights(std::size_t &size) const {
    if (!folded_ || !sparse_.empty() || dense_floats_.empty()) return nullptr;
    size = dense_floats_.size();
    return dense_floats_.data();
  }

  // The decision of an example whose dot product with the folded weights
  // is sum, as decide() finishes it.
  long double finish(long double sum) const {
    const long double total = 0.0L + (single_ ? alpha_ * sum : sum);
    return total - static_cast<long double>(model_.b);
  }

 private:
  struct Weight {
    int32_t feature;
    long double value;
  };

  void fold();
  // The dense weights W times a CSR row, as dense_dot walks its list; false
  // where the row is out of order or has a value that is not finite.
  template <typename W, typename Index, typename Value>
  static bool row_dot(const std::vector<W> &weights, const Index *columns, const Value *values,
                      int64_t m, long double &sum) {
    sum = 0.0L;
    int64_t previous = 0;
    const std::size_t size = weights.size();
    for (int64_t k = 0; k < m; ++k) {
      const int64_t f = static_cast<int64_t>(columns[k]) + 1;
      const float v = static_cast<float>(values[k]);
      if (f <= previous || !std::isfinite(v)) return false;
      previous = f;
      if (static_cast<uint64_t>(f) < size) {
        sum += static_cast<long double>(weights[static_cast<std::size_t>(f)]) *
               static_cast<long double>(v);
      }
    }
    return true;
  }
  void sum_terms(int32_t count, std::size_t pairs);
  long double dense_dot(const FeaturePair *x, bool &plain) const;
  long double sparse_dot(const FeaturePair *x, bool &plain) const;

  const Model &model_;
  bool folded_ = false;
  bool single_ = false;              // one support vector: its alpha is applied after the sum
  long double alpha_ = 0.0L;         // that alpha
  std::vector<long double> dense_;   // weight f at position f
  std::vector<float> dense_floats_;  // the same, of a single support vector's floats
  std::vector<Weight> sparse_;       // the weights in feature order, when dense_ would be too big
};

}  // namespace tallow
