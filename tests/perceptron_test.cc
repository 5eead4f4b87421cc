// The perceptron keeps its weights in one of three layouts, picked by size,
// and takes its set-up, the radius and the error count on several threads;
// every layout and every thread count must train to the very same weights,
// bias and error count. A pass without a mistake ends training.
// (What those must be is checked against an independent merge walk by the
// trainer's own tests, through the layout the trainer picks for small sets.)
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "example_rows.h"
#include "linear_model.h"
#include "perceptron.h"
#include "product_estimate.h"
#include "test_support.h"

namespace {

using tallow::Perceptron;

using tallow_test::bits;

// An example set held the way the library hands it over, each norm_sq the
// list's product with itself rounded to double, as the readers make it.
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
  tallow::ExampleRecordsView finish() {
    docs.clear();
    for (auto &l : lists) {
      const double norm = static_cast<double>(sprod_ssIO(l.data(), l.data()));
      docs.push_back(Document{static_cast<int32_t>(docs.size()), 0, 1.0, norm, l.data()});
    }
    return tallow::ExampleRecordsView{docs.data(), labels.data(),
                                      static_cast<int32_t>(docs.size())};
  }
};

// A stream of pseudo-random 32-bit numbers from `seed`, the same on every
// machine.
auto random_numbers(uint64_t seed) {
  return [rng = tallow_test::Lcg{seed}]() mutable { return rng.next(); };
}

// Sparse feature numbers up to `highest`, mostly plain lists with labels
// +1 and -1, some in any order or beyond the weights, other labels, values
// that cancel only in extended precision, and values that overflow.
Set sparse_set(uint64_t seed, int32_t highest, int examples = 400) {
  auto next = random_numbers(seed);
  Set s;
  s.highest = highest;
  for (int i = 0; i < examples; ++i) {
    const uint32_t kind = next() % 20;
    const uint32_t label_kind = next() % 10;
    const double label = label_kind < 4    ? 1.0
                         : label_kind < 8  ? -1.0
                         : label_kind == 8 ? 0.375
                                           : -2.5;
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
        v = (j % 3 == 0   ? 1.0f
             : j % 3 == 1 ? -1.0f
                          : 1.0f / 1024.0f) *
            1152921504606846976.0f;  // 2^60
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
  double radius;
  int32_t passes_run;
  int64_t updates;
};

Trained train(Set &s, int32_t passes, std::size_t least_room, unsigned threads = 0,
              bool plain_estimate = false) {
  const tallow::ExampleRecordsView set = s.finish();
  tallow::use_plain_estimate(plain_estimate);
  Document w;
  init_w(&w, s.highest);
  const double radius = tallow::data_radius(set, threads);
  Perceptron p(set, w.features, s.highest, radius, least_room, threads);
  tallow::use_plain_estimate(false);
  if (plain_estimate) {
    EXPECT_EQ(p.kernel(), tallow::EstimateKernel::kPlain);
  }
  const int32_t ran = p.train(passes);
  EXPECT_EQ(ran, p.passes_run());
  Trained t{p.layout(), {}, p.bias(), p.errors(), radius, ran, p.updates()};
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
      {0, Perceptron::kList},
      {3 * kHighest, Perceptron::kSlotted},
      {Perceptron::kLeastRoom, Perceptron::kPacked}};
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
        for (std::size_t f = 0; f < r.weights.size(); ++f)
          differing += bits(r.weights[f]) != bits(packed.weights[f]);
        EXPECT_EQ(differing, 0u);
      }
    }
  }
}

void expect_same(const Trained &r, const Trained &want) {
  EXPECT_EQ(r.layout, want.layout);
  EXPECT_EQ(bits(r.radius), bits(want.radius));
  EXPECT_EQ(bits(r.bias), bits(want.bias));
  EXPECT_EQ(r.errors, want.errors);
  EXPECT_EQ(r.passes_run, want.passes_run);
  ASSERT_EQ(r.weights.size(), want.weights.size());
  std::size_t differing = 0;
  for (std::size_t f = 0; f < r.weights.size(); ++f)
    differing += bits(r.weights[f]) != bits(want.weights[f]);
  EXPECT_EQ(differing, 0u);
}

