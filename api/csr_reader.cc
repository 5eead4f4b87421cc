// read_examples_csr: an example file straight into CSR arrays.
//
// A text file goes through the one text reader (text_reader.h) with the CSR
// sink: each piece's lines become arrays of its own, kept as the pieces are
// joined in file order; after the last one they are copied in parallel into
// the final arrays, each piece's pages given back as soon as they are
// copied, so that the peak stays near the size of the result. A file read
// with ZeroBased::automatic is parsed as zero-based and shifted down by one
// in that copy when no feature 0 turned up: nothing is read twice. A binary
// file is read into example records, front to back from the same input, and
// its pairs widened.
#include "csr_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "api_reading.h"
#include "byte_source.h"
#include "either_form_examples.h"
#include "error_values.h"
#include "example_line.h"
#include "example_records.h"
#include "header_scan.h"
#include "interruption.h"
#include "page_array.h"
#include "parallel.h"
#include "tallow.hpp"
#include "text_reader.h"
#include "threads.h"

namespace tallow {
namespace {

// Pairs the join copies between giving back the source's pages.
constexpr std::size_t kJoinBlock = std::size_t(16) << 10;
// Rows of a binary file between asking whether the caller stops the read.
constexpr std::size_t kPollRows = std::size_t(1) << 16;

// The arrays of a CSR result, in pages of their own (small pages: a huge one
// would be taken whole at its first value, ahead of the source pages given
// back, by every thread at once), handed to the result once filled.
struct CsrArrays {
  PageArray<int64_t> indptr;
  PageArray<int32_t> indices;
  PageArray<double> data, labels, costs;
  PageArray<int32_t> qids;

  CsrArrays(std::size_t rows, std::size_t nnz) {
    indptr.resize(rows + 1);
    indices.resize(nnz);
    data.resize(nnz);
    labels.resize(rows);
    qids.resize(rows);
    costs.resize(rows);
    indptr.data()[0] = 0;
  }

  void hand_to(CsrExamples &out, std::size_t rows, std::size_t nnz, int32_t highest,
               bool zero_based, bool sorted) {
    out.rows = rows;
    out.nonzeros = nnz;
    out.highest_feature = highest;
    out.zero_based = zero_based;
    out.sorted = sorted;
    out.indptr = indptr.share();
    out.indices = indices.share();
    out.data = data.share();
    out.labels = labels.share();
    out.qids = qids.share();
    out.costs = costs.share();
  }
};

// Runs job(i) for i in [0, n) on up to `threads` threads.
template <typename Job>
void run_parallel(std::size_t n, unsigned threads, Job job) {
  std::atomic<std::size_t> next{0};
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), n));
  // A job copies into arrays made before and allocates nothing, so nothing
  // leaves a worker.
  run_workers(workers == 0 ? 1 : workers, [&](unsigned) {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) job(i);
  });
}

// One piece's rows as CSR arrays, in pages of their own.
struct CsrRows {
  PageArray<int32_t> columns;
  PageArray<double> values;
  PageArray<int64_t> row_ends;  // pairs of the piece up to the end of each row
  PageArray<double> labels;
  PageArray<int32_t> qids;  // empty until a row has a query id (fresh pages hold zeros)
  bool has_qids = false;
  PageArray<double> costs;
};

class CsrSink {
 public:
  using Rows = CsrRows;
  struct Store {};

  CsrSink(const std::string &path, unsigned threads, CsrExamples &out)
      : path_(path), threads_(threads), out_(out) {}

  static void clear(Rows &) {}  // a joined piece's rows are moved out
  static std::size_t rows_of(const Rows &rows) { return rows.labels.size(); }

  [[gnu::always_inline]] bool parse(const char *line, const char *end, Rows &rows, Store &,
                                    bool zero_based, ParsedLine &r) {
    const std::size_t nnz = rows.columns.size();
    const std::size_t room = max_pairs_in_line(static_cast<std::size_t>(end - line));
    rows.columns.reserve(nnz + room);
    rows.values.reserve(nnz + room);
    return parse_example_line_columns(line, end, rows.columns.data() + nnz,
                                      rows.values.data() + nnz, zero_based ? 0 : 1, r);
  }
  [[gnu::always_inline]] bool commit(Rows &rows, Store &, const ParsedLine &r) {
    const std::size_t nnz = rows.columns.size();
    const std::size_t pairs = static_cast<std::size_t>(r.pairs);
    rows.columns.resize(nnz + pairs);
    rows.values.resize(nnz + pairs);
    rows.row_ends.push_back(static_cast<int64_t>(nnz + pairs));
    if (r.qid != 0 && !rows.has_qids) {
      rows.qids.resize(rows.labels.size());
      rows.has_qids = true;
    }
    if (rows.has_qids) rows.qids.push_back(r.qid);
    rows.labels.push_back(r.label);
    rows.costs.push_back(r.cost);
    return pairs > 0 && rows.columns.data()[nnz] == 0;
  }

  void join(Rows &rows) {
    pieces_.push_back(std::make_unique<Rows>(std::move(rows)));
    rows = Rows{};
    nnz_ += pieces_.back()->columns.size();
  }

  void keep_stores(std::vector<Store> &) {}

  std::optional<Error> finish(std::size_t rows, int32_t highest, int32_t shift, bool zero_based);

 private:
  const std::string &path_;
  const unsigned threads_;
  CsrExamples &out_;
  std::vector<std::unique_ptr<Rows>> pieces_;
  std::size_t nnz_ = 0;
};

