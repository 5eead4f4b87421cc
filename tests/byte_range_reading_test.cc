// Reading a part of a text example file by bytes: a line belongs to the
// range that holds the line end before it (the first line to the range from
// 0). Each range is checked against the lines that rule picks, read on their
// own, for a file read by position and for a stream, wherever the pieces
// are cut; an error names the line and offset as a read of the whole file
// does; and the C++ API refuses a range of a file that has no lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "byte_source.h"
#include "example_records.h"
#include "read_outcome.h"
#include "tallow.hpp"
#include "test_support.h"
#include "text_example_reader.h"

namespace {

using tallow::ByteRange;
using tallow::ZeroBased;

// The examples of a read, or where its failure points ("line:offset rule").
struct Part {
  tallow_test::ReadOutcome examples;
  std::string failure;

  bool operator==(const Part &) const = default;
};

Part collect(const std::optional<tallow::Error> &failure, const tallow::ExampleRecords &set) {
  Part p;
  if (failure) {
    // The rule broken, not the message: that counts the examples before the
    // line, which a part knows only of itself.
    p.failure = std::to_string(failure->line) + ":" + std::to_string(failure->offset) + " rule " +
                std::to_string(static_cast<int>(failure->rule));
  } else {
    p.examples = tallow_test::read_outcome(failure, set);
  }
  return p;
}

Part read_memory(const std::string &text, ZeroBased zero_based, const ByteRange &range,
                 unsigned threads = 1, std::size_t piece = std::size_t(1) << 30) {
  tallow::ByteSource source;
  EXPECT_FALSE(source.attach_memory(text.data(), text.size()));
  tallow::ExampleRecords set;
  auto failure =
      tallow::read_text_examples(source, "in.dat", set, threads, piece, {}, zero_based, range);
  return collect(failure, set);
}

Part read_file(const std::string &path, ZeroBased zero_based, const ByteRange &range,
               unsigned threads, std::size_t piece) {
  tallow::ByteSource source;
  EXPECT_FALSE(source.open(path.c_str()));
  source.peek(3);  // as the header test leaves it
  tallow::ExampleRecords set;
  auto failure =
      tallow::read_text_examples(source, "in.dat", set, threads, piece, {}, zero_based, range);
  return collect(failure, set);
}

// What the rule picks: the lines of `text` whose line end before them is in
// the range, read on their own, zero-based. A failing line among them is
// reported as the whole file reports it (whole: the read of all of it).
Part expected_part(const std::string &text, const ByteRange &range, const Part &whole) {
  std::string picked;
  bool failing_line_picked = false;
  int64_t line = 1;
  for (std::size_t start = 0; start < text.size(); ++line) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const uint64_t before = start - 1;  // the line end before it (none for the first line)
    const bool in = start == 0 ? range.offset == 0
                               : before >= range.offset &&
                                     (range.length <= 0 ||
                                      before < range.offset + static_cast<uint64_t>(range.length));
    if (in) {
      picked += text.substr(start, end - start);
      if (!whole.failure.empty() && whole.failure.rfind(std::to_string(line) + ":", 0) == 0) {
        failing_line_picked = true;
        break;  // nothing after it is read
      }
    }
    start = end;
  }
  if (failing_line_picked) return whole;
  return read_memory(picked, ZeroBased::yes, {});
}

std::string describe(const Part &p) {
  if (!p.failure.empty()) return "failed at " + p.failure;
  return std::to_string(p.examples.labels.size()) + " examples";
}

// Every offset of the text with lengths from none to past the end, through
// both inputs, in pieces of a few sizes (every position of the text is a
// cut for pieces of 1 byte).
void expect_every_range_as_the_rule_says(const std::string &text, const std::string &what) {
  tallow_test::TempDir dir;
  const std::string path = dir.file("in.dat");
  tallow_test::write_file(path, text);
  const Part whole = read_memory(text, ZeroBased::yes, {});
  for (uint64_t offset = 0; offset <= text.size() + 1; ++offset) {
    for (int64_t length : {-1, 0, 1, 2, 5, 11, 1000}) {
      const ByteRange range{offset, length};
      const Part want = expected_part(text, range, whole);
      const std::string at =
          what + ", offset " + std::to_string(offset) + ", length " + std::to_string(length);
      // "auto" is zero-based in a part.
      const ZeroBased automatic = range.whole() ? ZeroBased::yes : ZeroBased::automatic;
      const Part stream = read_memory(text, automatic, range);
      ASSERT_TRUE(stream == want) << at << ", stream\nwant " << describe(want) << "\ngot  "
                                  << describe(stream);
      for (std::size_t piece : {std::size_t(1), std::size_t(4), std::size_t(64)}) {
        const Part cut = read_memory(text, ZeroBased::yes, range, 3, piece);
        ASSERT_TRUE(cut == want) << at << ", stream in pieces of " << piece << "\nwant "
                                 << describe(want) << "\ngot  " << describe(cut);
        const Part by_position = read_file(path, automatic, range, 3, piece);
        ASSERT_TRUE(by_position == want)
            << at << ", by position in pieces of " << piece << "\nwant " << describe(want)
            << "\ngot  " << describe(by_position);
      }
    }
  }
}

