// Whether an example set can be written in a form and read back as the same
// set. The text form holds only lists of feature numbers from 1 to the
// feature limit in strictly increasing order, and finite labels, costs and
// values; in either form a list ends at its first terminating pair, so a
// terminator inside a list (which only a binary file can hold) would lose
// the pairs behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "example_records.h"
#include "error_report.h"

namespace tallow {

// pair_counts: each list's length as the file gave it, terminator included
// (null when the set was read from a text file, whose lists cannot hold a
// terminator). The failure names the first example, counted from 0, that
// cannot be written.
std::optional<Error> check_examples_writable(const ExampleRecords &set,
                                             const std::vector<int32_t> *pair_counts,
                                             bool to_text, const std::string &name);

}  // namespace tallow