// The pieces copied in parallel into the final arrays; shift is 1 to make
// zero-based parsing's columns one-based after all, else 0.
std::optional<Error> CsrSink::finish(std::size_t rows, int32_t highest, int32_t shift,
                                     bool zero_based) {
  const std::size_t nnz = nnz_, count = pieces_.size();
  CsrArrays a(rows, nnz);
  std::vector<std::size_t> first_row(count + 1, 0), first_pair(count + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    first_row[i + 1] = first_row[i] + pieces_[i]->labels.size();
    first_pair[i + 1] = first_pair[i] + pieces_[i]->columns.size();
  }
  std::atomic<bool> stopped{false};
  run_parallel(count, threads_, [&](std::size_t i) {
    if (stopped.load(std::memory_order_relaxed)) return;
    if (!go_on_polled()) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    Rows &p = *pieces_[i];
    const std::size_t r0 = first_row[i], k0 = first_pair[i], n = p.labels.size();
    const std::size_t m = p.columns.size();
    // Copied a block at a time, each block's source pages given back once
    // copied, so that a piece is never held twice.
    for (std::size_t k = 0; k < m; k += kJoinBlock) {
      const std::size_t b = std::min(kJoinBlock, m - k);
      int32_t *to = a.indices.data() + k0 + k;
      const int32_t *from = p.columns.data() + k;
      if (shift == 0) {
        std::memcpy(to, from, b * sizeof(int32_t));
      } else {
        for (std::size_t j = 0; j < b; ++j) to[j] = from[j] - shift;
      }
      std::memcpy(a.data.data() + k0 + k, p.values.data() + k, b * sizeof(double));
      p.columns.discard_front(k + b);
      p.values.discard_front(k + b);
    }
    p.columns.reset();
    p.values.reset();
    for (std::size_t j = 0; j < n; ++j) {
      a.indptr.data()[r0 + j + 1] = static_cast<int64_t>(k0) + p.row_ends.data()[j];
    }
    if (n > 0) {
      std::memcpy(a.labels.data() + r0, p.labels.data(), n * sizeof(double));
      // Rows without query ids leave the result's fresh pages untouched.
      if (p.has_qids) std::memcpy(a.qids.data() + r0, p.qids.data(), n * sizeof(int32_t));
      std::memcpy(a.costs.data() + r0, p.costs.data(), n * sizeof(double));
    }
    pieces_[i].reset();
  });
  if (stopped.load()) return file_failure(path_, EINTR);
  // The text grammar lets no row hold its columns out of order.
  a.hand_to(out_, rows, nnz, highest, zero_based, true);
  return std::nullopt;
}

// The examples of records as CSR arrays, the pairs widened to double. The
// lists of a binary file are taken as they stand, in any order (as the
// trainer takes them): the result is as wide as the highest feature in any
// of them, not only in their last pairs, and marked sorted only when every
// row's columns strictly increase. A feature below 1 has no column.
Result<CsrExamples> csr_of_records(const ExampleRecords &records, const std::string &path) {
  CsrExamples out;
  const std::size_t rows = static_cast<std::size_t>(records.count);
  std::size_t nnz = 0;
  int32_t highest = 0;
  bool sorted = true;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i % kPollRows == 0 && !go_on_polled()) return file_failure(path, EINTR);
    int32_t previous = 0;
    for (const FeaturePair *p = records.docs[i].features; p->feature != 0; ++p) {
      const int32_t f = p->feature;
      if (f < 0) {
        return content_failure(path, "binary example file has feature " + std::to_string(f) +
                                         " in example " + std::to_string(i) +
                                         " (counted from 0), below 1: it has no column");
      }
      sorted = sorted && f > previous;
      previous = f;
      if (f > highest) highest = f;
      ++nnz;
    }
  }
  CsrArrays a(rows, nnz);
  std::size_t k = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const Document &d = records.docs[i];
    for (const FeaturePair *p = d.features; p->feature != 0; ++p) {
      a.indices.data()[k] = p->feature - 1;
      a.data.data()[k] = p->value;
      ++k;
    }
    a.indptr.data()[i + 1] = static_cast<int64_t>(k);
    a.labels.data()[i] = records.labels[i];
    a.qids.data()[i] = d.qid;
    a.costs.data()[i] = d.cost;
  }
  a.hand_to(out, rows, nnz, highest, false, sorted);
  return out;
}

// A binary example file, read on from the header test through source.
Result<CsrExamples> read_binary(ByteSource &source, const std::string &path, unsigned threads) {
  ExampleRecords records;
  bool binary = false;
  if (std::optional<Error> e = read_examples(source, path, records, binary, threads)) {
    return std::move(*e);
  }
  return csr_of_records(records, path);
}

}  // namespace

Result<CsrExamples> read_text_examples_csr(ByteSource &source, const std::string &path,
                                           unsigned threads, ZeroBased zero_based,
                                           std::size_t piece_bytes, const ByteRange &range) {
  CsrExamples out;
  CsrSink sink(path, threads, out);
  if (std::optional<Error> e =
          read_text(source, path, threads, piece_bytes, {}, zero_based, sink, range)) {
    return std::move(*e);
  }
  return out;
}

Result<CsrExamples> read_examples_csr_from(ByteSource &source, const std::string &path,
                                           const Options &options) {
  return guarded([&]() -> Result<CsrExamples> {
    const bool binary = is_binary_example_header(source);
    if (source.error()) return file_failure(path, source.error());
    if (binary && !options.range.whole()) return binary_range_failure(path);
    const unsigned threads = thread_count(options.threads);
    return binary ? read_binary(source, path, threads)
                  : read_text_examples_csr(source, path, threads, options.zero_based,
                                           kCsrPieceBytes, options.range);
  });
}

Result<CsrExamples> read_examples_csr(const std::string &path, const Options &options) {
  return read_attached<CsrExamples>(
      path, [&](ByteSource &source) { return source.open(path.c_str()); },
      [&](ByteSource &source) { return read_examples_csr_from(source, path, options); });
}

}  // namespace tallow
