#include "example_conversion.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "binary_example_blocks.h"
#include "binary_examples.h"
#include "counted_read.h"
#include "example_check.h"
#include "example_line.h"
#include "output_file.h"
#include "page_array.h"
#include "parallel.h"
#include "spool_file.h"
#include "text_example_reader.h"
#include "text_example_writer.h"
#include "text_reader.h"

namespace tallow {
namespace {

// A spool beside the output, or in the temporary directory where none can
// be made there (the output's own failure, if it has one, comes when it is
// opened: after the input, as when the set is read whole first).
std::optional<Error> open_spool(SpoolFile &spool, const ConversionOutput &out) {
  const std::string beside = spool_directory_for(out.path);
  if (spool.open(beside)) return std::nullopt;
  const int first = spool.error();
  const std::string elsewhere = spool_directory_for("");
  if (elsewhere != beside && spool.open(elsewhere)) return std::nullopt;
  return file_failure(beside, first);
}

std::optional<Error> open_named(OutputFile &file, const ConversionOutput &out) {
  if (file.open(out.path.c_str())) return std::nullopt;
  return file_failure(out.name, file.error());
}

std::optional<Error> close_named(OutputFile &file, const ConversionOutput &out) {
  if (file.close()) return std::nullopt;
  return file_failure(out.name, file.error());
}

// ------------------------------------------------------------ text to binary

// What a piece's lines become: the binary file's arrays and lists, in order.
struct ColumnRows {
  PageArray<FeaturePair> pairs;
  PageArray<int64_t> pair_counts;  // terminator included
  PageArray<double> labels, costs;
  PageArray<int32_t> qids;
  PageArray<double> norms;  // the records' norm_sq, for a set that is held
};

// Each list goes to the piece itself, so a worker keeps nothing once its
// piece is joined.
struct NoStore {};

// The binary file's parts, in the order they follow the example count.
enum Column { kPairCounts, kLabels, kQids, kCosts, kPairs, kColumns };

// The parts of the pieces joined so far, in memory, with each record's norm.
struct HeldColumns {
  PageArray<int32_t> pair_counts, qids;
  PageArray<double> labels, costs, norms;
  PageArray<FeaturePair> pairs;

  // What the set takes once its records are made from these (the query ids,
  // costs and pair counts then go).
  uint64_t set_bytes() const {
    return pairs.size() * sizeof(FeaturePair) +
           labels.size() *
               (sizeof(Document) + 2 * sizeof(double) + 2 * sizeof(int32_t) + sizeof(double));
  }
};

// Where the parts go as the pieces are joined in file order: each to a
// spool of its own, or, when the example count is known before the read,
// straight to its place in the output's temporary file, or held in memory
// while the set takes no more than `room` (then spooled from there on).
struct ColumnTargets {
  SpoolFile spools[kColumns];
  int placed_fd = -1;          // the output's temporary, when placing
  uint64_t at[kColumns] = {};  // where each part goes on next, when placing
  int placed_error = 0;        // errno of the first failed placing write
  bool list_too_long = false;  // a list of more pairs than a pair count holds
  uint64_t examples = 0;
  bool holding = false;
  uint64_t room = 0;
  HeldColumns held;
  const ConversionOutput *spill_to = nullptr;
  std::optional<Error> spill_failure;  // of opening the spools
  // What the reader found at its end.
  int32_t highest = 0, shift = 0;
  bool zero_based = false;

