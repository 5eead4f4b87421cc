#include "perceptron.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "error_values.h"
#include "huge_pages.h"
#include "parallel.h"
#include "product_estimate.h"
#include "threads.h"
#include "weight_lookup.h"

namespace tallow {
namespace {

using ld = long double;

// The work on all cores takes no range shorter than this: below it,
// starting a thread costs more than it saves.
constexpr std::size_t kLeastExamples = 4096;
constexpr std::size_t kLeastWeights = std::size_t(1) << 16;
// The least examples of a range of a block's error count.
constexpr std::size_t kLeastBlockRange = 512;
// Examples in a block of the set-up that runs beside the first pass.
constexpr std::size_t kSetUpBlock = 8192;

// What the set-up needs of a list, from one look at its pairs: their number
// (the terminator not counted), whether the list is plain, and the sum of
// its values' squares in double (in two chains). Plain lists take the fast
// paths: strictly increasing within 1..highest, so the walk matches every
// pair.
struct ListShape {
  std::size_t length;
  bool plain;
  double squares;
};

inline ListShape shape_of(const FeaturePair *x, int32_t highest) {
  const FeaturePair *p = x;
  int32_t previous = 0;
  bool plain = true;
  double s0 = 0.0, s1 = 0.0;
  for (; p->feature != 0; ++p) {
    const int32_t f = p->feature;
    plain &= (f > previous) & (f <= highest);
    previous = f;
    const double v = p->value;
    s0 += v * v;
    std::swap(s0, s1);
  }
  return ListShape{static_cast<std::size_t>(p - x), plain, s0 + s1};
}

// The same of a CSR row of m values.
template <typename V>
inline ListShape shape_of(const int32_t *columns, const V *values, int32_t m, int32_t highest) {
  int64_t previous = 0;
  bool plain = true;
  double s0 = 0.0, s1 = 0.0;
  for (int32_t k = 0; k < m; ++k) {
    const int64_t f = int64_t{columns[k]} + 1;
    plain &= (f > previous) & (f <= highest);
    previous = f;
    const double v = value_at(values, k);
    s0 += v * v;
    std::swap(s0, s1);
  }
  return ListShape{static_cast<std::size_t>(m), plain, s0 + s1};
}

// The shape of example i of a set.
inline ListShape shape_of(const ExampleRecordsView &s, std::size_t i, int32_t highest) {
  return shape_of(s.docs[i].features, highest);
}
template <typename V>
inline ListShape shape_of(const CsrRowsView<V> &s, std::size_t i, int32_t highest) {
  return shape_of(s.columns + s.starts[i], values_of(s, i), row_length(s, i), highest);
}
// The extended-precision chain of a plain list of m pairs: the products
// added one by one in feature order, as walking the two lists adds them.
template <typename X, typename W>
inline ld dot_plain(const X *x, int32_t m, W w) {
  ld sum = 0.0L;
  for (int32_t k = 0; k < m; ++k) sum += static_cast<ld>(w[k]) * static_cast<ld>(value_at(x, k));
  return sum;
}

// Sets each weight of a plain list's features to value * y + weight, rounded
// to float once. Returns larger_magnitude of `largest` and the new weights
// (see set_weights).
template <typename X, typename W>
inline float update_plain(const X *x, int32_t m, double y, W w, float largest) {
  if (y == 1.0 || y == -1.0) {
    // x * y is then a float, exact in float (a NaN value keeps its sign, as
    // the product in a wider format keeps it), and the float sum, rounded
    // once, is the float that the sum in any format of at least 50 bits
    // gives when that is rounded to float; so float arithmetic gives the
    // very weight that extended precision gives.
    const float yf = static_cast<float>(y);
    return set_weights(m, w, largest, [&](int32_t k, float &weight) {
      return weight = value_at(x, k) * yf + weight;
    });
  }
  return set_weights(m, w, largest, [&](int32_t k, float &weight) {
    return weight = static_cast<float>(static_cast<ld>(value_at(x, k)) * static_cast<ld>(y) +
                                       static_cast<ld>(weight));
  });
}

// larger_magnitude of `largest` and w[0], w[stride], ... (count of them), on
// all cores.
float largest_of(const float *w, std::size_t count, std::ptrdiff_t stride, float largest,
                 unsigned threads) {
  const Ranges ranges = split(count, threads, kLeastWeights);
  std::vector<float> top(ranges.workers, largest);
  parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned r) {
    float t = largest;
    for (std::size_t k = from; k < to; ++k)
      t = larger_magnitude(t, w[static_cast<std::ptrdiff_t>(k) * stride]);
    top[r] = t;
  });
  for (float t : top) largest = larger_magnitude(largest, t);
  return largest;
}

