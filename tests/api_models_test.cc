// The C++ API's model files as values: errors with their place, a bad pair
// as an error (where the C interface warns and reads on), both forms.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tallow.hpp"
#include "test_support.h"

namespace {

using tallow::ErrorKind;
using tallow_test::read_file;
using tallow_test::TempDir;
using tallow_test::write_file;

// Feeds small hand-built model files to the reader and compares the error or the numbers that come
// back with expected values. Text cases share the nine header lines below and add the support
// vector count, the threshold and the vectors themselves; binary cases are assembled field by
// field. Each test writes its inputs into a temporary directory of its own, so the tests don't
// depend on each other or on an order. The last test sends a model through both written forms and
// expects the first text back.
const std::string kHeader =
    "Orvalinde Version V5.00\n0 # kernel type\n1 # kernel parameter -d \n"
    "1 # kernel parameter -g \n0 # kernel parameter -s \n0 # kernel parameter -r \n"
    "empty# kernel parameter -u \n9 # highest feature index \n2 # number of training documents \n";

// Each case damages one thing and fixes the whole error: kind, message, file, line and byte
// offset. Changing the header or a case's text moves the expected places with it.
TEST(ApiModels, ErrorsSayWhatAndWhere) {
  TempDir dir;
  struct Case {
    const char *name;
    std::string text;
    ErrorKind kind;
    const char *message;
    int64_t line, offset;
  };
  const std::string body = kHeader + "3 # number of support vectors plus 1 \n0.5 # b\n";
  const Case cases[] = {
      {"not a model", "hello\n", ErrorKind::format,
       "Model file does not appear to be an Orvalinde model file!", 1, 0},
      {"version", "Orvalinde Version V4.00\n", ErrorKind::format,
       "Version of model-file does not match version of orvl_apply!", 1, 0},
      {"bad pair", body + "1 1:1 2:x 3:1\n-1 4:1\n", ErrorKind::format,
       "Parsing error while reading model!", 12, static_cast<int64_t>(body.size()) + 6},
      {"bad pair on the second vector", body + "1 1:1\n-1 4:1 9\n", ErrorKind::format,
       "Parsing error while reading model!", 13, static_cast<int64_t>(body.size()) + 6 + 7},
      {"too few vectors", body + "1 1:1\n", ErrorKind::format,
       "model file ends before its 2 support vectors", 0, -1},
      // A header field that does not parse is damage (where the C interface
      // keeps the field's content and reads on).
      {"-r that does not parse",
       "Orvalinde Version V5.00\n0\n1\n1\n0\n- \nempty# u\n9\n2\n2\n0\n1 1:1\n", ErrorKind::format,
       "the kernel parameter -r is not a number", 6, 32},
      {"kernel type abc",
       "Orvalinde Version V5.00\nabc # kernel type\n1\n1\n0\n0\nempty#\n9\n2\n2\n0\n1 1:1\n",
       ErrorKind::format, "the kernel type is not a number", 2, 24},
      {"support vector count 0", kHeader + "0 # number of support vectors plus 1 \n0.5 # b\n",
       ErrorKind::format, "the number of support vectors plus 1 is 0, below 1", 0, -1},
      {"no coefficient", body + "1 1:1\n1:1 2:-1\n", ErrorKind::format,
       "support vector 2 does not begin with its coefficient", 13,
       static_cast<int64_t>(body.size()) + 6},
      {"feature 0", body + "1 0:1 1:1\n-1 4:1\n", ErrorKind::format,
       "support vector 1 has feature 0, below 1", 12, static_cast<int64_t>(body.size()) + 2},
      {"out of order", body + "1 2:1 1:1\n-1 4:1\n", ErrorKind::format,
       "support vector 1 has features out of strictly increasing order (2 then 1)", 12,
       static_cast<int64_t>(body.size()) + 6},
      {"a feature twice", body + "1 1:1\n-1 1:1 1:2\n", ErrorKind::format,
       "support vector 2 has features out of strictly increasing order (1 then 1)", 13,
       static_cast<int64_t>(body.size()) + 6 + 7},
      {"lines after the last support vector", body + "1 1:1\n-1 4:1\n \n5 5:1\n", ErrorKind::format,
       "model file goes on after its 2 support vectors", 15,
       static_cast<int64_t>(body.size()) + 6 + 7 + 2},
      {"-u empty", "Orvalinde Version V5.00\n0\n1\n1\n0\n0\n# u\n9\n2\n2\n0\n1 1:1\n",
       ErrorKind::format, "kernel parameter -u is empty", 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("m.mod"), c.text);
    auto r = tallow::read_model(dir.file("m.mod"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    // The bare message is compared, since the file and the place are fields of their own.
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().file, dir.file("m.mod"));
    EXPECT_EQ(r.error().line, c.line);
    EXPECT_EQ(r.error().offset, c.offset);
  }
  // A file that can't be opened is an io error that keeps errno, and its full text includes the
  // system's wording for it.
  auto missing = tallow::read_model(dir.file("none.mod"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::io);
  EXPECT_EQ(missing.error().sys_errno, ENOENT);
  EXPECT_NE(missing.error().what().find(std::strerror(ENOENT)), std::string::npos);
}

// What the API reads is what tallow_apply uses: numbers as formatted input
// reads them (NaN, Inf, hexadecimal), a feature above the header's highest
// feature index included.
TEST(ApiModels, SupportVectorLinesReadAsTheHeaderDoes) {
  TempDir dir;
  // The header gives 9 as the highest feature index, yet feature 12 has to be kept. 0x1p-3 is 2 to
  // the power -3, exactly 0.125, so the float can be compared for equality.
  write_file(dir.file("m.mod"), kHeader +
                                    "3 # number of support vectors plus 1 \n0 # b\n"
                                    "NaN 1:Inf 12:0x1p-3 \n-inf 2:-nan \n");
  auto m = tallow::read_model(dir.file("m.mod"));
  ASSERT_TRUE(m.ok()) << m.error().what();
  const Model &model = m->model();
  EXPECT_TRUE(std::isnan(model.alphas[1]));
  // Vectors and their coefficients are indexed from 1, and a list ends at a pair with feature 0,
  // which is why first[2] is checked as well.
  const FeaturePair *first = model.support_vectors[1]->features;
  EXPECT_EQ(first[0].feature, 1);
  EXPECT_EQ(first[0].value, std::numeric_limits<float>::infinity());
  EXPECT_EQ(first[1].feature, 12);
  EXPECT_EQ(first[1].value, 0.125f);
  EXPECT_EQ(first[2].feature, 0);
  EXPECT_EQ(model.alphas[2], -std::numeric_limits<double>::infinity());
  // NaN compares unequal to everything, itself included, so it takes isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(model.support_vectors[2]->features[0].value));
}

// Binary models: lists whose features do not rise strictly from 1, and
// bytes behind the last list, from a file and from a pipe.
TEST(ApiModels, DamagedBinaryModelsAreRefused) {
  // Builds a binary model with one support vector from the given pairs, then appends the bytes of
  // after behind its end.
  auto model = [](const std::vector<std::pair<int32_t, float>> &list, const std::string &after) {
    std::string kernel = tallow_test::i32(0) + tallow_test::i32(1) + tallow_test::f64(1.0) +
                         tallow_test::f64(0.0) + tallow_test::f64(0.0) + "empty";
    // The kernel block has a fixed size, so the text "empty" is padded with zero bytes to 84; a
    // shorter block would shift every field behind it.
    kernel.resize(84, '\0');
    // The announced pair count includes the closing pair of feature 0: two pairs in the list are
    // written as 3. Bytes in after are therefore beyond what the counts cover.
    std::string s = "Orvalinde Version V5.00-binary\n" + kernel + tallow_test::i32(9) +
                    tallow_test::i32(1) + tallow_test::i32(2) + tallow_test::f64(0.0) +
                    tallow_test::f64(0.0) + tallow_test::f64(1.0) +
                    tallow_test::i32(static_cast<int32_t>(list.size() + 1)) + tallow_test::f64(1.0);
    for (const auto &p : list) s += tallow_test::i32(p.first) + tallow_test::f32(p.second);
    return s + tallow_test::i32(0) + tallow_test::f32(0.0f) + after;
  };
  struct Case {
    const char *name;
    std::string bytes;
    const char *message;
  };
  // The order check decides for later pairs: -4 behind 2 is reported as out of order, while -1 in
  // first position has nothing before it and is reported as below 1.
  const Case cases[] = {
      {"feature -1", model({{-1, 1.0f}}, ""),
       "binary model file has support vector 1 with feature -1, below 1"},
      {"feature -4", model({{2, 1.0f}, {-4, 1.0f}}, ""),
       "binary model file has support vector 1 with features out of strictly increasing order (2 "
       "then -4)"},
      {"a feature twice", model({{3, 1.0f}, {3, 1.0f}}, ""),
       "binary model file has support vector 1 with features out of strictly increasing order (3 "
       "then 3)"},
      {"a byte behind", model({{1, 1.0f}}, "\n"),
       "binary model file has bytes after the data its counts announce"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("m.bmod"), c.bytes);
    auto r = tallow::read_model(dir.file("m.bmod"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::format);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The same builder with rising features and nothing behind them is accepted, which ties the
  // refusals above to the damage alone.
  write_file(dir.file("m.bmod"), model({{1, 1.0f}, {5, 2.0f}}, ""));
  EXPECT_TRUE(tallow::read_model(dir.file("m.bmod")).ok());

  // Through a pipe, whose size is not known, the byte behind is seen at its end.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string bytes = model({{1, 1.0f}}, "x");
  // Nobody reads yet, so this write only returns because the model, under 200 bytes, fits into the
  // pipe's buffer. A much larger one would block here.
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The reader sees the end of the pipe only once the write end is closed; left open, a read for
  // further bytes would wait forever.
  close(fds[1]);
  auto piped = tallow::read_model_fd(fds[0], "pipe");
  close(fds[0]);
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(piped.error().message,
            "binary model file has bytes after the data its counts announce");
}

TEST(ApiModels, BothFormsWriteAndReadBack) {
  TempDir dir;
  // The text has to match the writer's output to the byte, comments and trailing spaces included,
  // because it is compared whole at the end. Its fractions, such as 0.25 and -0.125, are exact in
  // binary and lose nothing on the way.
  const std::string text = kHeader +
                           "3 # number of support vectors plus 1 \n"
                           "0.25 # negative of threshold b (i.e. -b), each following line is a SV "
                           "(starting with alpha*y)\n"
                           "0.5 1:2 9:-0.125 \n-1.5 3:1 \n";
  write_file(dir.file("m.mod"), text);
  auto m = tallow::read_model(dir.file("m.mod"));
  ASSERT_TRUE(m.ok()) << m.error().what();
  EXPECT_EQ(m->model().sv_count, 3);
  // The squared norm is worked out from the pairs, as the text doesn't hold it: 2 * 2 + 0.125 *
  // 0.125 = 4 + 0.015625.
  EXPECT_EQ(m->model().support_vectors[1]->norm_sq, 4.015625);
  ASSERT_TRUE(tallow::write_model(dir.file("m.bmod"), *m, tallow::Form::binary).ok());
  auto b = tallow::read_model(dir.file("m.bmod"));
  ASSERT_TRUE(b.ok()) << b.error().what();
  // Written from the model read back from binary, not from the first one, so a loss in either
  // direction would show in the text.
  ASSERT_TRUE(tallow::write_model(dir.file("again.mod"), *b, tallow::Form::text).ok());
  EXPECT_EQ(read_file(dir.file("again.mod")), text);

  // Moving hands the model over with its contents intact; b is not used after this.
  tallow::ModelFile moved = std::move(*b);
  EXPECT_EQ(moved.model().alphas[2], -1.5);
  // The directory "no" doesn't exist, so the output can't be created and the failure comes back as
  // an io error.
  auto unwritable = tallow::write_model(dir.path() + "/no/m.mod", moved, tallow::Form::text);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().kind, ErrorKind::io);
}

}  // namespace