TEST(Perceptron, EveryThreadCountTrainsAlike) {
  // Enough examples that the set-up, the radius and the error count are
  // taken in several ranges at every count here; feature numbers spread so
  // wide that each layout is picked by its room.
  constexpr int32_t kHighest = 2000000;
  const std::vector<std::pair<std::size_t, Perceptron::Layout>> rooms = {
      {0, Perceptron::kList},
      {4 * kHighest - 1, Perceptron::kSlotted},
      {Perceptron::kLeastRoom, Perceptron::kPacked}};
  for (const auto &[room, layout] : rooms) {
    SCOPED_TRACE("layout " + std::to_string(layout));
    Set one = sparse_set(7, kHighest, 40000);
    const Trained want = train(one, 2, room, 1);
    EXPECT_EQ(want.layout, layout);
    EXPECT_GT(want.errors, 0);
    for (unsigned threads : {2u, 3u, 8u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      Set s = sparse_set(7, kHighest, 40000);
      expect_same(train(s, 2, room, threads), want);
    }
  }
}

// Labels from a hidden rule with a margin: the set is separable, but only
// after the perceptron has made mistakes in several passes.
Set separable_set(uint64_t seed, int examples) {
  auto next = random_numbers(seed);
  constexpr int32_t kFeatures = 20;
  std::vector<int> hidden(kFeatures + 1);
  for (int &h : hidden) h = static_cast<int>(next() % 5) - 2;
  Set s;
  s.highest = kFeatures;
  while (static_cast<int>(s.lists.size()) < examples) {
    std::vector<FeaturePair> pairs;
    int score = hidden[0];  // a bias of the rule
    for (int32_t f = 1; f <= kFeatures; ++f) {
      if (next() % 3 != 0) continue;
      const int v = static_cast<int>(next() % 4) + 1;
      pairs.push_back(FeaturePair{f, static_cast<float>(v)});
      score += hidden[static_cast<std::size_t>(f)] * v;
    }
    if (score == 0) continue;
    s.add(score > 0 ? 1.0 : -1.0, pairs);
  }
  s.add(1.0, {{kFeatures, 1.0f}});  // every feature number occurs
  s.lists.back() = s.lists.front();
  s.labels.back() = s.labels.front();
  return s;
}

TEST(Perceptron, ACleanPassEndsTraining) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Set a = separable_set(seed, 300);
    const Trained thousand = train(a, 1000, Perceptron::kLeastRoom);
    // The last pass ran was the first without a mistake: the one before it
    // made the last updates, and the one before that left something to
    // learn.
    EXPECT_GE(thousand.passes_run, 3) << "the set is separable too soon to show anything";
    EXPECT_LT(thousand.passes_run, 1000);
    EXPECT_EQ(thousand.errors, 0);
    Set b = separable_set(seed, 300);
    Trained last_updates = train(b, thousand.passes_run - 1, Perceptron::kLeastRoom);
    EXPECT_EQ(last_updates.passes_run, thousand.passes_run - 1);
    last_updates.passes_run = thousand.passes_run;
    expect_same(last_updates, thousand);
    Set c = separable_set(seed, 300);
    const Trained before = train(c, thousand.passes_run - 2, Perceptron::kLeastRoom);
    std::size_t differing = bits(before.bias) != bits(thousand.bias);
    for (std::size_t f = 0; f < before.weights.size(); ++f)
      differing += bits(before.weights[f]) != bits(thousand.weights[f]);
    EXPECT_GT(differing, 0u);
    // A count that would take years ends as soon.
    Set d = separable_set(seed, 300);
    expect_same(train(d, 1000000000, Perceptron::kLeastRoom), thousand);
  }
}

