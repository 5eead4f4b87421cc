// The perceptron: the radius of the data, the training passes and the error
// count, over a dense weight list (weight f at position f - 1).
#pragma once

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

// Runs `iterations` passes in file order, updating the weights w (a dense
// list for features 1..highest) and the bias b.
void train_perceptron(const TrainingSet &set, FeaturePair *w, int32_t highest, double radius,
                      double &b, int32_t iterations);

// Number of examples that the rule (w, b) misclassifies (t <= 0).
int32_t count_training_errors(const TrainingSet &set, const FeaturePair *w, int32_t highest,
                              double b);

}  // namespace tallow
