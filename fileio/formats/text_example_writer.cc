/*
 * Writes examples as text by formatting each number directly into the output's room and then
 * committing up to where it ended. A line is built as start, pairs, end, in that order, and the
 * pairs step may be repeated for a list held in several runs.
 */
#include "text_example_writer.h"

namespace tallow {

void put_text_example_start(OutputFile &out, double label, int32_t qid, double cost) {
  // +1, -1 and 0 are written "%+.0f", every other label "%.8f".
  if (label == 1.0 || label == -1.0 || label == 0.0) {
    out.commit(format_fixed(out.room(), label, 0, 0, true));
  } else {
    out.commit(format_fixed(out.room(), label, 8));
  }
  // A qid of 0 and a cost of 1.0 are left out of the line.
  if (qid != 0) {
    out.put(" qid:");
    out.commit(format_integer(out.room(), qid));
  }
  if (cost != 1.0) {
    out.put(" cost:");
    out.commit(format_scientific(out.room(), cost, 6));
  }
}

void put_text_example_pairs(OutputFile &out, const FeaturePair *pairs, std::size_t n,
                            int32_t shift) {
  for (const FeaturePair *p = pairs; p != pairs + n; ++p) {
    // Each pair brings its own leading blank, so runs join without a separator; with shift 1,
    // stored feature 5 is written as 4.
    char *at = out.room();
    *at++ = ' ';
    at = format_integer(at, p->feature - shift);
    *at++ = ':';
    out.commit(format_scientific(at, static_cast<double>(p->value), 6));
  }
}

std::optional<Error> write_text_examples(const char *path, const Document *docs,
                                         const double *labels, int32_t count, bool zero_based,
                                         std::string_view head) {
  const int32_t shift = zero_based ? 1 : 0;
  OutputFile out;
  if (auto failure = open_output(out, path)) return failure;
  out.write(head.data(), head.size());
  for (int32_t i = 0; i < count; ++i) {
    const Document &d = docs[i];
    put_text_example_start(out, labels[i], d.qid, d.cost);
    // Counts up to the terminator, feature 0, which every list must have and which is not written.
    std::size_t n = 0;
    while (d.features[n].feature != 0) ++n;
    put_text_example_pairs(out, d.features, n, shift);
    put_text_example_end(out);
  }
  return close_output(out, path);
}

}  // namespace tallow
