#include "perceptron.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "error_values.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tallow {
namespace {

using ld = long double;

// Plain lists take the fast paths: strictly increasing within 1..highest,
// so the walk matches every pair.
bool is_plain(const FeaturePair *x, int32_t highest) {
  int32_t previous = 0;
  for (; x->feature != 0; ++x) {
    if (x->feature <= previous || x->feature > highest) return false;
    previous = x->feature;
  }
  return true;
}

// Where the weight of a plain list's k-th pair is. By its feature number, in
// the weight list's own pairs (Stride 2 floats) or in a packed copy (Stride 1):
template <std::ptrdiff_t Stride>
struct ByFeature {
  float *first;  // weight 1
  const FeaturePair *x;
  float &operator[](int32_t k) const {
    return first[static_cast<std::ptrdiff_t>(x[k].feature) * Stride - Stride];
  }
};

// or by the pair's slot in a packed array of the features that occur.
struct BySlot {
  float *first;
  const int32_t *slots;  // one per pair of the list
  float &operator[](int32_t k) const { return first[slots[k]]; }
};

// The extended-precision chain of a plain list of m pairs: the products
// added one by one in feature order, as walking the two lists adds them.
template <typename W>
inline ld dot_plain(const FeaturePair *x, int32_t m, W w) {
  ld sum = 0.0L;
  for (int32_t k = 0; k < m; ++k) sum += static_cast<ld>(w[k]) * static_cast<ld>(x[k].value);
  return sum;
}

// The same product estimated in double: the product of two floats is exact
// in double, and the products are summed in independent lanes, at the speed
// of the double unit instead of the latency of one extended-precision chain.
// Not finite when a product is not.
template <typename W>
inline double estimate_plain(const FeaturePair *x, int32_t m, W w) {
  int32_t k = 0;
#if defined(__SSE2__)
  // Four pairs at a time: their values, shuffled out of the pairs, and their
  // four weights, widened to double two by two.
  __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd();
  for (; k + 4 <= m; k += 4) {
    const __m128 front = _mm_loadu_ps(&x[k].value - 1);
    const __m128 back = _mm_loadu_ps(&x[k + 2].value - 1);
    const __m128 values = _mm_shuffle_ps(front, back, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 weights = _mm_setr_ps(w[k], w[k + 1], w[k + 2], w[k + 3]);
    s0 = _mm_add_pd(s0, _mm_mul_pd(_mm_cvtps_pd(weights), _mm_cvtps_pd(values)));
    s1 = _mm_add_pd(s1, _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(weights, weights)),
                                   _mm_cvtps_pd(_mm_movehl_ps(values, values))));
  }
  const __m128d lanes = _mm_add_pd(s0, s1);
  double sum = _mm_cvtsd_f64(_mm_add_sd(lanes, _mm_unpackhi_pd(lanes, lanes)));
#else
  double sum = 0.0;
#endif
  for (; k < m; ++k) sum += static_cast<double>(w[k]) * static_cast<double>(x[k].value);
  return sum;
}

// How far the estimate and the extended-precision chain can be apart, per
// unit of the largest |weight|: any order of summing m terms rounds each at
// most m - 1 times, so either sum lies within m * 2^-53 * (sum of |products|)
// of the exact one (m * 2^-64 for extended precision), and the sum of
// |products| is at most the largest |weight| times the sum of |values|. Four
// times that also covers the roundings of the sum of |values|, of this
// figure and of its product with the largest |weight|.
double spread_per_weight(const FeaturePair *x, int32_t m) {
  double absolute = 0.0;
  for (int32_t k = 0; k < m; ++k) absolute += std::fabs(static_cast<double>(x[k].value));
  return static_cast<double>(m) * absolute * 0x1p-51;
}