// Training runs every pass while there are mistakes, and counts them.
TEST(Perceptron, EveryPassRunsWhileThereAreMistakes) {
  struct Case {
    const char *name;
    std::vector<std::pair<double, std::vector<FeaturePair>>> examples;
    int32_t passes, runs;
    int64_t updates;
  };
  const std::vector<Case> cases = {
      // Label 0 makes t = 0, a mistake at every pass, though the update
      // changes nothing.
      {"label 0", {{1.0, {{1, 1.0f}}}, {0.0, {{1, 1.0f}}}}, 7, 7, 8},
      // Opposite labels on the same list are never both right.
      {"contradiction", {{1.0, {{1, 1.0f}}}, {-1.0, {{1, 1.0f}}}}, 5, 5, 10},
      {"no passes", {{1.0, {{1, 1.0f}}}}, 0, 0, 0},
      {"negative passes", {{1.0, {{1, 1.0f}}}}, -4, 0, 0},
      // One mistake in the first pass, none in the second.
      {"clean second pass", {{1.0, {{1, 1.0f}}}, {-1.0, {{2, 1.0f}}}}, 9, 2, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Set s;
    s.highest = 2;
    for (const auto &[label, pairs] : c.examples) s.add(label, pairs);
    const Trained t = train(s, c.passes, Perceptron::kLeastRoom);
    EXPECT_EQ(t.passes_run, c.runs);
    EXPECT_EQ(t.updates, c.updates);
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

// The radius from the readers' rounded norms is the one summed afresh from
// every list: on sets with lists in any order, norms that are large,
// infinite or not a number, and norms that tie once rounded.
TEST(Perceptron, RadiusFromTheRoundedNorms) {
  auto with_norms = [](Set &s) {
    tallow::ExampleRecordsView set = s.finish();
    for (Document &d : s.docs) d.norm_sq = static_cast<double>(sprod_ssIO(d.features, d.features));
    return set;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Set> sets;
  for (uint64_t seed : {1u, 2u, 3u, 4u}) sets.push_back(sparse_set(seed, 300, 200));
  Set ties;  // 1 + 2^-61, 1 + 2^-62 and 1 + 2^-60 all round to 1
  ties.add(1.0, {{1, 1.0f}, {2, 0x1p-31f}, {3, 0x1p-31f}});
  ties.add(-1.0, {{1, 1.0f}, {2, 0x1p-31f}});
  ties.add(1.0, {{1, 1.0f}, {4, 0x1p-30f}});
  ties.add(1.0, {{2, 0.5f}});
  sets.push_back(ties);
  Set odd;  // norms that are not a number, large (beyond any float) and infinite
  odd.add(1.0, {{1, nan}});
  odd.add(1.0, {{1, 3e38f}, {2, 3e38f}});
  odd.add(-1.0, {{3, 2.0f}});
  odd.add(-1.0, {{2, std::numeric_limits<float>::infinity()}});
  sets.push_back(odd);
  Set only_nan;
  only_nan.add(1.0, {{1, nan}, {2, 1.0f}});
  sets.push_back(only_nan);
  sets.push_back(Set{});
  for (Set &s : sets) {
    const tallow::ExampleRecordsView set = with_norms(s);
    const double afresh = tallow::data_radius(set, 1);
    for (unsigned threads : {1u, 3u, 8u}) {
      EXPECT_EQ(bits(tallow::data_radius_from_norms(set, threads)), bits(afresh))
          << s.lists.size() << " examples, " << threads << " threads";
    }
  }
}

// A list's product with itself taken without the merge walk must be the
// walk's own chain, bit for bit, for lists in any order, with repeats,
// values of every size and values that are not numbers.
TEST(Perceptron, SelfProductIsTheWalksChain) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const std::vector<std::vector<FeaturePair>> lists = {
      {},
      {{1, 3.0f}, {4, 4.0f}},
      {{4, 4.0f}, {1, 3.0f}, {1, 3.0f}},          // out of order, repeated
      {{-3, 2.0f}, {7, -0.5f}},                   // a feature number below 1
      {{1, 1.0f}, {2, 0x1p-31f}, {3, 0x1p-31f}},  // sums the chain must not round to double
      {{1, 0.1f}, {2, 0.2f}, {3, 0.3f}, {9, 16777215.0f}},
      {{1, -0.0f}, {2, -0.0f}},
      {{1, tiny}, {2, 3e38f}, {3, 3e38f}},
      {{1, nan}, {2, 1.0f}},
      {{1, inf}, {2, -inf}},
  };
  auto same = [](long double a, long double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
  };
  for (std::size_t i = 0; i < lists.size(); ++i) {
    std::vector<FeaturePair> x = lists[i];
    x.push_back(FeaturePair{0, 5.0f});  // the terminator's value is never read
    EXPECT_TRUE(same(tallow::list_self_product(x.data()), sprod_ssIO(x.data(), x.data())))
        << "list " << i;
  }
  // A pseudo-random long list: the chain's order of additions matters.
  std::vector<FeaturePair> x;
  uint64_t r = 12345;
  for (int k = 0; k < 5000; ++k) {
    r = r * 6364136223846793005u + 1442695040888963407u;
    x.push_back(
        FeaturePair{1 + static_cast<int32_t>(r >> 50),
                    std::ldexp(static_cast<float>(r >> 40 & 0xffffff), -int(r >> 35 & 31))});
  }
  x.push_back(FeaturePair{0, 0.0f});
  EXPECT_TRUE(same(tallow::list_self_product(x.data()), sprod_ssIO(x.data(), x.data())));
}

// A kind and length kept from an earlier look at a list are used again only
// while the list is still as plain and as long as they say; the look never
// goes beyond the list's terminator (each list here is allocated to its
// terminator, so the sanitizer sees a read beyond it).
TEST(Perceptron, KeptShapeHoldsOnlyForTheListItWasMadeFor) {
  std::vector<FeaturePair> w(11, FeaturePair{0, 0.0f});
  for (int32_t f = 1; f <= 10; ++f) w[f - 1].feature = f;
  Perceptron p(w.data(), 10, 1.0);
  struct Case {
    const char *name;
    std::vector<FeaturePair> kept_for, now;  // without the terminator
    bool holds;
  };
  const std::vector<Case> cases = {
      {"same list", {{1, 1.0f}, {4, 2.0f}, {10, 3.0f}}, {{1, 1.0f}, {4, 2.0f}, {10, 3.0f}}, true},
      {"other values", {{2, 1.0f}, {3, 2.0f}}, {{2, -7.0f}, {3, 0.5f}}, true},
      {"empty", {}, {}, true},
      {"now shorter", {{1, 1.0f}, {4, 2.0f}, {6, 3.0f}}, {{1, 1.0f}, {4, 2.0f}}, false},
      {"now longer", {{1, 1.0f}, {4, 2.0f}}, {{1, 1.0f}, {4, 2.0f}, {6, 3.0f}}, false},
      {"beyond the weights", {{1, 1.0f}, {4, 2.0f}}, {{1, 1.0f}, {11, 2.0f}}, false},
      {"out of order", {{1, 1.0f}, {4, 2.0f}}, {{4, 1.0f}, {1, 2.0f}}, false},
      {"repeated", {{1, 1.0f}, {4, 2.0f}}, {{4, 1.0f}, {4, 2.0f}}, false},
      {"below 1", {{1, 1.0f}, {4, 2.0f}}, {{-1, 1.0f}, {4, 2.0f}}, false},
      // A list that is walked is taken as it is, whatever it now holds.
      {"walked", {{3, 1.0f}, {2, 2.0f}}, {{12, 1.0f}, {-4, 2.0f}, {5, 1.0f}}, true},
  };
  for (const Case &c : cases) {
    auto with_terminator = [](std::vector<FeaturePair> l) {
      l.push_back(FeaturePair{0, 0.0f});
      return std::make_unique<std::vector<FeaturePair>>(std::move(l));
    };
    const auto before = with_terminator(c.kept_for);
    const auto now = with_terminator(c.now);
    Document d{};
    d.features = before->data();
    d.norm_sq = static_cast<double>(sprod_ssIO(d.features, d.features));
    unsigned char kind = 0;
    int32_t length = -1;
    p.shape_list(d, 1.0, kind, length);
    EXPECT_TRUE(p.shape_holds(d, kind, length)) << c.name;
    d.features = now->data();
    EXPECT_EQ(p.shape_holds(d, kind, length), c.holds) << c.name;
  }
}

// --- the estimate kernels -------------------------------------------------

// Each kernel's estimate of w . x, for lists of every length around the
// kernels' steps (two, four and eight pairs), must lie within the spread of
// the extended-precision chain that the list's norm and the largest weight
// give; a kernel that paired a value with the wrong weight, dropped a pair
// or summed a lane twice would be far outside where the products cancel, and
// one that read beyond the list would take the next list's pairs.
// Weights and values here make products of every size, sums that cancel,
// and products that are infinite or not a number, where the sum must not be
// finite either.
TEST(EstimateKernels, WithinTheSpreadOfTheChain) {
  auto next = random_numbers(11);
  auto number = [&](bool extreme) {
    const uint32_t kind = next() % 16;
    if (extreme && kind == 0) return std::numeric_limits<float>::infinity();
    if (extreme && kind == 1) return std::nanf("");
    if (extreme && kind == 2) return -3e38f;
    if (kind < 5)
      return static_cast<float>(static_cast<int32_t>(next() % 2001) - 1000) *
             1152921504606846976.0f;  // 2^60
    if (kind < 7) return 1e-40f * static_cast<float>(next() % 100);
    return static_cast<float>(static_cast<int32_t>(next() % 20001) - 10000) / 1024.0f;
  };
  constexpr int32_t kHighest = 200;
  std::vector<float> packed(kHighest);
  std::vector<FeaturePair> in_list(kHighest + 1);
  std::size_t cases = 0, finite = 0, cancelled = 0;
  const bool wide = tallow::avx2_available();
  for (int round = 0; round < 400; ++round) {
    const bool extreme = round % 4 == 3;
    for (int32_t f = 1; f <= kHighest; ++f) {
      packed[f - 1] = number(extreme);
      in_list[f - 1] = FeaturePair{f, packed[f - 1]};
    }
    const int32_t m = round % 41;
    std::vector<FeaturePair> x;
    int32_t f = 0;
    for (int32_t k = 0; k < m; ++k) {
      f += 1 + static_cast<int32_t>(next() % 4);
      x.push_back(FeaturePair{f, number(extreme)});
    }
    if (round % 5 == 1) {
      // Pairs of products that cancel exactly, 2^60 times larger than what
      // is left of the sum.
      for (int32_t k = 1; k < m; k += 2) {
        x[k - 1].value = 1152921504606846976.0f * static_cast<float>(1 + next() % 9);
        x[k].value = -x[k - 1].value;
        packed[x[k].feature - 1] = packed[x[k - 1].feature - 1];
        in_list[x[k].feature - 1].value = packed[x[k].feature - 1];
      }
    }
    x.push_back(FeaturePair{0, 0.0f});
    // In a set the next list's pairs follow the terminator: a kernel that
    // read them would take these.
    for (int k = 0; k < 8; ++k) x.push_back(FeaturePair{1, std::nanf("")});
    std::vector<int32_t> slots;
    for (int32_t k = 0; k < m; ++k) slots.push_back(x[k].feature - 1);
    long double chain = 0.0L;
    for (int32_t k = 0; k < m; ++k) {
      chain +=
          static_cast<long double>(packed[x[k].feature - 1]) * static_cast<long double>(x[k].value);
    }
    const double norm = static_cast<double>(sprod_ssIO(x.data(), x.data()));
    // The largest of this list's weights: the tightest bound the trainer's
    // running one can be.
    float largest = 0.0f;
    for (int32_t k = 0; k < m; ++k)
      largest = tallow::larger_magnitude(largest, packed[x[k].feature - 1]);
    std::vector<std::pair<const char *, double>> estimates = {
        {"plain, packed",
         tallow::estimate_plain(x.data(), m, tallow::ByFeature<1>{packed.data(), x.data()})},
        {"plain, list",
         tallow::estimate_plain(x.data(), m, tallow::ByFeature<2>{&in_list[0].value, x.data()})},
        {"plain, slots",
         tallow::estimate_plain(x.data(), m, tallow::BySlot{packed.data(), slots.data()})}};
    if (wide) {
      estimates.push_back(
          {"avx2, packed",
           tallow::estimate_avx2(x.data(), m, tallow::ByFeature<1>{packed.data(), x.data()})});
      estimates.push_back(
          {"avx2, list",
           tallow::estimate_avx2(x.data(), m, tallow::ByFeature<2>{&in_list[0].value, x.data()})});
      estimates.push_back(
          {"avx2, slots",
           tallow::estimate_avx2(x.data(), m, tallow::BySlot{packed.data(), slots.data()})});
    }
    long double absolute = 0.0L;
    for (int32_t k = 0; k < m; ++k) {
      absolute += std::fabs(static_cast<long double>(packed[x[k].feature - 1]) *
                            static_cast<long double>(x[k].value));
    }
    for (const auto &[name, sum] : estimates) {
      SCOPED_TRACE(std::string(name) + ", round " + std::to_string(round) + ", " +
                   std::to_string(m) + " pairs");
      ++cases;
      if (!std::isfinite(static_cast<double>(chain)) ||
          !std::isfinite(static_cast<double>(absolute))) {
        EXPECT_FALSE(std::isfinite(sum));
        continue;
      }
      ASSERT_TRUE(std::isfinite(sum));
      ++finite;
      cancelled += absolute > 0.0L && std::fabs(chain) < absolute * 1e-10L;
      // A spread that is NaN settles nothing, as one that is infinite.
      const long double spread =
          std::sqrt(static_cast<long double>(tallow::squared_spread(m, norm, largest)));
      EXPECT_FALSE(spread < std::fabs(static_cast<long double>(sum) - chain))
          << static_cast<double>(spread);
    }
  }
  EXPECT_GT(finite, cases / 2);
  EXPECT_GT(finite, 0u);
  EXPECT_GT(cancelled, 0u) << "no sum cancelled";
}

// The running bound on the weights' magnitudes is the largest finite one
// (an infinite or NaN weight makes the estimate of every list that reaches
// it not finite, so the bound need not cover it, and must not become
// infinite or NaN, which would settle nothing for any list), and the spread
// settles nothing where the bound is infinite, also against a factor of 0.
TEST(EstimateKernels, TheBoundAtItsCorners) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Magnitude {
    std::vector<float> weights;
    float largest;
  };
  const std::vector<Magnitude> magnitudes = {
      {{}, 0.0f},
      {{0.0f, -0.0f}, 0.0f},
      {{1.0f, -2.0f, 1.5f}, 2.0f},
      {{1e-45f}, 1e-45f},
      {{3.0f, -inf, 1.0f}, 3.0f},
      {{nan}, 0.0f},
      {{1.0f, nan, 5.0f, -7.0f}, 7.0f},
      {{inf, nan, 1.0f}, 1.0f},
      {{3.4028235e38f, -inf}, 3.4028235e38f},
  };
  for (const Magnitude &c : magnitudes) {
    float largest = 0.0f;
    // The same bound as bits, as an update takes it.
    uint32_t top = 0;
    for (float w : c.weights) {
      largest = tallow::larger_magnitude(largest, w);
      top = std::max(top, tallow::finite_magnitude_bits(w));
    }
    EXPECT_EQ(bits(largest), bits(c.largest)) << c.weights.size() << " weights";
    EXPECT_EQ(bits(tallow::magnitude_of_bits(top)), bits(c.largest))
        << c.weights.size() << " weights, as bits";
  }
  struct Spread {
    int32_t m;
    double norm_sq;
    float largest;
    bool settles;  // a finite spread, which some estimate is further from 0 than
    double squared;
  };
  const std::vector<Spread> spreads = {
      {0, 0.0, 0.0f, true, 0.0},
      {0, 4.0, 3.0f, true, 0.0},
      {5, 0.0, 3.0f, true, 0.0},
      {5, 4.0, 0.0f, true, 0.0},
      {1, 1.0, 1.0f, true, 0x1p-102},
      {4, 9.0, 2.0f, true, 36 * 0x1p-96},  // (sqrt(4 * 9) * 2 * 4 * 2^-51)^2
      // The most pairs, the largest norm of floats and the largest weight:
      // no overflow.
      {INT32_MAX, 2147483647.0 * 0x1.fffffep127 * 0x1.fffffep127, 0x1.fffffep127f, true,
       (2147483647.0 * (2147483647.0 * 0x1.fffffep127 * 0x1.fffffep127)) *
           ((0x1.fffffep127 * (2147483647.0 * 0x1p-51)) *
            (0x1.fffffep127 * (2147483647.0 * 0x1p-51)))},
      {5, 4.0, inf, false, 0.0},
      {0, 4.0, inf, false, 0.0},
      {5, 0.0, inf, false, 0.0},
  };
  for (const Spread &c : spreads) {
    const double s = tallow::squared_spread(c.m, c.norm_sq, c.largest);
    SCOPED_TRACE(std::to_string(c.m) + " pairs, norm " + std::to_string(c.norm_sq) + ", largest " +
                 std::to_string(c.largest));
    EXPECT_EQ(std::isfinite(s), c.settles) << s;
    if (c.settles) {
      EXPECT_EQ(s, c.squared);
    }
  }
  // The norm bounds the list unless it falls short of half the squares' sum.
  EXPECT_TRUE(tallow::norm_bounds_list(2.0, 1.0));
  EXPECT_FALSE(tallow::norm_bounds_list(std::nextafter(2.0, 3.0), 1.0));
  EXPECT_TRUE(tallow::norm_bounds_list(0.0, 0.0));
  EXPECT_FALSE(tallow::norm_bounds_list(1.0, 0.0));
  EXPECT_FALSE(tallow::norm_bounds_list(std::nan(""), 1.0));
  EXPECT_FALSE(tallow::norm_bounds_list(1.0, std::nan("")));
}

// An update sets its weights and takes the bound over them in two chains,
// the even and the odd pairs: the bound must come out as the plain fold of
// larger_magnitude over the new weights, wherever the largest of them falls
// (an even pair, an odd one, the last of an odd count) and whatever the
// bound was before.
TEST(EstimateKernels, AnUpdateTakesTheBoundOfEveryWeightItSets) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float before;                // the bound before the update
    std::vector<float> weights;  // what the update sets
  };
  const std::vector<Case> cases = {
      {0.0f, {}},
      {3.0f, {}},
      {0.0f, {-5.0f}},
      {0.0f, {1.0f, -5.0f}},
      {0.0f, {-5.0f, 1.0f}},
      {0.0f, {1.0f, 2.0f, -5.0f}},
      {0.0f, {1.0f, 2.0f, 3.0f, -5.0f, 4.0f}},
      {0.0f, {1.0f, 2.0f, 3.0f, 4.0f, -5.0f}},
      {9.0f, {1.0f, -5.0f, 2.0f}},
      {0.0f, {1e-45f, -2e-45f}},
      {1.0f, {inf, nan, -inf}},
      {1.0f, {2.0f, -inf, 0.5f, nan, 3.0f}},
      {0.0f, {-0.0f, 0.0f, -0.0f}},
      {0.0f, {0x1.fffffep127f, -inf}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.weights.size()) + " weights, bound " + std::to_string(c.before));
    float want = c.before;
    for (float w : c.weights) want = tallow::larger_magnitude(want, w);
    // Each weight is set once, from its old value.
    std::vector<float> w(c.weights.size(), 0.25f);
    const int32_t m = static_cast<int32_t>(w.size());
    const float got = tallow::set_weights(m, w.data(), c.before, [&](int32_t k, float &weight) {
      return weight = weight == 0.25f ? c.weights[k] : nan;
    });
    EXPECT_EQ(bits(got), bits(want));
    for (int32_t k = 0; k < m; ++k) EXPECT_EQ(bits(w[k]), bits(c.weights[k])) << k;
  }
}

