// The binary example file: a header line, the example count, then the pair
// counts, labels, query ids and costs as one array each, then all feature
// lists in one block. Little-endian fixed-width fields, no padding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "byte_source.h"
#include "error_values.h"
#include "example_records.h"
#include "output_file.h"
#include "read_checks.h"

namespace tallow {

// How a binary example file is read.
struct BinaryReading {
  unsigned threads = 1;  // resolved by the caller (thread_count)
  // Checked strictly, the input must end with the last feature list.
  Checking checking = Checking::strict;
  // When set, each example's pair count as the file gives it (terminator
  // included) is handed back here too.
  std::vector<int32_t> *pair_counts = nullptr;
};

// Reads from just behind the header test (the header line is skipped here):
// the count, the per-example arrays, the lists in one block, then the
// records made over them.
std::optional<Error> read_binary_examples(ByteSource &source, const std::string &path,
                                          ExampleRecords &out, const BinaryReading &how);

// The header line: up to and including its newline, at most 199 bytes.
void skip_binary_header_line(ByteSource &source);

// The reader's refusals, for readers of the same file a block at a time:
// the input ends short (truncated; short_read: or it failed, whichever it
// was), a negative count, a pair count below 1 for example i, a list that
// does not end with a terminating pair.
Error binary_examples_truncated(const std::string &path);
Error binary_examples_short_read(ByteSource &source, const std::string &path);
Error negative_example_count(const std::string &path);
Error pair_count_below_1(const std::string &path, std::size_t i);
Error unterminated_list(const std::string &path, std::size_t i);

// The header line the writer writes, its newline included.
std::string binary_examples_header();
void put_binary_examples_header(OutputFile &out);

std::optional<Error> write_binary_examples(const char *path, const Document *docs,
                                           const double *labels, int32_t count);

}  // namespace tallow
