// A linear model of one support vector is folded into a dense weight per
// feature; its decisions must be the sum over the support vector exactly,
// whether the example comes as a list or as a CSR row.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "decision_rule.h"
#include "test_support.h"

namespace {

using tallow_test::bits;

TEST(DecisionRule, OneSupportVectorDecidesAsItsSumInEitherForm) {
  uint64_t state = 99;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  // Values of every magnitude and sign (-0.0 among them), so that the sums
  // round and the order of their terms shows.
  auto value = [&] {
    const uint32_t k = next() % 16;
    if (k == 0) return -0.0f;
    const float mantissa = static_cast<float>(next() % 100000) / 7.0f + 1.0f;
    return (next() % 2 ? -mantissa : mantissa) * static_cast<float>(1u << (next() % 20));
  };
  std::vector<FeaturePair> sv;
  for (int32_t f = 1; f <= 3000; f += 1 + static_cast<int32_t>(next() % 4))
    sv.push_back({f, value()});
  sv.push_back({0, 0.0f});
  Document vector{};
  vector.features = sv.data();
  vector.norm_sq = static_cast<double>(sprod_ssIO(sv.data(), sv.data()));
  Document *vectors[2] = {nullptr, &vector};
  double alphas[2] = {0.0, 0.3};
  Model model{};
  model.sv_count = 2;
  model.support_vectors = vectors;
  model.alphas = alphas;
  model.b = 0.125;
  model.highest_feature = 3000;
  const tallow::DecisionRule rule(model);

  for (int example = 0; example < 200; ++example) {
    std::vector<FeaturePair> x;
    std::vector<int32_t> columns;
    std::vector<double> values;
    for (int32_t f = 1 + static_cast<int32_t>(next() % 5); f <= 3100;
         f += 1 + static_cast<int32_t>(next() % 9)) {
      const float v = value();
      x.push_back({f, v});
      columns.push_back(f - 1);
      values.push_back(v);
    }
    x.push_back({0, 0.0f});
    Document d{};
    d.features = x.data();
    const long double want = rule.by_support_vectors(d);
    EXPECT_EQ(bits(static_cast<double>(rule.decide(d))), bits(static_cast<double>(want)));
    long double row = 0.0L;
    ASSERT_TRUE(
        rule.decide_row(columns.data(), values.data(), static_cast<int64_t>(columns.size()), row));
    EXPECT_EQ(std::memcmp(&row, &want, 10), 0) << "example " << example;
  }
}

}  // namespace
