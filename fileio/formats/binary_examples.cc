/*
 * Loads a binary example file whole into memory, and writes one from records. Reading follows the
 * file's order: the pair counts become a start offset for each worker range, the lists arrive as
 * one block, and the ranges then fill the records in parallel with pointers into that block. The
 * output record set is filled last, after the checks have passed, and takes over the blocks. The
 * writer gathers its columns before writing, since they precede the lists in the file.
 */
#include "binary_examples.h"

#include <bit>
#include <cstring>
#include <vector>

#include "counted_read.h"
#include "header_scan.h"
#include "output_file.h"
#include "pair_blocks.h"
#include "parallel.h"

namespace tallow {

// Numbers and pairs go between file and memory as raw bytes with no swapping, so a big-endian
// build would read wrong values; it is stopped here.
static_assert(std::endian::native == std::endian::little,
              "binary files are read and written as they are held in memory");

void skip_binary_header_line(ByteSource &source) {
  std::size_t have = source.peek(199);
  // peek may offer more than was asked for, so the search is cut back to the limit.
  if (have > 199) have = 199;
  const void *nl = std::memchr(source.peek_data(), '\n', have);
  // The newline is skipped too: one at index 20 skips 21 bytes. Without a newline, everything
  // looked at is skipped.
  source.skip(nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - source.peek_data()) + 1
                 : have);
}

Error binary_examples_truncated(const std::string &path) {
  return content_failure(path, "binary example file ends before the data its counts announce");
}

Error binary_examples_short_read(ByteSource &source, const std::string &path) {
  // An input that failed also comes up short, so its own error is reported ahead of the truncation
  // message.
  if (source.error()) return file_failure(path, source.error());
  return binary_examples_truncated(path);
}

Error negative_example_count(const std::string &path) {
  return content_failure(path, "binary example file has a negative example count");
}

// i counts from 0, so the first example in the file is reported as example 0.
Error pair_count_below_1(const std::string &path, std::size_t i) {
  return content_failure(
      path, "binary example file has a pair count below 1 for example " + std::to_string(i));
}

Error unterminated_list(const std::string &path, std::size_t i) {
  return content_failure(path,
                         "binary example file has a feature list that does not end "
                         "with a terminating pair (example " +
                             std::to_string(i) + ")");
}

