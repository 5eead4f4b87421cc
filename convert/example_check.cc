/*
 * Walks the examples in order and returns an error for the first that would not read back the
 * same. The pairs before the first terminator are counted and compared with the announced count
 * where counts are given; for text output, the label, the cost and those pairs are then checked
 * too. text_fault gives only the bare reason, and its caller puts the input's name and the
 * example's number in front.
 */
#include "example_check.h"

#include <cmath>

#include "example_line.h"

namespace tallow {
namespace {

std::string example_name(int32_t i) { return "example " + std::to_string(i) + " (counted from 0)"; }

// Why a list of `length` pairs cannot be written as text, or empty when it
// can. Nothing is allocated unless there is something to report.
std::string text_fault(const FeaturePair *p, std::size_t length) {
  // Starting from 0 lets a first feature of 1 pass the increasing-order test.
  int32_t previous = 0;
  for (std::size_t j = 0; j < length; ++j) {
    const int32_t f = p[j].feature;
    if (f >= 1 && f <= kMaxFeatureNumber && f > previous && std::isfinite(p[j].value)) {
      previous = f;
      continue;
    }
    // Some condition above failed. Range and order are tested first, so the last return is reached
    // only when the value is at fault.
    const std::string number = std::to_string(f);
    if (f < 1) return "feature " + number + " is below 1";
    if (f > kMaxFeatureNumber) {
      return "feature " + number + " is above " + std::to_string(kMaxFeatureNumber);
    }
    if (f == previous) return "feature " + number + " appears twice";
    // Features 3, 7, 5 stop at the third pair with "(7 then 5)".
    if (f < previous) {
      return "its features are not in increasing order (" + std::to_string(previous) + " then " +
             number + ")";
    }
    return "the value of feature " + number + " is not finite";
  }
  return {};
}

}  // namespace

std::optional<Error> check_examples_writable(const ExampleRecords &set,
                                             const std::vector<int32_t> *pair_counts,
                                             bool to_text, const std::string &name) {
  for (int32_t i = 0; i < set.count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i);
    const Document &d = set.docs[at];
    // The pairs in front of the first terminator: all of the list but its
    // terminator, unless one comes sooner.
    std::size_t length = 0;
    while (d.features[length].feature != 0) ++length;
    if (pair_counts != nullptr) {
      // The count includes the terminator: a count of 5 announces 4 pairs, so a terminator found
      // after 2 of them is an error.
      const std::size_t announced = static_cast<std::size_t>((*pair_counts)[at]) - 1;
      if (length < announced) {
        return content_failure(
            name, example_name(i) + " has a terminating pair (feature 0) inside its feature list, after " +
                      std::to_string(length) + " of its " + std::to_string(announced) +
                      " pairs; the pairs behind it would be lost");
      }
    }
    // Non-finite numbers and unordered features are refused only for text output.
    if (!to_text) continue;
    std::string fault;
    if (!std::isfinite(set.labels[at])) {
      fault = "its label is not finite";
    } else if (!std::isfinite(d.cost)) {
      fault = "its cost is not finite";
    } else {
      fault = text_fault(d.features, length);
    }
    if (!fault.empty()) {
      return content_failure(
          name, example_name(i) + " cannot be written as text that reads back the same: " + fault);
    }
  }
  return std::nullopt;
}

}  // namespace tallow