// Bits set in x, without the library call that the baseline instruction set
// would need.
inline uint32_t bits_set(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<uint32_t>((x * 0x0101010101010101ULL) >> 56);
}

// The packed weights are looked up all over, so where they take a huge page
// or more they start at a huge page boundary and ask for huge pages: fewer
// address-translation misses. `block` gets what they are allocated in.
// Throws std::bad_alloc, as allocate does.
template <typename T, typename Owner>
T *allocate_huge(std::size_t count, Owner &block) {
  const std::size_t bytes = count * sizeof(T) + 1;
  const std::size_t slack = bytes >= kHugePage ? kHugePageSlack : 0;
  block.reset(static_cast<typename Owner::pointer>(allocate_bytes(bytes + slack)));
  std::uintptr_t first = reinterpret_cast<std::uintptr_t>(block.get());
  if (slack != 0) {
    first = (first + slack - 1) & ~(slack - 1);
    ask_for_huge_pages(reinterpret_cast<void *>(first), bytes);
  }
  return reinterpret_cast<T *>(first);
}

// Room for `count` elements, taken over by `block`.
template <typename Owner>
void allocate(std::size_t count, Owner &block) {
  using T = typename Owner::element_type;
  block.reset(static_cast<T *>(allocate_bytes(count * sizeof(T) + 1)));  // throws std::bad_alloc
}

template <typename Rows>
Ranges example_ranges(const Rows &set, unsigned threads) {
  return split(static_cast<std::size_t>(set.count < 0 ? 0 : set.count), threads, kLeastExamples);
}

// The largest norm of the lists i for which counts(i), rounded, or 0.
// Taken in file order, R becomes a norm (rounded) whenever the norm is
// larger than R. Rounding is monotonic, so that ends at the largest norm
// rounded, NaNs passed over: the ranges can be taken apart.
template <typename Rows, typename Counts>
double largest_norm(const Rows &set, const Ranges &ranges, Counts counts) {
  std::vector<ld> largest(ranges.workers, -1.0L);
  parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned r) {
    ld m = -1.0L;
    for (std::size_t i = from; i < to; ++i) {
      if (!counts(i)) continue;
      const ld norm = std::sqrt(self_product(set, i));
      if (norm > m) m = norm;
    }
    largest[r] = m;
  });
  double radius = 0.0;
  for (ld m : largest) {
    if (m > radius) radius = static_cast<double>(m);
  }
  return radius;
}

}  // namespace

template <typename Value>
void csr_norms(const CsrRowsView<Value> &set, double *norm_sq, unsigned threads) {
  parallel_for(example_ranges(set, thread_count(threads)),
               [&](std::size_t from, std::size_t to, unsigned) {
                 for (std::size_t i = from; i < to; ++i)
                   norm_sq[i] = static_cast<double>(self_product(set, i));
               });
}

template <typename Rows>
double data_radius(const Rows &set, unsigned threads) {
  return largest_norm(set, example_ranges(set, threads), [](std::size_t) { return true; });
}

template <typename Rows>
double data_radius_from_norms(const Rows &set, unsigned threads) {
  // Rounding to double is monotonic: a list whose rounded norm is below the
  // largest rounded norm D has a norm below that of the list with the
  // largest norm, whose rounded norm is D. So the largest norm is among the
  // lists of rounded norm D, and their norms, summed afresh, give R as
  // data_radius does (NaNs, rounded or not, are passed over by both).
  const Ranges ranges = example_ranges(set, threads);
  std::vector<double> rounded(ranges.workers, -1.0);
  parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned r) {
    double m = -1.0;
    for (std::size_t i = from; i < to; ++i) {
      const double norm_sq = norm_sq_of(set, i);
      if (norm_sq > m) m = norm_sq;
    }
    rounded[r] = m;
  });
  double top = -1.0;
  for (double m : rounded) {
    if (m > top) top = m;
  }
  if (top < 0.0) return 0.0;  // no example, or none with a norm that is a number
  return largest_norm(set, ranges, [&](std::size_t i) { return norm_sq_of(set, i) == top; });
}

