#include "perceptron.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tallow {
namespace {

using ld = long double;

// The walk of an example's list against the dense weight list in general
// form, for lists of any order: a feature not above the last one matched is
// passed over, and the walk ends at the first feature beyond the weights.
inline ld dot_walk(const FeaturePair *x, Weights w, int32_t highest) {
  ld sum = 0.0L;
  int32_t next = 1;
  for (; x->feature != 0; ++x) {
    const int32_t f = x->feature;
    if (f < next) continue;
    if (f > highest) break;
    sum += static_cast<ld>(w[f]) * static_cast<ld>(x->value);
    next = f + 1;
  }
  return sum;
}

// The same for a plain list (see is_plain), which the walk matches pair by
// pair. The sum is one chain of extended-precision additions in feature
// order; it cannot be split without changing the roundings.
inline ld dot_plain(const FeaturePair *x, Weights w) {
  ld sum = 0.0L;
  for (; x->feature != 0; ++x) sum += static_cast<ld>(w[x->feature]) * static_cast<ld>(x->value);
  return sum;
}

// Plain lists take the fast path: strictly increasing within 1..highest,
// so the walk matches every pair.
bool is_plain(const FeaturePair *x, int32_t highest) {
  int32_t previous = 0;
  for (; x->feature != 0; ++x) {
    if (x->feature <= previous || x->feature > highest) return false;
    previous = x->feature;
  }
  return true;
}

// Runs body(from, to) over [0, n) in ranges on all cores; the examples
// are independent in the passes that do not train.
template <typename Body>
void in_ranges(int32_t n, Body body) {
  unsigned threads = std::thread::hardware_concurrency();
  const int32_t ranges = n < 8192 || threads < 2 ? 1 : static_cast<int32_t>(threads);
  std::vector<std::thread> pool;
  auto bound = [&](int32_t r) { return static_cast<int32_t>(int64_t(n) * r / ranges); };
  for (int32_t r = 1; r < ranges; ++r) pool.emplace_back(body, r, bound(r), bound(r + 1));
  body(0, 0, bound(1));
  for (auto &t : pool) t.join();
}

}  // namespace

double data_radius(const TrainingSet &set) {
  // Taken in file order, R becomes a norm (rounded) whenever the norm is
  // larger than R. Rounding is monotonic, so that ends at the largest norm
  // rounded, NaNs passed over: the ranges can be taken apart.
  std::vector<ld> largest(std::thread::hardware_concurrency() + 1, -1.0L);
  in_ranges(set.count, [&](int32_t r, int32_t from, int32_t to) {
    ld m = -1.0L;
    for (int32_t i = from; i < to; ++i) {
      const FeaturePair *x = set.docs[i].features;
      const ld norm = std::sqrt(sprod_ssIO(x, x));
      if (norm > m) m = norm;
    }
    largest[static_cast<std::size_t>(r)] = m;
  });
  double radius = 0.0;
  for (ld m : largest) {
    if (m > radius) radius = static_cast<double>(m);
  }
  return radius;
}

Perceptron::Perceptron(const TrainingSet &set, FeaturePair *weights, int32_t highest,
                       double radius)
    : set_(set), highest_(highest < 0 ? 0 : highest), radius_(radius), list_(weights) {
  const std::size_t n = static_cast<std::size_t>(set.count < 0 ? 0 : set.count);
  plain_ = static_cast<unsigned char *>(my_mallocIO(n));
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const FeaturePair *x = set.docs[i].features;
    plain_[i] = is_plain(x, highest_);
    for (; x->feature != 0; ++x) ++pairs;
  }
  // The weights are looked up at random: packed 4 bytes apart instead of in
  // the 8-byte pairs of the list they take half the cache. The copy costs 4
  // bytes per feature number, so it is made only where that is small beside
  // the example set.
  const std::size_t slots = static_cast<std::size_t>(highest_);
  if (slots * sizeof(float) <= std::max<std::size_t>(std::size_t(32) << 20, pairs * sizeof(FeaturePair) / 16)) {
    compact_ = static_cast<float *>(my_mallocIO(slots * sizeof(float) + 1));
    for (std::size_t f = 0; f < slots; ++f) compact_[f] = list_[f].value;
    w_ = Weights{compact_, 0};
  } else {
    w_ = Weights{&list_[0].value, 1};
  }
}

Perceptron::~Perceptron() {
  std::free(plain_);
  std::free(compact_);
}

inline bool Perceptron::mistake(int32_t i, ld dot) const {
  // t = (d + b) * y; zero counts as a mistake, NaN does not.
  return (dot + static_cast<ld>(b_)) * static_cast<ld>(set_.labels[i]) <= 0.0L;
}

void Perceptron::update(int32_t i) {
  const double y = set_.labels[i];
  const FeaturePair *x = set_.docs[i].features;
  if (plain_[i] && (y == 1.0 || y == -1.0)) {
    // x * y is then a float, and a float sum rounded through any format of at
    // least 50 bits to float is the correctly rounded float sum; so double
    // gives the very weight that extended precision gives, without the
    // slower extended-precision unit.
    for (; x->feature != 0; ++x) {
      float &weight = w_[x->feature];
      weight = static_cast<float>(static_cast<double>(x->value) * y + static_cast<double>(weight));
    }
  } else {
    update_walk(x, y);
  }
  const ld r = radius_;
  b_ = static_cast<double>(static_cast<ld>(b_) + (r * static_cast<ld>(y)) * r);
}

void Perceptron::update_walk(const FeaturePair *x, double y) {
  int32_t next = 1;
  for (; x->feature != 0; ++x) {
    const int32_t f = x->feature;
    if (f < next) continue;
    if (f > highest_) break;
    float &weight = w_[f];
    weight = static_cast<float>(static_cast<ld>(x->value) * static_cast<ld>(y) +
                                static_cast<ld>(weight));
    next = f + 1;
  }
}

inline ld Perceptron::dot(int32_t i) const {
  const FeaturePair *x = set_.docs[i].features;
  return plain_[i] ? dot_plain(x, w_) : dot_walk(x, w_, highest_);
}

void Perceptron::train(int32_t passes) {
  for (int32_t pass = 0; pass < passes; ++pass) {
    for (int32_t i = 0; i < set_.count; ++i) {
      if (mistake(i, dot(i))) update(i);
    }
  }
  if (compact_ != nullptr) {
    for (int32_t f = 1; f <= highest_; ++f) list_[f - 1].value = compact_[f - 1];
  }
}

int32_t Perceptron::errors() const {
  std::vector<int32_t> counts(std::thread::hardware_concurrency() + 1, 0);
  in_ranges(set_.count, [&](int32_t r, int32_t from, int32_t to) {
    int32_t count = 0;
    for (int32_t i = from; i < to; ++i) count += mistake(i, dot(i));
    counts[static_cast<std::size_t>(r)] = count;
  });
  int32_t total = 0;
  for (int32_t c : counts) total += c;
  return total;
}

}  // namespace tallow
