// The text reader's sink for the example records: each line's pairs go to
// the pair blocks of the worker that parsed it (float32 values, terminator,
// norm), its Document and label to the piece's rows, which are appended to
// the set as the pieces are joined in file order.
#include "text_example_reader.h"

#include <vector>

#include "page_array.h"
#include "pair_blocks.h"
#include "text_reader.h"

namespace tallow {
namespace {

struct RecordRows {
  PageArray<Document> docs;  // index is set when the rows are joined
  PageArray<double> labels;
};

class RecordsSink {
 public:
  using Rows = RecordRows;
  using Store = PairBlocks;

  explicit RecordsSink(ExampleRecords &out) : out_(out) {}

  static void clear(Rows &rows) {
    rows.docs.clear();
    rows.labels.clear();
  }
  static std::size_t rows_of(const Rows &rows) { return rows.docs.size(); }

  [[gnu::always_inline]] bool parse(const char *line, const char *end, Rows &, Store &pairs,
                                    bool zero_based, ParsedLine &r) {
    const std::size_t room = max_pairs_in_line(static_cast<std::size_t>(end - line));
    FeaturePair *list = pairs.reserve(room + 1);
    return parse_example_line(line, end, list, INT64_MAX, r, zero_based);
  }
  [[gnu::always_inline]] bool commit(Rows &rows, Store &pairs, const ParsedLine &r) {
    const std::size_t n = static_cast<std::size_t>(r.pairs) + 1;
    FeaturePair *list = pairs.reserve(n);  // the run just parsed: there was room for it
    pairs.commit(n);
    Document doc;
    doc.index = -1;
    doc.qid = r.qid;
    doc.cost = r.cost;
    doc.norm_sq = static_cast<double>(r.norm_sq);
    doc.features = list;
    rows.docs.push_back(doc);
    rows.labels.push_back(r.label);
    return r.pairs > 0 && list[0].feature == 1;
  }

  void join(Rows &rows) {
    const std::size_t first = docs_.size(), n = rows.docs.size();
    docs_.append(rows.docs.data(), n);
    labels_.append(rows.labels.data(), n);
    Document *d = docs_.data();
    for (std::size_t i = first; i < first + n; ++i) d[i].index = static_cast<int32_t>(i);
  }

  // The pair blocks belong to the set, whatever the read's end.
  void keep_stores(std::vector<Store> &stores) {
    for (PairBlocks &p : stores) p.hand_over(out_.blocks);
  }

  std::optional<Error> finish(std::size_t rows, int32_t highest, int32_t shift, bool zero_based) {
    out_.count = static_cast<int32_t>(rows);
    out_.highest_feature = highest;
    out_.zero_based = zero_based;
    // Never null, also for an empty set.
    docs_.reserve(1);
    labels_.reserve(1);
    out_.docs = docs_.data();
    out_.labels = labels_.data();
    out_.blocks.keep(docs_.share());
    out_.blocks.keep(labels_.share());
    if (shift != 0) {
      for (int32_t i = 0; i < out_.count; ++i) {
        for (FeaturePair *p = out_.docs[i].features; p->feature != 0; ++p) p->feature -= shift;
      }
    }
    return std::nullopt;
  }

 private:
  ExampleRecords &out_;
  PageArray<Document> docs_;
  PageArray<double> labels_;
};

}  // namespace

std::optional<Error> read_text_examples(ByteSource &source, const std::string &path,
                                        ExampleRecords &out, unsigned threads,
                                        std::size_t chunk_bytes, const ReadEvents &events,
                                        ZeroBased zero_based, const ByteRange &range) {
  RecordsSink sink(out);
  return read_text(source, path, threads, chunk_bytes, events, zero_based, sink, range);
}

}  // namespace tallow
