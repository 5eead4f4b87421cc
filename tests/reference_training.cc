/*
 * Trains a linear perceptron the plain way and formats the report and model text expected from it.
 * reference_training sizes the weight list with highest_of, takes the largest example norm as the
 * radius, then runs the passes. A mistake changes weights and bias at once, so the next example in
 * the same pass already sees them. Errors are counted afterwards with the final weights, and
 * model_number and trainer_model_text turn the result into text.
 */
#include "reference_training.h"

#include <cmath>
#include <cstdio>

namespace tallow_test {
namespace {

using ld = long double;

// "%5.2f", and NaN as the platform prints it.
std::string fixed_5_2(double v) {
  if (std::isnan(v)) return "  NaN";
  char b[64];
  // Negative zero becomes +0 here, or it would print as "-0.00".
  std::snprintf(b, sizeof b, "%5.2f", v == 0.0 ? 0.0 : v);
  return b;
}

}  // namespace

std::string model_number(double v) {
  if (std::isnan(v)) return std::signbit(v) ? "-NaN" : "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "Inf";
  if (v == 0.0) return "0";
  char b[64];
  std::snprintf(b, sizeof b, "%.8g", v);
  return b;
}

std::string trainer_model_text(int32_t highest, int32_t docs, const std::string &minus_b,
                               const std::string &weights) {
  return "Orvalinde Version V5.00\n0 # kernel type\n1 # kernel parameter -d \n"
         "1 # kernel parameter -g \n0 # kernel parameter -s \n0 # kernel parameter -r \n"
         "empty# kernel parameter -u \n" +
         std::to_string(highest) + " # highest feature index \n" + std::to_string(docs) +
         " # number of training documents \n2 # number of support vectors plus 1 \n" + minus_b +
         " # negative of threshold b (i.e. -b), each following line is a SV (starting with "
         "alpha*y)\n1 " +
         weights + "\n";
}

int32_t highest_of(const std::vector<TrainingExample> &set) {
  int32_t h = 0;
  for (const TrainingExample &e : set) {
    const std::size_t k = e.list.size();
    // A list of only its terminator is passed over, and k >= 2 keeps k - 2 from wrapping. Features
    // 1, 4, 0 give k = 3 and take index 1, feature 4.
    if (k >= 2 && e.list[k - 2].feature > h) h = e.list[k - 2].feature;
  }
  return h;
}

TrainingOutcome reference_training(const std::vector<TrainingExample> &set, int64_t passes,
                                   bool walk) {
  const int32_t h = highest_of(set);
  const int32_t n = static_cast<int32_t>(set.size());
  std::vector<FeaturePair> w;
  auto weight = [&](int32_t f) -> FeaturePair & { return w[static_cast<std::size_t>(f - 1)]; };
  for (int32_t f = 1; f <= h; ++f) w.push_back(FeaturePair{f, 0.0f});
  // The terminator stops both walks; with h = 0 it is the whole list.
  w.push_back(FeaturePair{0, 0.0f});

  double r = 0.0;
  for (const TrainingExample &e : set) {
    const ld norm = std::sqrt(sprod_ssIO(e.list.data(), e.list.data()));
    if (norm > r) r = static_cast<double>(norm);
  }
  double b = 0.0;
  auto lookup = [&](const TrainingExample &e) {
    ld d = 0.0L;
    for (const FeaturePair *x = e.list.data(); x->feature != 0; ++x) {
      if (x->feature >= 1 && x->feature <= h) {
        d += static_cast<ld>(weight(x->feature).value) * static_cast<ld>(x->value);
      }
    }
    return d;
  };
  auto t_of = [&](const TrainingExample &e) {
    const ld d = walk ? sprod_ssIO(e.list.data(), w.data()) : lookup(e);
    return (d + static_cast<ld>(b)) * static_cast<ld>(e.label);
  };
  for (int64_t pass = 0; pass < passes; ++pass) {
    for (const TrainingExample &e : set) {
      // A product of exactly 0 is a mistake, so zero weights and bias can start learning; NaN
      // compares false and changes nothing.
      if (!(t_of(e) <= 0.0L)) continue;
      auto update = [&](const FeaturePair &x, FeaturePair &weight) {
        weight.value = static_cast<float>(static_cast<ld>(x.value) * static_cast<ld>(e.label) +
                                          static_cast<ld>(weight.value));
      };
      if (walk) {
        // Both lists from their start, one cursor each.
        const FeaturePair *x = e.list.data();
        FeaturePair *wp = w.data();
        // The weight cursor never goes back: for features 4, 2 the 2 is skipped, and for 2, 2 only
        // the first counts. The lookup branch applies both pairs.
        while (x->feature != 0 && wp->feature != 0) {
          if (wp->feature < x->feature) {
            ++wp;
          } else if (wp->feature > x->feature) {
            ++x;
          } else {
            update(*x++, *wp++);
          }
        }
      } else {
        for (const FeaturePair *x = e.list.data(); x->feature != 0; ++x) {
          if (x->feature >= 1 && x->feature <= h) update(*x, weight(x->feature));
        }
      }
      const ld radius = r;
      // Rounded to double only once, at the store: b = 0, r = 5 and label -1 give -25.
      b = static_cast<double>(static_cast<ld>(b) + (radius * static_cast<ld>(e.label)) * radius);
    }
  }
  int32_t errors = 0;
  for (const TrainingExample &e : set) errors += t_of(e) <= 0.0L;
  const double percent =
      n == 0 ? std::nan("")
             : static_cast<double>(static_cast<ld>(errors) * 100.0L / static_cast<ld>(n));

  TrainingOutcome out;
  out.report = std::to_string(n) + " Documents in train set.\n" + "Value of R is: " + fixed_5_2(r) +
               "\n" + "Result has training error: " + fixed_5_2(percent) + "%\n";
  std::string weights;
  for (int32_t f = 1; f <= h; ++f) {
    const float v = weight(f).value;
    if (v != 0.0f) weights += std::to_string(f) + ":" + model_number(v) + " ";
  }
  // An untouched bias gives -0 here, which model_number prints as "0".
  out.model = trainer_model_text(h, n, model_number(-b), weights);
  return out;
}

}  // namespace tallow_test
