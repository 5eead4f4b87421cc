// The text reader's two sinks, the example records and the CSR arrays, on
// the same input: every error the line grammar has comes back the same
// through both (kind, message, file, line, offset and what the C interface
// prints), wherever the input is cut and however it arrives, and an input
// they accept becomes the same examples.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_source.h"
#include "csr_reader.h"
#include "error_report.h"
#include "example_records.h"
#include "tallow.hpp"
#include "test_support.h"
#include "text_example_reader.h"

namespace {

using tallow::ErrorKind;
using tallow::ZeroBased;
using tallow_test::PipeFeed;
using tallow_test::TempDir;

// A regular file can be read at any position, a pipe only front to back and only once, and memory
// needs no reading at all, so the tests run each input through all three.
enum class Input { regular_file, pipe, memory };
const char *input_name(Input in) {
  return in == Input::regular_file ? "regular file" : in == Input::pipe ? "pipe" : "memory";
}

// The input opened as `in` (a regular file at path, a pipe fed with text, or
// the text in memory), then read by f.
template <typename F>
auto with_source(Input in, const std::string &path, const std::string &text, F f) {
  // Declared before source, and so destroyed after it: the feed stays alive for as long as the
  // source reads from its pipe. It is optional because only the pipe case builds one.
  std::optional<PipeFeed> feed;
  tallow::ByteSource source;
  if (in == Input::regular_file) {
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void. After a failed open the test is marked as failed, but f still runs.
    EXPECT_FALSE(source.open(path.c_str()));
  } else if (in == Input::pipe) {
    feed.emplace(text, 3);
    EXPECT_FALSE(source.open(feed->path().c_str()));
  } else {
    // The source gets a pointer and a length. The text belongs to the caller and stays in place
    // until f has returned.
    EXPECT_FALSE(source.attach_memory(text.data(), text.size()));
  }
  // The result of f is returned by value, since plain auto drops a reference, and it is complete
  // before source and feed are destroyed.
  return f(source);
}

// What both sinks made of one input. A failure that is nullopt means that sink accepted the input;
// csr and csr_failure are never both set, whereas records exists either way and is only compared
// when records_failure is empty.
struct Read {
  std::optional<tallow::Error> records_failure, csr_failure;
  tallow::ExampleRecords records;
  std::optional<tallow::CsrExamples> csr;
};

// Opens the input twice, once for each sink, because a pipe that was read to its end has nothing
// left for a second reader. The two readers take piece and base in a different order.
Read read_both(Input in, const std::string &path, const std::string &text, unsigned threads,
               std::size_t piece, ZeroBased base) {
  Read r;
  // The records are filled in through the reference the lambda captures; only the failure comes
  // back as the result.
  r.records_failure = with_source(in, path, text, [&](tallow::ByteSource &s) {
    return tallow::read_text_examples(s, "set.dat", r.records, threads, piece, {}, base);
  });
  auto csr = with_source(in, path, text, [&](tallow::ByteSource &s) {
    return tallow::read_text_examples_csr(s, "set.dat", threads, base, piece);
  });
  if (csr) {
    r.csr = std::move(*csr);
  } else {
    r.csr_failure = csr.error();
  }
  return r;
}

// The switch has no default, so that a compiler that warns about unhandled enumerators can point
// here when ErrorKind grows. The "?" is reached only by a value outside the four.
std::string kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::io:
      return "io";
    case ErrorKind::format:
      return "format";
    case ErrorKind::out_of_memory:
      return "out_of_memory";
    case ErrorKind::invalid_argument:
      return "invalid_argument";
  }
  return "?";
}

// Everything an Error says, in one string.
std::string facts(const std::optional<tallow::Error> &e) {
  // Two inputs that were both accepted give equal strings here, so a test that compares facts must
  // first assert that there is an error.
  if (!e) return "no error";
  const tallow::ErrorText t = tallow::render(*e);
  return kind_name(e->kind) + " | " + e->message + " | " + e->file + " | line " +
         std::to_string(e->line) + " | offset " + std::to_string(e->offset) + " | errno " +
         std::to_string(e->sys_errno) + " | perror " + t.perror_text + " | out " + t.stdout_text +
         " | err " + t.stderr_text;
}

// An input with exactly one expected error. The line counts from 1 and includes comment lines, the
// offset counts bytes from 0 over the whole input, and base is ZeroBased::no unless a case names
// another.
struct ErrorCase {
  const char *name;
  std::string text;
  const char *message;
  int64_t line;
  int64_t offset;  // of the offending item (of the line where no item is to blame)
  ZeroBased base = ZeroBased::no;
};

