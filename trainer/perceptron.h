// The perceptron: the radius of the data, the training passes and the error
// count. The weight list is dense (weight f at position f - 1) and looked up
// by position, so a pass costs time in proportion to the nonzeros, with every
// product, weight and bias exactly as walking the example's list against the
// weight list gives them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records.h"

namespace tallow {

struct TrainingSet {
  const Document *docs;
  const double *labels;
  int32_t count;
};

// The largest Euclidean norm of any example, computed afresh from its list.
double data_radius(const TrainingSet &set);

// Where weight f is: at (f - 1) << shift from the first one (shift 0 in a
// packed copy, 1 in the weight list's own pairs).
struct Weights {
  float *first;
  int shift;
  float &operator[](int32_t f) const { return first[static_cast<std::size_t>(f - 1) << shift]; }
};

class Perceptron {
 public:
  // weights: the dense list (1, w1), ..., (highest, w_highest) and its
  // terminator, trained in place. Everything training needs is allocated
  // here, none of it later.
  Perceptron(const TrainingSet &set, FeaturePair *weights, int32_t highest, double radius);
  Perceptron(const Perceptron &) = delete;
  Perceptron &operator=(const Perceptron &) = delete;
  ~Perceptron();

  // Runs `passes` passes over the examples in file order; the weight list
  // holds the weights afterwards.
  void train(int32_t passes);
  // Number of examples that the current rule misclassifies.
  int32_t errors() const;

  double bias() const { return b_; }

 private:
  long double dot(int32_t i) const;
  bool mistake(int32_t i, long double dot) const;
  void update(int32_t i);
  void update_walk(const FeaturePair *x, double y);

  TrainingSet set_;
  int32_t highest_;
  double radius_;
  double b_ = 0.0;
  FeaturePair *list_;
  float *compact_ = nullptr;  // packed copy of the weights, when it is made
  Weights w_;
  unsigned char *plain_; // 1 where a list is strictly increasing within 1..highest
};

}  // namespace tallow