  std::optional<Error> open_spools(const ConversionOutput &out) {
    for (SpoolFile &s : spools) {
      if (auto failure = open_spool(s, out)) return failure;
    }
    return std::nullopt;
  }
  // Parts placed behind a header of header_bytes (the count included).
  void place(int fd, uint64_t header_bytes, uint64_t count) {
    placed_fd = fd;
    at[kPairCounts] = header_bytes;
    at[kLabels] = header_bytes + 4 * count;
    at[kQids] = header_bytes + 12 * count;
    at[kCosts] = header_bytes + 16 * count;
    at[kPairs] = header_bytes + 24 * count;
  }
  // The held parts to spools, and everything from now on.
  void spill() {
    holding = false;
    if ((spill_failure = open_spools(*spill_to))) return;
    spools[kPairCounts].append(held.pair_counts.data(), held.pair_counts.size() * sizeof(int32_t));
    spools[kLabels].append(held.labels.data(), held.labels.size() * sizeof(double));
    spools[kQids].append(held.qids.data(), held.qids.size() * sizeof(int32_t));
    spools[kCosts].append(held.costs.data(), held.costs.size() * sizeof(double));
    spools[kPairs].append(held.pairs.data(), held.pairs.size() * sizeof(FeaturePair));
    held = HeldColumns{};
  }
  void put(Column c, const void *data, std::size_t n) {
    if (spill_failure) return;
    if (placed_fd < 0) {
      spools[c].append(data, n);
    } else if (placed_error == 0) {
      placed_error = write_at(placed_fd, data, n, at[c]);
      at[c] += n;
    }
  }
};

class ColumnsSink {
 public:
  using Rows = ColumnRows;
  using Store = NoStore;

  explicit ColumnsSink(ColumnTargets &targets) : targets_(targets) {}

  static void clear(Rows &rows) {
    rows.pairs.clear();
    rows.pair_counts.clear();
    rows.labels.clear();
    rows.costs.clear();
    rows.qids.clear();
    rows.norms.clear();
  }
  static std::size_t rows_of(const Rows &rows) { return rows.labels.size(); }

  [[gnu::always_inline]] bool parse(const char *line, const char *end, Rows &rows, Store &,
                                    bool zero_based, ParsedLine &r) {
    const std::size_t room = max_pairs_in_line(static_cast<std::size_t>(end - line));
    rows.pairs.reserve(rows.pairs.size() + room + 1);
    return parse_example_line(line, end, rows.pairs.data() + rows.pairs.size(), INT64_MAX, r,
                              zero_based);
  }
  [[gnu::always_inline]] bool commit(Rows &rows, Store &, const ParsedLine &r) {
    const std::size_t n = static_cast<std::size_t>(r.pairs) + 1;
    const FeaturePair *list = rows.pairs.data() + rows.pairs.size();
    rows.pairs.resize(rows.pairs.size() + n);  // the run just parsed: there was room for it
    rows.pair_counts.push_back(static_cast<int64_t>(n));
    rows.labels.push_back(r.label);
    rows.qids.push_back(r.qid);
    rows.costs.push_back(r.cost);
    rows.norms.push_back(static_cast<double>(r.norm_sq));
    return r.pairs > 0 && list[0].feature == 1;
  }

  void join(Rows &rows) {
    const std::size_t n = rows.labels.size();
    // The file's pair counts are 32 bits wide.
    counts_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const int64_t c = rows.pair_counts.data()[i];
      if (c > INT32_MAX) targets_.list_too_long = true;
      counts_[i] = static_cast<int32_t>(c);
    }
    targets_.examples += n;
    if (targets_.holding) {
      HeldColumns &h = targets_.held;
      h.pair_counts.append(counts_.data(), n);
      h.labels.append(rows.labels.data(), n);
      h.qids.append(rows.qids.data(), n);
      h.costs.append(rows.costs.data(), n);
      h.norms.append(rows.norms.data(), n);
      h.pairs.append(rows.pairs.data(), rows.pairs.size());
      // The arrays grow by doubling: they may have taken twice what they
      // hold. A list longer than a binary file's pair count is never held:
      // such a set is refused as the conversion refuses it.
      if (2 * h.set_bytes() > targets_.room || targets_.list_too_long) targets_.spill();
      return;
    }
    targets_.put(kPairCounts, counts_.data(), n * sizeof(int32_t));
    targets_.put(kLabels, rows.labels.data(), n * sizeof(double));
    targets_.put(kQids, rows.qids.data(), n * sizeof(int32_t));
    targets_.put(kCosts, rows.costs.data(), n * sizeof(double));
    targets_.put(kPairs, rows.pairs.data(), rows.pairs.size() * sizeof(FeaturePair));
  }

