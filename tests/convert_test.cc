// tallow_convert end to end: which form it writes, round trips that give back
// the same bytes where both forms hold the values exactly, inputs that are
// not regular files, the library's errors and the usage errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using tallow_test::encode;
using tallow_test::Example;
using tallow_test::kBinaryExampleHeader;
using tallow_test::read_file;
using tallow_test::run_program;
using tallow_test::run_shell;
using tallow_test::RunResult;
using tallow_test::shell_quoted;
using tallow_test::TempDir;
using tallow_test::write_file;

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
  m +=
      b +
      " # negative of threshold b (i.e. -b), each following line is a SV (starting with alpha*y)\n";
  for (const std::string &sv : svs) m += sv + "\n";
  return m;
}

const std::string kModel = text_model(
    2, "-0.375",
    {"0.10000000000000000555111512312578 1:0.5 4:-3 9:0.0009765625 ", "-2 ", "1.5 2:1024 3:0.25 "});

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
  const std::string examples =
      file("train.dat", "+1 1:1 2:0.5\n-1 2:1 3:2\n+1 1:2 3:-1\n-1 1:-1\n");
  const std::string model = dir.file("rule.mod");
  ASSERT_EQ(run_program("tallow_fit", {examples, model, "5"}).status, 0);
  convert(model, dir.file("rule.bmod"));
  EXPECT_EQ(convert(dir.file("rule.bmod"), dir.file("rule2.mod")), read_file(model));
}

