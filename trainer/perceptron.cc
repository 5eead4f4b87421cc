#include "perceptron.h"

#include <cmath>

namespace tallow {
namespace {

// The dot product of an example with the dense weight list, equal to the
// merge walk of sprod_ssIO over both lists: the weights are looked up by
// position instead of walked to, the products are added in the same order,
// and a list that is not strictly increasing within 1..highest gives what
// the walk gives (a feature not above the last one matched is skipped, the
// walk ends at the first feature beyond the weight list).
inline long double dot_dense(const FeaturePair *x, const FeaturePair *w, int32_t highest) {
  long double sum = 0.0L;
  int32_t next = 1;
  for (; x->feature != 0; ++x) {
    const int32_t f = x->feature;
    if (f < next) continue;
    if (f > highest) break;
    sum += static_cast<long double>(w[f - 1].value) * static_cast<long double>(x->value);
    next = f + 1;
  }
  return sum;
}

// w_f = x_f * y + w_f for every feature the example has, rounded once to
// float; the same walk as dot_dense.
inline void update_dense(const FeaturePair *x, FeaturePair *w, int32_t highest, double y) {
  int32_t next = 1;
  for (; x->feature != 0; ++x) {
    const int32_t f = x->feature;
    if (f < next) continue;
    if (f > highest) break;
    float &weight = w[f - 1].value;
    weight = static_cast<float>(static_cast<long double>(x->value) * static_cast<long double>(y) +
                                static_cast<long double>(weight));
    next = f + 1;
  }
}

inline long double margin(const FeaturePair *x, const FeaturePair *w, int32_t highest, double b,
                          double y) {
  return (dot_dense(x, w, highest) + static_cast<long double>(b)) * static_cast<long double>(y);
}

}  // namespace

double data_radius(const TrainingSet &set) {
  double r = 0.0;
  for (int32_t i = 0; i < set.count; ++i) {
    const FeaturePair *x = set.docs[i].features;
    const long double norm = std::sqrt(sprod_ssIO(x, x));
    if (norm > r) r = static_cast<double>(norm);  // NaN and ties leave r as it is
  }
  return r;
}

void train_perceptron(const TrainingSet &set, FeaturePair *w, int32_t highest, double radius,
                      double &b, int32_t iterations) {
  const long double r = radius;
  for (int32_t pass = 0; pass < iterations; ++pass) {
    for (int32_t i = 0; i < set.count; ++i) {
      const FeaturePair *x = set.docs[i].features;
      const double y = set.labels[i];
      if (margin(x, w, highest, b, y) <= 0.0L) {  // a NaN margin is no mistake
        update_dense(x, w, highest, y);
        b = static_cast<double>(static_cast<long double>(b) + (r * static_cast<long double>(y)) * r);
      }
    }
  }
}

int32_t count_training_errors(const TrainingSet &set, const FeaturePair *w, int32_t highest,
                              double b) {
  int32_t errors = 0;
  for (int32_t i = 0; i < set.count; ++i) {
    if (margin(set.docs[i].features, w, highest, b, set.labels[i]) <= 0.0L) ++errors;
  }
  return errors;
}

}  // namespace tallow