std::size_t PerceptronLayouts::rounded_share(std::size_t rows, std::size_t entries,
                                             int32_t highest) {
  const std::size_t least = entries / 8 * 5;
  // In eighths of a byte: 3.5 bytes per value, 4 per float kept.
  const std::size_t h = static_cast<std::size_t>(highest < 0 ? 0 : highest);
  const std::size_t budget = 28 * entries, kept = 8 * (40 * rows + 12 * h);
  if (budget <= kept) return least;
  return std::max((budget - kept) / 32, least);
}

template <typename Rows>
BasicPerceptron<Rows>::BasicPerceptron(const Rows &set, FeaturePair *weights, int32_t highest,
                                       double radius, std::size_t least_room, unsigned threads,
                                       std::size_t rounded_floats)
    : set_(set),
      highest_(highest < 0 ? 0 : highest),
      radius_(radius),
      list_(weights),
      threads_(thread_count(threads)),
      kernel_(estimate_kernel()) {
  const std::size_t n = static_cast<std::size_t>(set.count < 0 ? 0 : set.count);
  allocate(n, kind_);
  allocate(n, length_);
  if constexpr (std::is_same_v<Rows, CsrRowsView<double>>) {
    // The first rows whose values fit the floats allowed, rounded as the
    // set-up looks at each row (classify).
    const std::size_t entries = n == 0 ? 0 : static_cast<std::size_t>(set.starts[n]);
    const std::size_t room =
        rounded_floats == kRoundedShare ? rounded_share(n, entries, highest_) : rounded_floats;
    const int64_t *end = std::upper_bound(set.starts, set.starts + n + 1,
                                          static_cast<int64_t>(std::min(room, entries)));
    rounded_rows_ = static_cast<int32_t>(end - set.starts) - 1;
    // Only a gain: without room for it, the values are rounded as they are
    // read, and training goes on as it would have.
    try {
      // In huge pages where it takes them: it is written once, all of it,
      // and read in every pass.
      if (rounded_rows_ > 0)
        rounded_ = allocate_huge<float>(static_cast<std::size_t>(set.starts[rounded_rows_]),
                                        rounded_block_);
    } catch (const std::bad_alloc &) {
      rounded_rows_ = 0;
    }
  }
  (void)rounded_floats;
  if (set_up_beside_first_pass(least_room)) return;
  const Ranges examples = example_ranges(set, threads_);
  const ListCounts counts = classify_all(examples);
  choose_layout(counts, examples, least_room);
}

template <typename Rows>
bool BasicPerceptron<Rows>::set_up_beside_first_pass(std::size_t least_room) {
  // Where the least room alone admits a packed copy, nothing of the lists
  // decides the layout, and the lists are looked at on other threads while
  // the first pass begins: the pass waits only for the block it is at.
  const std::size_t n = static_cast<std::size_t>(set_.count < 0 ? 0 : set_.count);
  const std::size_t h = static_cast<std::size_t>(highest_);
  if (!(h * sizeof(float) <= least_room && threads_ > 1 && n >= 2 * kSetUpBlock)) return false;
  make_packed();
  blocks_ = (n + kSetUpBlock - 1) / kSetUpBlock;
  allocate(blocks_, ready_);
  for (std::size_t b = 0; b < blocks_; ++b) new (&ready_[b]) std::atomic<bool>(false);
  // With no thread to spare, here and now.
  if (!set_up_.start([](void *p) { static_cast<BasicPerceptron *>(p)->classify_blocks(); }, this)) {
    classify_blocks();
  }
  return true;
}