  void keep_stores(std::vector<Store> &) {}
  std::optional<Error> finish(std::size_t, int32_t highest, int32_t shift, bool zero_based) {
    targets_.highest = highest;
    targets_.shift = shift;
    targets_.zero_based = zero_based;
    return std::nullopt;
  }

 private:
  ColumnTargets &targets_;
  std::vector<int32_t> counts_;  // the joiner's, reused
};

// The examples a regular file's text will give, if it reads without
// failing: its lines that do not start with '#' (a line that is no example
// fails the read). Counted on `threads` threads, a block at a time; errno
// of a failed read in err.
uint64_t count_example_lines(int fd, uint64_t begin, uint64_t end, unsigned threads, int &err) {
  constexpr std::size_t kBlock = std::size_t(1) << 20;
  const std::size_t blocks = static_cast<std::size_t>((end - begin + kBlock - 1) / kBlock);
  const Ranges ranges = split(blocks, threads, 16);
  std::vector<uint64_t> counts(ranges.workers, 0);
  std::vector<int> errors(ranges.workers, 0);
  const bool finished = parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned w) {
    std::vector<char> buffer(kBlock + 1);
    uint64_t lines = 0;
    for (std::size_t b = from; b < to; ++b) {
      // The block and the byte behind it, which tells whether a line starts
      // behind the block's last line end.
      const uint64_t at = begin + uint64_t(b) * kBlock;
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kBlock + 1, end - at));
      int e = 0;
      const std::size_t got = read_at(fd, buffer.data(), want, static_cast<int64_t>(at), e);
      if (e != 0 || got < want) {
        errors[w] = e != 0 ? e : EIO;
        return;
      }
      const std::size_t mine = got < kBlock ? got : kBlock;
      if (at == begin && buffer[0] != '#') ++lines;
      const char *p = buffer.data(), *stop = buffer.data() + mine;
      while ((p = static_cast<const char *>(
                  std::memchr(p, '\n', static_cast<std::size_t>(stop - p)))) != nullptr) {
        ++p;
        if (p == buffer.data() + got) break;  // the file ends with this line end
        if (*p != '#') ++lines;
        if (p == stop) break;
      }
    }
    counts[w] = lines;
  });
  if (!finished) throw std::bad_alloc();
  uint64_t total = 0;
  for (unsigned w = 0; w < ranges.workers; ++w) {
    if (errors[w] != 0 && err == 0) err = errors[w];
    total += counts[w];
  }
  return total;
}

// The pieces in flight take some times their text in memory (a pair for
// every four bytes at most, in arrays that grow by doubling): their size is
// chosen so that all of them stay well within the bound, whatever the
// number of threads. A single line longer than a piece is still taken whole.
std::size_t piece_bytes_for(unsigned threads) {
  constexpr std::size_t kPiecesBudget = std::size_t(96) << 20;
  const std::size_t pieces = 2 * static_cast<std::size_t>(threads < 1 ? 1 : threads) + 2;
  std::size_t bytes = kPiecesBudget / (6 * pieces);
  if (bytes > kTextChunkBytes) bytes = kTextChunkBytes;
  if (bytes < (std::size_t(64) << 10)) bytes = std::size_t(64) << 10;
  return bytes;
}

// ------------------------------------------------------------ binary

// Copies n bytes of source into spool; false when the input ends sooner or fails.
bool copy_into(ByteSource &source, SpoolFile &spool, uint64_t n, std::vector<char> &buffer) {
  while (n > 0) {
    const std::size_t want = n < buffer.size() ? static_cast<std::size_t>(n) : buffer.size();
    const std::size_t got = source.read(buffer.data(), want);
    spool.append(buffer.data(), got);
    if (got < want) return false;
    n -= got;
  }
  return true;
}

