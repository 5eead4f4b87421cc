#include "example_check.h"

#include <cmath>

#include "example_line.h"

namespace tallow {
namespace {

std::string example_name(int32_t i) { return "example " + std::to_string(i) + " (counted from 0)"; }

// Why a list of `length` pairs cannot be written as text, or empty when it
// can. Nothing is allocated unless there is something to report.
// `highest` is the largest feature number the text can hold: the limit, one
// more when the numbers are written one lower.
std::string text_fault(const FeaturePair *p, std::size_t length, int64_t highest) {
  int32_t previous = 0;
  for (std::size_t j = 0; j < length; ++j) {
    const int32_t f = p[j].feature;
    if (f >= 1 && f <= highest && f > previous && std::isfinite(p[j].value)) {
      previous = f;
      continue;
    }
    const std::string number = std::to_string(f);
    if (f < 1) return "feature " + number + " is below 1";
    if (f > highest) return "feature " + number + " is above " + std::to_string(highest);
    if (f == previous) return "feature " + number + " appears twice";
    if (f < previous) {
      return "its features are not in increasing order (" + std::to_string(previous) + " then " +
             number + ")";
    }
    return "the value of feature " + number + " is not finite";
  }
  return {};
}

}  // namespace

std::optional<Error> check_examples_writable(const Document *docs, const double *labels,
                                             int32_t count, const int32_t *pair_counts,
                                             bool to_text, const std::string &name,
                                             bool zero_based) {
  const int64_t highest = kMaxFeatureNumber + (zero_based ? 1 : 0);
  for (int32_t i = 0; i < count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i);
    const Document &d = docs[at];
    // The pairs in front of the first terminator: all of the list but its
    // terminator, unless one comes sooner.
    std::size_t length = 0;
    while (d.features[length].feature != 0) ++length;
    if (pair_counts != nullptr) {
      const std::size_t announced = static_cast<std::size_t>(pair_counts[at]) - 1;
      if (length < announced) {
        return content_failure(
            name, example_name(i) +
                      " has a terminating pair (feature 0) inside its feature list, after " +
                      std::to_string(length) + " of its " + std::to_string(announced) +
                      " pairs; the pairs behind it would be lost");
      }
    }
    if (!to_text) continue;
    std::string fault;
    // The reader refuses a label or cost only beyond the range of a double,
    // which a finite double's digits never reach, and a value whose double
    // rounds to an infinite float, which no finite float's digits do: being
    // finite is all it takes.
    if (!std::isfinite(labels[at])) {
      fault = "its label is not finite";
    } else if (!std::isfinite(d.cost)) {
      fault = "its cost is not finite";
    } else {
      fault = text_fault(d.features, length, highest);
    }
    if (!fault.empty()) {
      return content_failure(
          name, example_name(i) + " cannot be written as text that reads back the same: " + fault);
    }
  }
  return std::nullopt;
}

}  // namespace tallow