template <typename Rows>
typename BasicPerceptron<Rows>::ListCounts BasicPerceptron<Rows>::classify_all(
    const Ranges &examples) {
  // Every example is looked at once, on all cores, in ranges; the pair
  // counts are sums of integers.
  std::vector<std::size_t> range_pairs(examples.workers), range_plain(examples.workers);
  parallel_for(examples, [&](std::size_t from, std::size_t to, unsigned r) {
    std::size_t pairs = 0, plain_pairs = 0;
    for (std::size_t i = from; i < to; ++i) {
      pairs += classify(i);
      plain_pairs += static_cast<std::size_t>(length_[i]);
    }
    range_pairs[r] = pairs;
    range_plain[r] = plain_pairs;
  });
  ListCounts counts;
  counts.plain_before.resize(examples.workers);
  for (unsigned r = 0; r < examples.workers; ++r) {
    counts.pairs += range_pairs[r];
    counts.plain_before[r] = counts.plain_pairs;
    counts.plain_pairs += range_plain[r];
  }
  return counts;
}

template <typename Rows>
void BasicPerceptron<Rows>::choose_layout(const ListCounts &counts, const Ranges &examples,
                                          std::size_t least_room) {
  // The weights are looked up at random, so the fewer bytes they span the
  // more of them the cache holds. A packed copy takes 4 bytes per feature
  // number instead of the list's 8; where most feature numbers never occur,
  // a packed array of the features that do, reached through a slot for each
  // pair, takes even less. Either is made only where it is small beside the
  // example set's lists. The weight list does not count: only the pages of
  // the weights that training sets need ever be written, and a bit map of
  // every feature number would take more than those where the examples are
  // few and their feature numbers high.
  const std::size_t n = examples.count;
  const std::size_t h = static_cast<std::size_t>(highest_);
  const std::size_t room = std::max(least_room, (counts.pairs + n) * sizeof(FeaturePair) / 16);
  const std::size_t words = h / 64 + 1;
  const std::size_t slotted_bytes = counts.plain_pairs * sizeof(int32_t) + n * sizeof(std::size_t) +
                                    words * (sizeof(uint64_t) + sizeof(uint32_t)) +
                                    std::min(h, counts.pairs) * sizeof(float);
  if (h * sizeof(float) <= room) {  // an empty weight list too
    make_packed();
  } else if (slotted_bytes <= room) {
    layout_ = kSlotted;
    make_slots(words, counts.plain_pairs, examples, counts.plain_before);
  } else {
    layout_ = kList;
    largest_in_list(examples);
  }
}

template <typename Rows>
void BasicPerceptron<Rows>::largest_in_list(const Ranges &examples) {
  // Only the weights that the lists reach: the list may be far longer than
  // the examples, with most of its pages never touched.
  std::vector<float> top(examples.workers, 0.0f);
  parallel_for(examples, [&](std::size_t from, std::size_t to, unsigned r) {
    float t = 0.0f;
    for (std::size_t i = from; i < to; ++i) {
      each_pair(set_, i, [&](int32_t f, float) {
        if (f >= 1 && f <= highest_) t = larger_magnitude(t, list_[f - 1].value);
        return true;
      });
    }
    top[r] = t;
  });
  largest_ = 0.0f;
  for (float t : top) largest_ = larger_magnitude(largest_, t);
}

template <typename Rows>
void BasicPerceptron<Rows>::make_packed() {
  layout_ = kPacked;
  const std::size_t h = static_cast<std::size_t>(highest_);
  compact_ = allocate_huge<float>(h, compact_block_);
  parallel_for(split(h, threads_, kLeastWeights), [&](std::size_t from, std::size_t to, unsigned) {
    for (std::size_t f = from; f < to; ++f) compact_[f] = list_[f].value;
  });
  largest_ = largest_of(compact_, h, 1, 0.0f, threads_);
}

template <typename Rows>
std::size_t BasicPerceptron<Rows>::classify(std::size_t i) {
  if constexpr (std::is_same_v<Rows, CsrRowsView<double>>) {
    if (i < static_cast<std::size_t>(rounded_rows_)) {
      // Rounded to nearest, as value_at rounds a double.
      const int64_t first = set_.starts[i], end = set_.starts[i + 1];
      for (int64_t k = first; k < end; ++k) rounded_[k] = static_cast<float>(set_.values[k]);
    }
  }
  return shape_row(set_, i, kind_[i], length_[i]);
}

template <typename Rows>
std::size_t BasicPerceptron<Rows>::shape_list(const Document &doc, double label,
                                              unsigned char &kind, int32_t &length) const {
  const ExampleRecordsView one{&doc, &label, 1};
  return shape_row(one, 0, kind, length);
}

