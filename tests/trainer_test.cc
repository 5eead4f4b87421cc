// tallow_fit end to end: the command line, the report lines, the model file
// byte for byte, the failures, reading from a pipe, and agreement with the
// plain merge-walk perceptron of reference_training on generated example sets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fileio.h"
#include "reference_training.h"
#include "test_support.h"

namespace {

using tallow_test::program_path;
using tallow_test::read_file;
using tallow_test::run_program;
using tallow_test::run_shell;
using tallow_test::RunResult;
using tallow_test::shell_quoted;
using tallow_test::TempDir;
using tallow_test::trainer_model_text;
using tallow_test::write_file;

const std::string kFixtures = std::string(TALLOW_FIXTURES) + "/text/";

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// --- the reference ------------------------------------------------------

struct Pair {
  int32_t feature;
  float value;
};

struct RefExample {
  double label;
  std::vector<Pair> pairs;  // strictly increasing features, then no terminator
};

struct RefRun {
  std::string out;
  std::string model;
};

RefRun reference(const std::vector<RefExample> &set, int64_t passes) {
  std::vector<tallow_test::TrainingExample> examples;
  for (const RefExample &e : set) {
    tallow_test::TrainingExample t{e.label, {}};
    for (const Pair &p : e.pairs) t.list.push_back(FeaturePair{p.feature, p.value});
    t.list.push_back(FeaturePair{0, 0.0f});
    examples.push_back(std::move(t));
  }
  const tallow_test::TrainingOutcome outcome = tallow_test::reference_training(examples, passes);
  return RefRun{outcome.report, outcome.model};
}

// --- generated example sets ---------------------------------------------

struct Generated {
  std::string text;
  std::vector<RefExample> examples;
};

struct Shape {
  int examples;
  int highest;       // feature numbers 1..highest
  double density;    // chance of each feature
  bool odd_labels;   // also labels 0, 0.5, 0.3, -2, -1.7, 3, -0.1
  bool wide_values;  // values over many magnitudes
};

Generated generate(uint64_t seed, const Shape &s) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> small(-9, 9), kind(0, 9);
  Generated g;
  for (int i = 0; i < s.examples; ++i) {
    if (kind(rng) == 0) g.text += "# a skipped line\n";
    std::string label_text;
    const int k = kind(rng);
    if (s.odd_labels && k == 0)
      label_text = "0";
    else if (s.odd_labels && k == 1)
      label_text = (i % 2 ? "0.5" : "0.3");
    else if (s.odd_labels && k == 2)
      label_text = (i % 2 ? "-2" : "-1.7");
    else if (s.odd_labels && k == 3)
      label_text = (i % 2 ? "3" : "-0.1");
    else
      label_text = unit(rng) < 0.5 ? (k % 2 ? "+1" : "1") : (k % 2 ? "-1" : "-1.0");
    RefExample e;
    e.label = std::strtod(label_text.c_str(), nullptr);
    std::string line = label_text;
    if (kind(rng) == 0) line += " qid:" + std::to_string(small(rng) + 10);
    for (int f = 1; f <= s.highest; ++f) {
      if (unit(rng) >= s.density) continue;
      char v[64];
      if (s.wide_values) {
        std::snprintf(v, sizeof v, "%.6g", (unit(rng) - 0.5) * std::pow(10.0, small(rng) / 3));
      } else if (kind(rng) < 5) {
        std::snprintf(v, sizeof v, "%d", small(rng));
      } else {
        std::snprintf(v, sizeof v, "%.3f", (unit(rng) - 0.5) * 8.0);
      }
      line += ' ';
      line += std::to_string(f);
      line += ':';
      line += v;
      e.pairs.push_back(Pair{f, static_cast<float>(std::strtod(v, nullptr))});
    }
    if (kind(rng) == 0) line += " cost:" + std::to_string(kind(rng) + 1);
    if (kind(rng) == 0) line += " # a comment";
    g.text += line + "\n";
    g.examples.push_back(e);
  }
  return g;
}

// --- running the program ------------------------------------------------

struct Fit {
  RunResult run;
  std::string model;
  bool model_exists = false;
};

