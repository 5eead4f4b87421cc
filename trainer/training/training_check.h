// Whether a set can be trained on. A label or a value that is NaN or
// infinite makes every weight it touches NaN, and a NaN decision counts as
// no mistake, so training would end in a rule of NaN reported as one
// without errors. The text reader refuses such numbers; a binary file and a
// set built in memory can hold them, so every way into training asks here
// first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error_values.h"
#include "perceptron.h"

namespace tallow {

// The failure names the first example, counted from 0, with a label or a
// value (in front of its list's first terminator) that is not finite:
// "<name>: <what>" for the set read from file `name`, and an invalid
// argument for a set handed in (name empty). Each example's norm_sq must be
// its list's product with itself, as every reader and ExampleSet make it:
// it is finite exactly when every value is, so only the lists whose norm is
// not finite are looked at.
// Rows: either form of example_rows.h. first: the number of the set's first
// example, where it is a block of a larger set.
template <typename Rows>
std::optional<Error> check_training_values(const Rows &set, const std::string &name,
                                           int64_t first = 0);

}  // namespace tallow