template <typename Rows>
bool BasicPerceptron<Rows>::shape_holds(const Document &doc, unsigned char kind,
                                        int32_t length) const {
  // A walk takes any list.
  if (kind == kWalk) return true;
  if (length < 0) return false;
  const FeaturePair *x = doc.features;
  int32_t previous = 0;
  for (int32_t k = 0; k < length; ++k) {
    // The terminator (0) fails this too, so the look ends there.
    const int32_t f = x[k].feature;
    if (!(f > previous && f <= highest_)) return false;
    previous = f;
  }
  return x[length].feature == 0;
}

template <typename Rows>
template <typename Set>
std::size_t BasicPerceptron<Rows>::shape_row(const Set &set, std::size_t i, unsigned char &kind,
                                             int32_t &length) const {
  const ListShape shape = shape_of(set, i, highest_);
  const double label = set.labels[i];
  if (!shape.plain) {
    kind = kWalk;
  } else if (!std::isfinite(label) || label == 0.0 ||
             !norm_bounds_list(shape.squares, norm_sq_of(set, i))) {
    kind = kPlain;
  } else {
    kind = label > 0.0 ? kPlainUp : kPlainDown;
  }
  // A plain list is no longer than the weight list.
  length = shape.plain ? static_cast<int32_t>(shape.length) : 0;
  return shape.length;
}

template <typename Rows>
void BasicPerceptron<Rows>::classify_blocks() {
  const std::size_t n = static_cast<std::size_t>(set_.count);
  std::atomic<std::size_t> next{0};
  // Blocks are taken in file order, so they are ready about in the order
  // the pass comes to them.
  run_workers(threads_ - 1, [&](unsigned) {
    for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks_;) {
      const std::size_t to = std::min(n, (b + 1) * kSetUpBlock);
      for (std::size_t i = b * kSetUpBlock; i < to; ++i) classify(i);
      ready_[b].store(true, std::memory_order_release);
      ready_[b].notify_all();
    }
  });
}

template <typename Rows>
void BasicPerceptron<Rows>::wait_for_block(std::size_t b) const {
  if (!ready_[b].load(std::memory_order_acquire)) ready_[b].wait(false, std::memory_order_acquire);
}

template <typename Rows>
void BasicPerceptron<Rows>::finish_set_up() {
  if (ready_ == nullptr) return;
  set_up_.join();
  ready_.reset();
}

template <typename Rows>
void BasicPerceptron<Rows>::make_slots(std::size_t words, std::size_t plain_pairs,
                                       const Ranges &examples,
                                       const std::vector<std::size_t> &plain_before) {
  const std::size_t n = examples.count;
  allocate(words, used_);
  std::memset(used_.get(), 0, words * sizeof(uint64_t));
  // A bit once set stays set, whichever list sets it first, so the lists
  // are taken on all cores; a word is written only where its bit is missing.
  parallel_for(examples, [&](std::size_t from, std::size_t to, unsigned) {
    for (std::size_t i = from; i < to; ++i) {
      each_pair(set_, i, [&](int32_t f, float) {
        if (f < 1 || f > highest_) return true;
        std::atomic_ref<uint64_t> word(used_[f / 64]);
        const uint64_t bit = uint64_t(1) << (f % 64);
        if ((word.load(std::memory_order_relaxed) & bit) == 0)
          word.fetch_or(bit, std::memory_order_relaxed);
        return true;
      });
    }
  });
  allocate(words, rank_);
  uint32_t occurring = 0;
  for (std::size_t k = 0; k < words; ++k) {
    rank_[k] = occurring;
    occurring += bits_set(used_[k]);
  }
  compact_ = allocate_huge<float>(occurring, compact_block_);
  for_each_used([&](int32_t f, uint32_t slot) { compact_[slot] = list_[f - 1].value; });
  largest_ = largest_of(compact_, occurring, 1, 0.0f, threads_);
  allocate(plain_pairs, slots_);
  allocate(n, first_slot_);
  parallel_for(examples, [&](std::size_t from, std::size_t to, unsigned r) {
    std::size_t next = plain_before[r];
    for (std::size_t i = from; i < to; ++i) {
      first_slot_[i] = next;
      // A plain list's pairs are all its own.
      if (length_[i] == 0) continue;
      each_pair(set_, i, [&](int32_t f, float) {
        slots_[next++] = static_cast<int32_t>(slot_of(f));
        return true;
      });
    }
  });
}

