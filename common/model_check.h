// What the companion programs require of a model beyond its format: a
// support vector count (plus 1) of at least 1, as every writer of models
// sets it. Anything below would make the count of support vectors negative.
#pragma once

#include <optional>
#include <string>

#include "error_report.h"
#include "records.h"

namespace tallow {

// The failure for a model whose "number of support vectors plus 1" is below 1.
std::optional<Error> check_support_vector_count(const Model &model, const std::string &name);

}  // namespace tallow
