// The C++ API's example files as values: what each error says and where,
// the three inputs (path, descriptor, buffer), the zero-based modes, and the
// records owned by the set.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fileio.h"
#include "tallow.hpp"
#include "test_support.h"

namespace {

using tallow::ErrorKind;
using tallow_test::TempDir;
using tallow_test::write_file;

// The pairs of every example, one string per example: "label|f:v f:v".
std::vector<std::string> contents(const tallow::ExampleSet &set) {
  std::vector<std::string> out;
  for (const tallow::Example &x : set) {
    std::string s = std::to_string(x.label) + "|";
    for (const FeaturePair &p : x.pairs)
      s += std::to_string(p.feature) + ":" + std::to_string(p.value) + " ";
    out.push_back(s);
  }
  return out;
}

struct ErrorCase {
  const char *name;
  std::string text;
  ErrorKind kind;
  const char *message;
  int64_t line;
  int64_t offset;  // of the offending item (of the line where no item is to blame)
};

TEST(ApiExamples, EveryTextErrorSaysWhatAndWhere) {
  const std::string head = "# comment\n1 1:1\n\n";  // physical lines 1 to 3; the third is blank
  const ErrorCase cases[] = {
      {"blank line", "1 1:1\n\n-1 2:1\n", ErrorKind::format, "Parsing error in line 1!", 2, 6},
      {"label", head.substr(0, 16) + "x 1:1\n", ErrorKind::format,
       "Line must start with label or 0!!!", 3, 16},
      {"item", "1 1:1\n-1 2:1 what 4:1\n", ErrorKind::format, "Cannot parse feature/value pair!!!",
       2, 13},
      {"feature 0", "1 1:1\n1 0:1\n", ErrorKind::format,
       "Feature numbers must be larger or equal to 1!!!", 2, 8},
      {"order", "1 1:1\n#\n-1 3:1 2:1\n", ErrorKind::format,
       "Features must be in increasing order!!!", 3, 15},
      {"range", "1 1:1e999\n", ErrorKind::format, "Number out of range!!!", 1, 2},
      {"limit", "1 1:1\n1 100000000:1\n", ErrorKind::format,
       "Maximum feature number exceeds limit defined in MAXFEATNUM!", 2, 6},
  };
  TempDir dir;
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("x.dat"), c.text);
    for (unsigned threads : {1u, 4u}) {
      tallow::Options o;
      o.threads = threads;
      auto r = tallow::read_examples(dir.file("x.dat"), o);
      ASSERT_FALSE(r.ok());
      const tallow::Error &e = r.error();
      EXPECT_EQ(e.kind, c.kind);
      EXPECT_EQ(e.message, c.message);
      EXPECT_EQ(e.file, dir.file("x.dat"));
      EXPECT_EQ(e.line, c.line);
      EXPECT_EQ(e.offset, c.offset);
      EXPECT_EQ(e.what().rfind(dir.file("x.dat") + ":" + std::to_string(c.line) + ": ", 0), 0u)
          << e.what();
    }
  }
}

// What the C interface prints for a bad line is made from these facts alone,
// so every reader has to fill them alike.
TEST(ApiExamples, TextErrorsCarryTheFactsOfTheBrokenRule) {
  using tallow::FormatRule;
  struct Case {
    const char *name;
    std::string text;
    FormatRule rule;
    const char *line_text;  // as cut at its '#', its line end kept without one
    const char *item;
    int64_t previous, feature;
  };
  const Case cases[] = {
      {"blank line", "1 1:1\n\n", FormatRule::example_empty_line, "\n", "", 0, 0},
      {"label", "x 1:1 # note\n", FormatRule::example_label, "x 1:1 ", "x", 0, 0},
      {"item", "-1 2:1 what 4:1\n", FormatRule::example_item, "-1 2:1 what 4:1\n", "what", 0, 0},
      {"feature 0", "1 0:1\n", FormatRule::example_feature_below_1, "1 0:1\n", "0:1", 0, 0},
      {"order", "1 1:1\n-1 3:1 2:1\n", FormatRule::example_feature_order, "-1 3:1 2:1\n", "2:1", 3,
       2},
      {"range", "1 qid:99999999999\n", FormatRule::example_number_range, "1 qid:99999999999\n",
       "qid:99999999999", 0, 0},
      {"limit", "1 100000000:1\n", FormatRule::example_feature_limit, "1 100000000:1\n", "", 0, 0},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("x.dat"), c.text);
    auto check = [&](const tallow::Error &e) {
      EXPECT_EQ(e.rule, c.rule);
      EXPECT_EQ(e.line_text, c.line_text);
      EXPECT_EQ(e.item, c.item);
      EXPECT_EQ(e.previous_feature, c.previous);
      EXPECT_EQ(e.feature, c.feature);
    };
    for (unsigned threads : {1u, 4u}) {
      tallow::Options o;
      o.threads = threads;
      auto records = tallow::read_examples(dir.file("x.dat"), o);
      ASSERT_FALSE(records.ok());
      check(records.error());
      auto csr = tallow::read_examples_csr(dir.file("x.dat"), o);
      ASSERT_FALSE(csr.ok());
      check(csr.error());
    }
  }
  // Errors of no rule of the line grammar name none.
  write_file(dir.file("cut.bin"), "ORVL Binary Version V5.00\n" + tallow_test::i32(2));
  auto cut = tallow::read_examples(dir.file("cut.bin"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().rule, FormatRule::none);
}