// Bytes [offset, offset + n) of the file open at fd, to out; errno of a
// failed read, or 0.
int copy_range(int fd, uint64_t offset, uint64_t n, OutputFile &out) {
  std::vector<char> buffer(std::size_t(1) << 20);
  while (n > 0) {
    const std::size_t want = n < buffer.size() ? static_cast<std::size_t>(n) : buffer.size();
    int err = 0;
    const std::size_t got = read_at(fd, buffer.data(), want, static_cast<int64_t>(offset), err);
    if (err != 0 || got < want) return err != 0 ? err : EIO;
    out.write(buffer.data(), got);
    offset += got;
    n -= got;
  }
  return 0;
}

// Where a binary set's arrays and lists are to be read from: the input
// itself, or a spool holding them.
struct BinaryPlace {
  int fd = -1;
  uint64_t arrays_at = 0;
  std::size_t count = 0;
  uint64_t total_pairs = 0;
};

// The pair counts: each at least 1 (the terminator); their sum.
std::optional<Error> sum_pair_counts(const std::string &path, BinaryPlace &place) {
  BinaryColumn<int32_t> counts(place.fd, place.arrays_at, place.count, std::size_t(1) << 14);
  place.total_pairs = 0;
  for (std::size_t i = 0; i < place.count;) {
    const int32_t *run = nullptr;
    const std::size_t n = counts.take(run, place.count - i);
    if (n == 0) return file_failure(path, counts.error());
    for (std::size_t j = 0; j < n; ++j) {
      if (run[j] < 1) return pair_count_below_1(path, i + j);
      place.total_pairs += static_cast<uint64_t>(run[j]);
    }
    i += n;
  }
  return std::nullopt;
}

// The set's counts, arrays and lists, found whole where they are announced
// and nothing behind them, as the reader finds them; a spooled copy when
// the input can't be read by position.
std::optional<Error> place_binary_set(ByteSource &source, const std::string &path,
                                      const ConversionOutput &out, SpoolFile &spool,
                                      BinaryPlace &place) {
  skip_binary_header_line(source);
  int32_t n = 0;
  if (!source.read_exact(&n, sizeof n)) return binary_examples_short_read(source, path);
  if (n < 0) return negative_example_count(path);
  place.count = static_cast<std::size_t>(n);
  const uint64_t array_bytes = 24 * static_cast<uint64_t>(place.count);
  int fd = -1;
  int64_t offset = 0, size = 0;
  if (source.unread_range(fd, offset, size)) {
    const uint64_t left = static_cast<uint64_t>(size);
    if (left < array_bytes) return binary_examples_truncated(path);
    place.fd = fd;
    place.arrays_at = static_cast<uint64_t>(offset);
    if (auto failure = sum_pair_counts(path, place)) return failure;
    if ((left - array_bytes) / sizeof(FeaturePair) < place.total_pairs) {
      return binary_examples_truncated(path);
    }
    source.consumed_elsewhere(array_bytes + place.total_pairs * sizeof(FeaturePair));
  } else {
    if (auto failure = open_spool(spool, out)) return failure;
    std::vector<char> buffer(std::size_t(1) << 20);
    if (!copy_into(source, spool, array_bytes, buffer)) {
      return binary_examples_short_read(source, path);
    }
    if (!spool.flush()) return file_failure(out.name, spool.error());
    place.fd = spool.descriptor();
    place.arrays_at = 0;
    if (auto failure = sum_pair_counts(path, place)) return failure;
    if (place.total_pairs > UINT64_MAX / sizeof(FeaturePair) ||
        !copy_into(source, spool, place.total_pairs * sizeof(FeaturePair), buffer)) {
      return binary_examples_short_read(source, path);
    }
    if (!spool.flush()) return file_failure(out.name, spool.error());
  }
  return check_input_ends(source, path, "binary example file");
}

