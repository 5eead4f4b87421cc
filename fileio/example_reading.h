// Reading an example file of either form from one input: the form is decided
// from the first bytes, which are then read on, not read again.
#pragma once

#include <optional>
#include <string>

#include "byte_source.h"
#include "example_set.h"
#include "failure.h"

namespace tallow {

std::optional<Failure> read_examples(ByteSource &source, const std::string &path, ExampleSet &out,
                                     bool &binary);

}  // namespace tallow
