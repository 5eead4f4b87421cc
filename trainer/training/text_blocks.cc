#include "text_blocks.h"

#include <algorithm>
#include <utility>

#include "byte_source.h"
#include "example_line.h"
#include "header_scan.h"
#include "page_array.h"
#include "text_reader.h"

namespace tallow {
namespace {

// A piece's examples with their own pairs: a Document's features hold the
// offset of its list in `pairs` until the piece is handed on.
struct BlockRows {
  PageArray<Document> docs;
  PageArray<double> labels;
  PageArray<FeaturePair> pairs;
  PageArray<unsigned char> kinds;  // where the pass has a shaper
  PageArray<int32_t> lengths;
};

// What take asks for when it ends the pass early.
struct PassEnded {};

class BlockSink {
 public:
  using Rows = BlockRows;
  struct Store {};

  // shaper: looks at each list as it is parsed, unless the feature numbers
  // are yet to be shifted.
  BlockSink(const ExampleBlocks::Take &take, int32_t shift, const Perceptron *shaper)
      : take_(take), shift_(shift), shaper_(shift == 0 ? shaper : nullptr) {}

  static void clear(Rows &rows) {
    rows.docs.clear();
    rows.labels.clear();
    rows.pairs.clear();
    rows.kinds.clear();
    rows.lengths.clear();
  }
  static std::size_t rows_of(const Rows &rows) { return rows.docs.size(); }

  [[gnu::always_inline]] bool parse(const char *line, const char *end, Rows &rows, Store &,
                                    bool zero_based, ParsedLine &r) {
    const std::size_t room = max_pairs_in_line(static_cast<std::size_t>(end - line));
    rows.pairs.reserve(rows.pairs.size() + room + 1);
    return parse_example_line(line, end, rows.pairs.data() + rows.pairs.size(), INT64_MAX, r,
                              zero_based);
  }
  [[gnu::always_inline]] bool commit(Rows &rows, Store &, const ParsedLine &r) {
    const std::size_t at = rows.pairs.size();
    rows.pairs.resize(at + static_cast<std::size_t>(r.pairs) + 1);
    Document doc;
    doc.index = -1;
    doc.qid = r.qid;
    doc.cost = r.cost;
    doc.norm_sq = static_cast<double>(r.norm_sq);
    if (shaper_ != nullptr) {
      doc.features = rows.pairs.data() + at;
      unsigned char kind;
      int32_t length;
      shaper_->shape_list(doc, r.label, kind, length);
      rows.kinds.push_back(kind);
      rows.lengths.push_back(length);
    }
    doc.features = reinterpret_cast<FeaturePair *>(at);
    rows.docs.push_back(doc);
    rows.labels.push_back(r.label);
    return r.pairs > 0 && rows.pairs.data()[at].feature == 1;
  }

  void join(Rows &rows) {
    const std::size_t n = rows.docs.size();
    Document *d = rows.docs.data();
    FeaturePair *pairs = rows.pairs.data();
    for (std::size_t i = 0; i < n; ++i) {
      d[i].index = static_cast<int32_t>(i);
      d[i].features = pairs + reinterpret_cast<std::size_t>(d[i].features);
    }
    // A file read from 0 that held no feature 0 is from 1 after all: known
    // from the first pass on.
    if (shift_ != 0) {
      for (std::size_t k = 0; k < rows.pairs.size(); ++k) {
        if (pairs[k].feature != 0) pairs[k].feature -= shift_;
      }
    }
    ExampleBlocks::Shapes shapes;
    if (shaper_ != nullptr) shapes = {rows.kinds.data(), rows.lengths.data()};
    if (!take_(ExampleRecordsView{d, rows.labels.data(), static_cast<int32_t>(n)}, shapes)) {
      throw PassEnded{};
    }
  }

  void keep_stores(std::vector<Store> &) {}

  std::optional<Error> finish(std::size_t, int32_t highest, int32_t shift, bool) {
    highest_ = highest;
    shift_found_ = shift;
    return std::nullopt;
  }

  int32_t highest_ = 0;
  int32_t shift_found_ = 0;

 private:
  const ExampleBlocks::Take &take_;
  int32_t shift_;
  const Perceptron *shaper_;
};

}  // namespace

TextFileBlocks::TextFileBlocks(std::string path, unsigned threads, ZeroBased zero_based,
                               const ReadEvents &events, std::size_t piece_bytes)
    : path_(std::move(path)),
      threads_(threads < 1 ? 1 : threads),
      zero_based_(zero_based),
      events_(events),
      piece_bytes_(piece_bytes != 0 ? piece_bytes : piece_bytes_for(threads_)) {}

std::size_t TextFileBlocks::piece_bytes_for(unsigned threads) {
  const std::size_t quarters = std::clamp<std::size_t>((threads + 3) / 4, 1, 4);
  return quarters * (std::size_t(512) << 10);
}

std::optional<Error> TextFileBlocks::pass(const Take &take, const Perceptron *shaper) {
  ByteSource source;
  if (ReadFailure failure = source.open(path_.c_str())) return file_failure(path_, failure);
  // As a read into memory looks at the first bytes for the binary header.
  is_binary_example_header(source);
  if (source.error()) return file_failure(path_, source.error());
  BlockSink sink(take, surveyed_ ? shift_ : 0, shaper);
  if (!space_) space_ = std::make_shared<TextReaderSpace<BlockSink>>();
  auto *space = static_cast<TextReaderSpace<BlockSink> *>(space_.get());
  // The text of the pieces parsed ahead, bounded whatever their size.
  space->most_ahead = std::max<std::size_t>(2, kAheadBytes / piece_bytes_);
  static const ReadEvents kNone;
  try {
    if (auto failure = read_text(source, path_, threads_, piece_bytes_, surveyed_ ? kNone : events_,
                                 zero_based_, sink, ByteRange{}, space)) {
      return failure;
    }
  } catch (const PassEnded &) {
    return std::nullopt;
  }
  if (!surveyed_) {
    highest_ = sink.highest_;
    shift_ = sink.shift_found_;
    surveyed_ = true;
  }
  return std::nullopt;
}

}  // namespace tallow
