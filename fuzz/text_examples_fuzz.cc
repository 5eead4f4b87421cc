// The text example reader on arbitrary bytes, read three ways: one thread
// with a piece larger than any input, one thread with pieces of 7 bytes (so
// that nearly every line is carried over from one piece to the next), and
// two threads with pieces of a few lines from a regular file. All three must
// give the same set or the same error report, and an accepted set must be
// what the lines say, checked against the C library's number conversions.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "example_line.h"
#include "fuzz_support.h"
#include "text_example_reader.h"

using namespace tallow_fuzz;

namespace {

struct Read {
  tallow::ExampleRecords set;
  std::optional<tallow::Error> failure;
};

void read(FILE *stream, unsigned threads, std::size_t chunk, Read &out) {
  tallow::ByteSource source;
  source.attach(stream);
  out.failure = tallow::read_text_examples(source, "fuzz input", out.set, threads, chunk);
  std::fclose(stream);
}

bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Items of a line, after the cut at its first '#' or NUL.
std::vector<std::string> items_of(std::string_view line) {
  std::size_t cut = line.find_first_of(std::string_view("#\0", 2));
  if (cut != std::string_view::npos) line = line.substr(0, cut);
  std::vector<std::string> items;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) items.emplace_back(line.substr(start, i - start));
  }
  return items;
}

// Checks an accepted set against the lines of the input, one by one.
void check_accepted(const uint8_t *data, std::size_t size, const tallow::ExampleRecords &set) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  int32_t expected_highest = 0;
  int64_t n = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(at, end - at);
    at = end;
    if (line[0] == '#') continue;
    FUZZ_CHECK(n < set.count, "more example lines than examples");
    const std::vector<std::string> items = items_of(line);
    FUZZ_CHECK(!items.empty(), "an accepted example line without items");
    const Document &d = set.docs[n];
    FUZZ_CHECK(d.index == n, "index is not the position");

    // The label: the number at the start of the first item. The reader takes
    // decimal forms only, so a hexadecimal prefix is not compared.
    const std::string &first = items[0];
    std::size_t digits = (first[0] == '+' || first[0] == '-') ? 1 : 0;
    if (first.compare(digits, 2, "0x") != 0 && first.compare(digits, 2, "0X") != 0) {
      const double label = std::strtod(first.c_str(), nullptr);
      FUZZ_CHECK(same_bits(label, set.labels[n]), "label differs from strtod of '" + first + "'");
    }
    FUZZ_CHECK(std::isfinite(set.labels[n]), "label not finite");

    int32_t qid = 0;
    double cost = 1.0;
    std::vector<FeaturePair> pairs;
    for (std::size_t k = 1; k < items.size(); ++k) {
      const std::string &item = items[k];
      if (item.compare(0, 4, "qid:") == 0) {
        qid = static_cast<int32_t>(std::strtoll(item.c_str() + 4, nullptr, 10));
      } else if (item.compare(0, 5, "cost:") == 0) {
        cost = std::strtod(item.c_str() + 5, nullptr);
      } else {
        char *colon = nullptr;
        const long long feature = std::strtoll(item.c_str(), &colon, 10);
        FUZZ_CHECK(*colon == ':', "accepted item without ':' '" + item + "'");
        const float value = static_cast<float>(std::strtod(colon + 1, nullptr));
        pairs.push_back(FeaturePair{static_cast<int32_t>(feature), value});
      }
    }
    FUZZ_CHECK(d.qid == qid, "qid differs from the line");
    FUZZ_CHECK(same_bits(d.cost, cost), "cost differs from the line");

    int32_t previous = 0;
    std::size_t k = 0;
    for (const FeaturePair *p = d.features; p->feature != 0; ++p, ++k) {
      FUZZ_CHECK(k < pairs.size(), "list longer than the pairs of its line");
      FUZZ_CHECK(p->feature > previous, "features not strictly increasing from 1");
      FUZZ_CHECK(p->feature <= tallow::kMaxFeatureNumber, "feature above the limit accepted");
      FUZZ_CHECK(p->feature == pairs[k].feature && same_bits(p->value, pairs[k].value),
                 "pair " + std::to_string(k) + " differs from the line");
      previous = p->feature;
    }
    FUZZ_CHECK(k == pairs.size(), "list shorter than the pairs of its line");
    FUZZ_CHECK(norm_is_right(d), "norm_sq is not the list's dot product with itself");
    if (previous > expected_highest) expected_highest = previous;
    ++n;
  }
  FUZZ_CHECK(n == set.count, "fewer example lines than examples");
  FUZZ_CHECK(set.highest_feature == expected_highest, "highest feature number is wrong");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init();
  // Lazily made statics of the library and the runtime (the C locale of the
  // number scanner, cached thread stacks) come to life here, outside any run.
  static const uint8_t warm[] = "1 1:1e-999 qid:1 cost:2\n-1 2:3\n";
  Read a, c;
  read(memory_stream(warm, sizeof warm - 1), 1, 1, a);
  read(file_stream(warm, sizeof warm - 1), 3, 4, c);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  Read a, b, c;
  read(memory_stream(data, size), 1, std::size_t(1) << 16, a);
  read(memory_stream(data, size), 1, 7, b);
  read(file_stream(data, size), 2, 1 + size / (3 + size % 7), c);

  FUZZ_CHECK(
      same_outcome(a.failure, b.failure),
      "small pieces changed the outcome: " + describe(a.failure) + " / " + describe(b.failure));
  FUZZ_CHECK(same_outcome(a.failure, c.failure),
             "threads changed the outcome: " + describe(a.failure) + " / " + describe(c.failure));
  if (!a.failure) {
    FUZZ_CHECK(same_set(a.set, b.set), "small pieces changed the set");
    FUZZ_CHECK(same_set(a.set, c.set), "threads changed the set");
    check_accepted(data, size, a.set);
  } else {
    const tallow::Error &f = *a.failure;
    FUZZ_CHECK(prints_something(f), "a rejection without a message");
  }
  return 0;
}