// tallow_fit on the file, writing a model into a fresh directory. With a
// `prefix` (environment settings, or a command such as taskset that runs the
// rest) the command line goes through the shell.
Fit fit_file(const std::string &examples, const std::string &iterations,
             const std::string &prefix = "") {
  TempDir dir;
  Fit f;
  if (prefix.empty()) {
    f.run = run_program("tallow_fit", {examples, dir.file("m.mod"), iterations});
  } else {
    f.run = run_shell(prefix + " " + shell_quoted(program_path("tallow_fit")) + " " +
                      shell_quoted(examples) + " " + shell_quoted(dir.file("m.mod")) + " " +
                      iterations);
  }
  f.model_exists = exists(dir.file("m.mod"));
  f.model = read_file(dir.file("m.mod"));
  return f;
}

Fit fit_text(const std::string &content, const std::string &iterations,
             const std::string &prefix = "") {
  TempDir dir;
  write_file(dir.file("ex.dat"), content);
  return fit_file(dir.file("ex.dat"), iterations, prefix);
}

void expect_success(const Fit &f, const RefRun &want, const std::string &what) {
  EXPECT_EQ(f.run.status, 0) << what;
  EXPECT_TRUE(f.model_exists) << what;
  EXPECT_EQ(f.run.err, "") << what;
  EXPECT_EQ(f.run.out, want.out) << what;
  EXPECT_EQ(f.model, want.model) << what;
}

// --- the command line ---------------------------------------------------

std::string usage(const std::string &name) {
  return "\ntallow_fit learner\n"
         "   usage: " +
         name +
         " example_file model_file iterations\n\n"
         "Arguments:\n"
         "         example_file -> file with training data.\n"
         "         model_file   -> file to store learned decision rule in.\n"
         "         iterations   -> number of iterations to run for.\n";
}

TEST(Trainer, UsageForAnyOtherNumberOfArguments) {
  TempDir dir;
  const std::string data = dir.file("ex.dat"), model = dir.file("m.mod");
  write_file(data, "1 1:1\n");
  const std::vector<std::vector<std::string>> argument_lists = {
      {}, {data}, {data, model}, {data, model, "1", "extra"}, {"missing", "m", "1", "x", "y"}};
  for (const auto &args : argument_lists) {
    RunResult r = run_program("tallow_fit", args);
    EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    EXPECT_EQ(r.out, usage(program_path("tallow_fit"))) << args.size() << " arguments";
    EXPECT_EQ(r.err, "") << args.size() << " arguments";
    EXPECT_FALSE(exists(model)) << args.size() << " arguments";
  }
  // The name is the one the program was started by.
  RunResult r =
      run_shell("cd " + shell_quoted(TALLOW_BIN_DIR) + " && exec -a my_name ./tallow_fit a b");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, usage("my_name"));
}

// A set on which no two of the pass counts used below give the same result.
Generated iteration_set() { return generate(4242, Shape{24, 6, 0.6, false, false}); }

struct IterationCase {
  const char *argument;
  int passes;
};

const IterationCase kIterationCases[] = {
    {"1", 1},          {"3", 3},      {"0x10", 16}, {"0X1f", 31},      {"010", 8},
    {"08", 0},         {"12abc", 12}, {"3.7", 3},   {"4294967297", 1}, {"-5", 0},
    {"2147483648", 0}, {"", 1},       {"  ", 1},    {"0", 0},          {"+2", 2},
    {" \t7", 7},       {"+", 1},      {"-", 1},     {"-0x10", 0},      {"4294967312", 16},
    {"0x", 0},         {"019", 1},
};

TEST(Trainer, IterationCount) {
  const Generated g = iteration_set();
  std::set<std::string> distinct;
  std::set<int> counts;
  for (const IterationCase &c : kIterationCases) counts.insert(c.passes);
  for (int passes : counts) distinct.insert(reference(g.examples, passes).model);
  ASSERT_EQ(distinct.size(), counts.size()) << "the set must tell the pass counts apart";

  TempDir dir;
  write_file(dir.file("ex.dat"), g.text);
  for (const IterationCase &c : kIterationCases) {
    Fit f = fit_file(dir.file("ex.dat"), c.argument);
    expect_success(f, reference(g.examples, c.passes),
                   std::string("argument '") + c.argument + "'");
  }
}

TEST(Trainer, IterationCountThatDoesNotParse) {
  TempDir dir;
  const std::string missing = dir.file("missing.dat"), model = dir.file("m.mod");
  for (const char *argument : {"abc", "-x", "+ 1", "x5", ".5", "- 1", "+-1", " q"}) {
    RunResult r = run_program("tallow_fit", {missing, model, argument});
    EXPECT_EQ(r.status, 1) << argument;
    EXPECT_EQ(r.out, "") << argument;
    // Only the iteration message: the example file is not opened.
    EXPECT_EQ(r.err, std::string("Error: Can't parse number of iterations '") + argument + "'\n");
    EXPECT_FALSE(exists(model)) << argument;
  }
}

