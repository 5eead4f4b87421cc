// The binary example file: a header line, the example count, then the pair
// counts, labels, query ids and costs as one array each, then all feature
// lists in one block. Little-endian fixed-width fields, no padding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "byte_source.h"
#include "example_records.h"
#include "error_values.h"

namespace tallow {

// Reads from just behind the header test (the header line is skipped
// here), with `threads` threads for the large arrays (0: reader_threads()).
std::optional<Error> read_binary_examples(ByteSource &source, const std::string &path,
                                          ExampleRecords &out, unsigned threads = 0);

std::optional<Error> write_binary_examples(const char *path, const Document *docs,
                                           const double *labels, int32_t count);

}  // namespace tallow
