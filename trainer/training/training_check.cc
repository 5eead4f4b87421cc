#include "training_check.h"

#include <cmath>

namespace tallow {

template <typename Rows>
std::optional<Error> check_training_values(const Rows &set, const std::string &name,
                                           int64_t first) {
  for (int32_t i = 0; i < set.count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i);
    std::string fault;
    if (!std::isfinite(set.labels[i])) {
      fault = "its label is not finite";
    } else if (!std::isfinite(norm_sq_of(set, at))) {
      // The squares of float values cannot overflow the norm's extended sum
      // nor the double it is rounded to, so a norm that is not finite comes
      // from a value that is not.
      each_pair(set, at, [&](int32_t f, float value) {
        if (std::isfinite(value)) return true;
        fault = "the value of feature " + std::to_string(f) + " is not finite";
        return false;
      });
    }
    if (fault.empty()) continue;
    const std::string what =
        "example " + std::to_string(first + i) + " (counted from 0) cannot be trained on: " + fault;
    return name.empty() ? invalid_argument_error(what) : content_failure(name, what);
  }
  return std::nullopt;
}

template std::optional<Error> check_training_values(const ExampleRecordsView &, const std::string &,
                                                    int64_t);
template std::optional<Error> check_training_values(const CsrRowsView<float> &, const std::string &,
                                                    int64_t);
template std::optional<Error> check_training_values(const CsrRowsView<double> &,
                                                    const std::string &, int64_t);

}  // namespace tallow
