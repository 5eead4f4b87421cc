// Reading the C++ API's results from an open byte source, shared by the
// readers of examples, of models and of either (api_*.cc).
#pragma once

#include <string>

#include "byte_source.h"
#include "tallow.hpp"

namespace tallow {

// An example file of either form from source (named name in errors); binary
// tells which form it was. A binary file's pair counts are kept in the set.
Result<ExampleSet> read_examples_from(ByteSource &source, const std::string &name,
                                      const Options &options, bool &binary);

// A model file of either form, checked strictly.
Result<ModelFile> read_model_from(ByteSource &source, const std::string &name, bool &binary);

}  // namespace tallow