// A line long enough for the runs of pairs (pair_run.h) and the wide item
// paths: features 1 to 40 in order, then `tail`.
std::string run_of_pairs() {
  // Features 1 to 9 take 6 bytes each (" 1:0.5") and 10 to 40 take 7, so with the label the run is
  // 2 + 54 + 217 = 273 bytes long. It has no line end; the caller adds one.
  std::string s = "+1";
  for (int f = 1; f <= 40; ++f) s += " " + std::to_string(f) + ":0.5";
  return s;
}
// The pairs behind the tail are well formed and go on from 50, so only the tail can be at fault. A
// tail of "12:1" is a good pair by itself but comes after feature 40, which makes it an order
// error.
std::string long_line(const std::string &tail) {
  return run_of_pairs() + " " + tail + " 50:1 51:1 52:1 53:1 54:1 55:1 56:1 57:1 58:1 59:1 60:1\n";
}
// Where `tail` starts in the second line, behind "1 1:1\n".
int64_t in_long_line(const std::string &tail) {
  // The 6 is the length of the first line, and the last 1 steps over the blank that find matched.
  // For "12:1" the blank is at 273, so the offset is 6 + 273 + 1 = 280. The blanks on both sides
  // keep the tail from matching inside another item.
  return 6 + static_cast<int64_t>(long_line(tail).find(" " + tail + " ")) + 1;
}

// Built on the first call and shared by the tests that go through it, hence the const reference.
const std::vector<ErrorCase> &error_cases() {
  // In "Parsing error in line N!" N is the number of examples before the bad line, not its line
  // number: in "blanks then a comment" two examples and a comment come first, so the message says
  // 2 while line is 4 and offset is 6 + 2 + 6 = 14. Errors about the feature limit carry the
  // offset of the line's start, not of the item. Texts with a NUL give their length, as a string
  // built from a plain literal would end at the NUL.
  static const std::vector<ErrorCase> cases = {
      // Nothing but whitespace before the cut.
      {"blank line", "1 1:1\n\n-1 2:1\n", "Parsing error in line 1!", 2, 6},
      {"blanks then a comment", "1 1:1\n#\n2 2:1\n  \t# note\n", "Parsing error in line 2!", 4, 14},
      {"blanks at the end without a line end", "1 1:1\n   ", "Parsing error in line 1!", 2, 6},
      {"a NUL first", std::string("1 1:1\n\0 1:1\n", 12), "Parsing error in line 1!", 2, 6},
      // The label.
      {"label with a ':'", "1 1:1\n3:1 4:1\n", "Line must start with label or 0!!!", 2, 6},
      {"label not a number", "x 1:1\n", "Line must start with label or 0!!!", 1, 0},
      {"label behind blanks", "1 1:1\n  abc 1:1\n", "Line must start with label or 0!!!", 2, 8},
      {"label too large", "1 1:1\n1e999 1:1\n", "Number out of range!!!", 2, 6},
      // Items.
      {"a word", "1 1:1\n-1 2:1 what 4:1\n", "Cannot parse feature/value pair!!!", 2, 13},
      {"a value missing", "1 2:\n", "Cannot parse feature/value pair!!!", 1, 2},
      {"a query id not a number", "+1 1:1\n+1 qid:5abc\n", "Cannot parse feature/value pair!!!", 2,
       10},
      {"a word in a long line", "1 1:1\n" + long_line("7:x"), "Cannot parse feature/value pair!!!",
       2, in_long_line("7:x")},
      {"a word near the end of the input", "1 1:1\n2 3:1 4:1 5:1e",
       "Cannot parse feature/value pair!!!", 2, 16},
      // Feature numbers.
      {"feature 0", "1 1:1\n1 0:1\n", "Feature numbers must be larger or equal to 1!!!", 2, 8},
      {"a negative feature", "1 -3:1\n", "Feature numbers must be larger or equal to 1!!!", 1, 2},
      {"below 0, read from 0", "1 0:1\n1 -1:1\n", "Feature numbers must be larger or equal to 1!!!",
       2, 8, ZeroBased::yes},
      {"below 0, read from 0 or 1", "1 0:1\n1 -1:1\n",
       "Feature numbers must be larger or equal to 1!!!", 2, 8, ZeroBased::automatic},
      {"out of order", "1 1:1\n#\n-1 3:1 2:1\n", "Features must be in increasing order!!!", 3, 15},
      {"twice", "1 4:1 4:2\n", "Features must be in increasing order!!!", 1, 6},
      {"out of order in a run of pairs", "1 1:1\n" + long_line("12:1"),
       "Features must be in increasing order!!!", 2, in_long_line("12:1")},
      {"0 in a run of pairs, read from 0", "1 1:1\n" + long_line("0:1"),
       "Features must be in increasing order!!!", 2, in_long_line("0:1"), ZeroBased::yes},
      {"above the limit", "1 1:1\n1 100000000:1\n",
       "Maximum feature number exceeds limit defined in MAXFEATNUM!", 2, 6},
      {"above the limit and int32", "1 99999999999:1\n",
       "Maximum feature number exceeds limit defined in MAXFEATNUM!", 1, 0},
      {"above int64, read from 0", "1 1:1\n1 99999999999999999999:1\n",
       "Maximum feature number exceeds limit defined in MAXFEATNUM!", 2, 6, ZeroBased::yes},
      {"above int64, read from 0 or 1", "1 99999999999999999999:1\n",
       "Maximum feature number exceeds limit defined in MAXFEATNUM!", 1, 0, ZeroBased::automatic},
      {"above the limit at the end of a long line", "1 1:1\n" + run_of_pairs() + " 100000001:2\n",
       "Maximum feature number exceeds limit defined in MAXFEATNUM!", 2, 6},
      // Numbers beyond their field.
      {"a value beyond double", "1 1:1e999\n", "Number out of range!!!", 1, 2},
      {"a value beyond float", "1 1:1 2:1e39\n", "Number out of range!!!", 1, 6},
      {"a query id beyond int32", "1 qid:2147483648 1:1\n", "Number out of range!!!", 1, 2},
      {"a cost beyond double", "1 1:1\n1 cost:-1e999 1:1\n", "Number out of range!!!", 2, 8},
  };
  return cases;
}