// Looks at every list once: a list that does not end with its terminator
// is the reader's refusal and ends the look at once; the first example
// that the output form can't give back is kept, to be refused after the
// input's own end (a compressed stream's trailer) has been checked.
std::optional<Error> check_binary_set(ByteSource &source, const std::string &path,
                                      const BinaryPlace &place, bool to_text) {
  BinaryExampleBlocks blocks(place.fd, place.arrays_at, place.count, place.total_pairs);
  std::optional<Error> refusal;
  BinaryExampleBlocks::Head head;
  for (std::size_t i = 0; i < place.count; ++i) {
    if (!blocks.next(head)) return file_failure(path, blocks.error());
    const std::size_t length = static_cast<std::size_t>(head.pair_count);
    TextListCheck text(kMaxFeatureNumber);
    bool text_ok = true;
    std::size_t first_zero = length, seen = 0;
    FeaturePair last{};
    const FeaturePair *run = nullptr;
    for (std::size_t k; (k = blocks.pairs(run)) > 0; seen += k) {
      if (!refusal && first_zero == length) {
        std::size_t j = 0;
        while (j < k && run[j].feature != 0) ++j;
        if (to_text && text_ok) text_ok = text.take(run, j);
        if (j < k) first_zero = seen + j;
      }
      last = run[k - 1];
    }
    if (seen < length) return file_failure(path, blocks.error());
    if (last.feature != 0) return unterminated_list(path, i);
    if (refusal) continue;
    if (first_zero < length - 1) {
      refusal = terminator_inside_failure(path, static_cast<int64_t>(i), first_zero, length - 1);
    } else if (to_text) {
      if (const char *fault = text_fault_of_numbers(head.label, head.cost)) {
        refusal = unwritable_as_text_failure(path, static_cast<int64_t>(i), fault);
      } else if (!text_ok) {
        refusal = unwritable_as_text_failure(path, static_cast<int64_t>(i), text.fault());
      }
    }
  }
  if (!source.finish()) return file_failure(path, source.error());
  return refusal;
}

