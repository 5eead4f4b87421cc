// Writes an example set as a text example file, one line per example;
// with zero_based, every feature number is written one lower. head is
// written first, as it stands (comment lines, which the reader passes over).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error_values.h"
#include "records.h"

namespace tallow {

std::optional<Error> write_text_examples(const char *path, const Document *docs,
                                         const double *labels, int32_t count,
                                         bool zero_based = false, std::string_view head = {});

}  // namespace tallow
