// tallow_apply end to end: decision values of hand-computed models of every
// kernel type in both file forms, the summary and its counting rules, the
// folded linear rule against the sum over support vectors, agreement with
// the trainer's error count, and the errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using tallow_test::capture;
using tallow_test::capture_with_address_space;
using tallow_test::kAddressSanitizer;
using tallow_test::program_path;
using tallow_test::read_file;
using tallow_test::run_program;
using tallow_test::run_shell;
using tallow_test::RunResult;
using tallow_test::shell_quoted;
using tallow_test::TempDir;
using tallow_test::write_file;

struct Kernel {
  int type = 0;
  int d = 1;
  std::string g = "1", s = "0", r = "0";
};

// A text model file as the writer lays it out; each support vector is
// "alpha f:v f:v ...".
std::string text_model(const Kernel &k, const std::string &b, const std::vector<std::string> &svs) {
  std::string m = "Orvalinde Version V5.00\n";
  m += std::to_string(k.type) + " # kernel type\n";
  m += std::to_string(k.d) + " # kernel parameter -d \n";
  m += k.g + " # kernel parameter -g \n";
  m += k.s + " # kernel parameter -s \n";
  m += k.r + " # kernel parameter -r \n";
  m += "empty# kernel parameter -u \n";
  m += "0 # highest feature index \n";
  m += "0 # number of training documents \n";
  m += std::to_string(svs.size() + 1) + " # number of support vectors plus 1 \n";
  m +=
      b +
      " # negative of threshold b (i.e. -b), each following line is a SV (starting with alpha*y)\n";
  for (const std::string &sv : svs) m += sv + " \n";
  return m;
}

// Little-endian fields of the binary forms, for inputs the text forms cannot
// hold (values that are not finite, lists out of order).
using tallow_test::f32;
using tallow_test::f64;
using tallow_test::i32;
using tallow_test::le;

struct Pair {
  int32_t feature;
  float value;
};
using List = std::vector<Pair>;  // without the terminator

long double dot(const List &a, const List &b) {  // both in feature order
  long double sum = 0.0L;
  for (const Pair &p : a) {
    for (const Pair &q : b) {
      if (p.feature == q.feature) sum += static_cast<long double>(p.value) * q.value;
    }
  }
  return sum;
}

std::string encode_list(const List &l) {
  std::string s;
  for (const Pair &p : l) s += i32(p.feature) + f32(p.value);
  return s + i32(0) + f32(0.0f);
}

std::string binary_examples(const std::vector<double> &labels, const std::vector<List> &lists) {
  const int32_t n = static_cast<int32_t>(lists.size());
  std::string s = "ORVL Binary Version V5.00\n" + i32(n);
  for (const List &l : lists) s += i32(static_cast<int32_t>(l.size() + 1));
  for (double y : labels) s += f64(y);
  for (int32_t i = 0; i < n; ++i) s += i32(0);
  for (int32_t i = 0; i < n; ++i) s += f64(1.0);
  for (const List &l : lists) s += encode_list(l);
  return s;
}

// A linear binary model; the squared norms are worked out unless given.
std::string binary_linear_model(double b, const std::vector<double> &alphas,
                                const std::vector<List> &svs,
                                const std::vector<double> &norms = {}) {
  std::string kernel = i32(0) + i32(1) + f64(1.0) + f64(0.0) + f64(0.0) + "empty";
  kernel.resize(84, '\0');
  const int32_t s = static_cast<int32_t>(svs.size() + 1);
  std::string out =
      "Orvalinde Version V5.00-binary\n" + kernel + i32(0) + i32(0) + i32(s) + f64(b) + f64(0.0);
  for (double a : alphas) out += f64(a);
  for (const List &l : svs) out += i32(static_cast<int32_t>(l.size() + 1));
  for (std::size_t i = 0; i < svs.size(); ++i) {
    out += f64(i < norms.size() ? norms[i] : static_cast<double>(dot(svs[i], svs[i])));
  }
  for (const List &l : svs) out += encode_list(l);
  return out;
}

