#include "training_check.h"

#include <cmath>

namespace tallow {

std::optional<Error> check_training_values(const ExampleRecordsView &set, const std::string &name,
                                           int64_t first) {
  for (int32_t i = 0; i < set.count; ++i) {
    const Document &d = set.docs[i];
    std::string fault;
    if (!std::isfinite(set.labels[i])) {
      fault = "its label is not finite";
    } else if (!std::isfinite(d.norm_sq)) {
      // The squares of float values cannot overflow the norm's extended sum
      // nor the double it is rounded to, so a norm that is not finite comes
      // from a value that is not.
      for (const FeaturePair *p = d.features; p->feature != 0; ++p) {
        if (!std::isfinite(p->value)) {
          fault = "the value of feature " + std::to_string(p->feature) + " is not finite";
          break;
        }
      }
    }
    if (fault.empty()) continue;
    const std::string what =
        "example " + std::to_string(first + i) + " (counted from 0) cannot be trained on: " + fault;
    return name.empty() ? invalid_argument_error(what) : content_failure(name, what);
  }
  return std::nullopt;
}

}  // namespace tallow