// The spread takes each list's norm_sq as the readers make it. A set handed
// in with norms that fall short (0, a quarter of the true one) or that are
// not a number must train as with the true norms: its lists are decided by
// the chain. Here the third example's estimate is -1.5 in double whichever
// way it is summed, and only the chain, at 0.5, classifies it right (see the
// trainer's sets at the edges).
TEST(Perceptron, NormsThatFallShortAreNotTrusted) {
  auto cancelling = [] {
    Set s;
    s.highest = 7;
    const float big = 1152921504606846976.0f;  // 2^60
    s.add(1.0, {{1, 1.0f}, {2, 1.0f}, {3, 1.0f}, {4, 1.0f}, {5, 1.0f}});
    s.add(-1.0, {{6, 1.0f}});
    s.add(1.0, {{1, big}, {2, 1.0f}, {3, 1.0f}, {4, -big}, {5, -1.5f}});
    s.add(-1.0, {{1, big}, {2, 1.0f}, {3, 1.0f}, {4, -big}, {5, -1.5f}});
    s.add(1.0, {{7, 4611686018427387904.0f}});  // 2^62
    return s;
  };
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain kernel" : "default kernel");
    Set truth = cancelling();
    const Trained want = train(truth, 2, Perceptron::kLeastRoom, 1, plain);
    for (const double scale : {0.0, 0.25, std::nan("")}) {
      SCOPED_TRACE("norms times " + std::to_string(scale));
      Set s = cancelling();
      const tallow::ExampleRecordsView set = s.finish();
      for (Document &d : s.docs) d.norm_sq *= scale;
      tallow::use_plain_estimate(plain);
      Document w;
      init_w(&w, s.highest);
      Perceptron p(set, w.features, s.highest, want.radius, Perceptron::kLeastRoom, 1);
      tallow::use_plain_estimate(false);
      p.train(2);
      EXPECT_EQ(bits(p.bias()), bits(want.bias));
      EXPECT_EQ(p.errors(), want.errors);
      for (int32_t f = 1; f <= s.highest; ++f)
        EXPECT_EQ(bits(w.features[f - 1].value), bits(want.weights[f - 1])) << f;
      std::free(w.features);
    }
  }
}

