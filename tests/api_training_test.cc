// The C++ API's trainer and decision values against the programs: the same
// report figures and model bytes as tallow_fit, the same values as
// tallow_apply --predictions.
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format.hpp"
#include "tallow.hpp"
#include "test_support.h"

namespace {

using tallow_test::read_file;
using tallow_test::run_program;
using tallow_test::TempDir;
using tallow_test::write_file;

const std::string kFixtures = std::string(TALLOW_FIXTURES) + "/text/";
const std::string kBundled = std::string(TALLOW_FIXTURES) + "/../../examples/train.dat";

// tallow_fit's three report lines, from the figures train() hands back.
std::string report(const tallow::Training &t) {
  char n[tallow::kFormattedMax + 1];
  std::string s(n, tallow::format_integer(n, t.examples));
  s += " Documents in train set.\nValue of R is: ";
  s.append(n, tallow::format_fixed(n, t.radius, 2, 5));
  s += "\nResult has training error: ";
  s.append(n, tallow::format_fixed(n, t.error_percent, 2, 5));
  s += "%\n";
  return s;
}

// A set where the perceptron needs many passes, with unusual labels too.
std::string generated_set() {
  std::string text;
  uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  for (int i = 0; i < 400; ++i) {
    text += (next() >> 16) % 7 == 0 ? "0.5" : ((next() >> 16) % 2 ? "+1" : "-1");
    int f = 0;
    for (int k = 0; k < 6; ++k) {
      f += 1 + static_cast<int>((next() >> 16) % 40);
      text += " " + std::to_string(f) + ":" +
              std::to_string(static_cast<int>((next() >> 16) % 2000) - 1000) + "e-3";
    }
    text += "\n";
  }
  return text;
}

TEST(ApiTraining, FiguresAndModelBytesAreTallowFits) {
  TempDir dir;
  write_file(dir.file("generated.dat"), generated_set());
  write_file(dir.file("empty.dat"), "");
  const std::vector<std::string> inputs{kBundled, kFixtures + "two_examples.dat",
                                        kFixtures + "three_lines.dat", dir.file("generated.dat"),
                                        dir.file("empty.dat")};
  for (const std::string &input : inputs) {
    auto set = tallow::read_examples(input);
    ASSERT_TRUE(set.ok()) << set.error().what();
    for (int32_t passes : {0, 1, 3, 50}) {
      SCOPED_TRACE(input + " passes " + std::to_string(passes));
      const tallow_test::RunResult fit =
          run_program("tallow_fit", {input, dir.file("fit.mod"), std::to_string(passes)});
      ASSERT_EQ(fit.status, 0) << fit.err;
      auto t = tallow::train(*set, passes);
      ASSERT_TRUE(t.ok()) << t.error().what();
      EXPECT_EQ(report(*t), fit.out);
      EXPECT_EQ(t->examples, static_cast<int32_t>(set->size()));
      EXPECT_LE(t->passes_run, std::max(passes, 0));
      ASSERT_TRUE(tallow::write_model(dir.file("api.mod"), t->model, tallow::Form::text).ok());
      EXPECT_EQ(read_file(dir.file("api.mod")), read_file(dir.file("fit.mod")));
      // The figures agree with the model they come with.
      const Model &m = t->model.model();
      EXPECT_EQ(m.b, -t->bias);
      ASSERT_EQ(t->weights.size(), static_cast<std::size_t>(set->highest_feature()));
      for (std::size_t f = 0; f < t->weights.size(); ++f) {
        EXPECT_EQ(m.support_vectors[1]->features[f].value, t->weights[f]);
      }
    }
  }
}

TEST(ApiTraining, CleanPassEndsTrainingAndProgressCountsPasses) {
  auto set = tallow::read_examples_buffer("1 1:1\n-1 2:1\n");
  ASSERT_TRUE(set.ok());
  tallow::Options o;
  std::vector<uint64_t> seen;
  o.progress = [&](std::string_view stage, uint64_t done, uint64_t total) {
    EXPECT_EQ(stage, "training");
    EXPECT_EQ(total, 1000u);
    seen.push_back(done);
  };
  auto t = tallow::train(*set, 1000, o);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->passes_run, 2);  // the first pass updates twice, the second not at all
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(t->errors, 0);
  EXPECT_EQ(t->weights, (std::vector<float>{1.0f, -1.0f}));
  EXPECT_TRUE(std::isnan(tallow::train(tallow::ExampleSet(), 5)->error_percent));
}