namespace {

Error short_read(ByteSource &source, const std::string &path) {
  return binary_examples_short_read(source, path);
}

// The per-example arrays of the file, in its order.
struct ExampleArrays {
  std::size_t count = 0;
  GrowingArray<int32_t> pair_counts, qids;
  GrowingArray<double> labels, costs;
};

// The header line and the example count.
std::optional<Error> read_count(ByteSource &source, const std::string &path, std::size_t &count) {
  skip_binary_header_line(source);
  int32_t n = 0;
  if (!source.read_exact(&n, sizeof n)) return short_read(source, path);
  // Refused before the cast below, which would turn a negative count into a huge size.
  if (n < 0) return negative_example_count(path);
  count = static_cast<std::size_t>(n);
  return std::nullopt;
}

std::optional<Error> read_arrays(ByteSource &source, const std::string &path, unsigned threads,
                                 ExampleArrays &a) {
  // The order of these calls is the order of the arrays in the file; swapping two would read one
  // array's bytes as another's.
  if (!read_counted(source, a.pair_counts, a.count, threads) ||
      !read_counted(source, a.labels, a.count, threads) ||
      !read_counted(source, a.qids, a.count, threads) ||
      !read_counted(source, a.costs, a.count, threads)) {
    return short_read(source, path);
  }
  return std::nullopt;
}

// Where each range's lists begin: behind the pairs of the ranges before it.
// Every pair count must be at least 1 (the terminator).
std::optional<Error> place_lists(const std::string &path, const ExampleArrays &a,
                                 const Ranges &ranges, std::vector<std::size_t> &range_offset,
                                 uint64_t &total_pairs) {
  // With pair counts 3, 2, 4, 1 split into two ranges of two examples, the offsets become 0 and 5
  // and total_pairs 10. The offsets let each range find its lists without waiting for the ranges
  // before it.
  range_offset.assign(ranges.workers, 0);
  total_pairs = 0;
  for (unsigned r = 0; r < ranges.workers; ++r) {
    range_offset[r] = static_cast<std::size_t>(total_pairs);
    for (std::size_t i = ranges.begin(r); i < ranges.end(r); ++i) {
      // make_records relies on this check: it looks at list[len - 1], which for a length of 0
      // would lie before the list.
      if (a.pair_counts.data()[i] < 1) {
        return pair_count_below_1(path, i);
      }
      // Summed in 64 bits: fewer than 2^31 examples with fewer than 2^31 pairs each stay below
      // 2^62, so the sum cannot wrap.
      total_pairs += static_cast<uint64_t>(a.pair_counts.data()[i]);
    }
  }
  return std::nullopt;
}

// The records of the examples over the lists in block, made on all cores,
// one range each (so that their memory is faulted in on the threads that
// fill it): each range checks its lists' terminators and takes their norms,
// one extended-precision chain each. The first bad list in file order is
// the one reported; highest is the highest feature of the lists' last pairs.
std::optional<Error> make_records(const std::string &path, const ExampleArrays &a,
                                  const Ranges &ranges,
                                  const std::vector<std::size_t> &range_offset, FeaturePair *block,
                                  Document *docs, int32_t &highest) {
  const std::size_t count = a.count;
  std::vector<int32_t> range_highest(ranges.workers, 0);
  // count is no example's index, so it stands for a range without a bad list.
  std::vector<std::size_t> range_bad(ranges.workers, count);
  // Each range writes its own stretch of docs and its own slots in range_highest and range_bad, so
  // the workers need no lock.
  const bool finished = parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned r) {
    int32_t most = 0;
    std::size_t offset = range_offset[r];
    for (std::size_t i = from; i < to; ++i) {
      const std::size_t len = static_cast<std::size_t>(a.pair_counts.data()[i]);
      FeaturePair *list = block + offset;
      offset += len;
      Document &d = docs[i];
      d.index = static_cast<int32_t>(i);
      d.qid = a.qids.data()[i];
      d.cost = a.costs.data()[i];
      d.features = list;
      if (list[len - 1].feature != 0) {
        range_bad[r] = i;
        // Leaves the rest of this range's records unfilled, which is harmless because the caller
        // then drops the whole set.
        return;
      }
      // Looks at the pair just before the terminator, which is the list's highest feature when
      // features ascend. A list of length 1 holds the terminator alone and has no such pair.
      if (len >= 2 && list[len - 2].feature > most) most = list[len - 2].feature;
      // sprod_ssIO is given no length, so the terminator has to be checked before the norm is
      // taken.
      docs[i].norm_sq = static_cast<double>(sprod_ssIO(list, list));
    }
    range_highest[r] = most;
  });
  if (!finished) return out_of_memory_error();
  // Ranges are gone through in file order and each stopped at its first bad list, so the first one
  // found here is the first in the file.
  highest = 0;
  for (unsigned r = 0; r < ranges.workers; ++r) {
    if (range_bad[r] != count) {
      return unterminated_list(path, range_bad[r]);
    }
    if (range_highest[r] > highest) highest = range_highest[r];
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> read_binary_examples(ByteSource &source, const std::string &path,
                                          ExampleRecords &out, const BinaryReading &how) {
  ExampleArrays a;
  if (auto failure = read_count(source, path, a.count)) return failure;
  if (auto failure = read_arrays(source, path, how.threads, a)) return failure;
  const Ranges ranges = split(a.count, how.threads, 4096);
  std::vector<std::size_t> range_offset;
  uint64_t total_pairs = 0;
  // Has to come before the lists are read, because the sum of the pair counts is what tells how
  // many pairs to read.
  if (auto failure = place_lists(path, a, ranges, range_offset, total_pairs)) return failure;

  // All feature lists of the file: one read into one block.
  GrowingArray<FeaturePair> pairs;
  if (!read_counted(source, pairs, static_cast<std::size_t>(total_pairs), how.threads)) {
    return short_read(source, path);
  }
  if (how.checking == Checking::strict) {
    if (auto failure = check_input_ends(source, path, "binary example file")) return failure;
  }
  // The blocks are gathered here and not in out, so a failure in make_records leaves out as it
  // was.
  OwnedBlocks blocks;
  FeaturePair *block = pairs.release_to(blocks);
  Document *docs = static_cast<Document *>(blocks.allocate(a.count * sizeof(Document)));
  int32_t highest = 0;
  if (auto failure = make_records(path, a, ranges, range_offset, block, docs, highest)) {
    return failure;
  }
  // Copied before a goes out of scope, and after the last check, so a failed read leaves the
  // caller's vector untouched.
  if (how.pair_counts)
    how.pair_counts->assign(a.pair_counts.data(), a.pair_counts.data() + a.count);
  out.docs = docs;
  out.labels = a.labels.release_to(blocks);
  out.count = static_cast<int32_t>(a.count);
  out.highest_feature = highest;
  out.zero_based = false;
  // docs, labels and the lists that docs point to lie in these blocks, so they must go to out
  // together with the pointers.
  out.blocks.adopt_all(blocks);
  return std::nullopt;
}

std::string binary_examples_header() {
  return std::string("ORVL Binary Version ") + kVersion + "\n";
}

void put_binary_examples_header(OutputFile &out) { out.put(binary_examples_header().c_str()); }

std::optional<Error> write_binary_examples(const char *path, const Document *docs,
                                           const double *labels, int32_t count) {
  OutputFile out;
  if (auto failure = open_output(out, path)) return failure;
  // A negative count is written as 0, giving a file with no examples that the reader accepts.
  if (count < 0) count = 0;
  const std::size_t n = static_cast<std::size_t>(count);
  std::vector<int32_t> pair_counts(n), qids(n);
  std::vector<double> costs(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The length includes the terminating pair: features 3, 7, 0 give 3. A list without a feature
    // 0 at its end would be read past its end.
    std::size_t len = 1;
    while (docs[i].features[len - 1].feature != 0) ++len;
    // Pair counts are stored as int32_t, so a longer list could not be given its true length.
    if (len > static_cast<std::size_t>(INT32_MAX)) {
      return content_failure(path, "a feature list is too long for a binary example file");
    }
    pair_counts[i] = static_cast<int32_t>(len);
    qids[i] = docs[i].qid;
    costs[i] = docs[i].cost;
  }
  put_binary_examples_header(out);
  out.write(&count, sizeof count);
  out.write(pair_counts.data(), n * sizeof(int32_t));
  out.write(labels, n * sizeof(double));
  out.write(qids.data(), n * sizeof(int32_t));
  out.write(costs.data(), n * sizeof(double));
  for (std::size_t i = 0; i < n; ++i) {
    // Reuses the length found above, so the terminator is written with the list, as the reader
    // demands.
    out.write(docs[i].features, static_cast<std::size_t>(pair_counts[i]) * sizeof(FeaturePair));
  }
  return close_output(out, path);
}

}  // namespace tallow
