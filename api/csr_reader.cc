// read_examples_csr: an example file straight into CSR arrays.
//
// A text file is cut into pieces: a regular file at byte offsets (each piece
// takes the lines that start in it, the last one read to its end, and is
// read by the thread that parses it), any other input (a pipe, a gzip'd
// file) by one reader into pieces of whole lines, parsed by the threads as
// they arrive. Each piece is parsed into arrays of its own; the pieces are
// then joined in input order into the final arrays, each piece's pages given
// back as soon as it is copied, so that the peak stays near the size of the
// result. A binary file is read into example records, front to back from
// the same input, and its pairs widened.
//
// A file read with ZeroBased::automatic is parsed as zero-based and shifted
// down by one while it is joined when no feature 0 turned up, as the
// library's own reader does: nothing is read twice.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "byte_source.h"
#include "either_form_examples.h"
#include "example_line.h"
#include "example_records.h"
#include "error_values.h"
#include "fault_points.h"
#include "header_scan.h"
#include "interruption.h"
#include "page_array.h"
#include "parallel.h"
#include "tallow.hpp"
#include "threads.h"

namespace tallow {
namespace {

constexpr std::size_t kPieceBytes = std::size_t(8) << 20;
// A piece's read buffer (grown for a longer line).
constexpr std::size_t kReadBytes = std::size_t(256) << 10;
// Pairs the join copies between giving back the source's pages.
constexpr std::size_t kJoinBlock = std::size_t(16) << 10;
// Rows of a binary file between asking whether the caller stops the read.
constexpr std::size_t kPollRows = std::size_t(1) << 16;

struct Piece {
  // A regular file: the lines that start in [begin, end), offsets in the
  // file. A stream: the offset of text in it.
  uint64_t begin = 0, end = 0;
  PageArray<char> text;         // a stream's piece: whole lines (the last may lack its line end)
  PageArray<int32_t> columns;
  PageArray<double> values;
  PageArray<int64_t> row_ends;  // pairs of the piece up to the end of each row
  PageArray<double> labels;
  PageArray<int32_t> qids;      // empty until a row has a query id (fresh pages hold zeros)
  bool has_qids = false;
  PageArray<double> costs;
  int64_t lines = 0;            // physical lines that start in the piece
  int32_t highest = 0;          // highest column + 1
  bool saw_zero = false;        // a row starts at column 0 (zero-based parsing)
  int io_error = 0;
  std::optional<Error> error;   // the piece could not be parsed (out of memory)
  bool failed = false;          // a line failed; the piece ends before it
  ParsedLine failure;
  std::string failure_text;     // the failing line (failure.item points into it)
  uint64_t failure_offset = 0;