// Every layout, trained with the plain kernel and with the default one (the
// wider kernel where the processor has it), gives the very same run.
TEST(EstimateKernels, EitherKernelTrainsAlike) {
  constexpr int32_t kHighest = 50000;
  const std::vector<std::size_t> rooms = {0, 3 * kHighest, Perceptron::kLeastRoom};
  for (uint64_t seed : {1u, 4u}) {
    for (std::size_t room : rooms) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", room " + std::to_string(room));
      Set a = sparse_set(seed, kHighest);
      const Trained plain = train(a, 6, room, 0, true);
      Set b = sparse_set(seed, kHighest);
      expect_same(train(b, 6, room, 0, false), plain);
    }
  }
  for (uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE("separable, seed " + std::to_string(seed));
    Set a = separable_set(seed, 300);
    const Trained plain = train(a, 1000, Perceptron::kLeastRoom, 0, true);
    Set b = separable_set(seed, 300);
    expect_same(train(b, 1000, Perceptron::kLeastRoom, 0, false), plain);
  }
}

TEST(EstimateKernels, TheWiderOneWhereTheProcessorHasIt) {
  Set s;
  s.highest = 1;
  s.add(1.0, {{1, 1.0f}});
  const tallow::ExampleRecordsView set = s.finish();
  Document w;
  init_w(&w, 1);
  {
    Perceptron p(set, w.features, 1, 1.0);
    EXPECT_EQ(p.kernel(), tallow::avx2_available() ? tallow::EstimateKernel::kAvx2
                                                   : tallow::EstimateKernel::kPlain);
    tallow::use_plain_estimate(true);
    Perceptron q(set, w.features, 1, 1.0);
    tallow::use_plain_estimate(false);
    EXPECT_EQ(q.kernel(), tallow::EstimateKernel::kPlain);
  }
  std::free(w.features);
}

