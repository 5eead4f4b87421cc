// Whether an example set can be written in a form and read back as the same
// set. The text form holds only lists of feature numbers from 1 to the
// feature limit in strictly increasing order, and finite labels, costs and
// values; in either form a list ends at its first terminating pair, so a
// terminator inside a list (which only a binary file can hold) would lose
// the pairs behind it. tallow_convert and the text writers of the C++ API
// and Python ask here before they write anything.
#pragma once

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

}  // namespace tallow
