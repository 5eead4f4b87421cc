// read_examples_csr: an example file straight into CSR arrays. A text file
// is cut into pieces at byte offsets; each piece takes the lines that start
// in it (the last one read to its end) and is parsed by one of the threads
// into arrays of its own; the pieces are then joined in file order into the
// final arrays, each piece's pages given back as soon as it is copied, so
// that the peak stays near the size of the result. A binary file is read as
// an ExampleSet and its pairs widened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "byte_source.h"
#include "example_line.h"
#include "error_values.h"
#include "header_scan.h"
#include "number_scan.h"
#include "page_array.h"
#include "tallow.hpp"

namespace tallow {
namespace {

constexpr std::size_t kPieceBytes = std::size_t(8) << 20;
constexpr std::size_t kReadBytes = std::size_t(4) << 20;

struct Piece {
  uint64_t begin = 0, end = 0;  // lines that start in [begin, end)
  PageArray<int32_t> columns;
  PageArray<double> values;
  PageArray<int64_t> row_ends;  // pairs of the piece up to the end of each row
  PageArray<double> labels;
  PageArray<int32_t> qids;
  PageArray<double> costs;
  int64_t lines = 0;            // physical lines that start in the piece
  int32_t highest = 0;
  int io_error = 0;
  bool failed = false;          // a line failed; the piece ends before it
  ParsedLine failure;
  std::string failure_text;     // the failing line (failure.item points into it)
  uint64_t failure_offset = 0;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to n bytes at offset; -1 with errno on an error.
ssize_t read_at(int fd, char *dst, std::size_t n, uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, dst + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Parses the lines of one piece. first_feature is 1, or 0 for a zero-based file.
void parse_piece(int fd, uint64_t file_size, int64_t first_feature, Piece &piece,
                 std::vector<char> &buf) {
  // buf[0, have) holds the file from offset base on.
  uint64_t base = piece.begin == 0 ? 0 : piece.begin - 1;
  std::size_t have = 0, pos = 0;
  auto fill = [&]() -> bool {  // more bytes behind buf[have]; false at the end or on an error
    if (base + have >= file_size) return false;
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      base += pos;
      have -= pos;
      pos = 0;
    }
    if (buf.size() - have < kReadBytes / 2) buf.resize(buf.size() * 2);
    ssize_t got = read_at(fd, buf.data() + have, buf.size() - have, base + have);
    if (got < 0) {
      piece.io_error = errno;
      return false;
    }
    have += static_cast<std::size_t>(got);
    return got > 0;
  };
  if (piece.begin > 0) {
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
  std::size_t nnz = 0;
  for (;;) {
    if (base + pos >= piece.end || base + pos >= file_size) return;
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
    ++piece.lines;
    const uint64_t line_offset = base + pos;
    pos = static_cast<std::size_t>(line_end - buf.data());
    if (*line == '#') continue;

    const std::size_t room = max_pairs_in_line(static_cast<std::size_t>(line_end - line));
    piece.columns.reserve(nnz + room);
    piece.values.reserve(nnz + room);
    ParsedLine r;
    bool ok = parse_example_line_columns(line, line_end, piece.columns.data() + nnz,
                                         piece.values.data() + nnz, first_feature, r);
    const int64_t highest = r.pairs > 0 ? r.last_feature - first_feature + 1 : 0;
    if (ok && highest > kMaxFeatureNumber) {
      r.error = LineError::feature_limit;
      ok = false;
    }
    if (!ok) {
      piece.failed = true;
      piece.failure_text.assign(line, line_end);
      if (r.item != nullptr) r.item = piece.failure_text.data() + (r.item - line);
      piece.failure = r;
      piece.failure_offset = line_offset;
      return;
    }
    nnz += static_cast<std::size_t>(r.pairs);
    piece.columns.resize(nnz);
    piece.values.resize(nnz);
    piece.row_ends.push_back(static_cast<int64_t>(nnz));
    piece.labels.push_back(r.label);
    piece.qids.push_back(r.qid);
    piece.costs.push_back(r.cost);
    if (highest > piece.highest) piece.highest = static_cast<int32_t>(highest);
  }
}

// Runs job(i) for i in [0, n) on up to `threads` threads.
template <typename Job>
void run_parallel(std::size_t n, unsigned threads, Job job) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) job(i);
  };
  const unsigned extra = static_cast<unsigned>(std::min<std::size_t>(threads, n)) - 1;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < extra && n > 0; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error &) {
      break;  // fewer threads, then
    }
  }
  work();
  for (auto &t : pool) t.join();
}