// A list out of order that reaches the top of the int32 range: once feature
// 2147483647 is matched the weights end, so the walk ends there too and
// feature 5 after it is never reached. The weight list spans 16 GiB of
// address space; only the pages of the two weights are touched.
TEST(Perceptron, WalkEndsAtTheTopFeatureNumber) {
  constexpr int32_t kTop = INT32_MAX;
  const std::size_t bytes = (static_cast<std::size_t>(kTop) + 1) * sizeof(FeaturePair);
  void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) GTEST_SKIP() << "no 16 GiB of address space";
  FeaturePair *weights = static_cast<FeaturePair *>(mapped);
  Set s;
  s.highest = kTop;
  s.add(1.0, {{kTop, 2.0f}, {5, 3.0f}});
  const tallow::ExampleRecordsView set = s.finish();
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

// The plain lists of a set as CSR rows, the values as floats or as doubles
// that round to them (each a little off the float, so that a value taken
// without its rounding shows).
template <typename V>
struct CsrSet {
  std::vector<int64_t> starts{0};
  std::vector<int32_t> columns;
  std::vector<V> values;
  std::vector<double> labels, norms;

  explicit CsrSet(const Set &s) {
    for (std::size_t i = 0; i < s.lists.size(); ++i) {
      for (const FeaturePair &p : s.lists[i]) {
        if (p.feature == 0) break;
        columns.push_back(p.feature - 1);
        V v = p.value;
        if constexpr (sizeof(V) == sizeof(double)) {
          if (std::isfinite(p.value)) v = std::nextafter(v, v >= 0 ? 1e300 : -1e300);
        }
        values.push_back(v);
      }
      starts.push_back(static_cast<int64_t>(columns.size()));
      labels.push_back(s.labels[i]);
    }
  }
  tallow::CsrRowsView<V> view() {
    tallow::CsrRowsView<V> v{starts.data(), columns.data(), values.data(),
                             nullptr,       labels.data(),  static_cast<int32_t>(labels.size())};
    norms.assign(labels.size(), -1.0);
    tallow::csr_norms(v, norms.data(), 3);
    v.norm_sq = norms.data();
    return v;
  }
};

