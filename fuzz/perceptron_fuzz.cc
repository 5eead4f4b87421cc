// The perceptron on small arbitrary sets, against the rule written out here
// the plain way: every dot product walked in extended precision, feature by
// feature, and every update in extended precision. The trainer takes most
// decisions from a double-precision estimate and keeps its weights in one
// of three layouts, with one of two estimate kernels (the plain one and,
// where the processor has it, the AVX2 one); weights, bias and error count
// must come out the same bit for bit (a NaN with the same sign), whatever
// the values: sums that cancel, overflow to infinity, NaN, subnormals,
// labels other than +1 and -1, lists in any order, and norms handed in that
// fall short of the lists'.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "linear_model.h"
#include "perceptron.h"
#include "product_estimate.h"

using namespace tallow_fuzz;
using ld = long double;

namespace {

// Reads the input from the front; zeros once it is used up.
struct Bytes {
  const uint8_t *p;
  std::size_t left;
  uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  uint32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return v;
  }
};

// Values that put the arithmetic at its edges, picked by index; the rest of
// the range takes any bits.
float value_of(Bytes &in) {
  static const float kEdges[] = {1.0f,
                                 -1.0f,
                                 0.5f,
                                 -1.5f,
                                 0.0f,
                                 -0.0f,
                                 1152921504606846976.0f,  // 2^60
                                 -1152921504606846976.0f,
                                 3e38f,
                                 -3e38f,
                                 1e-40f,
                                 -1.4e-45f,
                                 16777215.0f,
                                 0.1f,
                                 4611686018427387904.0f};  // 2^62
  const uint8_t pick = in.byte();
  if (pick < 2 * std::size(kEdges)) return kEdges[pick % std::size(kEdges)];
  if (pick < 200) return static_cast<float>(static_cast<int>(pick) - 100) / 16.0f;
  const uint32_t bits = in.word();
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

double label_of(Bytes &in) {
  static const double kLabels[] = {1.0, -1.0, 1.0, -1.0, 0.0, 0.5, -2.0, 3.0};
  const uint8_t pick = in.byte();
  if (pick < 250) return kLabels[pick % std::size(kLabels)];
  uint64_t bits = static_cast<uint64_t>(in.word()) | static_cast<uint64_t>(in.word()) << 32;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

struct Example {
  double label;
  std::vector<FeaturePair> list;  // with its terminator
};

// Bit for bit, except that two NaNs of the same sign are the same (the sign
// is what a model file shows of a NaN).
template <typename Real, typename Bits>
bool same_as(Real a, Real b) {
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  Bits x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}
bool same(float a, float b) { return same_as<float, uint32_t>(a, b); }
bool same(double a, double b) { return same_as<double, uint64_t>(a, b); }

// The walk of a list against the dense weights 1..h: a feature not above
// the last one matched is passed over, and the walk ends beyond h.
template <typename Visit>
void walk(const std::vector<FeaturePair> &list, int32_t h, Visit visit) {
  int32_t next = 1;
  for (const FeaturePair &p : list) {
    if (p.feature == 0) break;
    if (p.feature < next) continue;
    if (p.feature > h) break;
    visit(p);
    next = p.feature + 1;
  }
}

struct Result {
  std::vector<float> w;
  double b = 0.0;
  int32_t errors = 0;
  int32_t passes_run = 0;  // up to the first pass without a mistake
};

Result reference(const std::vector<Example> &set, int32_t h, double r, int32_t passes) {
  Result out;
  out.w.assign(static_cast<std::size_t>(h) + 1, 0.0f);
  auto t_of = [&](const Example &e) {
    ld d = 0.0L;
    walk(e.list, h, [&](const FeaturePair &p) {
      d += static_cast<ld>(out.w[static_cast<std::size_t>(p.feature)]) * static_cast<ld>(p.value);
    });
    return (d + static_cast<ld>(out.b)) * static_cast<ld>(e.label);
  };
  bool clean = false;
  for (int32_t pass = 0; pass < passes; ++pass) {
    if (!clean) ++out.passes_run;
    clean = true;
    for (const Example &e : set) {
      if (!(t_of(e) <= 0.0L)) continue;
      clean = false;
      walk(e.list, h, [&](const FeaturePair &p) {
        float &w = out.w[static_cast<std::size_t>(p.feature)];
        w = static_cast<float>(static_cast<ld>(p.value) * static_cast<ld>(e.label) +
                               static_cast<ld>(w));
      });
      out.b =
          static_cast<double>(static_cast<ld>(out.b) +
                              (static_cast<ld>(r) * static_cast<ld>(e.label)) * static_cast<ld>(r));
    }
  }
  for (const Example &e : set) out.errors += t_of(e) <= 0.0L;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  Bytes in{data, size};
  const int32_t passes = in.byte() % 5;
  const uint8_t shape = in.byte();
  // Feature numbers close together, or spread far apart so that few of them
  // occur; lists in order, or some in any order.
  const int32_t spread = shape & 1 ? 1 : 1 + (shape >> 4) * 40;
  const bool any_order = shape & 2;

  std::vector<Example> set;
  int32_t h = 0;
  while (in.left > 0 && set.size() < 64) {
    Example e;
    e.label = label_of(in);
    const int pairs = in.byte() % 24;
    int32_t f = 0;
    for (int k = 0; k < pairs; ++k) {
      const uint8_t step = in.byte();
      if (any_order && step >= 240) {
        f = static_cast<int32_t>(step) - 250;  // below 1, or back to a small number
      } else {
        f += 1 + static_cast<int32_t>(step % 16) * spread;
      }
      if (f == 0) f = -1;
      e.list.push_back(FeaturePair{f, value_of(in)});
    }
    e.list.push_back(FeaturePair{0, 0.0f});
    // The highest feature number is what the last pair before the
    // terminator says, as for binary files; in order, that is the largest.
    if (e.list.size() >= 2 && e.list[e.list.size() - 2].feature > h)
      h = e.list[e.list.size() - 2].feature;
    set.push_back(std::move(e));
  }

  std::vector<Document> docs;
  std::vector<double> labels;
  for (Example &e : set) {
    const double norm = static_cast<double>(sprod_ssIO(e.list.data(), e.list.data()));
    docs.push_back(Document{static_cast<int32_t>(docs.size()), 0, 1.0, norm, e.list.data()});
    labels.push_back(e.label);
  }
  const tallow::ExampleRecordsView training{docs.data(), labels.data(),
                                            static_cast<int32_t>(docs.size())};
  const double r = tallow::data_radius(training);
  FUZZ_CHECK(same(tallow::data_radius_from_norms(training), r),
             "the radius from the rounded norms differs from the one summed afresh");
  const Result want = reference(set, h, r, passes);
  // A set handed in may hold norms that fall short of its lists' (here, of
  // every other list, 0 or a quarter of it): the trainer must not take them
  // for a bound, and trains as with the true ones.
  if (shape & 4) {
    for (std::size_t i = 1; i < docs.size(); i += 2) docs[i].norm_sq *= shape & 8 ? 0.0 : 0.25;
  }

  // No room (the list itself), room for a packed array of the features that
  // occur but not for a copy of all, and the default room; each with the
  // plain kernel and the default one.
  for (const bool plain : {true, false}) {
    for (std::size_t room :
         {std::size_t(0), static_cast<std::size_t>(h) * 3, tallow::Perceptron::kLeastRoom}) {
      std::vector<FeaturePair> list(static_cast<std::size_t>(h) + 1);
      Document w;
      init_w_in(&w, list.data(), h);
      {
        tallow::use_plain_estimate(plain);
        tallow::Perceptron p(training, w.features, h, r, room);
        tallow::use_plain_estimate(false);
        FUZZ_CHECK(p.train(passes) == want.passes_run,
                   "training did not end after the first clean pass");
        FUZZ_CHECK(same(p.bias(), want.b), "bias differs from the extended-precision walk");
        FUZZ_CHECK(p.errors() == want.errors,
                   "error count differs from the extended-precision walk");
      }
      for (int32_t f = 1; f <= h; ++f) {
        FUZZ_CHECK(w.features[f - 1].feature == f, "the weight list's feature numbers changed");
        FUZZ_CHECK(same(w.features[f - 1].value, want.w[static_cast<std::size_t>(f)]),
                   "weight " + std::to_string(f) + " differs from the extended-precision walk");
      }
      FUZZ_CHECK(w.features[h].feature == 0, "the weight list lost its terminator");
    }
  }
  return 0;
}