template <typename Rows>
inline uint32_t BasicPerceptron<Rows>::slot_of(int32_t f) const {
  const uint64_t below = used_[f / 64] & ((uint64_t(1) << (f % 64)) - 1);
  return rank_[f / 64] + bits_set(below);
}

template <typename Rows>
template <typename Fn>
void BasicPerceptron<Rows>::for_each_used(Fn fn) const {
  const Ranges words =
      split(static_cast<std::size_t>(highest_ / 64) + 1, threads_, kLeastWeights / 64);
  parallel_for(words, [&](std::size_t from, std::size_t to, unsigned) {
    uint32_t slot = rank_[from];
    for (std::size_t word = from; word < to; ++word) {
      for (uint64_t bits = used_[word]; bits != 0; bits &= bits - 1) {
        fn(static_cast<int32_t>(word * 64) + __builtin_ctzll(bits), slot++);
      }
    }
  });
}

template <typename Rows>
BasicPerceptron<Rows>::~BasicPerceptron() {
  finish_set_up();
}

template <typename Rows>
float &BasicPerceptron<Rows>::weight(int32_t f) const {
  switch (layout_) {
    case kPacked:
      return compact_[f - 1];
    case kSlotted:
      return compact_[slot_of(f)];
    default:
      return list_[f - 1].value;
  }
}

template <typename Rows>
template <typename Set, typename Fn>
inline auto BasicPerceptron<Rows>::with_weights(const Set &set, int32_t i, Fn fn) const {
  switch (layout_) {
    case kPacked:
      return fn(by_number<1>(compact_, set, i));
    case kSlotted:
      return fn(BySlot{compact_, slots_.get() + first_slot_[i]});
    default:
      return fn(by_number<2>(&list_[0].value, set, i));
  }
}

// The walk of an example's list against the dense weight list in general
// form, for lists of any order: a feature not above the last one matched is
// passed over, and the walk ends at the first feature beyond the weights.
template <typename Rows>
template <typename Set>
ld BasicPerceptron<Rows>::dot_walk(const Set &set, int32_t i) const {
  ld sum = 0.0L;
  int64_t next = 1;  // beyond int32 after the top feature number
  each_pair(set, static_cast<std::size_t>(i), [&](int32_t f, float value) {
    if (f < next) return true;
    if (f > highest_) return false;
    sum += static_cast<ld>(weight(f)) * static_cast<ld>(value);
    next = int64_t{f} + 1;
    return true;
  });
  return sum;
}

template <typename Rows>
template <typename Set>
void BasicPerceptron<Rows>::update_walk(const Set &set, int32_t i, double y) {
  int64_t next = 1;  // beyond int32 after the top feature number
  each_pair(set, static_cast<std::size_t>(i), [&](int32_t f, float value) {
    if (f < next) return true;
    if (f > highest_) return false;
    float &w = weight(f);
    w = static_cast<float>(static_cast<ld>(value) * static_cast<ld>(y) + static_cast<ld>(w));
    largest_ = larger_magnitude(largest_, w);
    next = int64_t{f} + 1;
    return true;
  });
}

