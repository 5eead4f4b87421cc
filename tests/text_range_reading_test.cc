// A regular file is read by position: every worker reads its own pieces and
// finds the first line that starts in them. Wherever the cuts fall (inside a
// line, inside a comment, right on a line end, in a last line without its
// line end, in pieces shorter than one line), the result must be what
// reading the same text front to back in one piece gives, the first error in
// file order included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "byte_source.h"
#include "example_records.h"
#include "read_outcome.h"
#include "test_support.h"
#include "text_example_reader.h"

namespace {

// The examples or the failure, and how far the input was consumed.
struct Result : tallow_test::ReadOutcome {
  uint64_t consumed = 0;

  bool operator==(const Result &) const = default;
};

Result collect(const std::optional<tallow::Error> &failure, const tallow::ExampleRecords &set) {
  Result r;
  static_cast<tallow_test::ReadOutcome &>(r) = tallow_test::read_outcome(failure, set);
  return r;
}

// Front to back through a stream, in one piece on one thread.
Result reference(const std::string &text) {
  Result r;
  static_cast<tallow_test::ReadOutcome &>(r) = tallow_test::read_text_outcome(text, "in.dat");
  if (!r.failed) r.consumed = text.size();
  return r;
}

// From the file by position, after the look-ahead the header test takes.
Result by_range(const std::string &path, unsigned threads, std::size_t piece) {
  tallow::ByteSource source;
  EXPECT_FALSE(source.open(path.c_str()));
  source.peek(3);
  tallow::ExampleRecords set;
  auto failure = tallow::read_text_examples(source, "in.dat", set, threads, piece);
  Result r = collect(failure, set);
  if (!r.failed) r.consumed = source.consumed();
  return r;
}

std::string describe(const Result &r) {
  if (r.failed) return "failed: " + r.message;
  return std::to_string(r.labels.size()) + " examples, " + std::to_string(r.consumed) + " bytes";
}

// Every piece size from one byte to the whole text, so that the cuts fall
// on every position of it.
void expect_every_cut_alike(const std::string &text, const std::string &what) {
  tallow_test::TempDir dir;
  const std::string path = dir.file("in.dat");
  tallow_test::write_file(path, text);
  const Result expected = reference(text);
  for (std::size_t piece = 1; piece <= text.size() + 1; ++piece) {
    for (unsigned threads : {3u}) {
      const Result got = by_range(path, threads, piece);
      ASSERT_TRUE(got == expected) << what << ", piece " << piece << ", threads " << threads
                                   << "\nwant " << describe(expected) << "\ngot  " << describe(got);
    }
  }
}

TEST(TextRangeReading, EveryCutOfSmallFiles) {
  const std::pair<const char *, std::string> cases[] = {
      {"lines of different lengths", "+1 1:0.5 2:0.25\n-1 3:1\n+1 1:1 7:2 9:3 11:0.125\n"},
      {"no final line end", "+1 1:0.5\n-1 2:2 3:3"},
      {"one line without its end", "-1 4:0.5 5:1e-3"},
      {"comment lines between", "# first\n+1 1:1\n#\n# a longer comment: 1:2 3:4\n-1 2:1\n"},
      {"trailing comments", "+1 1:1 # 2:2\n-1 2:2#\n+1 3:3   # x\n"},
      {"comment as the last line, no end", "+1 1:1\n# the end"},
      {"qid and cost items", "+1 qid:3 cost:2.5 1:1\n-1 qid:4 2:2\n"},
      {"one long line among short ones", "+1 1:1\n-1 " +
                                             [] {
                                               std::string s;
                                               for (int f = 1; f <= 60; ++f)
                                                 s += std::to_string(f) + ":0." +
                                                      std::to_string(f) + " ";
                                               return s;
                                             }() +
                                             "\n+1 2:2\n"},
      {"line ends only at the end", "+1 1:1\n-1 2:2\n\n"},
      {"empty line in the middle", "+1 1:1\n\n-1 2:2\n"},
      {"carriage returns", "+1 1:1\r\n-1 2:2\r\n"},
      {"features out of order, second line", "+1 1:1\n+1 5:1 2:1\n-1 1:1\n"},
      {"two errors: the first wins", "+1 1:1\n-1 0:1\n+1 1:1\n+1 1:x\n"},
      {"error in a last line without its end", "+1 1:1\n-1 1:1 1:2"},
      {"label missing", "+1 1:1\n1:1\n"},
      {"feature beyond the limit", "+1 1:1\n+1 100000000:1\n"},
      {"number out of range", "+1 1:1\n+1 2:1e999\n"},
      {"only a comment", "# nothing here\n"},
      {"a NUL inside a line", std::string("+1 1:1\n-1 2:2\0 3:3\n+1 1:1\n", 24)},
  };
  for (const auto &[what, text] : cases) {
    expect_every_cut_alike(text, what);
    if (HasFatalFailure()) return;
  }
}

// Larger random files, good and broken, in pieces of a few sizes.
TEST(TextRangeReading, RandomFilesInPiecesOfSeveralSizes) {
  std::mt19937 rng(77);
  static const char *const broken[] = {"\n",        "  \n",      "+1 3:1 3:2\n", "-1 0:1\n",
                                       "+1 1:2x\n", "abc 1:1\n", "+1 1:1e999\n"};
  tallow_test::TempDir dir;
  const std::string path = dir.file("in.dat");
  int failing = 0;
  for (int file = 0; file < 40; ++file) {
    std::string text;
    const int lines = 1 + static_cast<int>(rng() % 600);
    for (int i = 0; i < lines; ++i) {
      if (file % 2 == 1 && rng() % 150 == 0) {
        text += broken[rng() % (sizeof broken / sizeof *broken)];
        continue;
      }
      if (rng() % 11 == 0) {
        text += "# comment 1:1 2:2\n";
        continue;
      }
      text += rng() % 2 ? "+1" : "-1";
      int f = 0;
      for (int k = static_cast<int>(rng() % 40); k > 0; --k) {
        f += 1 + static_cast<int>(rng() % 300);
        char value[32];
        std::snprintf(
            value, sizeof value, "%.*g", 1 + static_cast<int>(rng() % 9),
            std::ldexp(static_cast<double>(rng() % 100000), -static_cast<int>(rng() % 20)));
        ((((text += ' ') += std::to_string(f)) += ':') += value);
      }
      if (rng() % 9 == 0) text += " # note";
      text += '\n';
    }
    if (rng() % 3 == 0) text.pop_back();
    tallow_test::write_file(path, text);
    const Result expected = reference(text);
    failing += expected.failed;
    for (std::size_t piece : {std::size_t(13), std::size_t(100), std::size_t(1000),
                              std::size_t(4096), text.size() / 2 + 1}) {
      for (unsigned threads : {3u, 16u}) {
        const Result got = by_range(path, threads, piece);
        ASSERT_TRUE(got == expected)
            << "file " << file << ", piece " << piece << ", threads " << threads << "\nwant "
            << describe(expected) << "\ngot  " << describe(got);
      }
    }
  }
  EXPECT_GT(failing, 5);
}

TEST(TextRangeReading, EmptyFile) {
  tallow_test::TempDir dir;
  const std::string path = dir.file("in.dat");
  tallow_test::write_file(path, "");
  const Result got = by_range(path, 4, 16);
  EXPECT_EQ(reference(""), got);
  EXPECT_FALSE(got.failed);
  EXPECT_TRUE(got.labels.empty());
}

}  // namespace
