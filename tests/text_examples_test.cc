// The text example file: reading (in the library and end to end through
// tallow_fit, whose process every read error ends), the pre-scan nol_ll, the
// writer with its exact bytes, and the round trip.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fileio.h"
#include "test_support.h"
#include "text_example_reader.h"

namespace {

using tallow_test::read_file;
using tallow_test::run_program;
using tallow_test::RunResult;
using tallow_test::TempDir;
using tallow_test::write_file;
using Pairs = std::vector<std::pair<int32_t, float>>;

const std::string kFixtures = std::string(TALLOW_FIXTURES) + "/text/";

// False for every stat() failure, not just a missing file. The end-to-end tests use it to show
// that a failed run leaves no model behind.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// An example as the tests write it down: pairs holds no terminator, unlike the list in
// tallow_test::Example. That name is not brought in by the using lines above, so the two don't
// clash.
struct Example {
  double label;
  int32_t qid;
  double cost;
  Pairs pairs;
};

// The counts start at -1, which no expectation uses, so an output the reader left alone shows up
// in expect_set(). A count still at -1 also makes the copy loop in read_set() run zero times.
struct ReadSet {
  int32_t result = -1;
  int32_t count = -1;
  int32_t highest = -1;
  std::vector<Document> docs;
  std::vector<double> labels;
};

// Reads through either entry point; the text one gives no result here, so result stays -1 then.
// The documents are copied shallowly: their features still point into the reader's memory, which
// pairs_of() and the writer follow later, so it must not be freed here.
ReadSet read_set(const std::string &path, bool ascii_entry = false) {
  ReadSet s;
  Document *docs = nullptr;
  double *labels = nullptr;
  if (ascii_entry) {
    ORVL_read_documents_ascii(path.c_str(), &docs, &labels, &s.highest, &s.count);
  } else {
    s.result = ORVL_read_documents(path.c_str(), &docs, &labels, &s.highest, &s.count);
  }
  for (int32_t i = 0; i < s.count; ++i) {
    s.docs.push_back(docs[i]);
    s.labels.push_back(labels[i]);
  }
  return s;
}

// The list carries no length; feature number 0 ends it, which is why real features start at 1.
Pairs pairs_of(const Document &d) {
  Pairs p;
  for (const FeaturePair *f = d.features; f->feature != 0; ++f)
    p.emplace_back(f->feature, f->value);
  return p;
}

// Adds up in long double so that the double compared with norm_sq is rounded only at the end. The
// values 0.5, -2 and 1e-3 give 0.25 + 4 + about 1e-6.
long double sum_of_squares(const Pairs &pairs) {
  long double s = 0.0L;
  for (const auto &p : pairs) s += static_cast<long double>(p.second) * p.second;
  return s;
}

// Compares exactly, also the floating-point fields, since each expected value must be the very
// number the reader stores. A wrong count leaves this function at once, as the loop could index
// past the end of s.docs; the calling test goes on.
void expect_set(const ReadSet &s, const std::vector<Example> &want, int32_t highest,
                const std::string &what) {
  ASSERT_EQ(s.count, static_cast<int32_t>(want.size())) << what;
  EXPECT_EQ(s.highest, highest) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Document &d = s.docs[i];
    EXPECT_EQ(d.index, static_cast<int32_t>(i)) << what << " example " << i;
    EXPECT_EQ(s.labels[i], want[i].label) << what << " example " << i;
    EXPECT_EQ(d.qid, want[i].qid) << what << " example " << i;
    EXPECT_EQ(d.cost, want[i].cost) << what << " example " << i;
    EXPECT_EQ(pairs_of(d), want[i].pairs) << what << " example " << i;
    EXPECT_EQ(d.norm_sq, static_cast<double>(sum_of_squares(want[i].pairs)))
        << what << " example " << i;
  }
}

// Each row is label, qid, cost, pairs. A line naming no qid reads as 0, and one naming no cost as
// 1.0. The writer tests use the same rows in the other direction.
const std::vector<Example> kThreeLines = {
    {1.0, 3, 1.0, {{1, 0.5f}, {7, -2.0f}, {12, 1e-3f}}},
    {-1.0, 0, 2.5, {{2, 1.0f}}},
    {0.75, 0, 1.0, {{4, 0.125f}}},
};

TEST(TextExamples, ReadsTheThreeExampleLines) {
  ReadSet s = read_set(kFixtures + "three_lines.dat");
  EXPECT_EQ(s.result, 0) << "a text example file";
  expect_set(s, kThreeLines, 12, "three_lines.dat");
  ReadSet a = read_set(kFixtures + "three_lines.dat", true);
  expect_set(a, kThreeLines, 12, "three_lines.dat through the text reader");
}

struct GoodFile {
  const char *name;
  std::string content;
  std::vector<Example> examples;
  int32_t highest;
};

