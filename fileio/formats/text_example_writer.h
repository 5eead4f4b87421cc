// Writes an example set as a text example file, one line per example;
// with zero_based, every feature number is written one lower.
#pragma once

#include <cstdint>
#include <optional>

#include "error_values.h"
#include "records.h"

namespace tallow {

std::optional<Error> write_text_examples(const char *path, const Document *docs,
                                         const double *labels, int32_t count,
                                         bool zero_based = false);

}  // namespace tallow
