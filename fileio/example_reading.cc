/*
 * Tests the start of the source, then passes the same source to the binary or the text reader. No
 * value means success; otherwise the Failure of the first step that failed comes back.
 */
#include "example_reading.h"

#include <cstdio>

#include "binary_examples.h"
#include "header_scan.h"
#include "threads.h"
#include "text_example_reader.h"

namespace tallow {

std::optional<Failure> read_examples(ByteSource &source, const std::string &path, ExampleSet &out,
                                     bool &binary) {
  binary = is_binary_example_header(source);
  // An unreadable input makes the test's answer meaningless, so the error is looked at before
  // binary is used.
  if (source.error() != 0) return file_failure(path, source.error());
  if (binary) {
    if (verbosity > 0) std::puts("Reading binary document file.");
    if (auto failure = read_binary_examples(source, path, out)) return failure;
    if (!source.finish()) return file_failure(path, source.error());
    return std::nullopt;
  }
  if (verbosity > 0) std::puts("Reading ascii document file.");
  return read_text_examples(source, path, out, default_threads());
}

}  // namespace tallow