// Each row is name, content, expected examples and highest feature. A '#' cuts the line where it
// stands, so '1 2:0.5#x 3:1' keeps only 2:0.5, and a line starting with it is skipped. The label
// is the longest prefix that is a number, so '1e' reads as 1. The NUL row gives its length, 19,
// because a string built from the bare literal would stop at the NUL.
const std::vector<GoodFile> kGoodFiles = {
    {"empty file", "", {}, 0},
    {"skipped lines only", "# one\n#two\n#\n", {}, 0},
    {"skipped lines take no position",
     "# c\n1 1:1\n#x\n-1 2:2\n# end",
     {{1.0, 0, 1.0, {{1, 1.0f}}}, {-1.0, 0, 1.0, {{2, 2.0f}}}},
     2},
    {"last line without line end",
     "1 1:1\n-1 3:0.5",
     {{1.0, 0, 1.0, {{1, 1.0f}}}, {-1.0, 0, 1.0, {{3, 0.5f}}}},
     3},
    {"same with line end",
     "1 1:1\n-1 3:0.5\n",
     {{1.0, 0, 1.0, {{1, 1.0f}}}, {-1.0, 0, 1.0, {{3, 0.5f}}}},
     3},
    {"widest line last, without line end",
     "1 1:1\n-1 2:1 3:1 4:1 5:1 6:0.25",
     {{1.0, 0, 1.0, {{1, 1.0f}}},
      {-1.0, 0, 1.0, {{2, 1.0f}, {3, 1.0f}, {4, 1.0f}, {5, 1.0f}, {6, 0.25f}}}},
     6},
    {"only line, without line end", "-1 2:0.5", {{-1.0, 0, 1.0, {{2, 0.5f}}}}, 2},
    {"tabs, runs of blanks, carriage returns",
     "1\t1:1   2:2\r\n-1  3:1\t\r\n \t0.5 qid:4\t4:1\n",
     {{1.0, 0, 1.0, {{1, 1.0f}, {2, 2.0f}}},
      {-1.0, 0, 1.0, {{3, 1.0f}}},
      {0.5, 4, 1.0, {{4, 1.0f}}}},
     4},
    {"highest is the largest last feature",
     "1 5:1\n-1 2:1\n1 3:1 4:1\n",
     {{1.0, 0, 1.0, {{5, 1.0f}}},
      {-1.0, 0, 1.0, {{2, 1.0f}}},
      {1.0, 0, 1.0, {{3, 1.0f}, {4, 1.0f}}}},
     5},
    {"examples without pairs",
     "1\n-1 qid:2\n0 cost:3\n",
     {{1.0, 0, 1.0, {}}, {-1.0, 2, 1.0, {}}, {0.0, 0, 3.0, {}}},
     0},
    {"feature limit accepted", "1 99999999:1\n", {{1.0, 0, 1.0, {{99999999, 1.0f}}}}, 99999999},
    {"labels by their longest number prefix",
     "1abc 1:1\n0.5\n1e 2:1\n",
     {{1.0, 0, 1.0, {{1, 1.0f}}}, {0.5, 0, 1.0, {}}, {1.0, 0, 1.0, {{2, 1.0f}}}},
     2},
    {"query id and cost anywhere, the later counts",
     "1 qid:1 1:1 qid:2 cost:4 2:1 cost:0.5\n",
     {{1.0, 2, 0.5, {{1, 1.0f}, {2, 1.0f}}}},
     2},
    {"cut inside an item", "1 2:0.5#x 3:1\n", {{1.0, 0, 1.0, {{2, 0.5f}}}}, 2},
    {"NUL ends a line's content",
     std::string("1 1:1\0 junk\n-1 2:1\n", 19),
     {{1.0, 0, 1.0, {{1, 1.0f}}}, {-1.0, 0, 1.0, {{2, 1.0f}}}},
     2},
};

TEST(TextExamples, ReadsGoodFiles) {
  TempDir dir;
  for (const GoodFile &g : kGoodFiles) {
    const std::string path = dir.file("good.dat");
    write_file(path, g.content);
    ReadSet s = read_set(path);
    EXPECT_EQ(s.result, 0) << g.name;
    expect_set(s, g.examples, g.highest, g.name);
    ReadSet a = read_set(path, true);
    expect_set(a, g.examples, g.highest, std::string(g.name) + " (text reader)");
  }
}

// Many lines, so that the file is read in several pieces: every example
// comes back in file order with its own index.
std::string many_lines(int n, std::vector<Example> *examples) {
  std::string text;
  char line[160];
  for (int i = 0; i < n; ++i) {
    // f is 1 to 7, f + 3 is 4 to 10 and the last feature 1000 to 1049, so the features of a line
    // always increase.
    const int f = i % 7 + 1;
    const double label = i % 3 == 0 ? -1.0 : 1.0;
    const float v1 = static_cast<float>(i % 100) / 4.0f;
    const float v2 = static_cast<float>(i % 13) - 6.0f;
    std::snprintf(line, sizeof line, "%s qid:%d %d:%.2f %d:%g %d:1 # line %d\n",
                  label < 0 ? "-1" : "+1", i, f, static_cast<double>(v1), f + 3,
                  static_cast<double>(v2), 1000 + i % 50, i);
    text += line;
    if (i % 1000 == 7) text += "# a skipped line\n";
    if (examples) {
      examples->push_back({label, i, 1.0, {{f, v1}, {f + 3, v2}, {1000 + i % 50, 1.0f}}});
    }
  }
  return text;
}