// A set built in memory can hold labels and values that are not finite:
// train() refuses it as tallow_fit does, naming the first such example.
TEST(ApiTraining, LabelsAndValuesThatAreNotFiniteAreRefused) {
  const std::vector<FeaturePair> fine{{1, 1.0f}}, overflowed{{1, 1.0f}, {4, -HUGE_VALF}};
  struct Case {
    double label;
    const std::vector<FeaturePair> &pairs;
    const char *why;
  };
  const Case cases[] = {
      {std::nan(""), fine, "its label is not finite"},
      {HUGE_VAL, fine, "its label is not finite"},
      {-1.0, overflowed, "the value of feature 4 is not finite"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<tallow::Example> xs{{1.0, 0, 1.0, fine}, {c.label, 0, 1.0, c.pairs}};
    auto set = tallow::ExampleSet::from_examples(xs);
    ASSERT_TRUE(set.ok());
    auto t = tallow::train(*set, 3);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind, tallow::ErrorKind::invalid_argument);
    EXPECT_EQ(t.error().what(),
              std::string("example 1 (counted from 0) cannot be trained on: ") + c.why);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Trains an 8e6-feature example (a 61 MiB weight list and the 31 MiB packed
// copy that the least room admits) with room in the address space for the
// list but not for the copy, then a 4e6-feature one (half of each) under the
// same limit; says on standard error how each went, and exits.
[[noreturn]] void train_with_little_room() {
  tallow::Options o;
  o.threads = 1;
  auto large = tallow::read_examples_buffer("1 8000000:1\n", o);
  auto small = tallow::read_examples_buffer("1 4000000:1\n", o);
  if (!large.ok() || !small.ok()) std::_Exit(2);
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  const rlim_t in_use = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const rlimit low{in_use + (rlim_t(80) << 20), limit.rlim_max};
  if (pages == 0 || setrlimit(RLIMIT_AS, &low) != 0) std::_Exit(2);
  auto failed = tallow::train(*large, 1, o);
  auto trained = tallow::train(*small, 1, o);
  std::fprintf(stderr, "%s; then %s\n",
               failed.ok() ? "trained"
                           : (std::to_string(static_cast<int>(failed.error().kind)) + " " +
                              failed.error().message)
                                 .c_str(),
               trained.ok() ? "trained" : trained.error().message.c_str());
  std::exit(0);
}

// Where the address space holds the weight list but not its packed copy,
// training is an out-of-memory Error and the process goes on. The limit is
// measured in a process of its own, where nothing freed earlier lends room.
TEST(ApiTraining, OutOfMemoryIsAnError) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(train_with_little_room(), ::testing::ExitedWithCode(0),
              "^" + std::to_string(static_cast<int>(tallow::ErrorKind::out_of_memory)) +
                  " Out of memory!; then trained\n$");
  GTEST_FLAG_SET(death_test_style, style);
}
#endif

// tallow_apply --predictions - prints every decision value with 8
// significant digits; decision_values gives the values themselves.
TEST(ApiDecisions, ValuesAreTallowApplysPredictions) {
  TempDir dir;
  write_file(dir.file("generated.dat"), generated_set());
  // A model of several support vectors and a polynomial kernel besides the trainer's.
  write_file(dir.file("poly.mod"),
             "Orvalinde Version V5.00\n1 # kernel type\n2 # kernel parameter -d \n"
             "1 # kernel parameter -g \n0.5 # kernel parameter -s \n1 # kernel parameter -r \n"
             "empty# kernel parameter -u \n40 # highest feature index \n3 # number of training "
             "documents \n"
             "3 # number of support vectors plus 1 \n0.25 # threshold\n"
             "0.5 1:1 7:-2 30:0.5 \n-1.25 2:0.75 7:1 \n");
  ASSERT_EQ(run_program("tallow_fit", {kBundled, dir.file("fit.mod"), "10"}).status, 0);
  const std::vector<std::pair<std::string, std::string>> runs{
      {kBundled, dir.file("fit.mod")},
      {dir.file("generated.dat"), dir.file("fit.mod")},
      {dir.file("generated.dat"), dir.file("poly.mod")},
  };
  for (const auto &[examples, model_path] : runs) {
    SCOPED_TRACE(examples + " under " + model_path);
    const tallow_test::RunResult apply =
        run_program("tallow_apply", {"--predictions", "-", examples, model_path});
    ASSERT_EQ(apply.status, 0) << apply.err;
    auto model = tallow::read_model(model_path);
    ASSERT_TRUE(model.ok()) << model.error().what();
    auto set = tallow::read_examples(examples);
    ASSERT_TRUE(set.ok());
    auto values = tallow::decision_values(*model, *set);
    ASSERT_TRUE(values.ok());
    std::string printed;
    for (double v : *values) {
      char n[tallow::kFormattedMax + 1];
      printed.append(n, tallow::format_general(n, v, 8));
      printed += '\n';
    }
    EXPECT_EQ(printed, apply.out);
  }

  auto unknown = tallow::read_model(dir.file("poly.mod"));
  ASSERT_TRUE(unknown.ok());
  unknown->model().kernel.kernel_type = 7;
  auto refused = tallow::decision_values(*unknown, *tallow::read_examples(kBundled));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, tallow::ErrorKind::format);
}

}  // namespace