// " f:v", as a text file holds a pair.
std::string pair_text(int32_t feature, const std::string &value) {
  std::string s = " ";
  s += std::to_string(feature);
  s += ':';
  s += value;
  return s;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ApplyTest : public ::testing::Test {
 protected:
  std::string file(const std::string &name, const std::string &content) {
    write_file(dir.file(name), content);
    return dir.file(name);
  }

  // The decision values, one per line, with the summary checked to be on
  // standard error.
  std::vector<std::string> predictions(const std::string &examples, const std::string &model) {
    RunResult r = run_program("tallow_apply", {"--predictions", "-", examples, model});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Examples: "), std::string::npos) << r.err;
    return lines(r.out);
  }

  std::string convert(const std::string &from, const std::string &to) {
    EXPECT_EQ(run_program("tallow_convert", {from, to}).status, 0);
    return to;
  }

  TempDir dir;
};

struct KernelCase {
  const char *name;
  Kernel kernel;
  std::string b;
  std::vector<std::string> svs;
  std::string examples;
  std::vector<std::string> expected;
};

TEST_F(ApplyTest, DecisionValuesOfEveryKernelInEveryFileForm) {
  const std::vector<KernelCase> cases = {
      // 0.5 * (2 - 1) - 0.25; 0.5 * -4 - 0.25; nothing in common: -0.25.
      {"linear, one support vector",
       {0},
       "0.25",
       {"0.5 1:2 3:-1"},
       "+1 1:1 3:1\n-1 3:4\n-1 2:7\n",
       {"0.25", "-2.25", "-0.25"}},
      // Terms 3, -2 * 2.5 and 0.5 * 6 give 1, plus 1; then 0.5 * 8 + 1.
      {"linear, several support vectors",
       {0},
       "-1",
       {"1 1:1", "-2 1:0.5 2:1", "0.5 2:2 4:8"},
       "+1 1:3 2:1 4:0.5\n+1 4:1\n",
       {"2", "5"}},
      // 0.5 * (2 * 0.75 + 1)^3 - (2 * 0 + 1)^3 - 0.8125; 0.5 * 1^3 - 3^3 - 0.8125.
      {"polynomial",
       {1, 3, "1", "2", "1"},
       "0.8125",
       {"0.5 1:1 2:1", "-1 3:1"},
       "+1 1:0.5 2:0.25\n-1 3:1\n",
       {"6", "-27.3125"}},
      // exp(-0.25 * (5 - 2 * 1 + 1)) = exp(-1); at distance 0 exp(0) = 1.
      {"radial", {2, 1, "0.25"}, "0", {"1 1:1 2:2"}, "+1 1:1\n-1 1:1 2:2\n", {"0.36787944", "1"}},
      // 2 * tanh(0.5 * 3 - 1) = 2 * tanh(0.5); tanh(0) = 0; 2 * tanh(-1.5).
      {"sigmoid",
       {3, 1, "1", "0.5", "-1"},
       "0",
       {"2 1:1"},
       "+1 1:3\n-1 1:2\n-1 1:-1\n",
       {"0.92423431", "0", "-1.8102965"}},
  };
  for (const KernelCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = file("m.mod", text_model(c.kernel, c.b, c.svs));
    const std::string examples = file("x.dat", c.examples);
    const std::string binary_model = convert(model, dir.file("m.bmod"));
    const std::string binary_examples = convert(examples, dir.file("x.bin"));
    EXPECT_EQ(predictions(examples, model), c.expected);
    EXPECT_EQ(predictions(binary_examples, binary_model), c.expected);
    EXPECT_EQ(predictions(examples, binary_model), c.expected);
  }
}

TEST_F(ApplyTest, PolynomialDegreeIsUsedAsGiven) {
  // (1 * 2 + 0)^d for d = 0, 1, 5, -1.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "1"}, {1, "2"}, {5, "32"}, {-1, "0.5"}};
  const std::string examples = file("x.dat", "+1 1:2\n");
  for (const auto &[d, expected] : cases) {
    SCOPED_TRACE(d);
    const std::string model = file("m.mod", text_model({1, d, "1", "1", "0"}, "0", {"1 1:1"}));
    EXPECT_EQ(predictions(examples, model), std::vector<std::string>{expected});
  }
}

TEST_F(ApplyTest, DecisionValuesAreWrittenWithEightSignificantDigits) {
  // alpha 1/3 as the writer writes it.
  const std::string third =
      file("third.mod", text_model({0}, "0", {"0.33333333333333331482961625624739 1:1"}));
  EXPECT_EQ(predictions(file("x.dat", "+1 1:1\n+1 1:3\n-1 1:-1\n+1 1:1e10\n-1 2:1\n"), third),
            (std::vector<std::string>{"0.33333333", "1", "-0.33333333", "3.3333333e+09", "0"}));

  // -1e-360 is no double: it is stored as -0 and written without its minus.
  const std::string tiny = file("tiny.mod", text_model({0}, "0", {"1e-300 1:-1e-30"}));
  EXPECT_EQ(predictions(file("y.dat", "+1 1:1e-30\n-1 1:-1e-30\n"), tiny),
            (std::vector<std::string>{"0", "0"}));
}

TEST_F(ApplyTest, SummaryCountsLabelledExamplesOnly) {
  // Decision = feature 1's value: +1 right, +1 wrong, -1 wrong, -1 right,
  // -1 at exactly 0 (wrong for either label), unlabelled, +1 right.
  const std::string examples =
      file("x.dat", "+1 1:2\n+1 1:-1\n-1 1:3\n-1 1:-2\n-1 2:5\n0 1:4\n+1 1:1\n");
  const std::string model = file("m.mod", text_model({0}, "0", {"1 1:1"}));

  RunResult r = run_program("tallow_apply", {examples, model});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Examples: 7 (6 labelled, 1 unlabelled)\n"
            "Left out: 1 example labelled 0, which marks it unlabelled; the rule is trained for "
            "labels -1 and +1\n"
            "Misclassified: 3\n"
            "Error rate: 50.00%\n"
            "Accuracy: 50.00%\n"
            "Precision: 50.00% (2 of 4 predicted +1)\n"
            "Recall: 66.67% (2 of 3 labelled +1)\n");

  // To a file: the same summary, and every example (unlabelled too) has a line.
  r = run_program("tallow_apply", {"--predictions", dir.file("p.txt"), examples, model});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Misclassified: 3\n"), std::string::npos);
  EXPECT_EQ(read_file(dir.file("p.txt")), "2\n-1\n3\n-2\n0\n4\n1\n");
}