  bool stops() const { return failed || io_error != 0 || error.has_value(); }
};

using Pieces = std::vector<std::unique_ptr<Piece>>;

// Parses the line [line, line_end) (line_end behind its '\n', or at the end
// of the input) into the piece; false when it fails, the failure kept in the
// piece. first_feature is 1, or 0 for zero-based parsing.
bool take_line(Piece &piece, const char *line, const char *line_end, uint64_t line_offset,
               int64_t first_feature) {
  ++piece.lines;
  if (*line == '#') return true;
  const std::size_t nnz = piece.columns.size();
  const std::size_t room = max_pairs_in_line(static_cast<std::size_t>(line_end - line));
  piece.columns.reserve(nnz + room);
  piece.values.reserve(nnz + room);
  ParsedLine r;
  bool ok = parse_example_line_columns(line, line_end, piece.columns.data() + nnz,
                                       piece.values.data() + nnz, first_feature, r);
  // The limit applies to the numbers as written.
  if (ok && r.last_feature > kMaxFeatureNumber) {
    r.error = LineError::feature_limit;
    ok = false;
  }
  if (!ok) {
    piece.failed = true;
    piece.failure_text.assign(line, line_end);
    if (r.item != nullptr) r.item = piece.failure_text.data() + (r.item - line);
    piece.failure = r;
    piece.failure_offset = line_offset;
    return false;
  }
  const std::size_t pairs = static_cast<std::size_t>(r.pairs);
  piece.columns.resize(nnz + pairs);
  piece.values.resize(nnz + pairs);
  piece.row_ends.push_back(static_cast<int64_t>(nnz + pairs));
  if (r.qid != 0 && !piece.has_qids) {
    piece.qids.resize(piece.labels.size());
    piece.has_qids = true;
  }
  if (piece.has_qids) piece.qids.push_back(r.qid);
  piece.labels.push_back(r.label);
  piece.costs.push_back(r.cost);
  if (pairs > 0) {
    const int64_t highest = r.last_feature - first_feature + 1;
    if (highest > piece.highest) piece.highest = static_cast<int32_t>(highest);
    if (piece.columns.data()[nnz] == 0 && first_feature == 0) piece.saw_zero = true;
  }
  return true;
}

// Parses the lines of one piece of the range [start, file_end) of a
// regular file, whose first byte starts a line.
void parse_file_piece(int fd, uint64_t start, uint64_t file_end, int64_t first_feature,
                      Piece &piece) {
  PageArray<char> buf;  // its own pages, given back whole when the piece is done
  buf.resize(kReadBytes);
  // buf[0, have) holds the file from offset base on.
  uint64_t base = piece.begin == start ? start : piece.begin - 1;
  std::size_t have = 0, pos = 0;
  auto fill = [&]() -> bool {  // more bytes behind buf[have]; false at the end or on an error
    if (base + have >= file_end) return false;
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      base += pos;
      have -= pos;
      pos = 0;
    }
    if (buf.size() - have < kReadBytes / 2) buf.resize(buf.size() * 2);
    const std::size_t got = read_at(fd, buf.data() + have, buf.size() - have,
                                    static_cast<int64_t>(base + have), piece.io_error);
    if (piece.io_error != 0) return false;
    have += got;
    return got > 0;
  };
  if (piece.begin > start) {
    // The first line that starts in the piece: behind the first line end from begin - 1.
    for (;;) {
      const char *nl = static_cast<const char *>(std::memchr(buf.data() + pos, '\n', have - pos));
      if (nl != nullptr) {
        pos = static_cast<std::size_t>(nl - buf.data()) + 1;
        break;
      }
      pos = have;
      if (!fill()) return;
    }
  }
  for (;;) {
    if (base + pos >= piece.end || base + pos >= file_end) return;
    // The whole line in the buffer.
    const char *nl;
    std::size_t from = pos;  // buf[pos, from) holds no line end
    for (;;) {
      nl = static_cast<const char *>(std::memchr(buf.data() + from, '\n', have - from));
      if (nl != nullptr) break;
      const std::size_t checked = have - pos;  // fill() may move the line to the front
      if (!fill()) {
        if (piece.io_error != 0) return;
        break;
      }
      from = pos + checked;
    }
    const char *line = buf.data() + pos;
    const char *line_end = nl != nullptr ? nl + 1 : buf.data() + have;
    if (line == line_end) return;  // at the end of the file
    const uint64_t line_offset = base + pos;
    pos = static_cast<std::size_t>(line_end - buf.data());
    if (!take_line(piece, line, line_end, line_offset, first_feature)) return;
  }
}

// Parses the lines of a stream's piece, then gives its text back.
void parse_text_piece(int64_t first_feature, Piece &piece) {
  const char *text = piece.text.data();
  const char *end = text + piece.text.size();
  for (const char *line = text; line < end;) {
    const char *nl = static_cast<const char *>(
        std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    const char *line_end = nl != nullptr ? nl + 1 : end;
    if (!take_line(piece, line, line_end, piece.begin + static_cast<uint64_t>(line - text),
                   first_feature)) {
      break;
    }
    line = line_end;
  }
  piece.text.reset();
}

// Runs f on the piece, keeping running out of memory as its error.
template <typename F>
void run_guarded(Piece &piece, F f) {
  piece.error = guarded([&]() -> std::optional<Error> {
    f();
    return std::nullopt;
  });
}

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
  // A job keeps its own errors (run_guarded), so nothing leaves a worker.
  run_workers(workers == 0 ? 1 : workers, [&](unsigned) {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) job(i);
  });
}

// The pieces of the range [start, start + size) of a regular file, parsed
// in parallel; pieces after one that failed are left unparsed.
Pieces parse_file(int fd, uint64_t start, uint64_t size, int64_t first_feature, unsigned threads) {
  const std::size_t npieces =
      std::max<std::size_t>(1, static_cast<std::size_t>((size + kPieceBytes - 1) / kPieceBytes));
  const uint64_t file_end = start + size;
  Pieces pieces(npieces);
  for (std::size_t i = 0; i < npieces; ++i) {
    pieces[i] = std::make_unique<Piece>();
    pieces[i]->begin = start + i * kPieceBytes;
    pieces[i]->end = i + 1 == npieces ? file_end : start + (i + 1) * kPieceBytes;
  }
  std::atomic<std::size_t> first_failed{npieces};
  run_parallel(npieces, threads, [&](std::size_t i) {
    if (i > first_failed.load()) return;
    Piece &p = *pieces[i];
    // The caller may stop the read between pieces (asked on its own thread only).
    if (go_on_polled()) {
      run_guarded(p, [&] { parse_file_piece(fd, start, file_end, first_feature, p); });
    } else {
      p.io_error = EINTR;
    }
    if (p.stops()) {
      std::size_t seen = first_failed.load();
      while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
      }
    }
  });
  return pieces;
}