TEST(TextExamples, ReadsLargeFilesInFileOrder) {
  TempDir dir;
  std::vector<Example> want;
  const std::string text = many_lines(260000, &want);
  ASSERT_GT(text.size(), 2 * tallow::kTextChunkBytes) << "large enough for several pieces";
  write_file(dir.file("big.dat"), text);
  ReadSet s = read_set(dir.file("big.dat"));
  // The highest feature is 1000 + 49, from the largest i % 50.
  expect_set(s, want, 1049, "big.dat");
}

TEST(TextExamples, ReadsALineLongerThanAPiece) {
  TempDir dir;
  std::string text = "1 qid:1 1:1\n-1";
  Pairs long_pairs;
  // About 7 MB in one line. The short lines before and after it show whether the reader still
  // finds the neighbours when a line spans pieces.
  for (int f = 1; f <= 800000; ++f) {
    text += ' ';
    text += std::to_string(f);
    text += ":2";
    long_pairs.emplace_back(f, 2.0f);
  }
  text += "\n+1 3:1";
  ASSERT_GT(text.size(), tallow::kTextChunkBytes) << "one line longer than a piece";
  write_file(dir.file("long.dat"), text);
  ReadSet s = read_set(dir.file("long.dat"));
  expect_set(s,
             {{1.0, 1, 1.0, {{1, 1.0f}}}, {-1.0, 0, 1.0, long_pairs}, {1.0, 0, 1.0, {{3, 1.0f}}}},
             800000, "long.dat");
}

// --- the pre-scan -------------------------------------------------------

struct Shape {
  std::string content;
  int32_t lines, most_whitespace, widest_line;
};

// Each row is content, line count, most whitespace and widest line. The line count is the number
// of newlines plus one, and a newline counts as whitespace and as width of the line it ends: '-1
// 2:1 3:4' with its newline has 2 + 1 = 3 whitespace bytes and 10 + 1 = 11 bytes. A NUL counts as
// whitespace, the byte 0xA0 does not, and comment lines are measured like others.
const std::vector<Shape> kShapes = {
    {"", 1, 0, 0},
    {"a", 1, 0, 1},
    {"a\n", 2, 1, 2},
    {"1 1:1\n-1 2:1 3:4\n", 3, 3, 11},
    {"ab\n\n", 3, 1, 3},
    {"\n", 2, 1, 1},
    {"\n\n\n", 4, 1, 1},
    {"a b c", 1, 2, 5},
    {std::string("x\0y\n", 4), 2, 2, 4},
    {"\t\r\n", 2, 3, 3},
    {"abc\nab cd ef", 2, 2, 8},
    {"a\vb\fc\n", 2, 3, 6},
    {"\xA0\xA0\n", 2, 1, 3},
    {"1 1:1\n# comment line that is wide\n", 3, 6, 28},
    {"  x  \n y\n", 3, 5, 6},
};

TEST(TextExamples, PrescanCounts) {
  TempDir dir;
  for (const Shape &s : kShapes) {
    write_file(dir.file("shape.txt"), s.content);
    int32_t lines = -1, ws = -1, widest = -1;
    nol_ll(dir.file("shape.txt").c_str(), &lines, &ws, &widest);
    EXPECT_EQ(lines, s.lines) << "'" << s.content << "'";
    EXPECT_EQ(ws, s.most_whitespace) << "'" << s.content << "'";
    EXPECT_EQ(widest, s.widest_line) << "'" << s.content << "'";
  }
}

TEST(TextExamples, PrescanOfAMissingFileFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fixed path: the child of a death test may not share the parent's temporary names.
  const std::string path = "/nonexistent-tallow-test-dir/missing.txt";
  int32_t a, b, c;
  EXPECT_EXIT(nol_ll(path.c_str(), &a, &b, &c), ::testing::ExitedWithCode(1), "^" + path + ": ");
}

// --- the writer ---------------------------------------------------------

struct DocumentsInMemory {
  // docs point into lists, so the object must outlive any use of docs, and a copy of it would
  // still point into the original's lists.
  std::vector<std::vector<FeaturePair>> lists;
  std::vector<Document> docs;
  std::vector<double> labels;