TEST(ApiExamples, FileAndFormatErrorsOfBothForms) {
  TempDir dir;
  auto missing = tallow::read_examples(dir.file("none.dat"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::io);
  EXPECT_EQ(missing.error().sys_errno, ENOENT);
  EXPECT_EQ(missing.error().file, dir.file("none.dat"));

  auto directory = tallow::read_examples(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().kind, ErrorKind::io);
  EXPECT_EQ(directory.error().sys_errno, EISDIR);

  // A binary file that announces two examples and ends after the count.
  write_file(dir.file("cut.bin"), "ORVL Binary Version V5.00\n" + tallow_test::i32(2));
  auto cut = tallow::read_examples(dir.file("cut.bin"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, ErrorKind::format);
  EXPECT_EQ(cut.error().message, "binary example file ends before the data its counts announce");

  auto bad_write = tallow::write_examples(
      dir.file("no/such/dir.dat"), *tallow::read_examples_buffer("1 1:1\n"), tallow::Form::text);
  ASSERT_FALSE(bad_write.ok());
  EXPECT_EQ(bad_write.error().kind, ErrorKind::io);
  EXPECT_EQ(bad_write.error().sys_errno, ENOENT);
}

TEST(ApiExamples, PathDescriptorAndBufferReadTheSameAsTheCInterface) {
  const std::string text = "1 qid:3 cost:2 1:0.5 7:-2\n# skipped\n-1 2:1e-3\n0 \n";
  TempDir dir;
  write_file(dir.file("x.dat"), text);
  auto by_path = tallow::read_examples(dir.file("x.dat"));
  ASSERT_TRUE(by_path.ok()) << by_path.error().what();
  ASSERT_EQ(by_path->size(), 3u);
  EXPECT_EQ((*by_path)[0].qid, 3);
  EXPECT_EQ((*by_path)[0].cost, 2.0);
  EXPECT_EQ(by_path->highest_feature(), 7);
  EXPECT_EQ(by_path->nonzeros(), 3u);

  Document *docs = nullptr;
  double *labels = nullptr;
  int32_t highest = 0, count = 0;
  ORVL_read_documents(dir.file("x.dat").c_str(), &docs, &labels, &highest, &count);
  ASSERT_EQ(count, 3);
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_EQ(by_path->documents()[i].norm_sq, docs[i].norm_sq);
    EXPECT_EQ(by_path->labels()[i], labels[i]);
  }

  auto by_buffer = tallow::read_examples_buffer(text);
  ASSERT_TRUE(by_buffer.ok());
  EXPECT_EQ(contents(*by_buffer), contents(*by_path));

  // A descriptor is read from where it stands, to its end, and stays open.
  const std::string before = "not examples\n";
  write_file(dir.file("y.dat"), before + text);
  const int fd = ::open(dir.file("y.dat").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, static_cast<off_t>(before.size()), SEEK_SET),
            static_cast<off_t>(before.size()));
  auto by_fd = tallow::read_examples_fd(fd, "y");
  ASSERT_TRUE(by_fd.ok()) << by_fd.error().what();
  EXPECT_EQ(contents(*by_fd), contents(*by_path));
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);  // still open
  ::close(fd);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  auto by_pipe = tallow::read_examples_fd(fds[0], "pipe");
  ::close(fds[0]);
  ASSERT_TRUE(by_pipe.ok()) << by_pipe.error().what();
  EXPECT_EQ(contents(*by_pipe), contents(*by_path));

  auto closed = tallow::read_examples_fd(fds[0], "closed");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().sys_errno, EBADF);

  // An error in a buffer names no file but still its line.
  auto bad = tallow::read_examples_buffer("1 1:1\n1 2:1 1:1\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().file, "");
  EXPECT_EQ(bad.error().line, 2);
}