// Other tools write 0 and 1 for two classes. A rule that calls everything +1
// gets every 1 right, and the 0s are no labels: the summary says so.
TEST_F(ApplyTest, ZeroOneLabelsAreNamedAsLeftOut) {
  const std::string model = file("m.mod", text_model({0}, "-1", {"1 1:1"}));
  RunResult r =
      run_program("tallow_apply", {file("x.dat", "1 1:1\n0 1:2\n0 1:0.5\n1 1:3\n0 2:1\n"), model});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Examples: 5 (2 labelled, 3 unlabelled)\n"
            "Left out: 3 examples labelled 0, which marks them unlabelled; the rule is trained for "
            "labels -1 and +1\n"
            "Misclassified: 0\n"
            "Error rate: 0.00%\n"
            "Accuracy: 100.00%\n"
            "Precision: 100.00% (2 of 2 predicted +1)\n"
            "Recall: 100.00% (2 of 2 labelled +1)\n");

  // With the summary on standard error, the note goes with it.
  r = run_program("tallow_apply", {"--predictions", "-", dir.file("x.dat"), model});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "2\n3\n1.5\n4\n1\n");
  EXPECT_NE(r.err.find("\nLeft out: 3 examples labelled 0"), std::string::npos) << r.err;
}

TEST_F(ApplyTest, SummaryWithoutPlusMinusOneLabelsOrWithoutLabels) {
  const std::string model = file("m.mod", text_model({0}, "0", {"1 1:1"}));
  // 2.5 * 1 > 0 is right, -0.5 * 3 < 0 wrong: no precision and recall for such labels.
  RunResult r = run_program("tallow_apply", {file("a.dat", "2.5 1:1\n-0.5 1:3\n+1 1:1\n"), model});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Examples: 3 (3 labelled, 0 unlabelled)\n"
            "Misclassified: 1\n"
            "Error rate: 33.33%\n"
            "Accuracy: 66.67%\n");

  // Nothing labelled: the rates are 0 / 0.
  r = run_program("tallow_apply", {file("b.dat", "0 1:1\n0 1:-1\n"), model});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Examples: 2 (0 labelled, 2 unlabelled)\n"
            "Left out: 2 examples labelled 0, which marks them unlabelled; the rule is trained for "
            "labels -1 and +1\n"
            "Misclassified: 0\n"
            "Error rate: NaN%\n"
            "Accuracy: NaN%\n");

  // No predicted +1 at all: precision is 0 / 0.
  r = run_program("tallow_apply", {file("c.dat", "-1 1:-1\n+1 1:-2\n"), model});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(
      r.out.find("Precision: NaN% (0 of 0 predicted +1)\nRecall: 0.00% (0 of 1 labelled +1)\n"),
      std::string::npos)
      << r.out;
}

