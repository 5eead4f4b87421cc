// tallow_convert end to end: which form it writes, round trips that give back
// the same bytes where both forms hold the values exactly, inputs that are
// not regular files, the library's errors and the usage errors.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using tallow_test::read_file;
using tallow_test::run_program;
using tallow_test::run_shell;
using tallow_test::RunResult;
using tallow_test::TempDir;
using tallow_test::write_file;

const std::string kBinaryExampleHeader = "ORVL Binary Version V5.00\n";
const std::string kBinaryModelHeader = "Orvalinde Version V5.00-binary\n";

// Every value here is exact in float32 and in the text writers' digits
// ("%.6e" for example values, "%.8g" for model values), so both forms hold
// the same numbers.
const char *const kExamples =
    "+1 qid:3 1:0.5 3:2 # a comment\n"
    "-1 cost:2.5 2:-1.25 7:1e-05\n"
    "0.75 1:4 2:0.125 3:-8 4:1024\n"
    "# a comment line\n"
    "-1\n";

// A model as the text writer writes it: line for line, blank for blank.
std::string text_model(int kernel_type, const std::string &b, const std::vector<std::string> &svs) {
  std::string m = "Orvalinde Version V5.00\n";
  m += std::to_string(kernel_type) + " # kernel type\n";
  m += "3 # kernel parameter -d \n";
  m += "0.5 # kernel parameter -g \n";
  m += "1.25 # kernel parameter -s \n";
  m += "-2 # kernel parameter -r \n";
  m += "empty# kernel parameter -u \n";
  m += "9 # highest feature index \n";
  m += "40 # number of training documents \n";
  m += std::to_string(svs.size() + 1) + " # number of support vectors plus 1 \n";
  m += b + " # negative of threshold b (i.e. -b), each following line is a SV (starting with alpha*y)\n";
  for (const std::string &sv : svs) m += sv + "\n";
  return m;
}

const std::string kModel = text_model(
    2, "-0.375", {"0.10000000000000000555111512312578 1:0.5 4:-3 9:0.0009765625 ", "-2 ", "1.5 2:1024 3:0.25 "});

std::string quoted(const std::string &path) {
  std::string q = "'";
  q += path;
  q += '\'';
  return q;
}

void expect_success(const RunResult &r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // silent on success
  EXPECT_EQ(r.err, "");
}

class ConvertTest : public ::testing::Test {
 protected:
  // Converts `from` into `to` with the extra arguments and returns the output's bytes.
  std::string convert(const std::string &from, const std::string &to,
                      std::vector<std::string> extra = {}) {
    extra.push_back(from);
    extra.push_back(to);
    expect_success(run_program("tallow_convert", extra));
    return read_file(to);
  }

  std::string file(const std::string &name, const std::string &content) {
    write_file(dir.file(name), content);
    return dir.file(name);
  }

  TempDir dir;
};

TEST_F(ConvertTest, TextExamplesBecomeBinaryAndComeBackAsTheTextWriterWritesThem) {
  const std::string input = file("in.dat", kExamples);
  const std::string binary = convert(input, dir.file("a.bin"));
  EXPECT_EQ(binary.substr(0, kBinaryExampleHeader.size()), kBinaryExampleHeader);
  // 4 examples (the comment line holds none) with 3, 3, 5 and 1 pairs.
  EXPECT_EQ(binary.size(), 30u + 24u * 4u + 8u * 12u);

  const std::string back = convert(dir.file("a.bin"), dir.file("b.dat"));
  const std::string rewritten = convert(input, dir.file("c.dat"), {"--to", "text"});
  EXPECT_EQ(back, rewritten);
  EXPECT_EQ(rewritten,
            "+1 qid:3 1:5.000000e-01 3:2.000000e+00\n"
            "-1 cost:2.500000e+00 2:-1.250000e+00 7:1.000000e-05\n"
            "0.75000000 1:4.000000e+00 2:1.250000e-01 3:-8.000000e+00 4:1.024000e+03\n"
            "-1\n");

  // Binary to text to binary: the same bytes, as every value survives the text.
  EXPECT_EQ(convert(dir.file("b.dat"), dir.file("d.bin")), binary);
  // --to names the form the input is already in: rewritten in it.
  EXPECT_EQ(convert(dir.file("a.bin"), dir.file("e.bin"), {"--to=binary"}), binary);
}