// Every case, from a regular file, a pipe and memory, on 1 and 3 threads, in
// pieces from a byte (each line cut apart) to larger than the input.
TEST(TextSinks, EveryLineErrorIsTheSameThroughBothSinks) {
  TempDir dir;
  const std::string path = dir.file("set.dat");
  for (const ErrorCase &c : error_cases()) {
    SCOPED_TRACE(c.name);
    tallow_test::write_file(path, c.text);
    for (Input in : {Input::regular_file, Input::pipe, Input::memory}) {
      for (unsigned threads : {1u, 3u}) {
        // The last size, 1048576 bytes, is larger than any text here, so the input stays in one
        // piece.
        for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(1) << 20}) {
          SCOPED_TRACE(std::string(input_name(in)) + ", " + std::to_string(threads) +
                       " threads, pieces of " + std::to_string(piece));
          const Read r = read_both(in, path, c.text, threads, piece, c.base);
          // Both asserts must come before the errors are used: reading an empty optional is
          // undefined, and facts would find two missing errors equal.
          ASSERT_TRUE(r.records_failure.has_value());
          ASSERT_TRUE(r.csr_failure.has_value());
          const tallow::Error &e = *r.records_failure;
          EXPECT_EQ(e.kind, ErrorKind::format);
          EXPECT_EQ(e.message, c.message);
          EXPECT_EQ(e.file, "set.dat");
          EXPECT_EQ(e.line, c.line);
          EXPECT_EQ(e.offset, c.offset);
          // The checks above look only at the error from the records. This one holds the CSR error
          // to it field by field, and so to the expected case as well.
          EXPECT_EQ(facts(r.csr_failure), facts(r.records_failure));
        }
      }
    }
  }
}

// The public calls, read_examples and read_examples_csr of a file, agree too.
TEST(TextSinks, ReadExamplesAndReadExamplesCsrGiveTheSameErrors) {
  TempDir dir;
  const std::string path = dir.file("set.dat");
  for (const ErrorCase &c : error_cases()) {
    SCOPED_TRACE(c.name);
    tallow_test::write_file(path, c.text);
    for (unsigned threads : {1u, 4u}) {
      // These options set no piece size, and the file in the error is whatever the calls report
      // for path, so it is only compared between the two and not with a fixed name.
      tallow::Options o;
      o.threads = threads;
      o.zero_based = c.base;
      auto records = tallow::read_examples(path, o);
      auto csr = tallow::read_examples_csr(path, o);
      ASSERT_FALSE(records.ok());
      ASSERT_FALSE(csr.ok());
      EXPECT_EQ(records.error().line, c.line);
      EXPECT_EQ(records.error().offset, c.offset);
      EXPECT_EQ(facts(csr.error()), facts(records.error()));
      EXPECT_EQ(csr.error().what(), records.error().what());
    }
  }
}

