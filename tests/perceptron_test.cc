// The perceptron keeps its weights in one of three layouts, picked by size;
// every layout must train to the very same weights, bias and error count.
// (What those must be is checked against an independent merge walk by the
// trainer's own tests, through the layout the trainer picks for small sets.)
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "linear_model.h"
#include "perceptron.h"

namespace {

using tallow::Perceptron;

uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// An example set held the way the library hands it over.
struct Set {
  std::vector<std::vector<FeaturePair>> lists;  // each with its terminator
  std::vector<double> labels;
  std::vector<Document> docs;
  int32_t highest = 0;

  void add(double label, std::vector<FeaturePair> pairs) {
    pairs.push_back(FeaturePair{0, 0.0f});
    lists.push_back(std::move(pairs));
    labels.push_back(label);
  }
  tallow::TrainingSet finish() {
    docs.clear();
    for (auto &l : lists) docs.push_back(Document{static_cast<int32_t>(docs.size()), 0, 1.0, 0.0, l.data()});
    return tallow::TrainingSet{docs.data(), labels.data(), static_cast<int32_t>(docs.size())};
  }
};

// Sparse feature numbers up to `highest`, mostly plain lists with labels
// +1 and -1, some in any order or beyond the weights, other labels, values
// that cancel only in extended precision, and values that overflow.
Set sparse_set(uint64_t seed, int32_t highest) {
  uint64_t state = seed;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  Set s;
  s.highest = highest;
  for (int i = 0; i < 400; ++i) {
    const uint32_t kind = next() % 20;
    const uint32_t label_kind = next() % 10;
    const double label = label_kind < 4 ? 1.0 : label_kind < 8 ? -1.0 : label_kind == 8 ? 0.375 : -2.5;
    std::vector<FeaturePair> pairs;
    const uint32_t k = next() % 40;
    int32_t f = 0;
    for (uint32_t j = 0; j < k; ++j) {
      float v = static_cast<float>(static_cast<int32_t>(next() % 129) - 64) / 32.0f;
      if (kind < 15) {
        f += 1 + static_cast<int32_t>(next() % static_cast<uint32_t>(highest / 50));
        if (f > highest) break;
      } else if (kind < 18) {
        f = static_cast<int32_t>(next() % static_cast<uint32_t>(highest + 40)) - 20;  // any order
        if (f == 0) f = 1;
      } else if (kind == 18) {
        f += 1 + static_cast<int32_t>(next() % 7);
        v = (j % 3 == 0 ? 1.0f : j % 3 == 1 ? -1.0f : 1.0f / 1024.0f) * 1152921504606846976.0f;  // 2^60
      } else {
        f += 1 + static_cast<int32_t>(next() % 7);
        v = j % 2 ? 3e38f : -3e38f;
      }
      pairs.push_back(FeaturePair{f, v});
    }
    s.add(label, pairs);
  }
  s.add(1.0, {{highest, 1.0f}});
  return s;
}

struct Trained {
  Perceptron::Layout layout;
  std::vector<float> weights;
  double bias;
  int32_t errors;
};

Trained train(Set &s, int32_t passes, std::size_t least_room) {
  const tallow::TrainingSet set = s.finish();
  Document w;
  init_w(&w, s.highest);
  const double radius = tallow::data_radius(set);
  Perceptron p(set, w.features, s.highest, radius, least_room);
  p.train(passes);
  Trained t{p.layout(), {}, p.bias(), p.errors()};
  for (int32_t f = 1; f <= s.highest + 1; ++f) t.weights.push_back(w.features[f - 1].value);
  EXPECT_EQ(w.features[s.highest].feature, 0);
  std::free(w.features);
  return t;
}

TEST(Perceptron, EveryLayoutTrainsAlike) {
  constexpr int32_t kHighest = 50000;
  // No least room and a sparse set: the weights stay in the list. Room for
  // three quarters of a packed copy: only the features that occur are
  // packed. The default room: a packed copy.
  const std::vector<std::pair<std::size_t, Perceptron::Layout>> rooms = {
      {0, Perceptron::kList}, {3 * kHighest, Perceptron::kSlotted}, {Perceptron::kLeastRoom, Perceptron::kPacked}};
  for (uint64_t seed : {1u, 2u, 3u}) {
    for (int32_t passes : {1, 3, 8}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", passes " + std::to_string(passes));
      std::vector<Trained> runs;
      for (const auto &[room, layout] : rooms) {
        Set s = sparse_set(seed, kHighest);
        runs.push_back(train(s, passes, room));
        EXPECT_EQ(runs.back().layout, layout);
      }
      const Trained &packed = runs.back();
      std::size_t changed = 0, infinite = 0;
      for (float v : packed.weights) {
        changed += v != 0.0f;
        infinite += std::isinf(v) || std::isnan(v);
      }
      EXPECT_GT(changed, 1000u) << "the set trains too little to tell layouts apart";
      EXPECT_GT(infinite, 0u) << "no weight reached the overflow";
      for (const Trained &r : runs) {
        SCOPED_TRACE("layout " + std::to_string(r.layout));
        EXPECT_EQ(bits(r.bias), bits(packed.bias));
        EXPECT_EQ(r.errors, packed.errors);
        std::size_t differing = 0;
        for (std::size_t f = 0; f < r.weights.size(); ++f) differing += bits(r.weights[f]) != bits(packed.weights[f]);
        EXPECT_EQ(differing, 0u);
      }
    }
  }
}

TEST(Perceptron, EmptyWeightListAndEmptySet) {
  for (std::size_t room : {std::size_t(0), Perceptron::kLeastRoom}) {
    Set none;  // no examples at all
    Trained t = train(none, 2, room);
    EXPECT_EQ(t.errors, 0);
    EXPECT_EQ(bits(t.bias), bits(0.0));

    Set featureless;  // examples without features: only b can move, and it does not (R = 0)
    featureless.add(1.0, {});
    featureless.add(-1.0, {});
    t = train(featureless, 3, room);
    EXPECT_EQ(t.errors, 2);
    EXPECT_EQ(bits(t.bias), bits(0.0));
  }
}


// A list out of order that reaches the top of the int32 range: once feature
// 2147483647 is matched the weights end, so the walk ends there too and
// feature 5 after it is never reached. The weight list spans 16 GiB of
// address space; only the pages of the two weights are touched.
TEST(Perceptron, WalkEndsAtTheTopFeatureNumber) {
  constexpr int32_t kTop = INT32_MAX;
  const std::size_t bytes = (static_cast<std::size_t>(kTop) + 1) * sizeof(FeaturePair);
  void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) GTEST_SKIP() << "no 16 GiB of address space";
  FeaturePair *weights = static_cast<FeaturePair *>(mapped);
  Set s;
  s.highest = kTop;
  s.add(1.0, {{kTop, 2.0f}, {5, 3.0f}});
  const tallow::TrainingSet set = s.finish();
  // Room enough for the features that occur, packed (the bit map of all
  // feature numbers takes 384 MiB).
  Perceptron p(set, weights, kTop, 2.0, std::size_t(1) << 30);
  ASSERT_EQ(p.layout(), Perceptron::kSlotted);
  p.train(1);
  EXPECT_EQ(weights[kTop - 1].value, 2.0f);
  EXPECT_EQ(weights[4].value, 0.0f);
  EXPECT_EQ(p.errors(), 0);
  munmap(mapped, bytes);
}

}  // namespace