// A reader of the caller's that gives a few bytes at a time, and fails
// with fail_errno once it has given fail_after of them (never: -1).
class Trickle : public tallow::ByteReader {
 public:
  Trickle(std::string data, std::size_t most, long fail_after = -1, int fail_errno = 0)
      : data_(std::move(data)), most_(most), fail_after_(fail_after), errno_(fail_errno) {}

  std::size_t read(char *dst, std::size_t n, int &err) override {
    if (fail_after_ >= 0 && given_ >= static_cast<std::size_t>(fail_after_)) {
      err = errno_;
      return 0;
    }
    const std::size_t k = std::min({n, most_, data_.size() - given_});
    std::memcpy(dst, data_.data() + given_, k);
    given_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t most_;
  std::size_t given_ = 0;
  long fail_after_;
  int errno_;
};

TEST(ApiExamples, ReaderOfTheCallersIsReadAsAPipe) {
  const std::string text = "1 qid:3 cost:2 1:0.5 7:-2\n# skipped\n-1 2:1e-3\n0 \n";
  auto by_buffer = tallow::read_examples_buffer(text);
  ASSERT_TRUE(by_buffer.ok());
  for (std::size_t most : {std::size_t(1), std::size_t(3), std::size_t(1000)}) {
    Trickle reader(text, most);
    auto read = tallow::read_examples(reader, "r");
    ASSERT_TRUE(read.ok()) << read.error().what();
    EXPECT_EQ(contents(*read), contents(*by_buffer)) << most;
    Trickle again(text, most);
    auto csr = tallow::read_examples_csr(again, "r");
    ASSERT_TRUE(csr.ok()) << csr.error().what();
    EXPECT_EQ(csr->rows, 3u);
    EXPECT_EQ(csr->nonzeros, 3u);
  }
  // A part of it, with an error that names the whole input's line.
  Trickle part("1 1:1\n-1 2:1\n# c\n1 3:1 2:1\n", 2);
  tallow::Options options;
  options.range = {6, 0};
  auto bad = tallow::read_examples(part, "r", options);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().file, "r");
  EXPECT_EQ(bad.error().line, 4);
  // The reader's failure is an io Error of its errno, at once or later.
  for (long after : {0L, 20L}) {
    Trickle failing(text, 5, after, ECONNRESET);
    auto failed = tallow::read_examples_csr(failing, "r");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, ErrorKind::io);
    EXPECT_EQ(failed.error().sys_errno, ECONNRESET);
    EXPECT_EQ(failed.error().file, "r");
  }
}

// A binary file's lists are taken as they stand (the records reader and the
// trainer take them so): into CSR arrays as wide as the highest feature in
// any list, marked sorted only when every row's columns increase. A feature
// below 1 has no column and is an error, not a column below 0.
TEST(ApiExamples, CsrOfBinaryListsInAnyOrder) {
  struct Case {
    const char *name;
    std::vector<std::vector<FeaturePair>> lists;  // terminators added here
    int32_t highest;
    bool sorted;
    std::vector<int32_t> indices;
  };
  const std::vector<Case> cases = {
      {"in order", {{{1, 1}, {3, 2}}, {{2, 1}}}, 3, true, {0, 2, 1}},
      {"highest first", {{{99999999, 1}, {2, 1}}}, 99999999, false, {99999998, 1}},
      {"the widest list not last", {{{7, 1}}, {{2, 1}}}, 7, true, {6, 1}},
      {"a feature twice", {{{2, 1}, {2, 3}}}, 2, false, {1, 1}},
      {"above the text limit", {{{1, 1}, {INT32_MAX, 1}}}, INT32_MAX, true, {0, INT32_MAX - 1}},
      {"no pairs", {{}}, 0, true, {}},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tallow_test::Example> set;
    for (std::vector<FeaturePair> list : c.lists) {
      list.push_back({0, 0});
      set.push_back({1.0, 0, 1.0, list});
    }
    write_file(dir.file("set.bin"), tallow_test::encode(set));
    auto csr = tallow::read_examples_csr(dir.file("set.bin"));
    ASSERT_TRUE(csr.ok()) << csr.error().what();
    EXPECT_EQ(csr->highest_feature, c.highest);
    EXPECT_EQ(csr->sorted, c.sorted);
    ASSERT_EQ(csr->nonzeros, c.indices.size());
    EXPECT_EQ(std::vector<int32_t>(csr->indices.get(), csr->indices.get() + csr->nonzeros),
              c.indices);
    // The example set of the same file holds the same lists.
    auto records = tallow::read_examples(dir.file("set.bin"));
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), c.lists.size());
    for (std::size_t i = 0; i < c.lists.size(); ++i) {
      EXPECT_EQ((*records)[i].pairs.size(), c.lists[i].size());
    }
  }

  for (const int32_t feature : {-5, -1, INT32_MIN}) {
    SCOPED_TRACE(feature);
    write_file(dir.file("below.bin"),
               tallow_test::encode({{1.0, 0, 1.0, {{1, 1}, {0, 0}}},
                                    {-1.0, 0, 1.0, {{2, 1}, {feature, 1}, {0, 0}}}}));
    auto csr = tallow::read_examples_csr(dir.file("below.bin"));
    ASSERT_FALSE(csr.ok());
    EXPECT_EQ(csr.error().kind, ErrorKind::format);
    EXPECT_EQ(csr.error().file, dir.file("below.bin"));
    EXPECT_EQ(csr.error().message, "binary example file has feature " + std::to_string(feature) +
                                       " in example 1 (counted from 0), below 1: it has no column");
  }
}

