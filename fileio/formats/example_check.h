// Whether an example set can be written in a form and read back as the same
// set. The text form holds only lists of feature numbers from 1 to the
// feature limit in strictly increasing order, and finite labels, costs and
// values; in either form a list ends at its first terminating pair, so a
// terminator inside a list (which only a binary file can hold) would lose
// the pairs behind it. tallow_convert and the text writers of the C++ API
// and Python ask here before they write anything.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error_values.h"
#include "records.h"

namespace tallow {

// pair_counts: each list's length as the file gave it, terminator included
// (null when the lists are known to end at their first terminator: a set
// read from a text file or built in memory). zero_based: the text is to be
// written with every feature number one lower, so the feature limit holds
// for the numbers so written. The failure, "<name>: <what>", names the first
// example, counted from 0, that cannot be written.
std::optional<Error> check_examples_writable(const Document *docs, const double *labels,
                                             int32_t count, const int32_t *pair_counts,
                                             bool to_text, const std::string &name,
                                             bool zero_based = false);

// The same rules for a set read a block at a time. TextListCheck takes one
// list's pairs in order, in as many runs as they come in, up to its first
// fault; highest as text_fault takes it (the limit, one more zero-based).
class TextListCheck {
 public:
  explicit TextListCheck(int64_t highest) : highest_(highest) {}
  // False at the first pair the text form can't hold (the rest are not looked at).
  bool take(const FeaturePair *p, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) {
      const int32_t f = p[j].feature;
      if (f >= 1 && f <= highest_ && f > previous_ && std::isfinite(p[j].value)) {
        previous_ = f;
        continue;
      }
      bad_ = p[j];
      return false;
    }
    return true;
  }
  // Why, once take() returned false.
  std::string fault() const;

 private:
  int64_t highest_;
  int32_t previous_ = 0;
  FeaturePair bad_{};
};

// Why a label and cost can't be written as text, or null when they can.
const char *text_fault_of_numbers(double label, double cost);
// The refusals as check_examples_writable words them, for example i of the
// file `name`.
Error terminator_inside_failure(const std::string &name, int64_t i, std::size_t length,
                                std::size_t announced);
Error unwritable_as_text_failure(const std::string &name, int64_t i, const std::string &fault);

}  // namespace tallow
