// The binary model file: a header line, then the kernel block, the counts,
// the threshold, the coefficients, the pair counts, the norms and the
// feature lists as raw little-endian fields.
#pragma once

#include <optional>
#include <string>

#include "byte_source.h"
#include "error_values.h"
#include "pair_blocks.h"
#include "read_checks.h"
#include "records.h"

namespace tallow {

std::optional<Error> write_binary_model(const char *path, const Model &model);
// Reads the body, from the byte right after the header line; the model's
// arrays and support vectors are allocated in blocks. Checked strictly, each
// list's features must rise strictly from 1, and the input must end with
// the last list.
std::optional<Error> read_binary_model_body(ByteSource &source, Model &model, OwnedBlocks &blocks,
                                            const std::string &name,
                                            Checking checking = Checking::strict);

}  // namespace tallow