// --- report lines and model file ----------------------------------------

TEST(Trainer, TheTwoExampleCase) {
  Fit f = fit_file(kFixtures + "two_examples.dat", "1");
  EXPECT_EQ(f.run.status, 0);
  EXPECT_EQ(f.run.err, "");
  EXPECT_EQ(f.run.out, read_file(kFixtures + "two_examples.out"));
  EXPECT_EQ(f.model, read_file(kFixtures + "two_examples.mod"));
  const RefRun want = reference({{1.0, {{1, 1.0f}}}, {-1.0, {{2, 1.0f}}}}, 1);
  EXPECT_EQ(f.run.out, want.out);
  EXPECT_EQ(f.model, want.model);
}

struct ExactRun {
  const char *name;
  std::string content;
  const char *iterations;
  std::string out;
  std::string model;
};

const std::vector<ExactRun> kExactRuns = {
    {"no passes", "1 1:1.0\n-1 2:1.0\n", "0",
     "2 Documents in train set.\nValue of R is:  1.00\nResult has training error: 100.00%\n",
     trainer_model_text(2, 2, "0", "")},
    {"negative passes", "1 1:1.0\n-1 2:1.0\n", "-3",
     "2 Documents in train set.\nValue of R is:  1.00\nResult has training error: 100.00%\n",
     trainer_model_text(2, 2, "0", "")},
    {"label 0 is always an error and changes nothing", "0 1:1\n1 2:1\n", "3",
     "2 Documents in train set.\nValue of R is:  1.00\nResult has training error: 50.00%\n",
     trainer_model_text(2, 2, "-1", "2:1 ")},
    {"examples without features", "1\n-1\n1 qid:3\n", "5",
     "3 Documents in train set.\nValue of R is:  0.00\nResult has training error: 100.00%\n",
     trainer_model_text(0, 3, "0", "")},
    {"empty set", "", "4",
     "0 Documents in train set.\nValue of R is:  0.00\nResult has training error:   NaN%\n",
     trainer_model_text(0, 0, "0", "")},
    {"comment lines only", "# nothing\n# at all\n", "1",
     "0 Documents in train set.\nValue of R is:  0.00\nResult has training error:   NaN%\n",
     trainer_model_text(0, 0, "0", "")},
    {"R of 3-4-5", "1 2:3 7:4\n-1 1:1\n", "1",
     "2 Documents in train set.\nValue of R is:  5.00\nResult has training error:  0.00%\n",
     // +1: t = 0, w2 = 3, w7 = 4, b = 25; -1: t = -25, w1 = -1, b = 0.
     trainer_model_text(7, 2, "0", "1:-1 2:3 7:4 ")},
    {"R wider than five columns", "1 1:12345\n", "1",
     "1 Documents in train set.\nValue of R is: 12345.00\nResult has training error:  0.00%\n",
     // b = 12345 * 12345 = 152399025, an exact tie at 8 digits: to even.
     trainer_model_text(1, 1, "-1.5239902e+08", "1:12345 ")},
};

TEST(Trainer, ExactRuns) {
  for (const ExactRun &e : kExactRuns) {
    Fit f = fit_text(e.content, e.iterations);
    EXPECT_EQ(f.run.status, 0) << e.name;
    EXPECT_EQ(f.run.err, "") << e.name;
    EXPECT_EQ(f.run.out, e.out) << e.name;
    EXPECT_EQ(f.model, e.model) << e.name;
  }
}

