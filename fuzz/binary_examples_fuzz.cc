// The binary example reader on arbitrary bytes, from a regular file (whose
// size bounds the counts) and from a stream of unknown length (where arrays
// grow as the bytes arrive). Both must agree, and with a layout decoded here
// independently: an input is accepted exactly when it holds everything its
// counts announce and nothing more, and then every field comes back bit for
// bit.
#include <cstring>
#include <string>
#include <vector>

#include "binary_examples.h"
#include "either_form_examples.h"
#include "fuzz_support.h"
#include "header_scan.h"
#include "threads.h"

using namespace tallow_fuzz;

namespace {

struct Read {
  tallow::ExampleRecords set;
  std::optional<tallow::Error> failure;
  bool binary = true;
};

void read_binary(FILE *stream, Read &out) {
  tallow::ByteSource source;
  source.attach(stream);
  tallow::BinaryReading how;
  how.threads = tallow::default_threads();
  out.failure = tallow::read_binary_examples(source, "fuzz input", out.set, how);
  std::fclose(stream);
}

void read_either(FILE *stream, Read &out) {
  tallow::ByteSource source;
  source.attach(stream);
  out.failure =
      tallow::read_examples(source, "fuzz input", out.set, out.binary, tallow::default_threads());
  std::fclose(stream);
}

// The file as its layout describes it; valid is false when the bytes do not
// hold what the counts announce.
struct Layout {
  bool valid = false;
  int32_t n = 0;
  std::vector<int32_t> pair_counts;
  std::size_t labels = 0, qids = 0, costs = 0, pairs = 0;  // offsets
};

template <typename T>
T at(const uint8_t *data, std::size_t offset) {
  T v;
  std::memcpy(&v, data + offset, sizeof v);
  return v;
}

Layout decode(const uint8_t *data, std::size_t size) {
  Layout l;
  std::size_t header = size < 199 ? size : 199;
  if (const void *nl = std::memchr(data, '\n', header)) {
    header = static_cast<std::size_t>(static_cast<const uint8_t *>(nl) - data) + 1;
  }
  if (size - header < 4) return l;
  l.n = at<int32_t>(data, header);
  if (l.n < 0) return l;
  const uint64_t n = static_cast<uint64_t>(l.n);
  const uint64_t fixed = header + 4 + 24 * n;
  if (fixed > size) return l;
  const std::size_t counts = header + 4;
  l.labels = counts + 4 * n;
  l.qids = l.labels + 8 * n;
  l.costs = l.qids + 4 * n;
  l.pairs = l.costs + 8 * n;
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    int32_t c = at<int32_t>(data, counts + 4 * i);
    if (c < 1) return l;
    l.pair_counts.push_back(c);
    total += static_cast<uint64_t>(c);
  }
  if (total > (size - l.pairs) / 8) return l;
  uint64_t offset = l.pairs;
  for (int32_t c : l.pair_counts) {
    offset += 8 * static_cast<uint64_t>(c);
    if (at<int32_t>(data, offset - 8) != 0) return l;
  }
  if (offset != size) return l;  // bytes behind the last list
  l.valid = true;
  return l;
}

void check_accepted(const uint8_t *data, const Layout &l, const tallow::ExampleRecords &set) {
  FUZZ_CHECK(set.count == l.n, "example count differs from the file");
  int32_t highest = 0;
  std::size_t offset = l.pairs;
  for (int32_t i = 0; i < l.n; ++i) {
    const Document &d = set.docs[i];
    FUZZ_CHECK(d.index == i, "index is not the position");
    FUZZ_CHECK(same_bits(set.labels[i], at<double>(data, l.labels + 8 * i)), "label differs");
    FUZZ_CHECK(d.qid == at<int32_t>(data, l.qids + 4 * i), "qid differs");
    FUZZ_CHECK(same_bits(d.cost, at<double>(data, l.costs + 8 * i)), "cost differs");
    const int32_t len = l.pair_counts[i];
    FUZZ_CHECK(std::memcmp(d.features, data + offset, 8 * static_cast<std::size_t>(len)) == 0,
               "feature list differs from the file");
    FUZZ_CHECK(d.features[len - 1].feature == 0, "list does not end with its terminator");
    if (len >= 2 && d.features[len - 2].feature > highest) highest = d.features[len - 2].feature;
    FUZZ_CHECK(norm_is_right(d), "norm_sq is not the list's dot product with itself");
    offset += 8 * static_cast<std::size_t>(len);
  }
  FUZZ_CHECK(set.highest_feature == highest, "highest feature number is wrong");
}

bool starts_with_header(const uint8_t *data, std::size_t size) {
  static const char header[] = "ORVL Binary Version V5.00\n";
  return size >= sizeof header - 1 && std::memcmp(data, header, sizeof header - 1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init();
  tallow::set_default_threads(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const Layout layout = decode(data, size);
  Read file, stream;
  read_binary(file_stream(data, size), file);
  read_binary(memory_stream(data, size), stream);

  FUZZ_CHECK(
      same_outcome(file.failure, stream.failure),
      "a stream and a file differ: " + describe(file.failure) + " / " + describe(stream.failure));
  FUZZ_CHECK(file.failure.has_value() != layout.valid,
             std::string(layout.valid ? "a well-formed file was " : "a broken file was ") +
                 describe(file.failure));
  if (file.failure) {
    FUZZ_CHECK(prints_something(*file.failure), "a rejection without a message");
    return 0;
  }
  check_accepted(data, layout, file.set);
  FUZZ_CHECK(same_set(file.set, stream.set), "a stream and a file give different sets");

  // What a caller of the entry point gets: the header test sends it here.
  if (starts_with_header(data, size)) {
    Read either;
    read_either(file_stream(data, size), either);
    FUZZ_CHECK(either.binary && !either.failure, "the entry point did not read it as binary");
    FUZZ_CHECK(same_set(file.set, either.set), "the entry point gives a different set");
  }
  return 0;
}