// Only the lists a CSR row can hold: features strictly increasing within
// 1..highest.
Set plain_lists_of(const Set &s) {
  Set out;
  out.highest = s.highest;
  for (std::size_t i = 0; i < s.lists.size(); ++i) {
    int32_t previous = 0;
    bool plain = true;
    for (const FeaturePair &p : s.lists[i]) {
      if (p.feature == 0) break;
      plain &= p.feature > previous && p.feature <= s.highest;
      previous = p.feature;
    }
    if (!plain) continue;
    std::vector<FeaturePair> pairs(s.lists[i].begin(), s.lists[i].end() - 1);
    out.add(s.labels[i], pairs);
  }
  return out;
}

template <typename Rows>
Trained train_rows(const Rows &set, int32_t highest, int32_t passes, std::size_t least_room,
                   unsigned threads, std::size_t rounded_floats = Perceptron::kRoundedShare,
                   int32_t *rounded_rows = nullptr) {
  Document w;
  init_w(&w, highest);
  const double radius = tallow::data_radius_from_norms(set, threads);
  EXPECT_EQ(bits(radius), bits(tallow::data_radius(set, threads)));
  tallow::BasicPerceptron<Rows> p(set, w.features, highest, radius, least_room, threads,
                                  rounded_floats);
  if (rounded_rows != nullptr) *rounded_rows = p.rounded_rows();
  const int32_t ran = p.train(passes);
  Trained t{p.layout(), {}, p.bias(), p.errors(), radius, ran, p.updates()};
  for (int32_t f = 1; f <= highest + 1; ++f) t.weights.push_back(w.features[f - 1].value);
  std::free(w.features);
  return t;
}

TEST(Perceptron, CsrRowsTrainAsTheirRecordsInEveryLayout) {
  // The same examples as records, as CSR rows of floats and as CSR rows of
  // doubles, in every layout (the slotted one only for few examples); for
  // the packed one enough of them, on several threads, that its set-up runs
  // beside the first pass.
  constexpr int32_t kHighest = 50000;
  struct Case {
    std::size_t room;
    Perceptron::Layout layout;
    int examples;
  };
  const Case cases[] = {{0, Perceptron::kList, 3000},
                        {3 * kHighest, Perceptron::kSlotted, 400},
                        {Perceptron::kLeastRoom, Perceptron::kPacked, 20000}};
  for (uint64_t seed : {1u, 2u}) {
    for (const Case &c : cases) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", layout " + std::to_string(c.layout));
      Set s = plain_lists_of(sparse_set(seed, kHighest, c.examples));
      CsrSet<float> floats(s);
      CsrSet<double> doubles(s);
      const tallow::CsrRowsView<float> float_rows = floats.view();
      const tallow::CsrRowsView<double> double_rows = doubles.view();
      std::size_t differing = 0;
      for (std::size_t k = 0; k < s.lists.size(); ++k)
        differing += bits(floats.norms[k]) != bits(doubles.norms[k]);
      EXPECT_EQ(differing, 0u);
      const Trained want = train(s, 3, c.room, 4);
      EXPECT_EQ(want.layout, c.layout);
      EXPECT_GT(want.updates, 200);
      for (const Trained &r : {train_rows(float_rows, kHighest, 3, c.room, 4),
                               train_rows(double_rows, kHighest, 3, c.room, 4)}) {
        EXPECT_EQ(r.updates, want.updates);
        expect_same(r, want);
      }
    }
  }
}
// Rows of `per_row` values each, their features strictly increasing within
// 1..highest, the labels mostly +-1: rows long beside the rows and features
// they span, as a caller's large matrices have them.
Set long_rows(uint64_t seed, int32_t highest, int examples, int per_row) {
  auto next = random_numbers(seed);
  Set s;
  s.highest = highest;
  const uint32_t step = static_cast<uint32_t>(2 * highest / per_row);
  for (int i = 0; i < examples; ++i) {
    const uint32_t label_kind = next() % 10;
    const double label = label_kind < 5 ? 1.0 : label_kind < 9 ? -1.0 : 0.375;
    std::vector<FeaturePair> pairs;
    int32_t f = static_cast<int32_t>(next() % 8);
    for (int j = 0; j < per_row; ++j) {
      f += 1 + static_cast<int32_t>(next() % step);
      if (f > highest) break;
      pairs.push_back({f, static_cast<float>(static_cast<int32_t>(next() % 129) - 64) / 32.0f});
    }
    s.add(label, pairs);
  }
  return s;
}

