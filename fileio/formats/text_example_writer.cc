#include "text_example_writer.h"

#include "output_file.h"

namespace tallow {

std::optional<Error> write_text_examples(const char *path, const Document *docs,
                                         const double *labels, int32_t count, bool zero_based,
                                         std::string_view head) {
  const int32_t shift = zero_based ? 1 : 0;
  OutputFile out;
  if (auto failure = open_output(out, path)) return failure;
  out.write(head.data(), head.size());
  for (int32_t i = 0; i < count; ++i) {
    const Document &d = docs[i];
    const double label = labels[i];
    // +1, -1 and 0 are written "%+.0f", every other label "%.8f".
    if (label == 1.0 || label == -1.0 || label == 0.0) {
      out.commit(format_fixed(out.room(), label, 0, 0, true));
    } else {
      out.commit(format_fixed(out.room(), label, 8));
    }
    if (d.qid != 0) {
      out.put(" qid:");
      out.commit(format_integer(out.room(), d.qid));
    }
    if (d.cost != 1.0) {
      out.put(" cost:");
      out.commit(format_scientific(out.room(), d.cost, 6));
    }
    for (const FeaturePair *p = d.features; p->feature != 0; ++p) {
      char *at = out.room();
      *at++ = ' ';
      at = format_integer(at, p->feature - shift);
      *at++ = ':';
      out.commit(format_scientific(at, static_cast<double>(p->value), 6));
    }
    out.put('\n');
  }
  return close_output(out, path);
}

}  // namespace tallow
