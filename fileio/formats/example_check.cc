#include "example_check.h"

#include <cmath>

#include "example_line.h"

namespace tallow {
namespace {

std::string example_name(int64_t i) { return "example " + std::to_string(i) + " (counted from 0)"; }

// Why a list of `length` pairs cannot be written as text, or empty when it
// can. Nothing is allocated unless there is something to report.
// `highest` is the largest feature number the text can hold: the limit, one
// more when the numbers are written one lower.
std::string text_fault(const FeaturePair *p, std::size_t length, int64_t highest) {
  TextListCheck check(highest);
  if (check.take(p, length)) return {};
  return check.fault();
}

}  // namespace

std::string TextListCheck::fault() const {
  const int32_t f = bad_.feature;
  const std::string number = std::to_string(f);
  if (f < 1) return "feature " + number + " is below 1";
  if (f > highest_) return "feature " + number + " is above " + std::to_string(highest_);
  if (f == previous_) return "feature " + number + " appears twice";
  if (f < previous_) {
    return "its features are not in increasing order (" + std::to_string(previous_) + " then " +
           number + ")";
  }
  return "the value of feature " + number + " is not finite";
}

const char *text_fault_of_numbers(double label, double cost) {
  // The reader refuses a label or cost only beyond the range of a double,
  // which a finite double's digits never reach, and a value whose double
  // rounds to an infinite float, which no finite float's digits do: being
  // finite is all it takes.
  if (!std::isfinite(label)) return "its label is not finite";
  if (!std::isfinite(cost)) return "its cost is not finite";
  return nullptr;
}

Error terminator_inside_failure(const std::string &name, int64_t i, std::size_t length,
                                std::size_t announced) {
  return content_failure(name, example_name(i) +
                                   " has a terminating pair (feature 0) inside its feature list, "
                                   "after " +
                                   std::to_string(length) + " of its " + std::to_string(announced) +
                                   " pairs; the pairs behind it would be lost");
}

Error unwritable_as_text_failure(const std::string &name, int64_t i, const std::string &fault) {
  return content_failure(
      name, example_name(i) + " cannot be written as text that reads back the same: " + fault);
}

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
        return terminator_inside_failure(name, i, length, announced);
      }
    }
    if (!to_text) continue;
    const char *number_fault = text_fault_of_numbers(labels[at], d.cost);
    const std::string fault =
        number_fault != nullptr ? number_fault : text_fault(d.features, length, highest);
    if (!fault.empty()) return unwritable_as_text_failure(name, i, fault);
  }
  return std::nullopt;
}

}  // namespace tallow
