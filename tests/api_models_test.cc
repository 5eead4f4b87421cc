// The C++ API's model files as values: errors with their place, a bad pair
// as an error (where the C interface warns and reads on), both forms.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tallow.hpp"
#include "test_support.h"

namespace {

using tallow::ErrorKind;
using tallow_test::TempDir;
using tallow_test::read_file;
using tallow_test::write_file;

const std::string kHeader =
    "Orvalinde Version V5.00\n0 # kernel type\n1 # kernel parameter -d \n"
    "1 # kernel parameter -g \n0 # kernel parameter -s \n0 # kernel parameter -r \n"
    "empty# kernel parameter -u \n9 # highest feature index \n2 # number of training documents \n";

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
      // A failed read of -r stops at the blank behind its sign, where the -u
      // text then begins; no writer could give that text back.
      {"-u after a failed read", "Orvalinde Version V5.00\n0\n1\n1\n0\n- \nempty# u\n9\n2\n2\n0\n1 1:1\n",
       ErrorKind::format, "kernel parameter -u begins with whitespace", 0, -1},
      {"-u empty", "Orvalinde Version V5.00\n0\n1\n1\n0\n0\n# u\n9\n2\n2\n0\n1 1:1\n",
       ErrorKind::format, "kernel parameter -u is empty", 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("m.mod"), c.text);
    auto r = tallow::read_model(dir.file("m.mod"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().file, dir.file("m.mod"));
    EXPECT_EQ(r.error().line, c.line);
    EXPECT_EQ(r.error().offset, c.offset);
  }
  auto missing = tallow::read_model(dir.file("none.mod"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::io);
  EXPECT_EQ(missing.error().sys_errno, ENOENT);
  EXPECT_NE(missing.error().what().find(std::strerror(ENOENT)), std::string::npos);
}

TEST(ApiModels, BothFormsWriteAndReadBack) {
  TempDir dir;
  const std::string text = kHeader + "3 # number of support vectors plus 1 \n"
      "0.25 # negative of threshold b (i.e. -b), each following line is a SV (starting with alpha*y)\n"
      "0.5 1:2 9:-0.125 \n-1.5 3:1 \n";
  write_file(dir.file("m.mod"), text);
  auto m = tallow::read_model(dir.file("m.mod"));
  ASSERT_TRUE(m.ok()) << m.error().what();
  EXPECT_EQ(m->model().sv_count, 3);
  EXPECT_EQ(m->model().support_vectors[1]->norm_sq, 4.015625);
  ASSERT_TRUE(tallow::write_model(dir.file("m.bmod"), *m, tallow::Form::binary).ok());
  auto b = tallow::read_model(dir.file("m.bmod"));
  ASSERT_TRUE(b.ok()) << b.error().what();
  ASSERT_TRUE(tallow::write_model(dir.file("again.mod"), *b, tallow::Form::text).ok());
  EXPECT_EQ(read_file(dir.file("again.mod")), text);

  tallow::ModelFile moved = std::move(*b);
  EXPECT_EQ(moved.model().alphas[2], -1.5);
  auto unwritable = tallow::write_model(dir.path() + "/no/m.mod", moved, tallow::Form::text);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().kind, ErrorKind::io);
}

}  // namespace
