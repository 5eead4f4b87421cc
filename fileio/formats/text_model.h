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

// How a body is read and its damage reported.
struct TextModelReading {
  std::string name;         // the input, in messages
  int64_t pair_limit = 0;   // pairs kept per line, at most
  int64_t line_length = 0;  // a line is read with at most line_length - 1 characters
  std::size_t slots = 0;    // the room of the model's support_vectors and alphas
  BodyPlace place;
  Checking checking = Checking::strict;
  std::function<void(const Error &)> on_bad_pair;
};

// Reads the body (everything after the header line) held in [begin, end)
// into model, as `how` says; the support vectors are allocated in blocks.
// Numbers are read as formatted input reads them, in the header and the
// support vector lines alike (NaN, Inf and hexadecimal forms included).
//
// Checked strictly, every damage is the error returned. As the formats
// define it, a header field that doesn't parse keeps its content, a support
// vector's coefficient is the number its first token begins with, a
// feature 0 ends its list, and what follows the last support vector is not
// read; a pair that doesn't parse is handed to on_bad_pair, and reading goes
// on (keeping the numbers of the last pair that parsed), or without
// on_bad_pair it is the error returned.
std::optional<Error> read_text_model_body(const char *begin, const char *end, Model &model,
                                          OwnedBlocks &blocks, const TextModelReading &how);

}  // namespace tallow