template <typename Rows>
template <typename Set>
inline bool BasicPerceptron<Rows>::mistake(const Set &set, int32_t i) const {
  const unsigned char kind = kind_[i];
  const auto *x = values_of(set, static_cast<std::size_t>(i));
  // The label is read only by the chain and by an update, so the labels are
  // not read in order and the hardware does not fetch them ahead; an update
  // would wait for its label, and the bias for the update. So the label 64
  // examples on is asked for here. (An address, not a pointer, where that is
  // beyond the last label: a prefetch never faults.)
  constexpr std::size_t kLabelsAhead = 64;
  __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(set.labels) +
                                                    (static_cast<std::size_t>(i) + kLabelsAhead) *
                                                        sizeof(double)));
  // t = (d + b) * y; zero counts as a mistake, NaN does not.
  auto exact = [&](ld dot) {
    return (dot + static_cast<ld>(b_)) * static_cast<ld>(set.labels[i]) <= 0.0L;
  };
  if (kind == kWalk) return exact(dot_walk(set, i));
  return with_weights(set, i, [&](auto w) {
    const int32_t m = length_[i];
    if (kind != kPlain) {
      // With a finite label y other than 0, t has the sign of (d + b) *
      // sign(y): the extended-precision sum d + b is 0 only when it is
      // exactly 0, and the product neither underflows to 0 nor changes sign.
      // So where the estimate of d + b is further from 0 than its spread,
      // the sign of t, which is all that is asked of it, is known without
      // the chain (see squared_spread; the set-up checked that the list's norm_sq
      // bounds it). Else, and where the estimate is not finite, the chain
      // decides.
      const double sum =
          kernel_ == EstimateKernel::kAvx2 ? estimate_avx2(x, m, w) : estimate_plain(x, m, w);
      if (std::isfinite(sum)) {
        // Further from 0 than the spread: compared as squares.
        const double at = kind == kPlainUp ? sum + b_ : -(sum + b_);
        const double r = squared_spread(m, norm_sq_of(set, static_cast<std::size_t>(i)), largest_);
        if (at * at > r) return at < 0.0;
        // A spread of 0 says every product is 0 (see squared_spread): the
        // chain is a sum of zeros, +-0, and (+-0 + b) * y compares with 0
        // as (0 + b) * y does. at is then +-b, so the test above settles it
        // unless b is 0 or NaN; b is 0 before the first update, as in the
        // error count of a run of no passes, where every weight is 0.
        if (r == 0.0) return exact(0.0L);
      }
    }
    return exact(dot_plain(x, m, w));
  });
}

template <typename Rows>
template <typename Set>
void BasicPerceptron<Rows>::update(const Set &set, int32_t i) {
  const double y = set.labels[i];
  if (kind_[i] == kWalk) {
    update_walk(set, i, y);
  } else {
    const auto *x = values_of(set, static_cast<std::size_t>(i));
    largest_ =
        with_weights(set, i, [&](auto w) { return update_plain(x, length_[i], y, w, largest_); });
  }
  const ld r = radius_;
  b_ = static_cast<double>(static_cast<ld>(b_) + (r * static_cast<ld>(y)) * r);
}

template <typename Rows>
template <typename Set>
int64_t BasicPerceptron<Rows>::pass_over(const Set &set, int32_t from, int32_t to) {
  int64_t made = 0;
  for (int32_t i = from; i < to; ++i) {
    if (mistake(set, i)) {
      update(set, i);
      ++made;
    }
  }
  return made;
}

template <typename Rows>
int64_t BasicPerceptron<Rows>::pass_rows(int32_t from, int32_t to) {
  if constexpr (std::is_same_v<Rows, CsrRowsView<double>>) {
    // The same rows with their values as floats: the same examples.
    const int32_t cut = std::clamp(rounded_rows_, from, to);
    const CsrRowsView<float> rounded{set_.starts,  set_.columns, rounded_,
                                     set_.norm_sq, set_.labels,  set_.count};
    return pass_over(rounded, from, cut) + pass_over(set_, cut, to);
  }
  return pass_over(set_, from, to);
}

template <typename Rows>
int32_t BasicPerceptron<Rows>::train(int32_t passes,
                                     const std::function<void(int32_t)> &after_pass) {
  int32_t ran = 0;
  updates_ = 0;
  while (ran < passes) {
    ++ran;
    int64_t made = 0;
    if (ready_ != nullptr) {
      for (std::size_t b = 0; b < blocks_; ++b) {
        wait_for_block(b);
        made += pass_rows(static_cast<int32_t>(b * kSetUpBlock),
                          static_cast<int32_t>(std::min(static_cast<std::size_t>(set_.count),
                                                        (b + 1) * kSetUpBlock)));
      }
      finish_set_up();
    } else {
      made = pass_rows(0, set_.count);
    }
    updates_ += made;
    if (after_pass) after_pass(ran);
    if (made == 0) break;
  }
  finish_set_up();
  passes_run_ = ran;
  write_back();
  return ran;
}

