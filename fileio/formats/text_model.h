// The text model file: a header line, ten parameter lines that each carry a
// value and a comment, then one line per support vector (its coefficient,
// then its non-zero feature:value pairs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "error_values.h"
#include "pair_blocks.h"
#include "read_checks.h"
#include "records.h"

namespace tallow {

std::optional<Error> write_text_model(const char *path, const Model &model);

// Where the body starts in its file, for the positions of errors.
struct BodyPlace {
  int64_t line = 2;    // physical line of begin
  int64_t offset = 0;  // byte offset of begin
};

// Reads the body (everything after the header line) held in [begin, end)
// into model. Lines are read with at most line_length - 1 characters each and
// at most pair_limit pairs are kept per line. support_vectors and alphas must
// have room for `slots` entries; the support vectors are allocated in
// blocks. `name` names the input in messages. Numbers are read as formatted
// input reads them, in the header and the support vector lines alike (NaN,
// Inf and hexadecimal forms included).
//
// Checked strictly, every damage is the error returned. As the formats
// define it, a header field that doesn't parse keeps its content, a support
// vector's coefficient is the number its first token begins with, a
// feature 0 ends its list, and what follows the last support vector is not
// read; a pair that doesn't parse is handed to on_bad_pair, and reading goes
// on (keeping the numbers of the last pair that parsed), or without
// on_bad_pair it is the error returned.
std::optional<Error> read_text_model_body(const char *begin, const char *end, Model &model,
                                          OwnedBlocks &blocks, int64_t pair_limit,
                                          int64_t line_length, std::size_t slots,
                                          const std::string &name, BodyPlace place = {},
                                          Checking checking = Checking::strict,
                                          const std::function<void(const Error &)> &on_bad_pair = {});

}  // namespace tallow