  explicit DocumentsInMemory(const std::vector<Example> &examples) {
    for (const Example &e : examples) {
      std::vector<FeaturePair> list;
      for (const auto &p : e.pairs) list.push_back(FeaturePair{p.first, p.second});
      // The writer is given no list length, so this entry marks the end. It also gives an example
      // without pairs a valid features pointer.
      list.push_back(FeaturePair{0, 0.0f});
      lists.push_back(list);
      labels.push_back(e.label);
    }
    for (std::size_t i = 0; i < examples.size(); ++i) {
      Document d;
      d.index = static_cast<int32_t>(i);
      d.qid = examples[i].qid;
      d.cost = examples[i].cost;
      d.norm_sq = 0.0;
      d.features = lists[i].data();
      docs.push_back(d);
    }
  }
};

// Returns the bytes the writer produced. A negative mode selects the text entry point, and other
// modes are passed on to the general one. The file is read before dir's destructor removes it.
std::string written(const std::vector<Example> &examples, int32_t mode = 0) {
  TempDir dir;
  DocumentsInMemory m(examples);
  const std::string path = dir.file("out.dat");
  if (mode < 0) {
    ORVL_write_documents_ascii(path.c_str(), m.docs.data(), m.labels.data(),
                               static_cast<int32_t>(m.docs.size()));
  } else {
    ORVL_write_documents(path.c_str(), m.docs.data(), m.labels.data(),
                         static_cast<int32_t>(m.docs.size()), mode);
  }
  return read_file(path);
}

TEST(TextExamples, WritesTheThreeExampleLinesExactly) {
  const std::string want = read_file(kFixtures + "three_lines_written.dat");
  // read_file() gives an empty string for a missing fixture; stopping here names that as the
  // cause, not the writer.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(written(kThreeLines, -1), want);
  EXPECT_EQ(written(kThreeLines, 0), want);
  EXPECT_EQ(written(kThreeLines, 2), want) << "every mode but 1 writes text";
  // And from what the reader made of the example lines.
  ReadSet s = read_set(kFixtures + "three_lines.dat");
  TempDir dir;
  ORVL_write_documents_ascii(dir.file("again.dat").c_str(), s.docs.data(), s.labels.data(),
                             s.count);
  EXPECT_EQ(read_file(dir.file("again.dat")), want);
}

const double kNaN = std::nan("");

struct WriterCase {
  Example example;
  const char *line;
};

// Each row is an example and its line. Labels exactly 1, -1 or 0 take the short signed form, other
// finite ones eight decimals, so 1.000000001 becomes 1.00000000 and not +1. A qid of 0 and a cost
// of 1.0 are left out. Negative zero keeps its sign as a label but loses it as a cost or feature
// value. 1.0e-40f prints as 9.999946e-41 because a float that small holds fewer digits.
const std::vector<WriterCase> kWriterCases = {
    {{1.0, 0, 1.0, {}}, "+1\n"},
    {{-1.0, 0, 1.0, {}}, "-1\n"},
    {{0.0, 0, 1.0, {}}, "+0\n"},
    {{-0.0, 0, 1.0, {}}, "-0\n"},
    {{0.75, 0, 1.0, {}}, "0.75000000\n"},
    {{2.0, 0, 1.0, {}}, "2.00000000\n"},
    {{-0.5, 0, 1.0, {}}, "-0.50000000\n"},
    {{1e-9, 0, 1.0, {}}, "0.00000000\n"},
    {{1.000000001, 0, 1.0, {}}, "1.00000000\n"},
    {{kNaN, 0, 1.0, {}}, "NaN\n"},
    {{1.0, -5, 1.0, {}}, "+1 qid:-5\n"},
    {{1.0, 2147483647, 1.0, {}}, "+1 qid:2147483647\n"},
    {{1.0, 0, 0.5, {}}, "+1 cost:5.000000e-01\n"},
    {{1.0, 0, 0.0, {}}, "+1 cost:0.000000e+00\n"},
    {{1.0, 0, -0.0, {}}, "+1 cost:0.000000e+00\n"},
    {{1.0, 0, 1234567.0, {}}, "+1 cost:1.234567e+06\n"},
    {{1.0, 7, 3.0, {{1, 0.0f}}}, "+1 qid:7 cost:3.000000e+00 1:0.000000e+00\n"},
    {{-1.0, 0, 1.0, {{1, -0.0f}, {2, 1e-3f}}}, "-1 1:0.000000e+00 2:1.000000e-03\n"},
    {{-1.0, 0, 1.0, {{99999999, 3.5f}}}, "-1 99999999:3.500000e+00\n"},
    {{1.0, 0, 1.0, {{3, 0.1f}}}, "+1 3:1.000000e-01\n"},
    {{1.0, 0, 1.0, {{3, 1.0e-40f}}}, "+1 3:9.999946e-41\n"},
    {{1.0, 0, 1.0, {{1, std::nanf("")}, {2, -std::numeric_limits<float>::infinity()}}},
     "+1 1:NaN 2:-Inf\n"},
    {{-std::numeric_limits<double>::infinity(), 0, 1.0, {}}, "-Inf\n"},
};

TEST(TextExamples, WriterRules) {
  for (const WriterCase &c : kWriterCases) {
    EXPECT_EQ(written({c.example}, -1), c.line);
  }
  EXPECT_EQ(written({}, -1), "") << "no examples: an empty file";
}