// Sets each weight of a plain list's features to value * y + weight, rounded
// to float once; returns the largest |weight| seen, `largest` included.
template <typename W>
inline float update_plain(const FeaturePair *x, int32_t m, double y, W w, float largest) {
  if (y == 1.0 || y == -1.0) {
    // x * y is then a float, and a float sum rounded through any format of
    // at least 50 bits to float is the correctly rounded float sum; so double
    // gives the very weight that extended precision gives, without the
    // slower extended-precision unit.
    for (int32_t k = 0; k < m; ++k) {
      float &weight = w[k];
      weight = static_cast<float>(static_cast<double>(x[k].value) * y + static_cast<double>(weight));
      largest = std::max(largest, std::fabs(weight));
    }
  } else {
    for (int32_t k = 0; k < m; ++k) {
      float &weight = w[k];
      weight = static_cast<float>(static_cast<ld>(x[k].value) * static_cast<ld>(y) +
                                  static_cast<ld>(weight));
      largest = std::max(largest, std::fabs(weight));
    }
  }
  return largest;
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

// Bits set in x, without the library call that the baseline instruction set
// would need.
inline uint32_t bits_set(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<uint32_t>((x * 0x0101010101010101ULL) >> 56);
}

template <typename T>
T *allocate(std::size_t count) {
  return static_cast<T *>(allocate_bytes(count * sizeof(T) + 1));  // throws std::bad_alloc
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
                       double radius, std::size_t least_room)
    : set_(set), highest_(highest < 0 ? 0 : highest), radius_(radius), list_(weights) {
  const std::size_t n = static_cast<std::size_t>(set.count < 0 ? 0 : set.count);
  kind_ = allocate<unsigned char>(n);
  length_ = allocate<int32_t>(n);
  spread_ = allocate<double>(n);
  std::size_t pairs = 0, plain_pairs = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const FeaturePair *x = set.docs[i].features;
    const FeaturePair *end = x;
    while (end->feature != 0) ++end;
    pairs += static_cast<std::size_t>(end - x);
    const double y = set.labels[i];
    if (!is_plain(x, highest_)) {
      kind_[i] = kWalk;
    } else if (!std::isfinite(y) || y == 0.0) {
      kind_[i] = kPlain;
    } else {
      kind_[i] = y > 0.0 ? kPlainUp : kPlainDown;
    }
    // A plain list is no longer than the weight list.
    length_[i] = kind_[i] == kWalk ? 0 : static_cast<int32_t>(end - x);
    spread_[i] = kind_[i] == kWalk ? 0.0 : spread_per_weight(x, length_[i]);
    plain_pairs += static_cast<std::size_t>(length_[i]);
  }

  // The weights are looked up at random, so the fewer bytes they span the
  // more of them the cache holds. A packed copy takes 4 bytes per feature
  // number instead of the list's 8; where most feature numbers never occur,
  // a packed array of the features that do, reached through a slot for each
  // pair, takes even less. Either is made only where it is small beside the
  // example set.
  const std::size_t h = static_cast<std::size_t>(highest_);
  const std::size_t room = std::max(least_room, (pairs + n + h) * sizeof(FeaturePair) / 16);
  const std::size_t words = h / 64 + 1;
  const std::size_t slotted_bytes = plain_pairs * sizeof(int32_t) + n * sizeof(std::size_t) +
                                    words * (sizeof(uint64_t) + sizeof(uint32_t)) +
                                    std::min(h, pairs) * sizeof(float);
  if (h * sizeof(float) <= room) {  // an empty weight list too
    layout_ = kPacked;
    compact_ = allocate<float>(h);
    for (std::size_t f = 0; f < h; ++f) compact_[f] = list_[f].value;
  } else if (slotted_bytes <= room) {
    layout_ = kSlotted;
    make_slots(words, plain_pairs);
  } else {
    layout_ = kList;
  }
  if (layout_ != kSlotted) {
    for (std::size_t f = 0; f < h; ++f) largest_weight_ = std::max(largest_weight_, std::fabs(list_[f].value));
  }
}

void Perceptron::make_slots(std::size_t words, std::size_t plain_pairs) {
  const std::size_t n = static_cast<std::size_t>(set_.count < 0 ? 0 : set_.count);
  used_ = allocate<uint64_t>(words);
  std::memset(used_, 0, words * sizeof(uint64_t));
  for (std::size_t i = 0; i < n; ++i) {
    for (const FeaturePair *x = set_.docs[i].features; x->feature != 0; ++x) {
      const int32_t f = x->feature;
      if (f >= 1 && f <= highest_) used_[f / 64] |= uint64_t(1) << (f % 64);
    }
  }
  rank_ = allocate<uint32_t>(words);
  uint32_t occurring = 0;
  for (std::size_t k = 0; k < words; ++k) {
    rank_[k] = occurring;
    occurring += bits_set(used_[k]);
  }
  compact_ = allocate<float>(occurring);
  for_each_used([&](int32_t f, uint32_t slot) {
    compact_[slot] = list_[f - 1].value;
    largest_weight_ = std::max(largest_weight_, std::fabs(compact_[slot]));
  });
  slots_ = allocate<int32_t>(plain_pairs);
  first_slot_ = allocate<std::size_t>(n);
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    first_slot_[i] = next;
    const FeaturePair *x = set_.docs[i].features;
    for (int32_t k = 0; k < length_[i]; ++k) slots_[next++] = static_cast<int32_t>(slot_of(x[k].feature));
  }
}

inline uint32_t Perceptron::slot_of(int32_t f) const {
  const uint64_t below = used_[f / 64] & ((uint64_t(1) << (f % 64)) - 1);
  return rank_[f / 64] + bits_set(below);
}

template <typename Fn>
void Perceptron::for_each_used(Fn fn) const {
  uint32_t slot = 0;
  for (int32_t word = 0; word <= highest_ / 64; ++word) {
    for (uint64_t bits = used_[word]; bits != 0; bits &= bits - 1) {
      fn(word * 64 + __builtin_ctzll(bits), slot++);
    }
  }
}

