/*
 * Turns a block of text lines into Document rows and labels, with the pairs of each line placed in
 * the caller's PairBlocks. A line is reserved for, parsed and checked before it is committed, so a
 * failing line adds no row.
 */
#include "text_chunk_parser.h"

#include <cstring>

namespace tallow {

void parse_example_chunk(const char *begin, const char *end, PairBlocks &pairs, ExampleChunk &out,
                         bool zero_based) {
  out.clear();
  const char *line = begin;
  while (line < end) {
    const char *nl = static_cast<const char *>(
        std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    const char *line_end = nl ? nl + 1 : end;
    if (*line != '#') {  // lines that begin with '#' are skipped
      // Room for the most pairs the line could hold plus the terminator; the commit below keeps
      // only r.pairs + 1 entries.
      std::size_t room = max_pairs_in_line(static_cast<std::size_t>(line_end - line));
      FeaturePair *list = pairs.reserve(room + 1);
      ParsedLine r;
      bool ok = parse_example_line(line, line_end, list, INT64_MAX, r, zero_based);
      if (ok && r.last_feature > kMaxFeatureNumber) {
        r.error = LineError::feature_limit;
        ok = false;
      }
      if (!ok) {
        out.failed = true;
        out.failure = r;
        out.failure_begin = line;
        out.failure_end = line_end;
        return;
      }
      pairs.commit(static_cast<std::size_t>(r.pairs) + 1);
      Document doc;
      doc.index = -1;
      doc.qid = r.qid;
      doc.cost = r.cost;
      doc.norm_sq = static_cast<double>(r.norm_sq);
      doc.features = list;
      out.docs.push_back(doc);
      out.labels.push_back(r.label);
      // Takes the last pair as the highest, which relies on the list being in ascending order.
      const int64_t highest = r.pairs > 0 ? list[r.pairs - 1].feature : 0;
      if (highest > out.highest_feature) out.highest_feature = static_cast<int32_t>(highest);
      // Stored numbers are one higher here, so a leading 1 was 0 in the text.
      if (zero_based && r.pairs > 0 && list[0].feature == 1) out.saw_zero = true;
    }
    line = line_end;
    ++out.lines;
  }
}

}  // namespace tallow