TEST(ByteRanges, EachRangeHoldsTheLinesWhoseLineEndBeforeIsInIt) {
  const std::pair<const char *, std::string> cases[] = {
      {"lines of different lengths", "+1 1:0.5 2:0.25\n-1 3:1\n+1 0:1 7:2 9:3\n-1 4:4\n"},
      {"no final line end", "+1 1:0.5\n-1 2:2 3:3"},
      {"comment lines", "# top\n+1 1:1\n#\n-1 2:1\n# end\n"},
      {"an empty line, which is an error", "+1 1:1\n\n-1 2:1\n"},
      {"carriage returns", "+1 1:1\r\n-1 2:2\r\n"},
      {"one line", "-1 4:0.5"},
      {"an error in the third line", "+1 1:1\n-1 2:1\n+1 3:1 2:1\n-1 1:1\n"},
      {"an error in the last line", "+1 1:1\n-1 2:x"},
  };
  for (const auto &[what, text] : cases) {
    expect_every_range_as_the_rule_says(text, what);
    if (HasFatalFailure()) return;
  }
}

// Ranges that follow each other without a gap hold every line once, in file
// order, however short they are.
TEST(ByteRanges, ConsecutiveRangesHoldEveryLineOnce) {
  const std::string text = "+1 1:1\n-1 2:2\n# note\n+1 3:3 4:4\n-1 5:5\n+1 6:6";
  const Part whole = read_memory(text, ZeroBased::yes, {});
  ASSERT_TRUE(whole.failure.empty()) << whole.failure;
  for (int64_t length = 1; length <= static_cast<int64_t>(text.size()); ++length) {
    tallow_test::ReadOutcome joined;
    for (uint64_t offset = 0; offset < text.size(); offset += static_cast<uint64_t>(length)) {
      const Part p = read_memory(text, ZeroBased::yes, {offset, length}, 2, 5);
      ASSERT_TRUE(p.failure.empty()) << p.failure;
      for (std::size_t i = 0; i < p.examples.labels.size(); ++i) {
        joined.labels.push_back(p.examples.labels[i]);
        joined.lists.push_back(p.examples.lists[i]);
      }
    }
    EXPECT_EQ(joined.labels, whole.examples.labels) << "ranges of " << length;
    EXPECT_EQ(joined.lists, whole.examples.lists) << "ranges of " << length;
  }
}

// The line ends before a range are counted only for an error, on several
// threads for a long prefix: the line it names is the whole file's.
TEST(ByteRanges, AnErrorFarIntoTheFileNamesItsLine) {
  const std::string good = "+1 1:0.5 2:0.25 3:0.125 4:1 5:2\n";
  const std::size_t lines = (std::size_t(10) << 20) / good.size();
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) text += good;
  text += "-1 3:1 1:1\n" + good;
  tallow_test::TempDir dir;
  const std::string path = dir.file("in.dat");
  tallow_test::write_file(path, text);
  const Part whole = read_memory(text, ZeroBased::yes, {});
  ASSERT_EQ(whole.failure.rfind(std::to_string(lines + 1) + ":", 0), 0u) << whole.failure;
  const ByteRange tail{text.size() - 3 * good.size(), 0};
  for (unsigned threads : {1u, 4u}) {
    EXPECT_EQ(read_file(path, ZeroBased::yes, tail, threads, std::size_t(1) << 20).failure,
              whole.failure)
        << threads << " threads";
  }
  EXPECT_EQ(read_memory(text, ZeroBased::yes, tail).failure, whole.failure);
}

TEST(ByteRanges, TheApiReadsAPartOfATextFileOnly) {
  tallow_test::TempDir dir;
  const std::string text = dir.file("set.dat"), binary = dir.file("set.bin");
  tallow_test::write_file(text, "+1 1:1\n-1 2:1\n+1 3:1\n");
  tallow::Options part;
  part.range = {7, 7};
  part.zero_based = ZeroBased::automatic;
  // Zero-based in a part: feature 2 is column 2, stored as feature 3.
  auto read = tallow::read_examples(text, part);
  ASSERT_TRUE(read) << read.error().what();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].label, 1.0);
  EXPECT_EQ((*read)[0].pairs[0].feature, 4);
  EXPECT_TRUE(read->zero_based());
  auto csr = tallow::read_examples_csr(text, part);
  ASSERT_TRUE(csr) << csr.error().what();
  ASSERT_EQ(csr->rows, 1u);
  EXPECT_EQ(csr->indices[0], 3);

  auto whole = tallow::read_examples(text);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(tallow::write_examples(binary, *whole, tallow::Form::binary));
  EXPECT_TRUE(tallow::read_examples(binary));
  for (const auto &result : {tallow::read_examples(binary, part).error(),
                             tallow::read_examples_csr(binary, part).error(),
                             tallow::read_model_or_examples(binary, part).error()}) {
    EXPECT_EQ(result.kind, tallow::ErrorKind::invalid_argument);
    EXPECT_EQ(result.file, binary);
    EXPECT_NE(result.message.find("byte range"), std::string::npos) << result.message;
  }
}

}  // namespace