Perceptron::~Perceptron() {
  std::free(kind_);
  std::free(length_);
  std::free(spread_);
  std::free(compact_);
  std::free(used_);
  std::free(rank_);
  std::free(slots_);
  std::free(first_slot_);
}

float &Perceptron::weight(int32_t f) const {
  switch (layout_) {
    case kPacked:
      return compact_[f - 1];
    case kSlotted:
      return compact_[slot_of(f)];
    default:
      return list_[f - 1].value;
  }
}

template <typename Fn>
inline auto Perceptron::with_weights(int32_t i, Fn fn) const {
  const FeaturePair *x = set_.docs[i].features;
  switch (layout_) {
    case kPacked:
      return fn(ByFeature<1>{compact_, x});
    case kSlotted:
      return fn(BySlot{compact_, slots_ + first_slot_[i]});
    default:
      return fn(ByFeature<2>{&list_[0].value, x});
  }
}

// The walk of an example's list against the dense weight list in general
// form, for lists of any order: a feature not above the last one matched is
// passed over, and the walk ends at the first feature beyond the weights.
ld Perceptron::dot_walk(const FeaturePair *x) const {
  ld sum = 0.0L;
  int32_t next = 1;
  for (; x->feature != 0; ++x) {
    const int32_t f = x->feature;
    if (f < next) continue;
    if (f > highest_) break;
    sum += static_cast<ld>(weight(f)) * static_cast<ld>(x->value);
    next = f + 1;
  }
  return sum;
}

void Perceptron::update_walk(const FeaturePair *x, double y) {
  int32_t next = 1;
  for (; x->feature != 0; ++x) {
    const int32_t f = x->feature;
    if (f < next) continue;
    if (f > highest_) break;
    float &w = weight(f);
    w = static_cast<float>(static_cast<ld>(x->value) * static_cast<ld>(y) + static_cast<ld>(w));
    largest_weight_ = std::max(largest_weight_, std::fabs(w));
    next = f + 1;
  }
}

inline bool Perceptron::mistake(int32_t i) const {
  const unsigned char kind = kind_[i];
  const FeaturePair *x = set_.docs[i].features;
  // t = (d + b) * y; zero counts as a mistake, NaN does not.
  auto exact = [&](ld dot) {
    return (dot + static_cast<ld>(b_)) * static_cast<ld>(set_.labels[i]) <= 0.0L;
  };
  if (kind == kWalk) return exact(dot_walk(x));
  return with_weights(i, [&](auto w) {
    const int32_t m = length_[i];
    if (kind != kPlain) {
      // With a finite label y other than 0, t has the sign of (d + b) *
      // sign(y): the extended-precision sum d + b is 0 only when it is
      // exactly 0, and the product neither underflows to 0 nor changes sign.
      // So where the estimate of d + b is further from 0 than its spread,
      // the sign of t, which is all that is asked of it, is known without
      // the chain. A spread that is not a number (an infinite weight times a
      // zero spread) fails both tests.
      const double sum = estimate_plain(x, m, w);
      if (std::isfinite(sum)) {
        const double at = kind == kPlainUp ? sum + b_ : -(sum + b_);
        const double spread = static_cast<double>(largest_weight_) * spread_[i];
        if (at > spread) return false;
        if (at < -spread) return true;
      }
    }
    return exact(dot_plain(x, m, w));
  });
}

void Perceptron::update(int32_t i) {
  ++updates_;
  const double y = set_.labels[i];
  if (kind_[i] == kWalk) {
    update_walk(set_.docs[i].features, y);
  } else {
    largest_weight_ = with_weights(i, [&](auto w) {
      return update_plain(set_.docs[i].features, length_[i], y, w, largest_weight_);
    });
  }
  const ld r = radius_;
  b_ = static_cast<double>(static_cast<ld>(b_) + (r * static_cast<ld>(y)) * r);
}

void Perceptron::train(int32_t passes) {
  for (int32_t pass = 0; pass < passes; ++pass) {
    for (int32_t i = 0; i < set_.count; ++i) {
      if (mistake(i)) update(i);
    }
  }
  if (layout_ == kPacked) {
    for (int32_t f = 1; f <= highest_; ++f) list_[f - 1].value = compact_[f - 1];
  } else if (layout_ == kSlotted) {
    for_each_used([&](int32_t f, uint32_t slot) { list_[f - 1].value = compact_[slot]; });
  }
}

int32_t Perceptron::errors() const {
  std::vector<int32_t> counts(std::thread::hardware_concurrency() + 1, 0);
  in_ranges(set_.count, [&](int32_t r, int32_t from, int32_t to) {
    int32_t count = 0;
    for (int32_t i = from; i < to; ++i) count += mistake(i);
    counts[static_cast<std::size_t>(r)] = count;
  });
  int32_t total = 0;
  for (int32_t c : counts) total += c;
  return total;
}

}  // namespace tallow
