// The double-precision estimate of a plain list's product with the weights,
// from which most decisions are taken, and how far it can be from the
// extended-precision chain. Two kernels give it: the plain one, with the
// baseline instruction set, and a wider one for processors with AVX2, chosen
// when the perceptron is made. They sum in different orders, so their sums
// may differ in the last bits, but the bound below holds for either, and
// every decision is the chain's. The bound is taken from what the set
// already holds (the list's length and norm) and from the largest weight, so
// the kernels sum nothing but the products.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "records.h"
#include "weight_lookup.h"

namespace tallow {

// How far ahead of the pairs being summed their successors are asked for:
// the lists are read once per pass from memory, and the hardware's own
// look-ahead stops at page boundaries.
constexpr std::ptrdiff_t kPairsAhead = 1024;  // bytes
// The same for a CSR row's values and columns in the wider kernel, counted
// in values: 4 KiB of floats or columns, 8 KiB of doubles. A row's arrays
// are two or three streams where a record's pairs are one, and the hardware
// starts each afresh at every page. Passes over large sets measured faster
// this far ahead than at 1 KiB, and than at twice this distance.
constexpr std::ptrdiff_t kValuesAhead = 1024;  // values

// The plain kernel: the sum, in double, of the products of a plain list's
// values and weights, not finite when a product is not. The product of two
// floats is exact in double, and the products are summed in two independent
// chains, so that the sum is not held to the latency of one addition per
// pair; the weight loads, not the additions, then set its pace.
// x: the list's pairs, or a CSR row's values (value_at).
template <typename X, typename W>
inline double estimate_plain(const X *x, int32_t m, W w) {
  double s0 = 0.0, s1 = 0.0;
  int32_t k = 0;
  for (; k + 2 <= m; k += 2) {
#if defined(__SSE2__)
    if ((k & 7) == 0)
      _mm_prefetch(reinterpret_cast<const char *>(x + k) + kPairsAhead, _MM_HINT_T0);
#endif
    s0 += static_cast<double>(w[k]) * static_cast<double>(value_at(x, k));
    s1 += static_cast<double>(w[k + 1]) * static_cast<double>(value_at(x, k + 1));
  }
  if (k < m) s0 += static_cast<double>(w[k]) * static_cast<double>(value_at(x, k));
  return s0 + s1;
}

// The wider kernel, eight pairs at a time; only where avx2_available().
double estimate_avx2(const FeaturePair *x, int32_t m, ByFeature<1> w);
double estimate_avx2(const FeaturePair *x, int32_t m, ByFeature<2> w);
double estimate_avx2(const FeaturePair *x, int32_t m, BySlot w);
double estimate_avx2(const float *x, int32_t m, ByColumn<1> w);
double estimate_avx2(const float *x, int32_t m, ByColumn<2> w);
double estimate_avx2(const float *x, int32_t m, BySlot w);
double estimate_avx2(const double *x, int32_t m, ByColumn<1> w);
double estimate_avx2(const double *x, int32_t m, ByColumn<2> w);
double estimate_avx2(const double *x, int32_t m, BySlot w);

// Whether this processor (and its system) runs AVX2 code.
bool avx2_available();

// Which kernel a perceptron made from now on uses: the wider one where the
// processor has it, unless the plain one is asked for, here or with
// TALLOW_ESTIMATE=plain in the environment (for comparing the two; the
// results are the same).
enum class EstimateKernel { kPlain, kAvx2 };
EstimateKernel estimate_kernel();
void use_plain_estimate(bool plain);

// max(largest, |w|) over the finite weights: the running bound on the
// magnitudes of the weights that the spread takes. A weight that is
// infinite or NaN is passed over: a list that reaches it has an estimate
// that is not finite, which never takes the spread (see squared_spread).
inline float larger_magnitude(float largest, float w) {
  const float a = std::fabs(w);
  const float finite = a < INFINITY ? a : 0.0f;  // without a branch
  return finite > largest ? finite : largest;
}

// The same bound kept as bits, where an update takes it for every weight it
// sets: finite_magnitude_bits(w) is the bit pattern of |w| where w is finite
// and 0 where it is not, and the largest of these is the pattern of the
// largest finite magnitude. With the sign bit clear, a float's pattern read
// as an unsigned integer grows with its value (exponent above fraction, both
// biased upwards from 0), infinity is 0x7f800000 and every NaN lies above
// it; so an integer comparison orders the magnitudes as the float one does,
// and a chain of integer maxima waits one or two cycles a step where one of
// float maxima waits four.
inline uint32_t finite_magnitude_bits(float w) {
  uint32_t bits;
  std::memcpy(&bits, &w, sizeof bits);
  bits &= 0x7fffffffu;
  return bits < 0x7f800000u ? bits : 0u;
}
// The magnitude whose pattern is `bits` (a result of finite_magnitude_bits).
inline float magnitude_of_bits(uint32_t bits) {
  float m;
  std::memcpy(&m, &bits, sizeof m);
  return m;
}

// Sets w[k] = set(k, w[k]) for k = 0..m-1 in turn (set returns the new
// weight) and returns larger_magnitude of `largest` and the new weights. The
// bound is taken as bits in two chains, over the even and the odd k, so that
// neither holds the loop to its latency.
template <typename W, typename Set>
inline float set_weights(int32_t m, W w, float largest, Set set) {
  uint32_t top0 = finite_magnitude_bits(largest), top1 = 0;
  int32_t k = 0;
  for (; k + 2 <= m; k += 2) {
    const uint32_t even = finite_magnitude_bits(set(k, w[k]));
    top0 = even > top0 ? even : top0;
    const uint32_t odd = finite_magnitude_bits(set(k + 1, w[k + 1]));
    top1 = odd > top1 ? odd : top1;
  }
  if (k < m) {
    const uint32_t last = finite_magnitude_bits(set(k, w[k]));
    top0 = last > top0 ? last : top0;
  }
  return magnitude_of_bits(top0 > top1 ? top0 : top1);
}

// Whether a list whose values' squares sum to `squares` in double (in any
// order) may take its spread from `norm_sq`: the spread holds where norm_sq
// is not below half the squares' sum (see squared_spread). The readers' norm_sq, the
// same sum in extended precision rounded to double, always is; a NaN sum or
// norm fails.
inline bool norm_bounds_list(double squares, double norm_sq) { return squares <= 2.0 * norm_sq; }

// How far the extended-precision chain D of a plain list of m pairs can be
// from its estimate E, in the sense below, where E is finite, `norm_sq`
// bounds the list (norm_bounds_list) and `largest` is at least the magnitude
// of every finite weight (larger_magnitude). A finite E has only finite
// products (an infinite or NaN one would make every sum with it infinite or
// NaN), and a product is finite only where its weight is (infinity times 0
// is NaN), so every weight that the list reaches is at most `largest`.
//
// The values x_k and weights w_k are floats, so their products p_k are exact
// in double and in extended precision (48 significant bits; 2^-298 <= |p_k|
// <= 2^256 or p_k = 0, inside the normal range of both). Let S be their
// exact sum and A the exact sum of their |p_k|. Summing m terms in any order
// in a format of unit roundoff u lies within g(m) * A of S, g(m) = (m - 1) u
// / (1 - (m - 1) u), as long as nothing overflows; the partial sums are
// multiples of 2^-298, so nothing underflows. So E, with u = 2^-53, and D,
// with u = 2^-64, are each within that of S, whichever kernel and lanes
// summed E. A list has fewer than 2^31 pairs, so g(m) < 1.01 m u, and
// |E - D| < 1.02 m 2^-53 A.
//
// A is bounded without being summed. Every |w_k| <= M = largest, and by
// Cauchy-Schwarz sum |x_k| <= sqrt(m Q), Q = sum x_k^2, so A <= M sqrt(m Q).
// The squares x_k^2 are exact in double and >= 2^-298 unless 0, so their sum
// in double, q, is at least Q (1 - g(m)); with q <= 2 N (N = norm_sq), Q <=
// 2 N / (1 - g(m)) < 2.01 N, and A < 1.42 M sqrt(m N).
//
// The spread s is taken as its square, without a root: r = fl(fl(m N) *
// fl(c * c)), c = fl(M * (m 2^-51)), each step rounded once (m 2^-51 is
// exact). Where A > 0, no step underflows: the factors are at least 2^-299
// (N >= q / 2 with q > 0), 2^-149 (M) and 1, so c >= 2^-200 and r >= 2^-699,
// normal in double. So r >= (1 - 2^-53)^5 m N M^2 m^2 2^-102, or r is
// infinite (an N far above any list's norm), which settles nothing below.
// Where A = 0, r >= 0 is all that is needed.
//
// The decision takes a = fl(E + b), within a factor 1 +- 2^-53 of E + b, and
// its square fl(a * a) <= a^2 (1 + 2^-53), or infinite where a^2 is beyond
// DBL_MAX. If fl(a * a) > r with r finite, then |a| > sqrt(r / (1 + 2^-53))
// > (1 - 2^-53)^3 M sqrt(m N) m 2^-51 > 3.99 m 2^-53 M sqrt(m N) > 2.8 m
// 2^-53 A. Then D + b, which differs from E + b by |E - D| < 1.02 m 2^-53 A,
// has the sign of a: |E + b| >= |a| / (1 + 2^-53) > 2.79 m 2^-53 A where A
// > 0. Where A = 0 every product is 0, E and D are +-0 and a = b, so D + b =
// b has the sign of a. Where E + b overflows, a = +-inf and fl(a * a) = inf
// settles the sign where r is finite: |E + b| > DBL_MAX outweighs |D - E| <
// 2.1 m 2^-53 A < 2^288 (A <= m 2^256); an infinite b gives D + b its own
// sign. A NaN b makes a NaN, which settles nothing; an infinite M (never the
// running bound, which is finite) would make r infinite, or NaN where a
// factor is 0, which settles nothing either.
//
// r = 0 with E finite says every product is 0: a finite E has only finite
// products, and r > 0 wherever A > 0 (r infinite or at least 2^-699).
inline double squared_spread(int32_t m, double norm_sq, float largest) {
  const double dm = static_cast<double>(m);
  const double c = static_cast<double>(largest) * (dm * 0x1p-51);
  return (dm * norm_sq) * (c * c);
}

}  // namespace tallow