// A decision value that is not a number predicts no class: it is counted as
// misclassified, and the summary says how many there were; it predicts +1
// for no example. An infinite one is a decision like any other.
TEST_F(ApplyTest, DecisionsThatAreNotANumberAreMisclassified) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Decision = feature 1's value: +1 and -1 undecided, +1 right, -1 right,
  // unlabelled and undecided, +1 right at +Inf.
  const std::string examples =
      file("x.bin",
           binary_examples({1.0, -1.0, 1.0, -1.0, 0.0, 1.0},
                           {{{1, nan}}, {{1, nan}}, {{1, 1}}, {{1, -1}}, {{1, nan}}, {{1, inf}}}));
  const std::string model = file("m.mod", text_model({0}, "0", {"1 1:1"}));
  RunResult r = run_program("tallow_apply", {examples, model});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Examples: 6 (5 labelled, 1 unlabelled)\n"
            "Left out: 1 example labelled 0, which marks it unlabelled; the rule is trained for "
            "labels -1 and +1\n"
            "Misclassified: 2\n"
            "Not a number: 2 decision values, counted as misclassified\n"
            "Error rate: 40.00%\n"
            "Accuracy: 60.00%\n"
            "Precision: 100.00% (2 of 2 predicted +1)\n"
            "Recall: 66.67% (2 of 3 labelled +1)\n");

  // A threshold that is not a number leaves every example undecided.
  r = run_program("tallow_apply",
                  {file("y.dat", "+1 1:1\n"), file("nan.mod", text_model({0}, "NaN", {"1 1:1"}))});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Examples: 1 (1 labelled, 0 unlabelled)\n"
            "Misclassified: 1\n"
            "Not a number: 1 decision value, counted as misclassified\n"
            "Error rate: 100.00%\n"
            "Accuracy: 0.00%\n"
            "Precision: NaN% (0 of 0 predicted +1)\n"
            "Recall: 0.00% (0 of 1 labelled +1)\n");
}

// The folded weights stand in for the support vectors only where they give
// what the sum over support vectors gives; these inputs need the sum itself.
TEST_F(ApplyTest, LinearRuleFallsBackToTheSumWhereFoldingWouldDiffer) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *name;
    std::vector<double> alphas;
    std::vector<List> svs;
    List example;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The dot product's walk stops when the support vector ends: only 3 meets.
      {"example out of order", {1.0}, {{{1, 1}, {2, 10}, {3, 100}}}, {{3, 1}, {1, 1}}, "100"},
      // Feature 5 is in no support vector, so its infinite value adds nothing.
      {"infinite value, one support vector", {2.0}, {{{1, 1}, {9, 1}}}, {{1, 1}, {5, inf}}, "2"},
      {"infinite value, several",
       {2.0, 1.0},
       {{{1, 1}, {9, 1}}, {{2, 1}}},
       {{1, 1}, {5, inf}},
       "2"},
      // An infinite alpha times a dot product of 0 is NaN in the sum (the
      // hardware's NaN, whose sign bit is set).
      {"infinite alpha", {inf, 1.0}, {{{1, 1}}, {{2, 1}}}, {{2, 3}}, "-NaN"},
      // (A support vector out of order is damage, refused by the reader.)
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = file("m.bmod", binary_linear_model(0.0, c.alphas, c.svs));
    const std::string examples = file("x.bin", binary_examples({1.0}, {c.example}));
    EXPECT_EQ(predictions(examples, model), std::vector<std::string>{c.expected});
  }
}

TEST_F(ApplyTest, HugeFeatureNumbersNeedNoHugeWeightVector) {
  const std::string model =
      file("m.mod", text_model({0}, "1", {"2 3:1 2000000000:0.5", "1 1999999999:4"}));
  // Binary, as the text reader stops at far smaller feature numbers.
  const std::string examples = file(
      "x.bin", binary_examples({1.0, -1.0},
                               {{{3, 1}, {2000000000, 4}}, {{1999999999, 1}, {2000000001, 9}}}));
  // A dense vector of 2e9 extended-precision weights would need 32 GB.
  // The sanitizer reserves far more address space itself.
  const std::string limit = kAddressSanitizer ? "" : "ulimit -v 2000000; ";
  RunResult r = run_shell(limit + shell_quoted(program_path("tallow_apply")) + " --predictions - " +
                          shell_quoted(examples) + " " + shell_quoted(model));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "5\n3\n");
}

