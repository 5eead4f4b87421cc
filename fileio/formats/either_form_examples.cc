/*
 * Picks the reader for an example file by the input's first bytes and tells the caller the form,
 * through binary and the form event, before any record is read. A range on a binary file is
 * refused only after that report.
 */
#include "either_form_examples.h"

#include "binary_examples.h"
#include "header_scan.h"
#include "text_example_reader.h"

namespace tallow {

std::optional<Error> read_examples(ByteSource &source, const std::string &path, ExampleRecords &out,
                                   bool &binary, unsigned threads, const ReadEvents &events,
                                   ZeroBased zero_based, Checking checking, bool keep_pair_counts,
                                   const ByteRange &range) {
  binary = is_binary_example_header(source);
  // Without readable bytes the answer means nothing, so a failure returns before the form is
  // reported.
  if (source.error()) return file_failure(path, source.error());
  if (events.form) events.form(binary);
  if (binary && !range.whole()) return binary_range_failure(path);
  if (binary) {
    BinaryReading how;
    how.threads = threads;
    how.checking = checking;
    how.pair_counts = keep_pair_counts ? &out.pair_counts : nullptr;
    if (auto error = read_binary_examples(source, path, out, how)) return error;
    if (!source.finish()) return file_failure(path, source.error());
    return std::nullopt;
  }
  return read_text_examples(source, path, out, threads, kTextChunkBytes, events, zero_based, range);
}

}  // namespace tallow