// Reads the next piece of a stream: about kPieceBytes of whole lines, the
// bytes read past its last line end kept in carry for the next one. False
// at the end of the input (the piece then holds what was left).
bool read_stream_piece(ByteSource &source, std::vector<char> &carry, Piece &piece) {
  piece.text.resize(carry.size());
  if (!carry.empty()) std::memcpy(piece.text.data(), carry.data(), carry.size());
  carry.clear();
  for (;;) {
    const std::size_t have = piece.text.size();
    piece.text.resize(have + kPieceBytes);
    const std::size_t got = source.read(piece.text.data() + have, kPieceBytes);
    piece.text.resize(have + got);
    if (source.error() != 0) {
      piece.io_error = source.error();
      return false;
    }
    if (got < kPieceBytes) return false;  // the end of the input
    const char *fresh = piece.text.data() + have;
    const char *nl = static_cast<const char *>(memrchr(fresh, '\n', got));
    if (nl == nullptr) continue;  // a line longer than a piece
    const char *cut = nl + 1;
    const char *end = fresh + got;
    carry.assign(cut, end);
    piece.text.resize(static_cast<std::size_t>(cut - piece.text.data()));
    return true;
  }
}

// The pieces of a stream: read here, parsed by the threads as they arrive,
// with at most a few pieces per thread waiting, so that its text never
// piles up. Reading stops at the first piece that failed.
Pieces parse_stream(ByteSource &source, int64_t first_feature, unsigned threads) {
  Pieces pieces;
  std::mutex m;
  std::condition_variable cv;
  std::size_t ready = 0, next = 0, parsed = 0;
  bool done = false, stop = false;
  // Parses the next piece handed on; called with the lock held.
  auto parse_next_here = [&](std::unique_lock<std::mutex> &lock) {
    Piece &p = *pieces[next++];
    lock.unlock();
    run_guarded(p, [&] { parse_text_piece(first_feature, p); });
    lock.lock();
    ++parsed;
    if (p.stops()) stop = true;
    cv.notify_all();
  };
  auto work = [&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return next < ready || done; });
      if (next >= ready) return;
      parse_next_here(lock);
    }
  };
  // Worker 0 reads and hands the pieces on; the others parse them. When too
  // many wait, the reader parses the oldest one itself, so reading goes on
  // also where no parsing thread could be started.
  const unsigned parsers = std::max(threads, 1u);
  const std::size_t most_waiting = 2 * static_cast<std::size_t>(parsers);
  auto read_pieces = [&] {
    // However this worker ends (std::bad_alloc making or keeping a piece),
    // the parsers are let go; else they would wait for pieces forever.
    struct LetGo {
      std::mutex &m;
      std::condition_variable &cv;
      bool &done;
      ~LetGo() {
        std::lock_guard<std::mutex> lock(m);
        done = true;  // the parsers finish the pieces handed to them, then end
        cv.notify_all();
      }
    } let_go{m, cv, done};
    std::vector<char> carry;
    uint64_t offset = 0;
    for (bool more = true; more;) {
      auto piece = std::make_unique<Piece>();
      piece->begin = offset;
      run_guarded(*piece, [&] { more = read_stream_piece(source, carry, *piece); });
      if (piece->stops()) more = false;
      offset += piece->text.size();
      Piece *p = piece.get();
      std::unique_lock<std::mutex> lock(m);
      if (stop) break;
      pass_fault_point(FaultPoint::hand_on);
      pieces.push_back(std::move(piece));
      if (p->stops()) break;
      ++ready;
      cv.notify_all();
      while (!stop && ready - parsed >= most_waiting) {
        if (next < ready) {
          parse_next_here(lock);
        } else {
          cv.wait(lock, [&] { return stop || ready - parsed < most_waiting; });
        }
      }
      if (stop) break;
    }
  };
  // What leaves the reader is thrown again once every worker has ended (the
  // caller turns std::bad_alloc into its error): the pieces read so far
  // are not the whole input.
  std::exception_ptr thrown;
  run_workers(parsers + 1, [&](unsigned worker) {
    if (worker == 0) {
      try {
        read_pieces();
      } catch (...) {
        thrown = std::current_exception();
      }
    } else {
      work();
    }
  });
  if (thrown) std::rethrow_exception(thrown);
  // A gzip stream read to its end: a corrupt or cut trailer is an error
  // (not looked for behind a failure, which the join reports first).
  if (!stop && !pieces.empty() && !pieces.back()->stops() && !source.finish()) {
    auto tail = std::make_unique<Piece>();
    tail->io_error = source.error();
    pieces.push_back(std::move(tail));
  }
  return pieces;
}