TEST_F(ConvertTest, InputThatIsNotARegularFileIsReadOnceAsAnExampleFile) {
  const std::string input = file("in.dat", kExamples);
  const std::string expected = convert(input, dir.file("regular.bin"));
  const std::string program = shell_quoted(tallow_test::program_path("tallow_convert"));
  auto r = run_shell(std::string("cat ") + shell_quoted(input) + " | " + program + " /dev/stdin " +
                     shell_quoted(dir.file("piped.bin")));
  expect_success(r);
  EXPECT_EQ(read_file(dir.file("piped.bin")), expected);

  // A binary example set through a pipe: its form is still recognised.
  r = run_shell(program + " <(cat " + shell_quoted(dir.file("regular.bin")) + ") " +
                shell_quoted(dir.file("piped.dat")));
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
      {"support vector count below 1",
       "Orvalinde Version V5.00\n0\n1\n1\n0\n0\nempty#\n0\n0\n-2147483648\n0\n", false,
       "bad: the number of support vectors plus 1 is -2147483648, below 1\n"},
      // A damaged model is not written out as if it were whole.
      {"model pair that does not parse",
       "Orvalinde Version V5.00\n0\n1\n1\n0\n0\nempty#\n2\n2\n2\n0\n1 1:1 2:x \n", false,
       "Parsing error while reading model!: Invalid argument\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir.file("bad");
    if (!c.missing) write_file(input, c.content);
    auto r =
        run_program("tallow_convert", {c.missing ? dir.file("absent") : input, dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
  }

  auto r = run_program("tallow_convert", {file("ok.dat", kExamples), dir.file("no/such/dir/out")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir.file("no/such/dir/out")), std::string::npos) << r.err;
}

// A binary set that the text form cannot hold, or that no form can hold
// whole, is refused before anything is written: the first such example is
// named, counted from 0.
TEST_F(ConvertTest, BinarySetsThatTextWouldNotGiveBackAreRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const double nan = std::nan("");
  const Example good{1.0, 0, 1.0, {{1, 0.5f}, {99999999, 2.0f}, {0, 0.0f}}};
  struct Case {
    const char *name;
    Example bad;
    const char *message;  // why, after "cannot be written as text that reads back the same: "
    bool binary_too;      // refused with --to binary as well, with the message alone
  };
  const std::vector<Case> cases = {
      {"features out of order",
       {1.0, 0, 1.0, {{2, 1}, {9, 1}, {3, 1}, {0, 0}}},
       "its features are not in increasing order (9 then 3)",
       false},
      {"a feature twice",
       {1.0, 0, 1.0, {{4, 1}, {4, 2}, {0, 0}}},
       "feature 4 appears twice",
       false},
      {"a negative feature",
       {1.0, 0, 1.0, {{-3, 1}, {2, 1}, {0, 0}}},
       "feature -3 is below 1",
       false},
      {"feature above the limit",
       {1.0, 0, 1.0, {{100000000, 1}, {0, 0}}},
       "feature 100000000 is above 99999999",
       false},
      {"NaN label", {nan, 0, 1.0, {{1, 1}, {0, 0}}}, "its label is not finite", false},
      {"infinite label", {-HUGE_VAL, 0, 1.0, {{0, 0}}}, "its label is not finite", false},
      {"NaN cost", {1.0, 0, nan, {{1, 1}, {0, 0}}}, "its cost is not finite", false},
      {"infinite value",
       {1.0, 0, 1.0, {{1, 1}, {5, -inf}, {0, 0}}},
       "the value of feature 5 is not finite",
       false},
      {"terminator inside the list",
       {-1.0, 0, 1.0, {{1, 1}, {0, 0}, {7, 3}, {0, 0}}},
       "has a terminating pair (feature 0) inside its feature list, after 1 of its 3 pairs; the "
       "pairs "
       "behind it would be lost",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The bad example second, and last: its list ends where the file ends.
    const std::string input = file("in.bin", encode({good, c.bad}));
    for (const char *form : {"text", "binary"}) {
      SCOPED_TRACE(form);
      const std::string out = dir.file(std::string("out.") + form);
      std::remove(out.c_str());
      auto r = run_program("tallow_convert", {"--to", form, input, out});
      if (std::string(form) == "binary" && !c.binary_too) {
        expect_success(r);
        continue;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      const std::string why =
          c.binary_too
              ? c.message
              : std::string("cannot be written as text that reads back the same: ") + c.message;
      EXPECT_EQ(r.err, input + ": example 1 (counted from 0) " + why + "\n");
      EXPECT_FALSE(std::ifstream(out).good()) << "nothing may be written";
    }
  }
  // The terminator test does not depend on the list being the file's last.
  const std::string inside =
      file("inside.bin", encode({{1.0, 0, 1.0, {{1, 1}, {0, 0}, {2, 1}, {0, 0}}}, good}));
  auto r = run_program("tallow_convert", {inside, dir.file("inside.dat")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("example 0 (counted from 0) has a terminating pair"), std::string::npos)
      << r.err;

  // The limits themselves are fine: feature 99,999,999, and every finite number.
  convert(file("ok.bin", encode({good, {-2.5, 0, 1e300, {{3, -1e-30f}, {0, 0}}}})),
          dir.file("ok.dat"));
  EXPECT_EQ(read_file(dir.file("ok.dat")),
            "+1 1:5.000000e-01 99999999:2.000000e+00\n"
            "-2.50000000 cost:1.000000e+300 3:-1.000000e-30\n");
}

// "-" is standard input for INPUT and standard output for OUTPUT; what goes
// to standard output reaches it as it is opened (here: for appending).
TEST_F(ConvertTest, DashIsStandardInputAndOutput) {
  const std::string examples = file("in.dat", kExamples);
  const std::string binary = convert(examples, dir.file("a.bin"));
  const std::string model = file("in.mod", kModel);
  const std::string binary_model = convert(model, dir.file("a.bmod"));
  const std::string as_text = convert(dir.file("a.bin"), dir.file("a.dat"));
  struct Case {
    const char *name;
    std::string input;  // standard input
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"examples in", kExamples, {"-", dir.file("b.bin")}, binary},
      {"binary examples in", binary, {"-", dir.file("b.dat")}, as_text},
      {"model in", kModel, {"-", dir.file("b.bmod")}, binary_model},
      {"binary model in", binary_model, {"--to", "text", "-", dir.file("b.mod")}, kModel},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_success(run_program("tallow_convert", c.args, c.input));
    EXPECT_EQ(read_file(c.args.back()), c.expected);
    // The same to standard output.
    std::vector<std::string> to_stdout = c.args;
    to_stdout.back() = "-";
    auto r = run_program("tallow_convert", to_stdout, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.expected);
  }

  const std::string program = shell_quoted(tallow_test::program_path("tallow_convert"));
  const std::string appended = dir.file("appended");
  write_file(appended, "before\n");
  expect_success(
      run_shell(program + " " + shell_quoted(model) + " - >> " + shell_quoted(appended)));
  EXPECT_EQ(read_file(appended), "before\n" + binary_model);

  auto r = run_program("tallow_convert", {"-", "/dev/full"}, kExamples);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
  r = run_shell(program + " " + shell_quoted(examples) + " - > /dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "standard output: No space left on device\n");
  r = run_program("tallow_convert", {"-", dir.file("c.bin")}, "+1 1:1\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Parsing error in line 1!"), std::string::npos) << r.out;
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

TEST_F(ConvertTest, HelpAndVersionGoToStandardOutput) {
  for (const char *help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    auto r = run_program("tallow_convert", {help});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("usage: tallow_convert [--to text|binary] INPUT OUTPUT"),
              std::string::npos);
  }
  auto r = run_program("tallow_convert", {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "tallow_convert 1.0.0\n");

  r = run_program("tallow_convert", {"-x", "a", "b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("tallow_convert: unknown option -x\n", 0), 0u) << r.err;
}

}  // namespace
