// The text model file: a header line, ten parameter lines that each carry a
// value and a comment, then one line per support vector (its coefficient,
// then its non-zero feature:value pairs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "failure.h"
#include "records.h"

namespace tallow {

std::optional<Failure> write_text_model(const char *path, const Model &model);

// Reads the body (everything after the header line) held in [begin, end)
// into model. Lines are read with at most line_length - 1 characters each and
// at most pair_limit pairs are kept per line. support_vectors and alphas must
// have room for `slots` entries. `name` names the input in messages.
std::optional<Failure> read_text_model_body(const char *begin, const char *end, Model &model,
                                            int64_t pair_limit, int64_t line_length,
                                            std::size_t slots, const std::string &name);

}  // namespace tallow