TEST(Perceptron, RoundedShareIsFiveEighthsOrWhatTheRoomForLongRowsAllows) {
  // The copy with what training keeps beside the values (40 bytes a row, 12
  // a feature) at most 3.5 bytes per value, never below 5/8 of the values.
  struct Case {
    std::size_t rows, entries;
    int32_t highest;
    std::size_t want;  // floats
  };
  const Case cases[] = {
      // Short rows: 5/8.
      {200000, 4000000, 100000, 2500000},
      {0, 0, 0, 0},
      {10, 80, -1, 50},
      // 0.875 e - 10 n - 3 h where that is between 5/8 e and 7/8 e.
      {1000000, 100000000, 1000000, 87500000 - 10000000 - 3000000},
      {200000, 10000000, 100000, 8750000 - 2000000 - 300000},
      // One row of one feature: 7/8 but for the row's and the feature's room.
      {1, 8000, 1, 7000 - 10 - 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.entries) + " values");
    EXPECT_EQ(Perceptron::rounded_share(c.rows, c.entries, c.highest), c.want);
  }
}

TEST(Perceptron, CsrDoublesTrainAlikeHoweverManyRowsAreRoundedOnce) {
  // Rows of doubles whose values are each a little off a float: train
  // reads the first rows' values rounded once in the set-up and the rest
  // rounded as it reads them, the cut before, inside or after a set-up
  // block and a range of the work on all cores, in the packed layout with
  // the set-up beside the first pass and in the list; with short rows and
  // with rows long enough that the share rounded by default is above 5/8
  // (packed, the set-up beside the first pass or before it).
  struct Case {
    std::size_t room;
    Perceptron::Layout layout;
    Set set;
    unsigned threads;
    bool long_rows;
  };
  Case cases[] = {
      {Perceptron::kLeastRoom, Perceptron::kPacked, plain_lists_of(sparse_set(3, 50000, 20000)), 4,
       false},
      {0, Perceptron::kList, plain_lists_of(sparse_set(3, 50000, 3000)), 1, false},
      {Perceptron::kLeastRoom, Perceptron::kPacked, long_rows(4, 20000, 17000, 100), 4, true},
      // Long rows never take the list (the packed copy is small beside them):
      // the set-up on one thread before the passes.
      {Perceptron::kLeastRoom, Perceptron::kPacked, long_rows(5, 5000, 3000, 100), 1, true},
  };
  for (Case &c : cases) {
    Set &s = c.set;
    CsrSet<double> doubles(s);
    const tallow::CsrRowsView<double> rows = doubles.view();
    const std::size_t n = s.lists.size();
    const Trained want = train(s, 3, c.room, c.threads);
    EXPECT_EQ(want.layout, c.layout);
    EXPECT_GT(want.updates, 200);
    const std::size_t entries = doubles.columns.size();
    const std::size_t share = Perceptron::rounded_share(n, entries, s.highest);
    EXPECT_EQ(share > entries / 8 * 5, c.long_rows);
    // Floats allowed, and the rows they take in full.
    const std::size_t third = static_cast<std::size_t>(rows.starts[n / 3]);
    // Seven rows into the second set-up block, where there is one.
    const std::size_t block_row = std::min<std::size_t>(8192 + 7, n);
    const std::size_t in_block = static_cast<std::size_t>(rows.starts[block_row]) + 1;
    struct Share {
      std::size_t floats;
      std::size_t rows;
    };
    const Share shares[] = {{0, 0},
                            {third, n / 3},
                            {in_block, block_row},
                            {entries, n},
                            {Perceptron::kRoundedShare, 0}};
    for (const Share &r_share : shares) {
      if (r_share.floats != Perceptron::kRoundedShare && r_share.floats > entries) continue;
      SCOPED_TRACE("layout " + std::to_string(c.layout) + ", " + std::to_string(n) +
                   " rows, floats " + std::to_string(r_share.floats));
      int32_t rounded = -1;
      const Trained r = train_rows(rows, s.highest, 3, c.room, c.threads, r_share.floats, &rounded);
      if (r_share.floats == Perceptron::kRoundedShare) {
        EXPECT_GT(rounded, 0);
        EXPECT_LE(static_cast<std::size_t>(rows.starts[rounded]), share);
        EXPECT_GT(static_cast<std::size_t>(rows.starts[rounded + 1]), share);
      } else {
        EXPECT_EQ(rounded, static_cast<int32_t>(r_share.rows));
      }
      EXPECT_EQ(r.updates, want.updates);
      expect_same(r, want);
    }
  }
}

}  // namespace