TEST(TextExamples, RoundTrip) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> real(-1000.0, 1000.0);
  std::uniform_int_distribution<int> kind(0, 5), gap(1, 40), count(0, 8);
  std::vector<Example> examples;
  for (int i = 0; i < 500; ++i) {
    Example e;
    const int k = kind(rng);
    e.label = k == 0 ? 1.0 : k == 1 ? -1.0 : k == 2 ? 0.0 : real(rng) / 100.0;
    e.qid = kind(rng) < 3 ? 0 : static_cast<int32_t>(rng() % 100000) - 50000;
    // The power of ten runs from -3 to 2, so costs reach from small fractions up to 100000 in
    // size.
    e.cost = kind(rng) < 3 ? 1.0 : real(rng) * std::pow(10.0, kind(rng) - 3);
    int f = 0;
    for (int n = count(rng); n > 0; --n) {
      // Each gap is at least 1, which keeps the features above 0 and strictly increasing, as the
      // reader demands. Eight pairs reach 8 * 40 = 320 at most.
      f += gap(rng);
      e.pairs.emplace_back(f, static_cast<float>(real(rng) * std::pow(10.0, kind(rng) - 4)));
    }
    examples.push_back(e);
  }
  TempDir dir;
  DocumentsInMemory m(examples);
  ORVL_write_documents_ascii(dir.file("rt.dat").c_str(), m.docs.data(), m.labels.data(),
                             static_cast<int32_t>(examples.size()));
  ReadSet s = read_set(dir.file("rt.dat"));
  ASSERT_EQ(s.count, 500);
  // What is left of v after being printed with format and read back. The text can hold fewer
  // digits than the number, so this is the value to expect, not v itself.
  auto through = [](const char *format, double v) {
    char b[128];
    std::snprintf(b, sizeof b, format, v);
    return std::strtod(b, nullptr);
  };
  for (std::size_t i = 0; i < examples.size(); ++i) {
    const Example &e = examples[i];
    const double label = e.label;
    if (label == 1.0 || label == -1.0 || label == 0.0) {
      EXPECT_EQ(s.labels[i], label) << i;
    } else {
      EXPECT_EQ(s.labels[i], through("%.8f", label)) << i;
    }
    EXPECT_EQ(s.docs[i].qid, e.qid) << i;
    EXPECT_EQ(s.docs[i].cost, e.cost == 1.0 ? 1.0 : through("%e", e.cost)) << i;
    Pairs got = pairs_of(s.docs[i]);
    ASSERT_EQ(got.size(), e.pairs.size()) << i;
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].first, e.pairs[k].first) << i;
      EXPECT_EQ(got[k].second, static_cast<float>(through("%.6e", e.pairs[k].second))) << i;
    }
  }
}

TEST(TextExamples, WriterFailures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DocumentsInMemory m(kThreeLines);
  // /dev/full opens normally and fails on writing for lack of space, so this reaches the error
  // path behind a successful open. The missing directory below fails at the open itself.
  EXPECT_EXIT(ORVL_write_documents_ascii("/dev/full", m.docs.data(), m.labels.data(), 3),
              ::testing::ExitedWithCode(1), "^/dev/full: ");
  EXPECT_EXIT(ORVL_write_documents("/dev/full", m.docs.data(), m.labels.data(), 3, 0),
              ::testing::ExitedWithCode(1), "^/dev/full: ");
  const std::string path = "/nonexistent-tallow-test-dir/out.dat";
  EXPECT_EXIT(ORVL_write_documents_ascii(path.c_str(), m.docs.data(), m.labels.data(), 3),
              ::testing::ExitedWithCode(1), "^" + path + ": ");
}

// --- read errors, end to end --------------------------------------------

struct ReadError {
  std::string content;
  const char *perror_message;  // nullptr: nothing on standard error
  std::string out;             // standard output, exactly
};

// These five go in front of perror()'s colon, so on standard error their newline comes before ': '
// and the system text.
const char kLabel[] = "Line must start with label or 0!!!\n";
const char kPair[] = "Cannot parse feature/value pair!!!\n";
const char kBelow[] = "Feature numbers must be larger or equal to 1!!!\n";
const char kOrder[] = "Features must be in increasing order!!!\n";
const char kRange[] = "Number out of range!!!\n";
// Unlike the others this goes to standard output, at the front of ReadError's out. It has to stand
// before kReadErrors, because a file's globals are initialised in order and that table copies from
// it.
const std::string kMax = "\nMaximum feature number exceeds limit defined in MAXFEATNUM!\n";

// line is the text up to any '#', with its own newline if no '#' cut it off, and one more newline
// follows. So an uncut line that ends in a newline is followed by an empty one in the output.
std::string bad_item(const std::string &item, const std::string &line) {
  return "'" + item + "' in LINE: " + line + "\n";
}