std::optional<Error> write_binary_set_as_text(const std::string &path, const BinaryPlace &place,
                                              OutputFile &file) {
  BinaryExampleBlocks blocks(place.fd, place.arrays_at, place.count, place.total_pairs);
  BinaryExampleBlocks::Head head;
  for (std::size_t i = 0; i < place.count; ++i) {
    if (!blocks.next(head)) return file_failure(path, blocks.error());
    put_text_example_start(file, head.label, head.qid, head.cost);
    // The list's one terminator is its last pair (checked), and is left out.
    std::size_t left = static_cast<std::size_t>(head.pair_count) - 1;
    const FeaturePair *run = nullptr;
    for (std::size_t k; (k = blocks.pairs(run)) > 0;) {
      const std::size_t n = k < left ? k : left;
      put_text_example_pairs(file, run, n, 0);
      left -= n;
    }
    if (blocks.error() != 0) return file_failure(path, blocks.error());
    put_text_example_end(file);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> convert_text_examples_to_binary(ByteSource &source, const std::string &path,
                                                     unsigned threads, const ReadEvents &events,
                                                     const ConversionOutput &out,
                                                     std::size_t piece_bytes) {
  ColumnTargets targets;
  OutputFile file;
  // A regular file can be read twice: a quick count of its examples first,
  // then the parts go straight to their places in the output's temporary
  // file, which is opened before the read. Otherwise, or where the output
  // can't be opened so, the parts are spooled and the output is opened
  // after the read, so that its failure comes after the input's, as when
  // the set is read whole first.
  bool placing = false;
  uint64_t counted = 0;
  int fd = -1;
  int64_t offset = 0, size = 0;
  if (source.unread_range(fd, offset, size) && output_goes_beside(out.path.c_str())) {
    int err = 0;
    counted = count_example_lines(fd, static_cast<uint64_t>(offset),
                                  static_cast<uint64_t>(offset + size), threads, err);
    if (err != 0) return file_failure(path, err);
    placing =
        counted <= INT32_MAX && file.open(out.path.c_str()) && file.temporary_descriptor() >= 0;
  }
  if (placing) {
    const int32_t count = static_cast<int32_t>(counted);
    std::string header = binary_examples_header();
    header.append(reinterpret_cast<const char *>(&count), sizeof count);
    if (int err = write_at(file.temporary_descriptor(), header.data(), header.size(), 0)) {
      return file_failure(out.name, err);
    }
    targets.place(file.temporary_descriptor(), header.size(), counted);
  } else if (auto failure = targets.open_spools(out)) {
    return failure;
  }
  ColumnsSink sink(targets);
  if (piece_bytes == 0) piece_bytes = piece_bytes_for(threads);
  if (auto failure = read_text(source, path, threads, piece_bytes, events, ZeroBased::no, sink)) {
    return failure;
  }
  if (placing) {
    if (targets.placed_error != 0) return file_failure(out.name, targets.placed_error);
    if (targets.examples != counted) {
      return content_failure(path, "changed while it was read");
    }
  }
  for (SpoolFile &s : targets.spools) {
    if (!placing && !s.flush()) return file_failure(out.name, s.error());
  }
  if (targets.list_too_long) {
    return content_failure(out.path, "a feature list is too long for a binary example file");
  }
  if (placing) return close_named(file, out);

  OutputFile assembled;
  if (auto failure = open_named(assembled, out)) return failure;
  const int32_t count = static_cast<int32_t>(targets.examples);
  const int to = assembled.temporary_descriptor();
  if (to < 0) {
    // A stream: on from its offset, inside the kernel where it can be.
    put_binary_examples_header(assembled);
    assembled.write(&count, sizeof count);
    const int stream = assembled.flushed_descriptor();
    if (stream < 0) return close_named(assembled, out);
    for (SpoolFile &s : targets.spools) {
      if (int err = s.copy_to_stream(stream, 0, s.size())) return file_failure(out.name, err);
    }
  } else {
    // Into the temporary file inside the kernel, where the file systems let it.
    std::string header = binary_examples_header();
    header.append(reinterpret_cast<const char *>(&count), sizeof count);
    if (int err = write_at(to, header.data(), header.size(), 0)) return file_failure(out.name, err);
    uint64_t at = header.size();
    for (SpoolFile &s : targets.spools) {
      if (int err = s.copy_to_descriptor(to, at, 0, s.size())) return file_failure(out.name, err);
      at += s.size();
    }
  }
  return close_named(assembled, out);
}

namespace {

// The held parts as the records a read into memory makes, shifted as it
// shifts them.
void make_records(ColumnTargets &targets, ExampleRecords &out) {
  HeldColumns &h = targets.held;
  const std::size_t n = h.labels.size();
  PageArray<Document> docs;
  docs.reserve(n > 0 ? n : 1);  // never null, also for an empty set
  docs.resize(n);
  h.labels.reserve(1);
  h.pairs.reserve(1);
  FeaturePair *list = h.pairs.data();
  Document *d = docs.data();
  for (std::size_t i = 0; i < n; ++i) {
    d[i].index = static_cast<int32_t>(i);
    d[i].qid = h.qids.data()[i];
    d[i].cost = h.costs.data()[i];
    d[i].norm_sq = h.norms.data()[i];
    d[i].features = list;
    if (targets.shift != 0) {
      for (FeaturePair *p = list; p->feature != 0; ++p) p->feature -= targets.shift;
    }
    list += h.pair_counts.data()[i];
  }
  out.count = static_cast<int32_t>(n);
  out.highest_feature = targets.highest;
  out.zero_based = targets.zero_based;
  out.docs = docs.data();
  out.labels = h.labels.data();
  out.blocks.keep(docs.share());
  out.blocks.keep(h.labels.share());
  out.blocks.keep(h.pairs.share());
  h = HeldColumns{};
}

// The spooled parts behind the header and count, at the start of the empty
// file open at fd; the features shifted down by `shift` (those of a file
// read from 0 that had no feature 0).
std::optional<Error> assemble_at(ColumnTargets &targets, int fd, const std::string &name) {
  const int32_t count = static_cast<int32_t>(targets.examples);
  std::string header = binary_examples_header();
  header.append(reinterpret_cast<const char *>(&count), sizeof count);
  if (int err = write_at(fd, header.data(), header.size(), 0)) return file_failure(name, err);
  uint64_t at = header.size();
  for (SpoolFile &s : targets.spools) {
    if (int err = s.copy_to_descriptor(fd, at, 0, s.size())) return file_failure(name, err);
    at += s.size();
  }
  if (targets.shift == 0) return std::nullopt;
  const uint64_t pairs = targets.spools[kPairs].size() / sizeof(FeaturePair);
  const uint64_t first = at - pairs * sizeof(FeaturePair);
  std::vector<FeaturePair> block(std::size_t(1) << 17);
  for (uint64_t done = 0; done < pairs;) {
    const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(block.size(), pairs - done));
    const uint64_t offset = first + done * sizeof(FeaturePair);
    int err = 0;
    if (read_at(fd, reinterpret_cast<char *>(block.data()), k * sizeof(FeaturePair),
                static_cast<int64_t>(offset), err) < k * sizeof(FeaturePair)) {
      return file_failure(name, err != 0 ? err : EIO);
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (block[j].feature != 0) block[j].feature -= targets.shift;
    }
    if (int e = write_at(fd, block.data(), k * sizeof(FeaturePair), offset)) {
      return file_failure(name, e);
    }
    done += k;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> read_text_examples_or_spill(ByteSource &source, const std::string &path,
                                                 unsigned threads, std::size_t piece_bytes,
                                                 const ReadEvents &events, ZeroBased zero_based,
                                                 uint64_t room, ExampleRecords &held,
                                                 const SpillFile &spill, bool &spilled) {
  const ConversionOutput out{"", ""};
  ColumnTargets targets;
  targets.spill_to = &out;
  targets.room = room;
  targets.holding = true;
  ColumnsSink sink(targets);
  if (auto failure = read_text(source, path, threads, piece_bytes, events, zero_based, sink)) {
    return failure;
  }
  spilled = !targets.holding;
  if (!spilled) {
    make_records(targets, held);
    return std::nullopt;
  }
  if (targets.spill_failure) return targets.spill_failure;
  for (SpoolFile &s : targets.spools) {
    if (!s.flush()) return file_failure(spool_directory_for(""), s.error());
  }
  if (targets.list_too_long) {
    return content_failure(path, "a feature list is too long for a binary example file");
  }
  int fd = -1;
  std::string name;
  if (auto failure = spill.make(fd, name)) return failure;
  return assemble_at(targets, fd, name);
}

std::optional<Error> convert_binary_examples(ByteSource &source, const std::string &path,
                                             const ConversionOutput &out, bool to_text) {
  SpoolFile spool;
  BinaryPlace place;
  if (auto failure = place_binary_set(source, path, out, spool, place)) return failure;
  if (auto failure = check_binary_set(source, path, place, to_text)) return failure;
  OutputFile file;
  if (auto failure = open_named(file, out)) return failure;
  if (to_text) {
    if (auto failure = write_binary_set_as_text(path, place, file)) return failure;
  } else {
    // Checked whole, the set is written back as it stands behind the header.
    put_binary_examples_header(file);
    const int32_t count = static_cast<int32_t>(place.count);
    file.write(&count, sizeof count);
    const uint64_t bytes = 24 * uint64_t(place.count) + place.total_pairs * sizeof(FeaturePair);
    if (int err = copy_range(place.fd, place.arrays_at, bytes, file))
      return file_failure(path, err);
  }
  return close_named(file, out);
}

}  // namespace tallow