TEST(Trainer, ModelFileThatCannotBeWritten) {
  TempDir dir;
  write_file(dir.file("ex.dat"), "1 1:1.0\n-1 2:1.0\n");
  const std::string report = read_file(kFixtures + "two_examples.out");
  for (const std::string &model :
       {dir.file("no/such/dir/m.mod"), std::string("/dev/full"), dir.path()}) {
    RunResult r = run_program("tallow_fit", {dir.file("ex.dat"), model, "1"});
    EXPECT_EQ(r.status, 1) << model;
    EXPECT_EQ(r.out, report) << model << ": the three lines come first";
    EXPECT_EQ(r.err.substr(0, model.size() + 2), model + ": ") << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

TEST(Trainer, ExampleFileThatCannotBeRead) {
  TempDir dir;
  // A directory opens but cannot be read.
  RunResult r = run_program("tallow_fit", {dir.path(), dir.file("m.mod"), "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, dir.path().size() + 2), dir.path() + ": ") << r.err;
  EXPECT_FALSE(exists(dir.file("m.mod")));
}

// perror with an empty name still prints the system text (with or without
// the ": " before it); an error never ends the process silently.
bool empty_name_perror(const std::string &err, int error_number) {
  const std::string text = std::string(std::strerror(error_number)) + "\n";
  return err == text || err == ": " + text;
}

TEST(Trainer, EmptyFileNames) {
  TempDir dir;
  RunResult r = run_program("tallow_fit", {"", dir.file("m.mod"), "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(empty_name_perror(r.err, ENOENT)) << "stderr: '" << r.err << "'";
  EXPECT_FALSE(exists(dir.file("m.mod")));

  write_file(dir.file("ex.dat"), "1 1:1.0\n-1 2:1.0\n");
  r = run_program("tallow_fit", {dir.file("ex.dat"), "", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, read_file(kFixtures + "two_examples.out"));
  EXPECT_TRUE(empty_name_perror(r.err, ENOENT)) << "stderr: '" << r.err << "'";
}

TEST(Trainer, ReadsFromPipes) {
  const Generated g = generate(77, Shape{3000, 40, 0.2, true, false});
  TempDir dir;
  write_file(dir.file("ex.dat"), g.text);
  const RefRun want = reference(g.examples, 3);
  Fit from_file = fit_file(dir.file("ex.dat"), "3");
  expect_success(from_file, want, "from the file");

  const std::string bin = shell_quoted(program_path("tallow_fit"));
  const std::string substituted = dir.file("sub.mod"), piped = dir.file("pipe.mod");
  RunResult r = run_shell(bin + " <(cat " + shell_quoted(dir.file("ex.dat")) + ") " +
                          shell_quoted(substituted) + " 3");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, want.out);
  EXPECT_EQ(read_file(substituted), want.model);

  r = run_shell("cat " + shell_quoted(dir.file("ex.dat")) + " | " + bin + " /dev/stdin " +
                shell_quoted(piped) + " 3");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, want.out);
  EXPECT_EQ(read_file(piped), want.model);
}

TEST(Trainer, ErrorFromAPipe) {
  TempDir dir;
  const std::string bin = shell_quoted(program_path("tallow_fit"));
  RunResult r = run_shell(bin + " <(printf '1 1:1\\n-1 3:1 2:1\\n') " +
                          shell_quoted(dir.file("m.mod")) + " 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Got 3 then 2\nLINE: -1 3:1 2:1\n\n");
  EXPECT_EQ(r.err.substr(0, 42), "Features must be in increasing order!!!\n: ");
  EXPECT_FALSE(exists(dir.file("m.mod")));
}

// --- agreement with the reference ---------------------------------------

struct RandomCase {
  uint64_t seed;
  Shape shape;
  int passes;
};

const RandomCase kRandomCases[] = {
    {1, {1, 3, 0.7, false, false}, 1},
    {2, {2, 2, 0.9, false, false}, 5},
    {3, {7, 5, 0.5, false, false}, 3},
    {4, {40, 10, 0.4, false, false}, 2},
    {5, {101, 20, 0.3, true, false}, 4},
    {6, {300, 30, 0.2, true, false}, 7},
    {7, {300, 8, 0.9, false, true}, 5},
    {8, {250, 40, 0.1, true, true}, 6},
    {9, {33, 1, 0.8, true, false}, 9},
    {10, {500, 60, 0.05, false, true}, 3},
    {11, {64, 12, 0.0, true, false}, 2},
    {12, {999, 25, 0.3, false, false}, 2},
    // Sets large enough that the radius and the error count are taken in parts.
    {13, {20000, 50, 0.1, true, false}, 2},
    {14, {9000, 8, 0.5, false, true}, 3},
    {15, {40000, 12, 0.3, false, false}, 1},
};

// Every generated set, trained with the prefix given to fit_text.
void expect_generated_sets_agree(const std::string &prefix) {
  for (const RandomCase &c : kRandomCases) {
    const Generated g = generate(c.seed, c.shape);
    Fit f = fit_text(g.text, std::to_string(c.passes), prefix);
    expect_success(f, reference(g.examples, c.passes), "seed " + std::to_string(c.seed));
  }
}

TEST(Trainer, AgreesWithTheMergeWalkOnGeneratedSets) { expect_generated_sets_agree(""); }

// Sets whose arithmetic reaches the edges: weights that overflow to Inf and
// then to NaN, subnormal values, labels other than +1 and -1.
struct ExtremeSet {
  const char *name;
  std::vector<std::string> lines;  // a label and feature:value pairs only
  int passes;
};

const std::vector<ExtremeSet> kExtremeSets = {
    {"weight overflows", {"2 1:3e38"}, 1},
    {"weights overflow both ways",
     {"2 1:3e38 2:1", "-2 1:3e38 2:-1", "1 2:1", "-1 1:1", "0.5 3:1"},
     4},
    // An infinite weight times a zero value: the product is not a number, and
    // such a t counts as no error.
    {"product that is not a number", {"2 1:3e38", "-1 1:0 2:1", "1 2:1", "-1 1:0"}, 3},
    {"subnormal values", {"1 1:1e-40 2:-3e-45", "-1 2:1e-41", "1 3:1e-38", "-1 1:7.00649e-46"}, 3},
    // Products that are all 0, from weights not yet trained or values of 0,
    // while b is 0 and while it is not.
    {"products that are all zero, no pass", {"1 1:0 2:1", "-1 3:2", "0.5 1:1"}, 0},
    {"products that are all zero",
     {"1 1:0 2:0", "-1 3:1", "1 1:0", "-1 1:0 2:0", "1 4:0", "-1 5:1 6:0", "1 6:1"},
     3},
    {"products that are all zero, some classified right",
     {"1 1:1", "1 2:0", "-1 3:1", "1 3:0 4:0", "1 5:1", "-1 3:0", "1 1:0 3:0"},
     2},
    {"labels other than one",
     {"0.5 1:1 2:2", "-2 2:1 3:1", "3 1:-1 3:0.25", "-0.125 1:4", "0 2:5"},
     6},
    // The spread of an estimate is its list's norm times the largest weight:
    // lists without pairs while every weight is 0 and while one is infinite
    // (a spread of 0 times infinity settles nothing), and an estimate that
    // ties with its spread. There, after the first two examples, weight 1 is
    // 2^51, weight 2 is -1 and b is 0: the third example's estimate, -1, is
    // exactly its spread, 1 * 2^51 * 2^-51, from 0, and the chain decides.
    {"lists without pairs", {"1", "-1 1:1", "1", "-1"}, 3},
    {"lists without pairs beside an infinite weight",
     {"2 1:3e38", "1", "-1 2:1", "1 2:1", "-1"},
     3},
    {"an estimate that ties with its spread",
     {"1 1:2251799813685248", "-1 2:1", "-1 2:1", "1 2:-1"},
     3},
    // After the first two examples weights 1 to 5 are 1 and b is 0 again (R
    // is 2^62, so R * R is exact). Then 2^60 + 1 + 1 - 2^60 - 1.5 is 0.5 in
    // extended precision, but -1.5 in double whether summed in order or
    // in lanes: the third example is classified correctly only by the
    // extended-precision sum.
    {"sums that cancel in double",
     {"1 1:1 2:1 3:1 4:1 5:1", "-1 6:1",
      "1 1:1152921504606846976 2:1 3:1 4:-1152921504606846976 5:-1.5",
      "-1 1:1152921504606846976 2:1 3:1 4:-1152921504606846976 5:-1.5", "1 7:4611686018427387904"},
     2},
    {"values that need extended precision",
     {"1 1:16777215 2:0.1", "-1 1:16777213 2:0.30000001", "1 2:1e-7 3:123456.79",
      "-1 1:0.33333334 3:-7"},
     8},
};

// The lines above hold nothing but numbers separated by blanks.
RefExample simple_line(const std::string &line) {
  RefExample e;
  char *p = nullptr;
  e.label = std::strtod(line.c_str(), &p);
  while (*p == ' ') {
    const long f = std::strtol(p + 1, &p, 10);
    const double v = std::strtod(p + 1, &p);  // behind the ':'
    e.pairs.push_back(Pair{static_cast<int32_t>(f), static_cast<float>(v)});
  }
  return e;
}

// Every set at the edges, trained with the prefix given to fit_text.
void expect_sets_at_the_edges_agree(const std::string &prefix) {
  for (const ExtremeSet &s : kExtremeSets) {
    std::string text;
    std::vector<RefExample> examples;
    for (const std::string &line : s.lines) {
      text += line;
      text += '\n';
      examples.push_back(simple_line(line));
    }
    Fit f = fit_text(text, std::to_string(s.passes), prefix);
    expect_success(f, reference(examples, s.passes), s.name);
  }
}

TEST(Trainer, AgreesWithTheMergeWalkAtTheEdges) { expect_sets_at_the_edges_agree(""); }

// --- threads -------------------------------------------------------------

// The same run under every thread setting: the reading, the radius, the
// set-up and the error count are split by the thread count, the results
// never.
TEST(Trainer, EveryThreadSettingGivesTheSameRun) {
  const Generated g = generate(21, Shape{40000, 12, 0.3, true, false});
  const RefRun want = reference(g.examples, 2);
  TempDir dir;
  write_file(dir.file("ex.dat"), g.text);
  std::vector<std::string> settings = {"TALLOW_THREADS=1", "TALLOW_THREADS=2", "TALLOW_THREADS=3",
                                       "TALLOW_THREADS=8", "TALLOW_THREADS=bad"};
  if (run_shell("taskset -c 0 true").status == 0) settings.push_back("taskset -c 0");
  for (const std::string &setting : settings) {
    expect_success(fit_file(dir.file("ex.dat"), "2", setting), want, setting);
  }
}

// --- a clean pass ends training --------------------------------------------

// Labels from a hidden integer rule, so the set is separable; the perceptron
// still makes mistakes for some passes before it gets there.
Generated separable(uint64_t seed, int examples) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> weight(-2, 2), value(1, 4), coin(0, 2);
  std::vector<int> rule(16);
  for (int &w : rule) w = weight(rng);
  Generated g;
  while (static_cast<int>(g.examples.size()) < examples) {
    RefExample e;
    std::string pairs;
    int score = rule[0];
    for (int f = 1; f < 16; ++f) {
      if (coin(rng) != 0) continue;
      const int v = value(rng);
      score += rule[static_cast<std::size_t>(f)] * v;
      e.pairs.push_back(Pair{f, static_cast<float>(v)});
      pairs += " " + std::to_string(f) + ":" + std::to_string(v);
    }
    if (score == 0) continue;
    e.label = score > 0 ? 1.0 : -1.0;
    g.text += (score > 0 ? "+1" : "-1") + pairs + "\n";
    g.examples.push_back(e);
  }
  return g;
}

TEST(Trainer, ACleanPassEndsTrainingWithTheModelOfTheFullCount) {
  for (uint64_t seed : {1u, 2u}) {
    const Generated g = separable(seed, 400);
    const RefRun full = reference(g.examples, 60);
    EXPECT_NE(reference(g.examples, 2).model, full.model)
        << "seed " << seed << ": separated too soon to show anything";
    // Separated after some passes; the rest change nothing.
    expect_success(fit_text(g.text, "60"), full, "seed " + std::to_string(seed) + ", 60 passes");
    // A count that would run for years ends as soon, with the model that a
    // thousand passes give.
    expect_success(fit_text(g.text, "1000000000"), reference(g.examples, 1000),
                   "seed " + std::to_string(seed) + ", 10^9 passes");
  }
}

// --- the estimate kernels --------------------------------------------------

// The tables above with the plain estimate kernel, which tallow_fit takes
// where the processor has no wider one, or when asked as here; with the
// default (the wider kernel where the processor has it) they run above.
const char *const kPlainKernel = "TALLOW_ESTIMATE=plain";

TEST(Trainer, ThePlainEstimateKernelAgreesWithTheMergeWalk) {
  expect_generated_sets_agree(kPlainKernel);
  expect_sets_at_the_edges_agree(kPlainKernel);
}

// A binary example file may hold lists in any order, which take the walk,
// beside plain lists long enough for every lane of either kernel, with
// values that cancel and that overflow the weights to Inf and then NaN.
TEST(Trainer, UnorderedBinaryListsWithEitherKernel) {
  std::mt19937_64 rng(77);
  std::uniform_int_distribution<int> feature(-3, 90), length(0, 37), pick(0, 9);
  std::vector<RefExample> examples;
  for (int i = 0; i < 600; ++i) {
    RefExample e;
    const int kind = pick(rng);
    e.label = kind < 4 ? 1.0 : kind < 8 ? -1.0 : kind == 8 ? 0.75 : -3.0;
    const int n = length(rng);
    int32_t f = 0;
    for (int k = 0; k < n; ++k) {
      if (i % 3 == 0) {
        f = feature(rng);  // any order, repeats, below 1 and beyond the rest
        if (f == 0) f = 1;
      } else {
        f += 1 + pick(rng) % 3;
      }
      const int v = pick(rng);
      const float value = v == 0   ? 3e38f
                          : v == 1 ? -3e38f
                          : v == 2 ? 1152921504606846976.0f
                          : v == 3 ? -1152921504606846976.0f
                                   : static_cast<float>(v - 6) / 4.0f;
      e.pairs.push_back(Pair{f, value});
    }
    examples.push_back(e);
  }
  // Highest feature number: what the last pair of each list says, as a
  // binary file gives it; one list ends with the largest.
  examples.push_back(RefExample{1.0, {{100, 1.0f}}});
  std::vector<std::vector<FeaturePair>> lists;
  std::vector<Document> docs;
  std::vector<double> labels;
  for (const RefExample &e : examples) {
    std::vector<FeaturePair> list;
    for (const Pair &p : e.pairs) list.push_back(FeaturePair{p.feature, p.value});
    list.push_back(FeaturePair{0, 0.0f});
    lists.push_back(std::move(list));
    labels.push_back(e.label);
  }
  for (auto &l : lists)
    docs.push_back(Document{static_cast<int32_t>(docs.size()), 0, 1.0, 0.0, l.data()});
  TempDir dir;
  ORVL_write_documents(dir.file("ex.bin").c_str(), docs.data(), labels.data(),
                       static_cast<int32_t>(docs.size()), 1);
  const RefRun want = reference(examples, 4);
  expect_success(fit_file(dir.file("ex.bin"), "4"), want, "default kernel");
  expect_success(fit_file(dir.file("ex.bin"), "4", kPlainKernel), want, "plain kernel");
}

// A label or a value that is NaN or infinite (a binary file can hold them)
// would train a rule of NaN: the first such example is named, counted from
// 0, before anything is trained or written. A cost is not used in training,
// and the pairs behind a list's first terminator are not in the list.
TEST(Trainer, LabelsAndValuesThatAreNotFiniteAreRefused) {
  const double nan = std::nan("");
  const float inf = std::numeric_limits<float>::infinity();
  const tallow_test::Example good{1.0, 0, 1.0, {{1, 0.5f}, {3, 2.0f}, {0, 0.0f}}};
  const tallow_test::Example other{-1.0, 0, 1.0, {{2, 1.0f}, {0, 0.0f}}};
  struct Case {
    const char *name;
    tallow_test::Example bad;
    const char *why;  // empty: trained
  };
  const std::vector<Case> cases = {
      {"NaN label", {nan, 0, 1.0, {{1, 1.0f}, {0, 0.0f}}}, "its label is not finite"},
      {"infinite label", {-HUGE_VAL, 0, 1.0, {{0, 0.0f}}}, "its label is not finite"},
      {"infinite value",
       {1.0, 0, 1.0, {{1, 1.0f}, {5, inf}, {7, std::nanf("")}, {0, 0.0f}}},
       "the value of feature 5 is not finite"},
      {"NaN value in a list out of order",
       {-1.0, 0, 1.0, {{9, 1.0f}, {2, std::nanf("")}, {0, 0.0f}}},
       "the value of feature 2 is not finite"},
      {"NaN cost", {1.0, 0, nan, {{1, 1.0f}, {0, 0.0f}}}, ""},
      {"NaN behind the terminator",
       {1.0, 0, 1.0, {{1, 1.0f}, {0, 0.0f}, {2, std::nanf("")}, {0, 0.0f}}},
       ""},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir.file("in.bin");
    write_file(input, tallow_test::encode({good, other, c.bad, good}));
    const Fit f = fit_file(input, "10");
    if (c.why[0] == '\0') {
      EXPECT_EQ(f.run.status, 0) << f.run.err;
      EXPECT_TRUE(f.model_exists);
      continue;
    }
    EXPECT_EQ(f.run.status, 1);
    EXPECT_EQ(f.run.out, "") << "no report line before the refusal";
    EXPECT_EQ(f.run.err,
              input + ": example 2 (counted from 0) cannot be trained on: " + c.why + "\n");
    EXPECT_FALSE(f.model_exists);
  }
}

}  // namespace