// A linear rule with many support vectors is folded; with values whose
// products and sums are exact in every order, the folded rule must give the
// sum over support vectors exactly.
TEST_F(ApplyTest, FoldedRuleAgreesWithKernelEvaluationOnManySupportVectors) {
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
  std::vector<std::string> svs;
  std::vector<double> alphas;
  std::vector<List> lists;
  for (int i = 0; i < 60; ++i) {
    List l;
    std::string line;
    const double alpha = static_cast<double>(static_cast<int>(next() % 9) - 4) / 4.0;
    line = std::to_string(alpha);
    for (int32_t f = 1; f <= 40; ++f) {
      if (next() % 3 != 0) continue;
      const float v = static_cast<float>(static_cast<int>(next() % 17) - 8) / 2.0f;
      if (v == 0.0f) continue;
      l.push_back({f, v});
      line += pair_text(f, std::to_string(v));
    }
    svs.push_back(line);
    alphas.push_back(alpha);
    lists.push_back(l);
  }
  std::string examples_text;
  std::vector<std::string> expected;
  for (int j = 0; j < 30; ++j) {
    List x;
    examples_text += "+1";
    for (int32_t f = 1; f <= 45; ++f) {
      if (next() % 2 != 0) continue;
      const float v = static_cast<float>(static_cast<int>(next() % 9) - 4);
      if (v == 0.0f) continue;
      x.push_back({f, v});
      examples_text += pair_text(f, std::to_string(static_cast<int>(v)));
    }
    examples_text += "\n";
    long double sum = 0.0L;
    for (std::size_t i = 0; i < lists.size(); ++i) sum += alphas[i] * dot(lists[i], x);
    sum -= 0.5L;
    std::ostringstream s;
    s.precision(8);
    s << static_cast<double>(sum);
    expected.push_back(s.str());
  }
  const std::string model = file("m.mod", text_model({0}, "0.5", svs));
  const std::string examples = file("x.dat", examples_text);
  EXPECT_EQ(predictions(examples, model), expected);

  // The same rule as a polynomial of degree 1 is evaluated term by term.
  const std::string poly = file("p.mod", text_model({1, 1, "1", "1", "0"}, "0.5", svs));
  EXPECT_EQ(predictions(examples, poly), expected);
}

// On a set whose weights and bias are small integers (R is 10, so the bias
// moves in steps of 100) the model file holds every value exactly, so the
// count agrees with the trainer's third report line with no exception.
TEST_F(ApplyTest, MisclassifiedCountAgreesWithTheTrainer) {
  uint32_t state = 2024;
  auto next = [&state] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
  std::string text = "+1 1:6 2:8\n";  // the longest example: norm 10
  const int n = 200;
  for (int i = 1; i < n; ++i) {
    int v[5], score = 0;
    for (int f = 0; f < 5; ++f) v[f] = static_cast<int>(next() % 7) - 3;
    score = 2 * v[0] - v[1] + v[2] - 3 * v[4] + 1;
    bool positive = score > 0;
    if (next() % 8 == 0) positive = !positive;  // noise: the set is not separable
    text += positive ? "+1" : "-1";
    for (int f = 0; f < 5; ++f) {
      if (v[f] != 0) text += pair_text(f + 1, std::to_string(v[f]));
    }
    text += "\n";
  }
  const std::string examples = file("train.dat", text);
  const std::string model = dir.file("rule.mod");
  RunResult fit = run_program("tallow_fit", {examples, model, "7"});
  ASSERT_EQ(fit.status, 0) << fit.err;
  const std::vector<std::string> report = lines(fit.out);
  ASSERT_EQ(report.size(), 3u);
  ASSERT_EQ(report[1], "Value of R is: 10.00");
  const std::string prefix = "Result has training error: ";
  ASSERT_EQ(report[2].rfind(prefix, 0), 0u);
  const double percent = std::stod(report[2].substr(prefix.size()));
  const long long trainer_errors = std::llround(percent * n / 100.0);
  ASSERT_GT(trainer_errors, 0);

  for (const std::string &m : {model, convert(model, dir.file("rule.bmod"))}) {
    RunResult r = run_program("tallow_apply", {examples, m});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Misclassified: " + std::to_string(trainer_errors) + "\n"),
              std::string::npos)
        << r.out << fit.out;
  }
}

TEST_F(ApplyTest, UnknownKernelTypeIsNamed) {
  const std::string examples = file("x.dat", "+1 1:1\n");
  for (int type : {4, -1, 7}) {
    SCOPED_TRACE(type);
    const std::string model = file("m.mod", text_model({type}, "0", {"1 1:1"}));
    RunResult r = run_program("tallow_apply", {"--predictions", dir.file("p"), examples, model});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("unknown kernel type " + std::to_string(type)), std::string::npos)
        << r.err;
  }
}