// The parsed pieces joined in order into out, up to the first that failed
// (whose failure is the result). shift is 1 to make zero-based parsing's
// columns one-based after all, else 0.
std::optional<Error> join(Pieces &pieces, const std::string &path, int32_t shift, bool zero_based,
                          unsigned threads, CsrExamples &out) {
  std::size_t rows = 0, nnz = 0, count = 0;
  int64_t lines = 0;
  int32_t highest = 0;
  for (; count < pieces.size(); ++count) {
    Piece &p = *pieces[count];
    if (p.error) return std::move(p.error);
    if (p.io_error != 0) return file_failure(path, p.io_error);
    if (p.failed) {
      const char *b = p.failure_text.data();
      Error e = describe_line_failure(p.failure, b, b + p.failure_text.size(),
                                      static_cast<int64_t>(rows + p.labels.size()));
      e.file = path;
      e.line = lines + p.lines;
      e.offset = static_cast<int64_t>(p.failure_offset);
      return e;
    }
    rows += p.labels.size();
    nnz += p.columns.size();
    lines += p.lines;
    highest = std::max(highest, p.highest);
  }
  if (rows > static_cast<std::size_t>(INT32_MAX)) {
    return content_failure(path, "holds more than 2147483647 examples");
  }
  return guarded([&]() -> std::optional<Error> {
    CsrArrays a(rows, nnz);
    std::vector<std::size_t> first_row(count + 1, 0), first_pair(count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
      first_row[i + 1] = first_row[i] + pieces[i]->labels.size();
      first_pair[i + 1] = first_pair[i] + pieces[i]->columns.size();
    }
    std::atomic<bool> stopped{false};
    run_parallel(count, threads, [&](std::size_t i) {
      if (stopped.load(std::memory_order_relaxed)) return;
      if (!go_on_polled()) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      Piece &p = *pieces[i];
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
      pieces[i].reset();
    });
    if (stopped.load()) return file_failure(path, EINTR);
    // The text grammar lets no row hold its columns out of order.
    a.hand_to(out, rows, nnz, highest > 0 ? highest - shift : 0, zero_based, true);
    return std::nullopt;
  });
}

// A text example file: a regular, uncompressed one read by ranges from the
// descriptor of source, anything else front to back through it.
Result<CsrExamples> read_text(ByteSource &source, const std::string &path,
                              const Options &options) {
  const unsigned threads = thread_count(options.threads);
  const int64_t first = options.zero_based == ZeroBased::no ? 1 : 0;
  int fd = -1;
  int64_t offset = 0, size = 0;
  const bool by_ranges = source.unread_range(fd, offset, size);
  std::optional<Pieces> pieces;
  std::optional<Error> e = guarded([&]() -> std::optional<Error> {
    pieces = by_ranges ? parse_file(fd, static_cast<uint64_t>(offset), static_cast<uint64_t>(size),
                                    first, threads)
                       : parse_stream(source, first, threads);
    return std::nullopt;
  });
  if (e) return std::move(*e);
  bool saw_zero = false;
  for (const auto &p : *pieces) saw_zero = saw_zero || (p && p->saw_zero);
  const bool one_based_after_all = options.zero_based == ZeroBased::automatic && !saw_zero;
  CsrExamples out;
  e = join(*pieces, path, one_based_after_all ? 1 : 0, first == 0 && !one_based_after_all, threads,
           out);
  if (e) return std::move(*e);
  return out;
}

// The examples of records as CSR arrays, the pairs widened to double. The
// lists of a binary file are taken as they stand, in any order (as the
// trainer takes them): the result is as wide as the highest feature in any
// of them, not only in their last pairs, and marked sorted only when every
// row's columns strictly increase. A feature below 1 has no column.
Result<CsrExamples> csr_of_records(const ExampleRecords &records, const std::string &path) {
  CsrExamples out;
  std::optional<Error> e = guarded([&]() -> std::optional<Error> {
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
    return std::nullopt;
  });
  if (e) return std::move(*e);
  return out;
}

// A binary example file, read on from the header test through source.
Result<CsrExamples> read_binary(ByteSource &source, const std::string &path,
                                const Options &options) {
  ExampleRecords records;
  bool binary = false;
  if (std::optional<Error> e = read_examples(source, path, records, binary, options.threads)) {
    return std::move(*e);
  }
  return csr_of_records(records, path);
}

}  // namespace

Result<CsrExamples> read_examples_csr(const std::string &path, const Options &options) {
  ByteSource source;
  if (!source.open(path.c_str())) return file_failure(path, source.error());
  const bool binary = is_binary_example_header(source);
  if (source.error() != 0) return file_failure(path, source.error());
  return binary ? read_binary(source, path, options) : read_text(source, path, options);
}

}  // namespace tallow