// What the records hold, as the CSR arrays would hold it: each example's
// label, query id, cost and (column, value as float32) pairs.
std::vector<std::string> rows_of(const tallow::ExampleRecords &set) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < set.count; ++i) {
    const Document &d = set.docs[i];
    std::string s = std::to_string(set.labels[i]) + " q" + std::to_string(d.qid) + " c" +
                    std::to_string(d.cost) + " |";
    // Feature 0 ends the list, so a real feature is stored as 1 or higher. Columns count from 0,
    // which is why 1 is taken off: feature 1 is column 0.
    for (const FeaturePair *p = d.features; p->feature != 0; ++p) {
      // Compared through bits, because to_string on a float keeps six decimals and would hide
      // small differences.
      s += " " + std::to_string(p->feature - 1) + ":" + std::to_string(tallow_test::bits(p->value));
    }
    out.push_back(s);
  }
  return out;
}
std::vector<std::string> rows_of(const tallow::CsrExamples &c) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < c.rows; ++i) {
    std::string s = std::to_string(c.labels[i]) + " q" + std::to_string(c.qids[i]) + " c" +
                    std::to_string(c.costs[i]) + " |";
    // Row i covers the entries from indptr[i] up to but not including indptr[i + 1], so indptr
    // holds one entry more than there are rows. An example without features has two equal bounds
    // and gives no pairs.
    for (int64_t k = c.indptr[i]; k < c.indptr[i + 1]; ++k) {
      s += " " + std::to_string(c.indices[k]) + ":" +
           std::to_string(tallow_test::bits(static_cast<float>(c.data[k])));
    }
    out.push_back(s);
  }
  return out;
}

// The expected highest feature is in the stored numbering, which starts at 1. "1 0:1 3:2" read
// from 0 stores its features as 1 and 4, so highest is 4. With automatic, a single 0 in the last
// line shifts the lines before it too.
TEST(TextSinks, AcceptedInputsBecomeTheSameExamples) {
  struct Case {
    const char *name;
    std::string text;
    ZeroBased base;
    std::size_t rows;
    int32_t highest;
    bool zero_based;
  };
  std::string many;
  for (int i = 0; i < 3000; ++i) {
    // For i = 0 this gives "+1 qid:9 1:0.1 20:0e-3 cost:2.5 300:7". The first feature is 1 to 5,
    // so the order 1 to 5, 20, 300 always increases, and the query id and cost turn up at
    // different intervals, between the pairs as well as before them.
    many += (i % 3 ? "-1" : "+1") + std::string(i % 7 ? "" : " qid:9") + " " +
            std::to_string(1 + i % 5) + ":0.1 20:" + std::to_string(i) + "e-3" +
            (i % 11 ? "" : " cost:2.5") + " 300:7\n";
    // These 30 comment lines add no examples, so the expected count stays at 3000.
    if (i % 100 == 0) many += "# a comment\n";
  }
  const Case cases[] = {
      {"empty", "", ZeroBased::no, 0, 0, false},
      {"comments only", "# a\n#b", ZeroBased::no, 0, 0, false},
      {"no last line end", "1 1:1 3:0.5\n-1 qid:4 cost:0.25 2:-1e-5", ZeroBased::no, 2, 3, false},
      {"a label alone", "0\n2 # c\n", ZeroBased::no, 2, 0, false},
      {"many lines", many, ZeroBased::no, 3000, 300, false},
      {"read from 0", "1 0:1 3:2\n-1 2:1\n", ZeroBased::yes, 2, 4, true},
      {"from 0 where 0 occurs", "1 1:1 3:2\n-1 2:1\n1 0:4 2:1\n", ZeroBased::automatic, 3, 4, true},
      {"from 1 where 0 does not", many, ZeroBased::automatic, 3000, 300, false},
  };
  TempDir dir;
  const std::string path = dir.file("set.dat");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tallow_test::write_file(path, c.text);
    for (Input in : {Input::regular_file, Input::pipe, Input::memory}) {
      for (unsigned threads : {1u, 3u}) {
        for (std::size_t piece : {std::size_t(5), std::size_t(4096), std::size_t(1) << 20}) {
          SCOPED_TRACE(std::string(input_name(in)) + ", " + std::to_string(threads) +
                       " threads, pieces of " + std::to_string(piece));
          const Read r = read_both(in, path, c.text, threads, piece, c.base);
          // Stops before csr is dereferenced below, and prints the whole error when a good input
          // was refused.
          ASSERT_FALSE(r.records_failure) << facts(r.records_failure);
          ASSERT_FALSE(r.csr_failure) << facts(r.csr_failure);
          const tallow::CsrExamples &csr = *r.csr;
          EXPECT_EQ(static_cast<std::size_t>(r.records.count), c.rows);
          EXPECT_EQ(csr.rows, c.rows);
          EXPECT_EQ(r.records.highest_feature, c.highest);
          EXPECT_EQ(csr.highest_feature, c.highest);
          EXPECT_EQ(r.records.zero_based, c.zero_based);
          EXPECT_EQ(csr.zero_based, c.zero_based);
          EXPECT_TRUE(csr.sorted);
          EXPECT_EQ(rows_of(csr), rows_of(r.records));
          // The index counts through the whole input and doesn't start again with a new piece.
          for (int32_t i = 0; i < r.records.count; ++i) EXPECT_EQ(r.records.docs[i].index, i);
        }
      }
    }
  }
}

}  // namespace