// Each row is content, perror text or nullptr, and the whole standard output. A '#' skips a line
// only in its first column: '  # x' is cut to two blanks and fails for lack of an item. Blanks
// after the last newline are a line too, and fail the same way, but the end of the file right
// behind a newline is not. Features may go up to 99999999; 100000000 is the first one refused.
const std::vector<ReadError> kReadErrors = {
    // Lines without an item; the number counts the examples before the line.
    {"\n", nullptr, "\nParsing error in line 0!\n\n"},
    {"   \n1 1:1\n", nullptr, "\nParsing error in line 0!\n   \n"},
    {"1 1:1\n\n", nullptr, "\nParsing error in line 1!\n\n"},
    {"1 1:1\n-1 2:1\n\n\n", nullptr, "\nParsing error in line 2!\n\n"},
    {"1 1:1\n   \n", nullptr, "\nParsing error in line 1!\n   \n"},
    {"1 1:1\n\r\n", nullptr, "\nParsing error in line 1!\n\r\n"},
    {"1 1:1\n\r", nullptr, "\nParsing error in line 1!\n\r"},
    {"1 1:1\n\t \n", nullptr, "\nParsing error in line 1!\n\t \n"},
    {"# c\n1 1:1\n# c\n  # x\n", nullptr, "\nParsing error in line 1!\n  "},
    {"# a\n#b\n \n", nullptr, "\nParsing error in line 0!\n \n"},
    {"1 1:1\n   ", nullptr, "\nParsing error in line 1!\n   "},
    // The label.
    {"3:1 1:1\n", kLabel, "LINE: 3:1 1:1\n\n"},
    {"qid:1 1:1\n", kLabel, "LINE: qid:1 1:1\n\n"},
    {"1 1:1\nabc 1:1\n", kLabel, "LINE: abc 1:1\n\n"},
    {"abc\n", kLabel, "LINE: abc\n\n"},
    {"inf 1:1\n", kLabel, "LINE: inf 1:1\n\n"},
    {"nan 1:1 # comment\n", kLabel, "LINE: nan 1:1 \n"},
    {"-x 1:1", kLabel, "LINE: -x 1:1\n"},
    // A header with another version word, or with whitespace before it, is
    // the first line of a text example file.
    {"ORVL Binary Version V5.001\n1 1:1\n", kLabel, "LINE: ORVL Binary Version V5.001\n\n"},
    {"ORVL Binary Version V5.0\n", kLabel, "LINE: ORVL Binary Version V5.0\n\n"},
    {" ORVL Binary Version V5.00\n", kLabel, "LINE:  ORVL Binary Version V5.00\n\n"},
    // Items of none of the three forms.
    {"1 qid:5abc\n", kPair, bad_item("qid:5abc", "1 qid:5abc\n")},
    {"1 qid:\n", kPair, bad_item("qid:", "1 qid:\n")},
    {"1 cost:x\n", kPair, bad_item("cost:x", "1 cost:x\n")},
    {"1 1:2.5x\n", kPair, bad_item("1:2.5x", "1 1:2.5x\n")},
    {"1 1:\n", kPair, bad_item("1:", "1 1:\n")},
    {"1 1.5:2\n", kPair, bad_item("1.5:2", "1 1.5:2\n")},
    {"1 :5\n", kPair, bad_item(":5", "1 :5\n")},
    {"1 1:2:3\n", kPair, bad_item("1:2:3", "1 1:2:3\n")},
    {"1 1:inf\n", kPair, bad_item("1:inf", "1 1:inf\n")},
    {"1 1:nan\n", kPair, bad_item("1:nan", "1 1:nan\n")},
    {"1 1:0x1p3\n", kPair, bad_item("1:0x1p3", "1 1:0x1p3\n")},
    {"1 1:2e\n", kPair, bad_item("1:2e", "1 1:2e\n")},
    {"1 1:2e+\n", kPair, bad_item("1:2e+", "1 1:2e+\n")},
    {"1 1:1 QID:3\n", kPair, bad_item("QID:3", "1 1:1 QID:3\n")},
    {"1 1:1 2:x # why\n", kPair, bad_item("2:x", "1 1:1 2:x ")},
    {"1 1:1\n-1 1:", kPair, bad_item("1:", "-1 1:")},
    {"1\t1:1\t2:x\r\n", kPair, bad_item("2:x", "1\t1:1\t2:x\r\n")},
    // Feature numbers below 1 and out of order.
    {"1 0:1\n", kBelow, "LINE: 1 0:1\n\n"},
    {"1 -3:1\n", kBelow, "LINE: 1 -3:1\n\n"},
    {"1 1:1 0:1 # c\n", kBelow, "LINE: 1 1:1 0:1 \n"},
    {"1 3:1 3:2\n", kOrder, "Got 3 then 3\nLINE: 1 3:1 3:2\n\n"},
    {"1 5:1 2:1\n", kOrder, "Got 5 then 2\nLINE: 1 5:1 2:1\n\n"},
    {"1 1:1\n-1 7:1 8:1 9:1 4:1\n", kOrder, "Got 9 then 4\nLINE: -1 7:1 8:1 9:1 4:1\n\n"},
    // The feature limit, at the first line above it.
    {"1 100000000:1\n", nullptr, kMax + "LINE: 1 100000000:1\n\n"},
    {"1 99999999:1\n-1 100000000:1\n1 100000001:1\n", nullptr, kMax + "LINE: -1 100000000:1\n\n"},
    {"1 1:1\n1 4294967297:1\n", nullptr, kMax + "LINE: 1 4294967297:1\n\n"},
    {"1 2147483648:1\n", nullptr, kMax + "LINE: 1 2147483648:1\n\n"},
    {"1 99999999999999999999:1 # c\n", nullptr, kMax + "LINE: 1 99999999999999999999:1 \n"},
    // A number beyond 32 bits is the line's first failure, whatever follows;
    // one within them fails only at the line's end, behind an order error.
    {"1 1:1\n1 2147483648:1 3:1\n", nullptr, kMax + "LINE: 1 2147483648:1 3:1\n\n"},
    {"1 4294967299:1 3:1\n", nullptr, kMax + "LINE: 1 4294967299:1 3:1\n\n"},
    {"1 100000000:1 3:1\n", kOrder, "Got 100000000 then 3\nLINE: 1 100000000:1 3:1\n\n"},
    // The first failing line is reported, not a later one.
    {"1 1:1\n1 5:1 2:1\n\n-1 0:1\n", kOrder, "Got 5 then 2\nLINE: 1 5:1 2:1\n\n"},
};

