// Reading a model file of either form from one input: the header line is
// checked and its version word chooses the body reader.
#pragma once

#include <optional>
#include <string>

#include "byte_source.h"
#include "failure.h"
#include "records.h"

namespace tallow {

std::optional<Failure> read_model(ByteSource &source, const std::string &path, Model &model,
                                  bool &binary);

// Reads everything left in source (named path in messages) into memory.
std::optional<Failure> read_all(ByteSource &source, const std::string &path, std::string &out);

}  // namespace tallow