// Whether a failure is the feature 0 that a zero-based file holds.
bool is_feature_zero(const ParsedLine &r) {
  if (r.error != LineError::feature_below_one) return false;
  IntegerScan n;
  return scan_integer(r.item, r.item + r.item_len, n) && n.value == 0;
}

struct TextRead {
  std::optional<Error> error;
  bool feature_zero = false;  // the error is a feature 0
};

TextRead read_text(int fd, uint64_t file_size, const std::string &path, int64_t first_feature,
                   unsigned threads, CsrExamples &out) {
  TextRead result;
  const std::size_t npieces =
      std::max<std::size_t>(1, static_cast<std::size_t>((file_size + kPieceBytes - 1) / kPieceBytes));
  std::vector<Piece> pieces(npieces);
  for (std::size_t i = 0; i < npieces; ++i) {
    pieces[i].begin = i * kPieceBytes;
    pieces[i].end = i + 1 == npieces ? file_size : (i + 1) * kPieceBytes;
  }
  // Pieces after one that failed need not be parsed.
  std::atomic<std::size_t> first_failed{npieces};
  std::vector<std::optional<Error>> worker_errors(npieces);
  run_parallel(npieces, threads, [&](std::size_t i) {
    if (i > first_failed.load()) return;
    worker_errors[i] = guarded([&]() -> std::optional<Error> {
      std::vector<char> buf(kReadBytes);
      parse_piece(fd, file_size, first_feature, pieces[i], buf);
      return std::nullopt;
    });
    if (pieces[i].failed || pieces[i].io_error != 0 || worker_errors[i]) {
      std::size_t seen = first_failed.load();
      while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
      }
    }
  });

  // Join in file order up to the first piece that failed.
  std::size_t rows = 0, nnz = 0;
  int64_t lines = 0;
  int32_t highest = 0;
  for (std::size_t i = 0; i < npieces; ++i) {
    Piece &p = pieces[i];
    if (worker_errors[i]) {
      result.error = std::move(worker_errors[i]);
      return result;
    }
    if (p.io_error != 0) {
      result.error = file_failure(path, p.io_error);
      return result;
    }
    if (p.failed) {
      const char *b = p.failure_text.data();
      Error e = describe_line_failure(p.failure, b, b + p.failure_text.size(),
                                      static_cast<int64_t>(rows + p.labels.size()));
      e.file = path;
      e.line = lines + p.lines;
      e.offset = static_cast<int64_t>(p.failure_offset);
      result.feature_zero = is_feature_zero(p.failure);
      result.error = std::move(e);
      return result;
    }
    rows += p.labels.size();
    nnz += p.columns.size();
    lines += p.lines;
    highest = std::max(highest, p.highest);
  }
  if (rows > static_cast<std::size_t>(INT32_MAX)) {
    result.error = content_failure(path, "holds more than 2147483647 examples");
    return result;
  }

  result.error = guarded([&]() -> std::optional<Error> {
    PageArray<int64_t> indptr;
    PageArray<int32_t> indices;
    PageArray<double> data, labels, costs;
    PageArray<int32_t> qids;
    indices.prefer_huge_pages();
    data.prefer_huge_pages();
    indptr.resize(rows + 1);
    indices.resize(nnz);
    data.resize(nnz);
    labels.resize(rows);
    qids.resize(rows);
    costs.resize(rows);
    std::vector<std::size_t> first_row(npieces + 1, 0), first_pair(npieces + 1, 0);
    for (std::size_t i = 0; i < npieces; ++i) {
      first_row[i + 1] = first_row[i] + pieces[i].labels.size();
      first_pair[i + 1] = first_pair[i] + pieces[i].columns.size();
    }
    indptr.data()[0] = 0;
    run_parallel(npieces, threads, [&](std::size_t i) {
      Piece &p = pieces[i];
      const std::size_t r0 = first_row[i], k0 = first_pair[i], n = p.labels.size();
      if (p.columns.size() > 0) {
        std::memcpy(indices.data() + k0, p.columns.data(), p.columns.size() * sizeof(int32_t));
        std::memcpy(data.data() + k0, p.values.data(), p.values.size() * sizeof(double));
      }
      p.columns.reset();
      p.values.reset();
      for (std::size_t j = 0; j < n; ++j) {
        indptr.data()[r0 + j + 1] = static_cast<int64_t>(k0) + p.row_ends.data()[j];
      }
      if (n > 0) {
        std::memcpy(labels.data() + r0, p.labels.data(), n * sizeof(double));
        std::memcpy(qids.data() + r0, p.qids.data(), n * sizeof(int32_t));
        std::memcpy(costs.data() + r0, p.costs.data(), n * sizeof(double));
      }
      p = Piece{};
    });
    out.rows = rows;
    out.nonzeros = nnz;
    out.highest_feature = highest;
    out.zero_based = first_feature == 0;
    out.indptr = indptr.share();
    out.indices = indices.share();
    out.data = data.share();
    out.labels = labels.share();
    out.qids = qids.share();
    out.costs = costs.share();
    return std::nullopt;
  });
  return result;
}