// A caller's InterruptCheck is asked on its thread during a read, and a
// false answer ends the read with EINTR; once it is gone, reads go on.
TEST(ApiExamples, InterruptCheckCanStopARead) {
  TempDir dir;
  write_file(dir.file("set.dat"), "+1 1:1\n-1 2:1\n");
  write_file(dir.file("set.bin"), tallow_test::encode({{1.0, 0, 1.0, {{1, 1}, {0, 0}}}}));
  for (const char *name : {"set.dat", "set.bin"}) {
    SCOPED_TRACE(name);
    int asked = 0;
    {
      tallow::InterruptCheck outer([] { return true; });
      {
        tallow::InterruptCheck check([&] {
          ++asked;
          return false;
        });
        // Asked no more often than 20 times a second: this read is the first to ask.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        auto stopped = tallow::read_examples_csr(dir.file(name));
        ASSERT_FALSE(stopped.ok());
        EXPECT_EQ(stopped.error().kind, ErrorKind::io);
        EXPECT_EQ(stopped.error().sys_errno, EINTR);
        EXPECT_EQ(stopped.error().file, dir.file(name));
        EXPECT_GE(asked, 1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      EXPECT_TRUE(tallow::read_examples_csr(dir.file(name)).ok());  // the outer check goes on
    }
    EXPECT_TRUE(tallow::read_examples_csr(dir.file(name)).ok());
  }
}

TEST(ApiExamples, ZeroBasedModes) {
  struct Case {
    const char *name;
    std::string text;
    tallow::ZeroBased mode;
    bool ok;
    bool zero_based;
    std::vector<std::string> pairs;  // as stored: from 1
  };
  const std::string with_zero_last = "1 1:1 3:2\n-1 2:1\n1 0:4 2:1\n";
  const std::string without_zero = "1 1:1 3:2\n-1 2:1\n";
  const Case cases[] = {
      {"no, without 0", without_zero, tallow::ZeroBased::no, true, false, {"1 3 ", "2 "}},
      {"no, with 0", with_zero_last, tallow::ZeroBased::no, false, false, {}},
      {"yes", without_zero, tallow::ZeroBased::yes, true, true, {"2 4 ", "3 "}},
      {"yes, with 0", with_zero_last, tallow::ZeroBased::yes, true, true, {"2 4 ", "3 ", "1 3 "}},
      {"automatic, 0 on the last line only",
       with_zero_last,
       tallow::ZeroBased::automatic,
       true,
       true,
       {"2 4 ", "3 ", "1 3 "}},
      {"automatic without 0",
       without_zero,
       tallow::ZeroBased::automatic,
       true,
       false,
       {"1 3 ", "2 "}},
      {"automatic: the order rule holds",
       "1 0:1 0:2\n",
       tallow::ZeroBased::automatic,
       false,
       false,
       {}},
      {"yes: below 0", "1 -1:1\n", tallow::ZeroBased::yes, false, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned threads : {1u, 3u}) {
      tallow::Options o;
      o.zero_based = c.mode;
      o.threads = threads;
      auto r = tallow::read_examples_buffer(c.text, o);
      ASSERT_EQ(r.ok(), c.ok);
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind, ErrorKind::format);
        continue;
      }
      EXPECT_EQ(r->zero_based(), c.zero_based);
      std::vector<std::string> got;
      int32_t highest = 0;
      for (const tallow::Example &x : *r) {
        std::string s;
        for (const FeaturePair &p : x.pairs) {
          s += std::to_string(p.feature) + " ";
          highest = std::max(highest, p.feature);
        }
        got.push_back(s);
      }
      EXPECT_EQ(got, c.pairs);
      EXPECT_EQ(r->highest_feature(), highest);
    }
  }

  // Written back one lower, a zero-based file reads back as it was.
  TempDir dir;
  tallow::Options o;
  o.zero_based = tallow::ZeroBased::automatic;
  auto set = tallow::read_examples_buffer(with_zero_last, o);
  ASSERT_TRUE(set.ok());
  ASSERT_TRUE(tallow::write_examples(dir.file("z.dat"), *set, tallow::Form::text, true).ok());
  EXPECT_EQ(
      tallow_test::read_file(dir.file("z.dat")),
      "+1 1:1.000000e+00 3:2.000000e+00\n-1 2:1.000000e+00\n+1 0:4.000000e+00 2:1.000000e+00\n");
  // The C interface keeps the format's rule.
  const tallow_test::RunResult child = tallow_test::capture([&] {
    write_file(dir.file("zero.dat"), with_zero_last);
    Document *docs;
    double *labels;
    int32_t highest, count;
    ORVL_read_documents(dir.file("zero.dat").c_str(), &docs, &labels, &highest, &count);
  });
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.err, "Feature numbers must be larger or equal to 1!!!\n: Invalid argument\n");
}

