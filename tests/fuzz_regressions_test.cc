// Inputs that the fuzz targets (fuzz/) found to be handled wrongly, kept as
// fixtures under fixtures/fuzz/ so that they stay handled right. Each is
// read through the programs, as a user would meet it.
#include <gtest/gtest.h>

#include <string>

#include "fileio.h"
#include "test_support.h"

namespace {

using tallow_test::read_file;
using tallow_test::run_program;
using tallow_test::RunResult;
using tallow_test::TempDir;

std::string fixture(const std::string &name) {
  return std::string(TALLOW_FIXTURES) + "/fuzz/" + name;
}

// A NUL byte right after the version word ends the word, as it ends the
// text that the header test compares: the header is the binary one.
TEST(FuzzRegressions, NulAfterTheVersionWordOfABinaryExampleFile) {
  const std::string path = fixture("nul_after_version.bin");
  EXPECT_EQ(ORVL_documents_isbinary(path.c_str()), 1);
  TempDir dir;
  const RunResult r = run_program("tallow_convert", {"--to", "text", path, dir.file("out.dat")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir.file("out.dat")), "-1 qid:4 3:5.000000e-01\n");
}

// The same for the model header: the version is V5.00 and the text body follows.
TEST(FuzzRegressions, NulAfterTheVersionWordOfATextModelFile) {
  const std::string path = fixture("nul_after_version.mod");
  TempDir dir;
  const RunResult r = run_program("tallow_convert", {"--to", "text", path, dir.file("out.mod")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string expected = read_file(path);
  expected.erase(expected.find('\0'), 1);  // the writer's header line has no NUL
  EXPECT_EQ(read_file(dir.file("out.mod")), expected);
}

// A -u text that begins with a NUL byte is an empty text. Whatever the
// reader makes of it, a model it accepts must be one that the writer can
// write again; a model it cannot accept is reported against the file read,
// not against the file that was to be written.
TEST(FuzzRegressions, ParamUThatBeginsWithNul) {
  const std::string path = fixture("nul_first_in_param_u.mod");
  TempDir dir;
  const RunResult r = run_program("tallow_convert", {"--to", "text", path, dir.file("out.mod")});
  if (r.status == 0) {
    const RunResult again =
        run_program("tallow_convert", {"--to", "text", dir.file("out.mod"), dir.file("again.mod")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(dir.file("again.mod")), read_file(dir.file("out.mod")));
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(path + ": ", 0), 0u) << r.err;
  }
}

}  // namespace