// A binary example file: its set, the pairs widened to double.
Result<CsrExamples> read_binary(const std::string &path, const Options &options) {
  Result<ExampleSet> set = read_examples(path, options);
  if (!set) return std::move(set).error();
  CsrExamples out;
  std::optional<Error> e = guarded([&]() -> std::optional<Error> {
    const std::size_t rows = set->size(), nnz = set->nonzeros();
    PageArray<int64_t> indptr;
    PageArray<int32_t> indices;
    PageArray<double> data, labels, costs;
    PageArray<int32_t> qids;
    indptr.resize(rows + 1);
    indices.resize(nnz);
    data.resize(nnz);
    labels.resize(rows);
    qids.resize(rows);
    costs.resize(rows);
    std::size_t k = 0;
    indptr.data()[0] = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      const Example x = (*set)[i];
      for (const FeaturePair &pair : x.pairs) {
        indices.data()[k] = pair.feature - 1;
        data.data()[k] = pair.value;
        ++k;
      }
      indptr.data()[i + 1] = static_cast<int64_t>(k);
      labels.data()[i] = x.label;
      qids.data()[i] = x.qid;
      costs.data()[i] = x.cost;
    }
    out.rows = rows;
    out.nonzeros = nnz;
    out.highest_feature = set->highest_feature();
    out.zero_based = false;
    out.indptr = indptr.share();
    out.indices = indices.share();
    out.data = data.share();
    out.labels = labels.share();
    out.qids = qids.share();
    out.costs = costs.share();
    return std::nullopt;
  });
  if (e) return std::move(*e);
  return out;
}

}  // namespace

Result<CsrExamples> read_examples_csr(const std::string &path, const Options &options) {
  {
    ByteSource source;
    if (!source.open(path.c_str())) return file_failure(path, source.error());
    const bool binary = is_binary_example_header(source);
    if (source.error() != 0) return file_failure(path, source.error());
    if (binary) return read_binary(path, options);
  }
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return file_failure(path, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return file_failure(path, errno);
  if (!S_ISREG(st.st_mode)) {
    return invalid_argument_error(path + ": CSR reading needs a regular file");
  }
  const unsigned threads = options.threads != 0 ? options.threads : default_threads();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  CsrExamples out;
  const int64_t first = options.zero_based == ZeroBased::yes ? 0 : 1;
  TextRead r = read_text(fd.get(), size, path, first, threads, out);
  if (r.error && r.feature_zero && options.zero_based == ZeroBased::automatic) {
    r = read_text(fd.get(), size, path, 0, threads, out);
  }
  if (r.error) return std::move(*r.error);
  return out;
}

}  // namespace tallow