TEST(ApiExamples, FromExamplesCopiesAndChecksTheOrder) {
  std::vector<FeaturePair> a{{1, 0.5f}, {4, 2.0f}};
  std::vector<tallow::Example> xs{{1.0, 7, 1.0, a}, {-1.0, 0, 3.0, {}}};
  auto set = tallow::ExampleSet::from_examples(xs);
  ASSERT_TRUE(set.ok());
  a[0].value = 9.0f;  // copied: the set doesn't see this
  EXPECT_EQ((*set)[0].pairs[0].value, 0.5f);
  EXPECT_EQ(set->documents()[0].norm_sq, 4.25);
  EXPECT_EQ(set->highest_feature(), 4);
  EXPECT_EQ((*set)[1].cost, 3.0);
  EXPECT_TRUE((*set)[1].pairs.empty());

  std::vector<FeaturePair> unordered{{3, 1.0f}, {2, 1.0f}};
  std::vector<FeaturePair> zero{{0, 1.0f}};
  for (const auto &list : {unordered, zero}) {
    std::vector<tallow::Example> bad{{1.0, 0, 1.0, list}};
    auto r = tallow::ExampleSet::from_examples(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_argument);
  }
}

// The text writer refuses a set that the text reader would refuse, or read
// as another set, before anything is written (the file that was there stays
// as it was); the binary form holds any set. What the reader accepts at the
// limits is written.
// Comment lines go to the top of a text file, and the reader passes over
// them; anything else there would be read as examples, and is refused
// before the file is touched.
TEST(ApiExamples, CommentLinesAtTheTopOfATextFile) {
  const std::vector<FeaturePair> one{{1, 0.5f}};
  const std::vector<tallow::Example> xs{{1.0, 0, 1.0, one}, {-1.0, 0, 1.0, {}}};
  auto set = tallow::ExampleSet::from_examples(xs);
  ASSERT_TRUE(set.ok());
  TempDir dir;
  const std::string plain = dir.file("plain.dat"), path = dir.file("out.dat");
  ASSERT_TRUE(tallow::write_examples(plain, *set, tallow::Form::text).ok());
  const std::string head = "# made by a test\n#\n# 1:1 is no pair here\n";
  ASSERT_TRUE(tallow::write_examples(path, *set, tallow::Form::text, false, head).ok());
  EXPECT_EQ(tallow_test::read_file(path), head + tallow_test::read_file(plain));
  auto back = tallow::read_examples(path);
  ASSERT_TRUE(back.ok()) << back.error().what();
  EXPECT_EQ(contents(*back), contents(*set));

  const std::pair<tallow::Form, const char *> refused[] = {
      {tallow::Form::text, "# no line end"},     {tallow::Form::text, "no hash\n"},
      {tallow::Form::text, "# first\nsecond\n"}, {tallow::Form::text, "\n"},
      {tallow::Form::binary, "# a comment\n"},
  };
  for (const auto &[form, lines] : refused) {
    write_file(path, "what was there\n");
    const tallow::Status w = tallow::write_examples(path, *set, form, false, lines);
    ASSERT_FALSE(w.ok()) << lines;
    EXPECT_EQ(w.error().kind, ErrorKind::invalid_argument) << lines;
    EXPECT_EQ(tallow_test::read_file(path), "what was there\n") << lines;
  }
}

