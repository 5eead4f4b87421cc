// Writes an example set as a text example file, one line per example.
#pragma once

#include <cstdint>
#include <optional>

#include "failure.h"
#include "records.h"

namespace tallow {

std::optional<Failure> write_text_examples(const char *path, const Document *docs,
                                           const double *labels, int32_t count);

}  // namespace tallow