// The count line holds "number of support vectors plus 1": below 1 the
// number of support vectors would be negative (and at INT32_MIN one less
// than it wraps around).
TEST_F(ApplyTest, SupportVectorCountBelowOneIsRefused) {
  const std::string examples = file("x.dat", "+1 1:1\n");
  for (const char *count : {"-2147483648", "-1", "0"}) {
    SCOPED_TRACE(count);
    const std::string model =
        file("m.mod", std::string("Orvalinde Version V5.00\n0\n1\n1\n0\n0\nempty#\n0\n0\n") +
                          count + "\n0\n");
    RunResult r = run_program("tallow_apply", {examples, model});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, model + ": the number of support vectors plus 1 is " + count + ", below 1\n");
  }
  // A count of 1, no support vectors: every decision is -b.
  const std::string none =
      file("none.mod", "Orvalinde Version V5.00\n0\n1\n1\n0\n0\nempty#\n0\n0\n1\n-2.5\n");
  EXPECT_EQ(predictions(examples, none), std::vector<std::string>{"2.5"});
}

// What the reader refuses, tallow_apply and tallow_convert refuse alike:
// status 1, the message on standard error, nothing written.
TEST_F(ApplyTest, DamagedModelsAreRefusedByApplyAndConvert) {
  const std::string examples = file("x.dat", "+1 1:1\n");
  const std::string head = "Orvalinde Version V5.00\n0\n1\n1\n0\n0\nempty#\n3\n1\n";
  struct Case {
    const char *name;
    std::string bytes;
    std::string message;  // after "<model>:"
  };
  const std::vector<Case> cases = {
      {"no coefficient", head + "2\n0\n1:1 2:-1 \n",
       "12: support vector 1 does not begin with its coefficient"},
      {"feature 0", head + "2\n0\n1 0:1 1:1 \n", "12: support vector 1 has feature 0, below 1"},
      {"a negative feature", head + "2\n0\n1 -1:1 \n",
       "12: support vector 1 has feature -1, below 1"},
      {"out of order", head + "3\n0\n1 1:1 \n1 2:1 1:1 \n",
       "13: support vector 2 has features out of strictly increasing order (2 then 1)"},
      {"a feature twice", head + "2\n0\n1 1:1 1:2 \n",
       "12: support vector 1 has features out of strictly increasing order (1 then 1)"},
      {"a line after the last support vector", head + "2\n0\n1 1:1 \n\n2 2:1 \n",
       "14: model file goes on after its 1 support vector"},
      {"kernel type abc",
       "Orvalinde Version V5.00\nabc # kernel type\n1\n1\n0\n0\nempty#\n3\n1\n2\n0\n1 1:1 \n",
       "2: the kernel type is not a number"},
      {"threshold x", head + "2\nx\n1 1:1 \n", "11: the threshold is not a number"},
      {"support vector count 0", head + "0\n0\n",
       " the number of support vectors plus 1 is 0, below 1"},
      {"binary, feature -1", binary_linear_model(0.0, {1.0}, {{{-1, 1}}}),
       " binary model file has support vector 1 with feature -1, below 1"},
      {"binary, out of order",
       binary_linear_model(0.0, {1.0, 1.0}, {{{1, 1}}, {{1, 1}, {4, 1}, {2, 1}}}),
       " binary model file has support vector 2 with features out of strictly increasing order (4 "
       "then 2)"},
      {"binary, bytes after the last list", binary_linear_model(0.0, {1.0}, {{{1, 1}}}) + "xyz",
       " binary model file has bytes after the data its counts announce"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = file("bad.mod", c.bytes);
    RunResult r = run_program("tallow_apply", {"--predictions", dir.file("p"), examples, model});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, model + ":" + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("p")));
    r = run_program("tallow_convert", {model, dir.file("out")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, model + ":" + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
  }
  // The same bytes through a pipe: trailing bytes are seen at its end.
  RunResult r = run_program("tallow_apply", {examples, "-"},
                            binary_linear_model(0.0, {1.0}, {{{1, 1}}}) + "xyz");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "standard input: binary model file has bytes after the data its counts announce\n");
}