TEST(ApiExamples, TextWriterRefusesSetsTheReaderWouldNotGiveBack) {
  const float inf = std::numeric_limits<float>::infinity();
  const double nan = std::nan("");
  const tallow::Example good{1.0, 0, 1.0, {}};
  const std::vector<FeaturePair> one{{1, 1.0f}}, infinite{{1, 1.0f}, {5, -inf}},
      beyond{{100000000, 1.0f}};
  struct Case {
    const char *name;
    tallow::Example bad;
    const char *why;
  };
  const Case cases[] = {
      {"NaN label", {nan, 0, 1.0, one}, "its label is not finite"},
      {"infinite label", {HUGE_VAL, 0, 1.0, one}, "its label is not finite"},
      {"infinite cost", {1.0, 0, -HUGE_VAL, one}, "its cost is not finite"},
      {"infinite value", {1.0, 0, 1.0, infinite}, "the value of feature 5 is not finite"},
      {"feature above the limit", {1.0, 0, 1.0, beyond}, "feature 100000000 is above 99999999"},
  };
  TempDir dir, other;
  const std::string path = dir.file("out.dat");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<tallow::Example> xs{good, c.bad};
    auto set = tallow::ExampleSet::from_examples(xs);
    ASSERT_TRUE(set.ok());
    write_file(path, "what was there\n");
    const tallow::Status w = tallow::write_examples(path, *set, tallow::Form::text);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, ErrorKind::invalid_argument);
    EXPECT_EQ(
        w.error().what(),
        path + ": example 1 (counted from 0) cannot be written as text that reads back the same: " +
            c.why);
    EXPECT_EQ(tallow_test::read_file(path), "what was there\n");
    EXPECT_EQ(tallow_test::entries(dir.path()), std::vector<std::string>{"out.dat"})
        << "no temporary left";
    EXPECT_TRUE(tallow::write_examples(other.file("out.bin"), *set, tallow::Form::binary).ok());
  }

  // A binary file's lists may be out of order.
  auto unordered = tallow::read_examples_buffer(
      tallow_test::encode({{1.0, 0, 1.0, {{2, 1}, {9, 1}, {3, 1}, {0, 0}}}}));
  ASSERT_TRUE(unordered.ok());
  const tallow::Status w = tallow::write_examples(path, *unordered, tallow::Form::text);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(
      w.error().message.find("example 0 (counted from 0) cannot be written as text that reads back "
                             "the same: its features are not in increasing order (9 then 3)"),
      std::string::npos)
      << w.error().what();

  // The limits: the largest float values, a label and a cost at the double's
  // limit, feature 99,999,999, and (written one lower) 100,000,000.
  const float big = std::numeric_limits<float>::max();
  const double huge = std::numeric_limits<double>::max();
  const std::vector<FeaturePair> edge{{1, big}, {2, -big}, {3, 1e-45f}, {99999999, 1.0f}};
  const std::vector<tallow::Example> edges{{-huge, 0, huge, edge}};
  auto set = tallow::ExampleSet::from_examples(edges);
  ASSERT_TRUE(set.ok());
  ASSERT_TRUE(tallow::write_examples(path, *set, tallow::Form::text).ok());
  auto back = tallow::read_examples(path);
  ASSERT_TRUE(back.ok()) << back.error().what();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].label, -huge);
  EXPECT_EQ((*back)[0].pairs.size(), 4u);
  EXPECT_TRUE(std::isfinite((*back)[0].pairs[0].value) && std::isfinite((*back)[0].pairs[1].value));

  const std::vector<FeaturePair> at_zero_based_limit{{100000000, 1.0f}}, above{{100000001, 1.0f}};
  const std::vector<tallow::Example> z{{1.0, 0, 1.0, at_zero_based_limit}};
  set = tallow::ExampleSet::from_examples(z);
  ASSERT_TRUE(set.ok());
  EXPECT_FALSE(tallow::write_examples(path, *set, tallow::Form::text).ok());
  ASSERT_TRUE(tallow::write_examples(path, *set, tallow::Form::text, true).ok());
  EXPECT_EQ(tallow_test::read_file(path), "+1 99999999:1.000000e+00\n");
  tallow::Options zero_based;
  zero_based.zero_based = tallow::ZeroBased::yes;
  back = tallow::read_examples(path, zero_based);
  ASSERT_TRUE(back.ok()) << back.error().what();
  EXPECT_EQ((*back)[0].pairs[0].feature, 100000000);
  const std::vector<tallow::Example> za{{1.0, 0, 1.0, above}};
  set = tallow::ExampleSet::from_examples(za);
  ASSERT_TRUE(set.ok());
  const tallow::Status refused = tallow::write_examples(path, *set, tallow::Form::text, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("feature 100000001 is above 100000000"), std::string::npos)
      << refused.error().what();
}

