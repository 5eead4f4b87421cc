// The decision value of an example under a stored model: the sum over the
// support vectors of alpha times the kernel of the support vector and the
// example, minus the model's b, in extended precision.
#pragma once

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

 private:
  struct Weight {
    int32_t feature;
    long double value;
  };

  void fold();
  void sum_terms(int32_t count, std::size_t pairs);
  long double dense_dot(const FeaturePair *x, bool &plain) const;
  long double sparse_dot(const FeaturePair *x, bool &plain) const;

  const Model &model_;
  bool folded_ = false;
  bool single_ = false;             // one support vector: its alpha is applied after the sum
  long double alpha_ = 0.0L;        // that alpha
  std::vector<long double> dense_;  // weight f at position f
  std::vector<Weight> sparse_;      // the weights in feature order, when dense_ would be too big
};

}  // namespace tallow
