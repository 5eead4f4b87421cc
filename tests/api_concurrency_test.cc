// The C++ API called from several threads at once, each call itself on
// several threads: calls share nothing but what they are handed, so every
// thread gets exactly what the same call gets alone. The thread sanitizer
// build runs this to find the state that calls would share.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tallow.hpp"
#include "test_support.h"

namespace {

using tallow_test::bits;
using tallow_test::read_file;
using tallow_test::TempDir;
using tallow_test::write_file;

constexpr int kCallers = 4;

// About 2.5 MB of examples, so that a read on two threads cuts the file
// into several pieces; a rule with noise, so training takes every pass.
std::string examples_text() {
  std::string text;
  uint32_t state = 2024;
  auto next = [&] { return (state = state * 1103515245u + 12345u) >> 16; };
  for (int i = 0; i < 60000; ++i) {
    std::string pairs;
    int f = 0, score = 0;
    for (int k = 0; k < 5; ++k) {
      f += 1 + static_cast<int>(next() % 60);
      const int v = static_cast<int>(next() % 9) - 4;
      score += (f % 3 == 0 ? v : -v);
      pairs += " " + std::to_string(f) + ":" + std::to_string(v) + ".25";
    }
    const bool positive = (score > 0) != (next() % 10 == 0);
    text += (positive ? "+1" : "-1") + pairs + (i % 7 == 0 ? " # note\n" : "\n");
  }
  return text;
}

// What one caller does with the file, and what it got.
struct Outcome {
  std::string failure;  // the first call that failed, and why
  std::size_t rows = 0;
  std::vector<int64_t> indptr;
  std::vector<uint64_t> csr_data;
  int32_t errors = 0;
  uint64_t radius = 0;
  std::vector<uint32_t> weights;
  std::vector<uint64_t> decisions;
  std::string model_bytes;
};

Outcome failed(const std::string &why) {
  Outcome o;
  o.failure = why;
  return o;
}

Outcome run_calls(const std::string &examples, const std::string &model_path) {
  Outcome o;
  tallow::Options options;
  options.threads = 2;
  auto set = tallow::read_examples(examples, options);
  if (!set.ok()) return failed("read_examples: " + set.error().what());
  auto csr = tallow::read_examples_csr(examples, options);
  if (!csr.ok()) return failed("read_examples_csr: " + csr.error().what());
  o.rows = csr->rows;
  o.indptr.assign(csr->indptr.get(), csr->indptr.get() + csr->rows + 1);
  for (std::size_t k = 0; k < csr->nonzeros; ++k) o.csr_data.push_back(bits(csr->data[k]));
  auto t = tallow::train(*set, 3, options);
  if (!t.ok()) return failed("train: " + t.error().what());
  o.errors = t->errors;
  o.radius = bits(t->radius);
  for (float w : t->weights) o.weights.push_back(bits(w));
  auto d = tallow::decision_values(t->model, *set);
  if (!d.ok()) return failed("decision_values: " + d.error().what());
  for (double v : *d) o.decisions.push_back(bits(v));
  auto written = tallow::write_model(model_path, t->model, tallow::Form::text);
  if (!written.ok()) return failed("write_model: " + written.error().what());
  o.model_bytes = read_file(model_path);
  return o;
}

void expect_same(const Outcome &got, const Outcome &want) {
  EXPECT_EQ(got.failure, "");
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.indptr, want.indptr);
  EXPECT_EQ(got.csr_data, want.csr_data);
  EXPECT_EQ(got.errors, want.errors);
  EXPECT_EQ(got.radius, want.radius);
  EXPECT_EQ(got.weights, want.weights);
  EXPECT_EQ(got.decisions, want.decisions);
  EXPECT_EQ(got.model_bytes, want.model_bytes);
}

TEST(ApiConcurrency, CallsSideBySideGetWhatACallAloneGets) {
  TempDir dir;
  write_file(dir.file("x.dat"), examples_text());
  const Outcome alone = run_calls(dir.file("x.dat"), dir.file("alone.mod"));
  ASSERT_EQ(alone.failure, "");
  ASSERT_EQ(alone.rows, 60000u);
  ASSERT_GT(alone.errors, 0);

  std::vector<Outcome> got(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      got[c] = run_calls(dir.file("x.dat"), dir.file("m" + std::to_string(c) + ".mod"));
    });
  }
  for (std::thread &t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) {
    SCOPED_TRACE("caller " + std::to_string(c));
    expect_same(got[c], alone);
  }
}

// One set and one model, read by every caller at once: training and the
// decision values only read them.
TEST(ApiConcurrency, ASharedSetAndModelAreOnlyRead) {
  TempDir dir;
  write_file(dir.file("x.dat"), examples_text());
  tallow::Options options;
  options.threads = 2;
  auto set = tallow::read_examples(dir.file("x.dat"), options);
  ASSERT_TRUE(set.ok()) << set.error().what();
  auto first = tallow::train(*set, 2, options);
  ASSERT_TRUE(first.ok()) << first.error().what();
  auto want = tallow::decision_values(first->model, *set);
  ASSERT_TRUE(want.ok());

  std::vector<std::vector<float>> weights(kCallers);
  std::vector<std::vector<double>> decisions(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      auto t = tallow::train(*set, 2, options);
      if (t.ok()) weights[c] = t->weights;
      auto d = tallow::decision_values(first->model, *set);
      if (d.ok()) decisions[c] = *d;
    });
  }
  for (std::thread &t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) {
    SCOPED_TRACE("caller " + std::to_string(c));
    EXPECT_EQ(weights[c], first->weights);
    EXPECT_EQ(decisions[c], *want);
  }
}

}  // namespace