// Support vector lines read numbers as the header lines do, as formatted
// input reads them: NaN, Inf and hexadecimal forms.
TEST_F(ApplyTest, SupportVectorLinesReadNaNInfAndHex) {
  const std::string examples = file("x.dat", "+1 1:1 2:1 3:1\n");
  struct Case {
    const char *sv;
    const char *decision;
  } cases[] = {
      {"1 3:Inf", "Inf"},
      {"1 3:-Inf", "-Inf"},
      {"-inf 1:1", "-Inf"},
      {"NaN 1:1", "NaN"},
      {"1 2:nan", "NaN"},
      {"0x1p-2 1:0x10 3:0X1.8P1", "4.75"},
      {"1 1:INFINITY 2:-infinity", "NaN"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sv);
    const std::string model = file("m.mod", text_model({0}, "0", {c.sv}));
    const std::vector<std::string> got = predictions(examples, model);
    ASSERT_EQ(got.size(), 1u);
    // The sign of a NaN is the hardware's business.
    EXPECT_EQ(got[0] == "-NaN" ? std::string("NaN") : got[0], c.decision);
  }
}

// Every model that the programs write, they read back: a weight that
// overflows to Inf in training, and NaN written out of a binary model.
TEST_F(ApplyTest, ModelsWithValuesThatAreNotFiniteReadBack) {
  // Values near the float limit: training takes weight 1 beyond it, to Inf.
  const std::string examples = file("x.dat", "+1 1:3e38\n-1 1:-3e38 2:3e38\n");
  const std::string model = dir.file("rule.mod");
  RunResult fit = run_program("tallow_fit", {examples, model, "5"});
  ASSERT_EQ(fit.status, 0) << fit.err;
  ASSERT_NE(read_file(model).find(" 1:Inf "), std::string::npos) << read_file(model);
  RunResult r = run_program("tallow_apply", {examples, model});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string binary = convert(model, dir.file("rule.bmod"));
  EXPECT_EQ(run_program("tallow_apply", {examples, binary}).status, 0);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string nan_model =
      file("nan.bmod", binary_linear_model(0.0, {std::nan("")}, {{{1, nan}}}));
  const std::string text = dir.file("nan.mod");
  RunResult to_text = run_program("tallow_convert", {"--to", "text", nan_model, text});
  ASSERT_EQ(to_text.status, 0) << to_text.err;
  ASSERT_NE(read_file(text).find("\nNaN 1:NaN \n"), std::string::npos) << read_file(text);
  EXPECT_EQ(predictions(examples, text), (std::vector<std::string>{"NaN", "NaN"}));
  RunResult again = run_program("tallow_convert", {text, dir.file("again.bmod")});
  EXPECT_EQ(again.status, 0) << again.err;
}

// A model with a pair that doesn't parse is damaged: the program stops at
// its first bad pair with the library's message and the line, status 1, and
// prints no figures (the library's C interface reports each such pair and
// reads on; the program does not). A model of many bad pairs is reported
// once, not once per pair.
TEST_F(ApplyTest, ModelWithAPairThatDoesNotParseEndsTheRun) {
  const std::string examples = file("e.dat", "+1 1:1\n-1 2:1\n");
  std::string bad_line = "1 1:1";
  for (int f = 2; f < 2000; ++f) bad_line += " " + std::to_string(f) + ":x";
  const std::string header = "Orvalinde Version V5.00\n0\n1\n1\n0\n0\nempty#\n2000\n2\n";
  struct Case {
    const char *name;
    std::string sv_lines;
    std::string count;
    std::string shown;  // the line the message shows
  } cases[] = {
      {"one bad pair", "1 1:1 2:x \n", "2", "1 1:1 2:x \n"},
      {"bad pair on a later line", "0.5 1:1 \n0.5 2:y \n", "3", "0.5 2:y \n"},
      {"thousands of bad pairs", bad_line + "\n", "2", bad_line + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = file("bad.mod", header + c.count + "\n0\n" + c.sv_lines);
    for (const char *option : {"", "--predictions"}) {
      std::vector<std::string> args;
      if (*option) args = {option, "-"};
      args.push_back(examples);
      args.push_back(model);
      RunResult r = run_program("tallow_apply", args);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err, "Parsing error while reading model!: Invalid argument\n");
      EXPECT_EQ(r.out, "LINE: " + c.shown + "\n");
    }
  }
}