// For messages only: the escapes make line ends visible, but a backslash in s isn't escaped, so
// the result can't be turned back.
std::string describe(const std::string &s) {
  std::string d;
  for (char c : s) {
    if (c == '\n')
      d += "\\n";
    else if (c == '\r')
      d += "\\r";
    else if (c == '\t')
      d += "\\t";
    else
      d += c;
  }
  return d;
}

// Expects message, ': ' and then exactly one line of system text, as perror() prints. Since
// message may hold a newline itself, the search for the closing one starts behind the prefix.
void expect_perror(const std::string &err, const std::string &message, const std::string &what) {
  const std::string prefix = message + ": ";
  EXPECT_EQ(err.substr(0, prefix.size()), prefix) << what << " stderr: " << describe(err);
  ASSERT_FALSE(err.empty()) << what;
  EXPECT_EQ(err.back(), '\n') << what;
  EXPECT_EQ(err.find('\n', prefix.size()), err.size() - 1) << what << ": one system text line";
  // The system text for errno 0 contains this word on Linux, so finding it means an error was
  // reported without errno being set.
  EXPECT_EQ(err.find("Success"), std::string::npos) << what << ": errno was 0";
}

TEST(TextExamples, ReadErrorsEndToEnd) {
  for (const ReadError &e : kReadErrors) {
    // A new directory for each row, so a model file found at the end can only come from this run.
    TempDir dir;
    const std::string data = dir.file("ex.dat"), model = dir.file("m.mod");
    write_file(data, e.content);
    RunResult r = run_program("tallow_fit", {data, model, "1"});
    std::string what = "'";
    what += describe(e.content);
    what += '\'';
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, e.out) << what << " stdout: " << describe(r.out);
    if (e.perror_message == nullptr) {
      EXPECT_EQ(r.err, "") << what;
    } else {
      expect_perror(r.err, e.perror_message, what);
    }
    EXPECT_FALSE(exists(model)) << what << ": no model file after a read error";
  }
}

// Numbers beyond the range of their field: our message, naming the item and
// the line.
struct OutOfRange {
  std::string content, item, line;
};

// The rows go just past a limit or far beyond it. 2147483648 is one above the largest 32-bit
// integer and -2147483649 one below the smallest. 3.4028236e38 lies more than half a step above
// the largest float, about 3.40282347e38, and so rounds to infinity.
const std::vector<OutOfRange> kOutOfRange = {
    {"1e999 1:1\n", "1e999", "1e999 1:1\n"},
    {"-1e400\n", "-1e400", "-1e400\n"},
    {"1 cost:1e999\n", "cost:1e999", "1 cost:1e999\n"},
    {"1 1:1e39\n", "1:1e39", "1 1:1e39\n"},
    {"1 1:-3.4028236e38\n", "1:-3.4028236e38", "1 1:-3.4028236e38\n"},
    {"1 qid:2147483648\n", "qid:2147483648", "1 qid:2147483648\n"},
    {"1 qid:-2147483649\n", "qid:-2147483649", "1 qid:-2147483649\n"},
    {"1 1:1\n1 qid:99999999999999999999 2:1\n", "qid:99999999999999999999",
     "1 qid:99999999999999999999 2:1\n"},
};