template <typename Rows>
void BasicPerceptron<Rows>::write_back() {
  const std::size_t h = static_cast<std::size_t>(highest_);
  if (layout_ == kPacked) {
    parallel_for(split(h, threads_, kLeastWeights),
                 [&](std::size_t from, std::size_t to, unsigned) {
                   // Only the weights that changed are written, so that the list's
                   // pages of weights that training never set stay untouched.
                   for (std::size_t f = from; f < to; ++f) {
                     uint32_t now, before;
                     std::memcpy(&now, &compact_[f], sizeof now);
                     std::memcpy(&before, &list_[f].value, sizeof before);
                     if (now != before) list_[f].value = compact_[f];
                   }
                 });
  } else if (layout_ == kSlotted) {
    for_each_used([&](int32_t f, uint32_t slot) { list_[f - 1].value = compact_[slot]; });
  }
}

template <typename Rows>
BasicPerceptron<Rows>::BasicPerceptron(FeaturePair *weights, int32_t highest, double radius,
                                       std::size_t least_room, unsigned threads)
    : set_{},
      highest_(highest < 0 ? 0 : highest),
      radius_(radius),
      list_(weights),
      threads_(thread_count(threads)),
      kernel_(estimate_kernel()) {
  // Nothing of the lists is known yet, so only the packed copy, where it
  // fits, or the list itself; every weight is 0, and so is largest_.
  if (static_cast<std::size_t>(highest_) * sizeof(float) <= least_room) make_packed();
}

template <typename Rows>
void BasicPerceptron<Rows>::take_block(const Rows &block, const unsigned char *kinds,
                                       const int32_t *lengths) {
  set_ = block;
  const std::size_t n = static_cast<std::size_t>(block.count < 0 ? 0 : block.count);
  if (n > room_) {
    room_ = std::max(n, room_ + room_ / 2);
    allocate(room_, kind_);
    allocate(room_, length_);
  }
  if (kinds != nullptr && lengths != nullptr) {
    if (n > 0) {
      std::memcpy(kind_.get(), kinds, n);
      std::memcpy(length_.get(), lengths, n * sizeof(int32_t));
    }
    return;
  }
  parallel_for(example_ranges(set_, threads_), [&](std::size_t from, std::size_t to, unsigned) {
    for (std::size_t i = from; i < to; ++i) classify(i);
  });
}

template <typename Rows>
int64_t BasicPerceptron<Rows>::train_block() {
  const int64_t made = pass_over(set_, 0, set_.count);
  updates_ += made;
  return made;
}

template <typename Rows>
void BasicPerceptron<Rows>::end_block_passes(int32_t passes_run) {
  passes_run_ = passes_run;
  write_back();
}

template <typename Rows>
int32_t BasicPerceptron<Rows>::count_mistakes(const Ranges &ranges) const {
  std::vector<int32_t> counts(ranges.workers, 0);
  parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned r) {
    int32_t count = 0;
    for (std::size_t i = from; i < to; ++i) count += mistake(static_cast<int32_t>(i));
    counts[r] = count;
  });
  int32_t total = 0;
  for (int32_t c : counts) total += c;
  return total;
}

template <typename Rows>
int32_t BasicPerceptron<Rows>::block_errors() const {
  // A block is short beside a set: ranges of fewer examples, so that the
  // count runs on all cores as it does over a set in memory.
  const Ranges ranges =
      split(static_cast<std::size_t>(set_.count < 0 ? 0 : set_.count), threads_, kLeastBlockRange);
  return count_mistakes(ranges);
}

template <typename Rows>
int32_t BasicPerceptron<Rows>::errors() const {
  for (std::size_t b = 0; ready_ != nullptr && b < blocks_; ++b) wait_for_block(b);
  const Ranges ranges = example_ranges(set_, threads_);
  return count_mistakes(ranges);
}

template void csr_norms(const CsrRowsView<float> &, double *, unsigned);
template void csr_norms(const CsrRowsView<double> &, double *, unsigned);
template double data_radius(const ExampleRecordsView &, unsigned);
template double data_radius(const CsrRowsView<float> &, unsigned);
template double data_radius(const CsrRowsView<double> &, unsigned);
template double data_radius_from_norms(const ExampleRecordsView &, unsigned);
template double data_radius_from_norms(const CsrRowsView<float> &, unsigned);
template double data_radius_from_norms(const CsrRowsView<double> &, unsigned);
template class BasicPerceptron<ExampleRecordsView>;
template class BasicPerceptron<CsrRowsView<float>>;
template class BasicPerceptron<CsrRowsView<double>>;

}  // namespace tallow