// Folding a linear model into a dense weight vector takes 16 bytes per
// feature number up to the highest: the model here (2,000,000 pairs, the
// highest feature 8 times their number) needs 256 MB for it, and running
// out of that is the library's out-of-memory message, not an abort. The same
// model with a highest feature just beyond that ratio is folded sparsely and
// fits the same limit, so what fails is the dense vector.
TEST_F(ApplyTest, OutOfMemoryWhileFoldingIsTheLibrarysMessage) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "the sanitizer reserves far more address space than the limit";
  const int32_t n = 2000000;
  // Two support vectors, so that the fold sums their terms (one vector's
  // weights are set without them, in less memory).
  auto model_with_highest = [&](const std::string &name, int32_t highest) {
    List sv;
    sv.reserve(n);
    for (int32_t f = 1; f < n; ++f) sv.push_back({f, 1.0f});
    sv.push_back({highest, 1.0f});
    return file(name, binary_linear_model(0.0, {1.0, 1.0}, {sv, {{1, 1.0f}}},
                                          {static_cast<double>(n), 1.0}));
  };
  const std::string dense = model_with_highest("dense.bmod", 8 * n - 1);
  const std::string sparse = model_with_highest("sparse.bmod", 8 * n + 8);
  const std::string examples = file("x.bin", binary_examples({1.0}, {{{1, 2.0f}}}));
  auto run_limited = [&](const std::string &model) {
    return capture_with_address_space(uint64_t(300) << 20, [&] {
      const std::string program = program_path("tallow_apply");
      execl(program.c_str(), program.c_str(), examples.c_str(), model.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    });
  };
  RunResult r = run_limited(sparse);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_limited(dense);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Out of memory!\n: Cannot allocate memory\n");
}

TEST_F(ApplyTest, FileErrorsAreTheLibrarysWithStatusOne) {
  const std::string examples = file("x.dat", "+1 1:1\n");
  const std::string model = file("m.mod", text_model({0}, "0", {"1 1:1"}));
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing examples", {dir.file("none.dat"), model}, dir.file("none.dat")},
      {"missing model", {examples, dir.file("none.mod")}, dir.file("none.mod")},
      {"not a model", {examples, examples}, "does not appear to be an Orvalinde model file"},
      {"predictions not writable",
       {"--predictions", dir.file("no/dir/p"), examples, model},
       dir.file("no/dir/p")},
      {"predictions on a full disk", {"--predictions", "/dev/full", examples, model}, "/dev/full"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_program("tallow_apply", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Examples:"), std::string::npos) << "no summary after an error";
  }
}

TEST_F(ApplyTest, UsageErrorsAndHelp) {
  const std::string x = file("x.dat", "+1 1:1\n");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {x},
      {x, x, x},
      {"--predictions"},
      {x, x, "--predictions"},
      {"--predictions=", x, x},
      {"--verbose", x, x},
      {"-p", "out", x, x},
      {"-", "-"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = run_program("tallow_apply", args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: tallow_apply"), std::string::npos) << r.err;
  }
  RunResult r = run_program("tallow_apply", {"--verbose", x, x});
  EXPECT_EQ(r.err.rfind("tallow_apply: unknown option --verbose\n", 0), 0u) << r.err;

  for (const char *help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    r = run_program("tallow_apply", {help});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: tallow_apply [--predictions FILE] example_file model_file\n", 0),
              0u);
  }
  r = run_program("tallow_apply", {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "tallow_apply 1.0.0\n");
  EXPECT_EQ(r.err, "");
}

// "-" reads standard input, for either file, in either form; messages call
// it standard input.
TEST_F(ApplyTest, DashIsStandardInput) {
  const std::string examples = file("x.dat", "+1 1:1\n-1 1:-3\n");
  const std::string model = file("m.mod", text_model({0}, "0.5", {"2 1:1"}));
  const std::string binary_examples = convert(examples, dir.file("x.bin"));
  const std::string binary_model = convert(model, dir.file("m.bmod"));
  const std::vector<std::string> expected{"1.5", "-6.5"};
  struct Case {
    const char *name;
    std::string examples, model, input;
  };
  const std::vector<Case> cases = {
      {"text examples", "-", model, read_file(examples)},
      {"binary examples", "-", model, read_file(binary_examples)},
      {"text model", examples, "-", read_file(model)},
      {"binary model", examples, "-", read_file(binary_model)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_program("tallow_apply", {"--predictions", "-", c.examples, c.model}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), expected);
  }
  RunResult r = run_program("tallow_apply", {"-", model}, "+1 1:1\n\n");
  EXPECT_EQ(r.status, 1);
  r = run_program("tallow_apply", {examples, "-"}, read_file(examples));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not appear to be an Orvalinde model file"), std::string::npos)
      << r.err;
  r = run_program("tallow_apply", {examples, "-"},
                  "Orvalinde Version V5.00\n0\n1\n1\n0\n0\nempty#\n0\n0\n0\n0\n");
  EXPECT_EQ(r.err, "standard input: the number of support vectors plus 1 is 0, below 1\n");
}

}  // namespace