TEST(TextExamples, NumbersOutOfRangeEndToEnd) {
  for (const auto &[content, item, line] : kOutOfRange) {
    TempDir dir;
    write_file(dir.file("ex.dat"), content);
    RunResult r = run_program("tallow_fit", {dir.file("ex.dat"), dir.file("m.mod"), "1"});
    EXPECT_EQ(r.status, 1) << content;
    expect_perror(r.err, kRange, content);
    EXPECT_NE(r.out.find(item), std::string::npos) << content << " stdout: " << r.out;
    EXPECT_NE(r.out.find(line), std::string::npos) << content << " stdout: " << r.out;
    EXPECT_FALSE(exists(dir.file("m.mod")));
  }
  // Within range: accepted.
  for (const char *content :
       {"1 qid:2147483647 1:3.4028235e38\n", "1e308 qid:-2147483648 cost:1e-400 1:1e-50\n"}) {
    // These sit at the edge: 3.4028235e38 is a little above the largest float but rounds to it,
    // the two qids are the 32-bit limits, and 1e-400 and 1e-50 underflow their types without being
    // refused.
    TempDir dir;
    write_file(dir.file("ex.dat"), content);
    RunResult r = run_program("tallow_fit", {dir.file("ex.dat"), dir.file("m.mod"), "0"});
    EXPECT_EQ(r.status, 0) << content << r.out << r.err;
  }
}

TEST(TextExamples, MissingExampleFile) {
  TempDir dir;
  const std::string data = dir.file("missing.dat");
  RunResult r = run_program("tallow_fit", {data, dir.file("m.mod"), "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, data.size() + 2), data + ": ") << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  EXPECT_FALSE(exists(dir.file("m.mod")));
}

TEST(TextExamples, ErrorsInLargeFilesCountEveryExampleBefore) {
  // The failing lines stand in later pieces of the file; the number in the
  // message counts all examples before them, skipped lines not included.
  struct Case {
    int before;  // examples before the failing line
    std::string bad;
    const char *perror_message;
    std::string out;
  } cases[] = {
      {250000, "\n", nullptr, "\nParsing error in line 250000!\n\n"},
      {199999, "1 4:1 4:2\n", kOrder, "Got 4 then 4\nLINE: 1 4:1 4:2\n\n"},
      {180001, "1 1:1 200000000:1\n", nullptr, kMax + "LINE: 1 1:1 200000000:1\n\n"},
      // A second failing line further on, in a later piece: the first is reported.
      {100000, "1 1:1 2:\n" + many_lines(150000, nullptr) + "\n", kPair,
       bad_item("2:", "1 1:1 2:\n")},
  };
  for (const Case &c : cases) {
    TempDir dir;
    // Good lines and one more failing empty line follow, so a reader that passed over the first
    // failure or reported the last would print something else.
    std::string text = many_lines(c.before, nullptr) + c.bad + many_lines(1000, nullptr) + "\n";
    write_file(dir.file("big.dat"), text);
    RunResult r = run_program("tallow_fit", {dir.file("big.dat"), dir.file("m.mod"), "1"});
    EXPECT_EQ(r.status, 1) << c.before;
    EXPECT_EQ(r.out, c.out) << c.before;
    if (c.perror_message == nullptr) {
      EXPECT_EQ(r.err, "") << c.before;
    } else {
      expect_perror(r.err, c.perror_message, std::to_string(c.before));
    }
  }
}

// --- progress messages --------------------------------------------------

using Captured = tallow_test::RunResult;
using tallow_test::capture;

TEST(TextExamples, ProgressMessagesOnlyAboveVerbosityZero) {
  TempDir dir;
  std::string text;
  // 250 examples pass the marks at 100 and 200 but don't reach 300.
  for (int i = 0; i < 250; ++i) text += (i % 2 ? "-1 1:1\n" : "1 2:1\n");
  write_file(dir.file("ex.dat"), text);
  const std::string path = dir.file("ex.dat");
  auto read_with = [&](int level, bool ascii_entry) {
    // verbosity is a global, so it is set in the child and the test process keeps its own value.
    return capture([&] {
      verbosity = level;
      ReadSet s = read_set(path, ascii_entry);
      // _Exit() doesn't flush, so without this the messages would be lost. It also ends the child
      // before capture() can report 0 for a wrong count, which shows as 9.
      std::fflush(stdout);
      std::_Exit(s.count == 250 ? 0 : 9);
    });
  };
  Captured quiet = read_with(0, false);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  Captured both = read_with(1, false);
  EXPECT_EQ(both.status, 0);
  // The general entry point adds the first line; the text entry point below prints only the
  // scanning part, even at level 2.
  EXPECT_EQ(both.out, "Reading ascii document file.\nScanning examples...done\n100..200..");
  EXPECT_EQ(both.err, "");
  Captured text_reader = read_with(2, true);
  EXPECT_EQ(text_reader.status, 0);
  EXPECT_EQ(text_reader.out, "Scanning examples...done\n100..200..");
  EXPECT_EQ(text_reader.err, "");
}

}  // namespace
