// Reading a model file of either form from one input: the header line is
// checked and its version word chooses the body reader.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "byte_source.h"
#include "error_values.h"
#include "model_records.h"
#include "read_checks.h"
#include "records.h"

namespace tallow {

// Checked strictly, any damage is the error returned. As the formats define
// it (the C interface), a pair of a text model that doesn't parse is handed
// to on_bad_pair and read past.
std::optional<Error> read_model(ByteSource &source, const std::string &path, ModelRecords &out,
                                bool &binary, Checking checking = Checking::strict,
                                const std::function<void(const Error &)> &on_bad_pair = {});

// Reads everything left in source (named path in messages) into memory;
// running out of memory throws std::bad_alloc.
std::optional<Error> read_all(ByteSource &source, const std::string &path, std::string &out);

}  // namespace tallow
