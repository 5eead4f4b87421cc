// What tallow_fit must print and write for an example set, worked out by the
// rule itself: the weights in a dense sorted list, every product the list's
// dot product with it (sprod_ssIO, a merge walk), every update a walk of
// both lists side by side in extended precision.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records.h"

namespace tallow_test {

struct TrainingExample {
  double label;
  std::vector<FeaturePair> list;  // terminator included
};

struct TrainingOutcome {
  std::string report;  // the three lines on standard output
  std::string model;   // the text model file
};

// The highest feature number, as the readers take it: the feature before the
// terminator of each list (in a plain list, its largest).
int32_t highest_of(const std::vector<TrainingExample> &set);

// With walk false, every pair within 1..H counts, looked up by its number (a
// lookup that does not follow the walk); only to show that a set tells the
// two apart.
TrainingOutcome reference_training(const std::vector<TrainingExample> &set, int64_t passes,
                                   bool walk = true);

// The text model file tallow_fit writes: `minus_b` and `weights` ("f:v "
// for each weight that is not 0) as printed.
std::string trainer_model_text(int32_t highest, int32_t docs, const std::string &minus_b,
                               const std::string &weights);

// A number as the model file prints it ("%.8g", the platform's NaN and Inf,
// no minus on zero).
std::string model_number(double v);

}  // namespace tallow_test