TEST(ApiExamples, SetsOwnTheirRecordsAndMoveThem) {
  // Under the address sanitizer a set that is not freed, or freed twice,
  // shows; here the records must stay valid through moves.
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += (i % 2 ? "1 " : "-1 ") + std::to_string(i % 50 + 1) + ":1\n";
  std::vector<tallow::ExampleSet> kept;
  for (int round = 0; round < 5; ++round) {
    tallow::Options o;
    o.threads = 1 + round % 3;
    auto r = tallow::read_examples_buffer(text, o);
    ASSERT_TRUE(r.ok());
    kept.push_back(std::move(r).value());
  }
  tallow::ExampleSet moved = std::move(kept[2]);
  kept.erase(kept.begin(), kept.begin() + 3);
  ASSERT_EQ(moved.size(), 3000u);
  EXPECT_EQ(moved[2999].pairs[0].feature, 2999 % 50 + 1);
  EXPECT_EQ(kept[1][10].label, 1.0 * (10 % 2 ? 1 : -1));
  tallow::ExampleSet empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
}

TEST(ApiExamples, ProgressIsReportedInBytes) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "1 1:1 2:1 3:1 4:1 5:1\n";
  TempDir dir;
  write_file(dir.file("x.dat"), text);
  tallow::Options o;
  uint64_t last = 0, total = 0;
  int calls = 0;
  o.progress = [&](std::string_view stage, uint64_t done, uint64_t of) {
    EXPECT_EQ(stage, "reading");
    EXPECT_GE(done, last);
    last = done;
    total = of;
    ++calls;
  };
  ASSERT_TRUE(tallow::read_examples(dir.file("x.dat"), o).ok());
  EXPECT_GT(calls, 0);
  EXPECT_EQ(last, text.size());
  EXPECT_EQ(total, text.size());
}

// With too little address space, reading is an Error for the C++ API and
// "Out of memory!" with status 1 for the C interface.
TEST(ApiExamples, OutOfMemoryIsAnError) {
  if (tallow_test::kAddressSanitizer)
    GTEST_SKIP() << "the sanitizer reserves far more address space itself";
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "1 1:1 2:1 3:1 4:1 5:1 6:1 7:1 8:1 9:1 10:1\n";
  TempDir dir;
  write_file(dir.file("x.dat"), text);
  // Far below what 2e5 x 8 MB blocks need.
  auto limited = [](const std::function<void()> &f) {
    return tallow_test::capture_with_address_space(uint64_t(1) << 30, f);
  };
  const tallow_test::RunResult api = limited([&] {
    tallow::Options o;
    o.threads = 1;
    std::vector<tallow::ExampleSet> sets;
    for (int i = 0; i < 1000; ++i) {
      auto r = tallow::read_examples(dir.file("x.dat"), o);
      if (!r.ok()) {
        std::printf("%d %s", static_cast<int>(r.error().kind), r.error().message.c_str());
        std::exit(3);
      }
      sets.push_back(std::move(r).value());
    }
  });
  EXPECT_EQ(api.status, 3);
  EXPECT_EQ(api.out,
            std::to_string(static_cast<int>(ErrorKind::out_of_memory)) + " Out of memory!");

  const tallow_test::RunResult c = limited([&] {
    for (int i = 0; i < 1000; ++i) {
      Document *docs;
      double *labels;
      int32_t highest, count;
      ORVL_read_documents(dir.file("x.dat").c_str(), &docs, &labels, &highest, &count);
    }
  });
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "Out of memory!\n: Cannot allocate memory\n");
}

// what() says each part once: the system's text of a failed open or write
// is its message, and is not said again behind it.
TEST(ApiExamples, WhatSaysTheSystemTextOnce) {
  TempDir dir;
  write_file(dir.file("x.dat"), "1 1:1\n1 2:1 1:1\n");
  auto missing = tallow::read_examples(dir.file("missing.dat"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), dir.file("missing.dat") + ": " + std::strerror(ENOENT));
  auto set = tallow::read_examples_buffer("1 1:1\n");
  ASSERT_TRUE(set.ok());
  auto unwritable = tallow::write_examples(dir.file("no/x.dat"), *set, tallow::Form::text);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().what(), dir.file("no/x.dat") + ": " + std::strerror(ENOENT));
  auto disordered = tallow::read_examples(dir.file("x.dat"));
  ASSERT_FALSE(disordered.ok());
  EXPECT_EQ(disordered.error().what(),
            dir.file("x.dat") + ":2: Features must be in increasing order!!!");
  // A failure with a message of its own still tells the system's text.
  tallow::Error own;
  own.kind = ErrorKind::io;
  own.message = "cannot make a memory file";
  own.sys_errno = EMFILE;
  EXPECT_EQ(own.what(), std::string("cannot make a memory file (") + std::strerror(EMFILE) + ")");
}