TEST_F(ConvertTest, EmptyExampleFileBecomesAnEmptyBinarySet) {
  const std::string binary = convert(file("empty.dat", ""), dir.file("empty.bin"));
  EXPECT_EQ(binary, kBinaryExampleHeader + std::string(4, '\0'));
  EXPECT_EQ(convert(dir.file("empty.bin"), dir.file("empty2.dat")), "");
}

TEST_F(ConvertTest, TextModelBecomesBinaryAndComesBackByteForByte) {
  const std::string input = file("in.mod", kModel);
  const std::string binary = convert(input, dir.file("a.bmod"));
  EXPECT_EQ(binary.substr(0, kBinaryModelHeader.size()), kBinaryModelHeader);
  // sv_count 4, lists of 3, 0 and 2 pairs plus a terminator each.
  EXPECT_EQ(binary.size(), 31u + 92u + 20u * 4u + 8u * 8u);

  EXPECT_EQ(convert(dir.file("a.bmod"), dir.file("b.mod")), kModel);
  EXPECT_EQ(convert(dir.file("b.mod"), dir.file("c.bmod")), binary);
  EXPECT_EQ(convert(input, dir.file("d.mod"), {"--to", "text"}), kModel);
  EXPECT_EQ(convert(dir.file("a.bmod"), dir.file("e.bmod"), {"--to", "binary"}), binary);
}

TEST_F(ConvertTest, ModelThatTheTrainerWroteRoundTrips) {
  const std::string examples = file("train.dat", "+1 1:1 2:0.5\n-1 2:1 3:2\n+1 1:2 3:-1\n-1 1:-1\n");
  const std::string model = dir.file("rule.mod");
  ASSERT_EQ(run_program("tallow_fit", {examples, model, "5"}).status, 0);
  convert(model, dir.file("rule.bmod"));
  EXPECT_EQ(convert(dir.file("rule.bmod"), dir.file("rule2.mod")), read_file(model));
}

TEST_F(ConvertTest, InputThatIsNotARegularFileIsReadOnceAsAnExampleFile) {
  const std::string input = file("in.dat", kExamples);
  const std::string expected = convert(input, dir.file("regular.bin"));
  const std::string program = quoted(tallow_test::program_path("tallow_convert"));
  auto r = run_shell(std::string("cat ") + quoted(input) + " | " + program + " /dev/stdin " +
                     quoted(dir.file("piped.bin")));
  expect_success(r);
  EXPECT_EQ(read_file(dir.file("piped.bin")), expected);

  // A binary example set through a pipe: its form is still recognised.
  r = run_shell(program + " <(cat " + quoted(dir.file("regular.bin")) + ") " +
                quoted(dir.file("piped.dat")));
  expect_success(r);
  EXPECT_EQ(read_file(dir.file("piped.dat")), convert(input, dir.file("c.dat"), {"--to", "text"}));
}

TEST_F(ConvertTest, LibraryErrorsEndWithStatusOne) {
  struct Case {
    const char *name;
    std::string content;  // written to the input file unless `missing`
    bool missing;
    const char *message;  // part of standard error
  };
  const std::vector<Case> cases = {
      {"missing input", "", true, "No such file or directory"},
      {"model of another version", "Orvalinde Version V4.00\n0 # kernel type\n", false,
       "Version of model-file does not match"},
      {"broken example line", "+1 1:0.5\nnonsense 1:2\n", false, ""},
      {"features out of order", "+1 3:1 2:1\n", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir.file("bad");
    if (!c.missing) write_file(input, c.content);
    auto r = run_program("tallow_convert", {c.missing ? dir.file("absent") : input, dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }

  auto r = run_program("tallow_convert", {file("ok.dat", kExamples), dir.file("no/such/dir/out")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir.file("no/such/dir/out")), std::string::npos) << r.err;
}

TEST_F(ConvertTest, UsageErrorsPrintTheUsageOnStandardErrorWithStatusTwo) {
  const std::string in = file("in.dat", kExamples);
  const std::string out = dir.file("out");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {in},
      {in, out, out},
      {"--to", "ascii", in, out},
      {"--to=", in, out},
      {in, out, "--to"},
      {"--from", "text", in, out},
      {"-x", in, out},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run_program("tallow_convert", args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: tallow_convert"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::ifstream(out).good()) << "no output may be written on a usage error";
}

TEST_F(ConvertTest, HelpGoesToStandardOutput) {
  auto r = run_program("tallow_convert", {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("usage: tallow_convert [--to text|binary] INPUT OUTPUT"), std::string::npos);
}

}  // namespace