// A process whose /proc/PID/environ holds the given bytes: its environment
// is those strings, each followed by a NUL, so any bytes that end with a NUL
// can stand there. Like every file of /proc it is a regular file whose size
// says 0, whatever it holds.
class EnvironFile {
 public:
  explicit EnvironFile(const std::string &bytes) {
    std::vector<std::string> strings;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t nul = bytes.find('\0', at);
      strings.push_back(bytes.substr(at, nul - at));
      at = nul + 1;
    }
    std::vector<char *> envp;
    for (std::string &s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    char sleep[] = "/bin/sleep", seconds[] = "600";
    char *argv[] = {sleep, seconds, nullptr};
    int exec_done[2];
    if (pipe2(exec_done, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    // The pipe's end closes with the exec: only then is the environment the new one.
    close(exec_done[1]);
    char byte;
    while (read(exec_done[0], &byte, 1) > 0) {
    }
    close(exec_done[0]);
  }
  ~EnvironFile() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  EnvironFile(const EnvironFile &) = delete;
  EnvironFile &operator=(const EnvironFile &) = delete;
  std::string path() const { return "/proc/" + std::to_string(pid_) + "/environ"; }

 private:
  pid_t pid_ = -1;
};

// The CSR arrays as one string per row: "label|column:value ...".
std::vector<std::string> contents(const tallow::CsrExamples &csr) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < csr.rows; ++i) {
    std::string s = std::to_string(csr.labels[i]) + "|";
    for (int64_t k = csr.indptr[i]; k < csr.indptr[i + 1]; ++k) {
      s += std::to_string(csr.indices[k]) + ":" + std::to_string(csr.data[k]) + " ";
    }
    out.push_back(s);
  }
  return out;
}

// A file whose size says 0 (/proc/cpuinfo, /proc/PID/environ) is read to its
// end, as a pipe is, by every reader on one thread and on several: it reads
// as the same bytes in an ordinary file do, not as an empty set.
TEST(ApiExamples, FileWhoseSizeSaysZeroIsReadToItsEnd) {
  using tallow_test::encode;
  const std::string text = std::string("1 1:1\n-1 2:0.5 7:1\n1 3:2") + '\0';
  const std::string binary = encode(
      {{1.0, 0, 1.0, {{1, 1.0f}, {0, 0.0f}}}, {-1.0, 4, 2.0, {{2, 0.5f}, {7, 1.0f}, {0, 0.0f}}}});
  ASSERT_EQ(binary.back(), '\0');
  TempDir dir;
  for (const std::string &bytes : {text, binary}) {
    SCOPED_TRACE(&bytes == &text ? "text" : "binary");
    write_file(dir.file("same.dat"), bytes);
    const EnvironFile proc(bytes);
    struct stat st;
    ASSERT_EQ(stat(proc.path().c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(st.st_size, 0);
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      tallow::Options o;
      o.threads = threads;
      auto expected = tallow::read_examples(dir.file("same.dat"), o);
      ASSERT_TRUE(expected.ok()) << expected.error().what();
      ASSERT_EQ(expected->size(), bytes == text ? 3u : 2u);
      auto got = tallow::read_examples(proc.path(), o);
      ASSERT_TRUE(got.ok()) << got.error().what();
      EXPECT_EQ(contents(*got), contents(*expected));
      EXPECT_EQ(got->highest_feature(), 7);

      auto expected_csr = tallow::read_examples_csr(dir.file("same.dat"), o);
      ASSERT_TRUE(expected_csr.ok()) << expected_csr.error().what();
      auto got_csr = tallow::read_examples_csr(proc.path(), o);
      ASSERT_TRUE(got_csr.ok()) << got_csr.error().what();
      EXPECT_EQ(contents(*got_csr), contents(*expected_csr));
    }
    // The C interface too.
    Document *docs = nullptr;
    double *labels = nullptr;
    int32_t highest = 0, count = 0;
    ORVL_read_documents(proc.path().c_str(), &docs, &labels, &highest, &count);
    EXPECT_EQ(count, bytes == text ? 3 : 2);
    EXPECT_EQ(highest, 7);
  }
}

}  // namespace
