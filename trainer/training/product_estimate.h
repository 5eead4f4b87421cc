// The double-precision estimate of a plain list's product with the weights,
// from which most decisions are taken, and how far it can be from the
// extended-precision chain. Two kernels give it: the plain one, with the
// baseline instruction set, and a wider one for processors with AVX2, chosen
// when the perceptron is made. They sum in different orders, so their sums
// may differ in the last bits, but the bound below holds for either, and
// every decision is the chain's.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "records.h"
#include "weight_lookup.h"

namespace tallow {

// The sum of the products of a plain list's values and weights, in double,
// with the sum of the |products| that bounds its error (see spread). The
// sum is not finite when a product is not.
struct Estimate {
  double sum;
  double absolute;
};

// How far ahead of the pairs being summed their successors are asked for:
// the lists are read once per pass from memory, and the hardware's own
// look-ahead stops at page boundaries.
constexpr std::ptrdiff_t kPairsAhead = 1024;  // bytes

// The plain kernel: the product of two floats is exact in double, and the
// products are summed in independent lanes, at the speed of the double unit
// instead of the latency of one extended-precision chain.
template <typename W>
inline Estimate estimate_plain(const FeaturePair *x, int32_t m, W w) {
  int32_t k = 0;
#if defined(__SSE2__)
  // Four pairs at a time: their values, shuffled out of the pairs, and their
  // four weights, widened to double two by two.
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd();
  __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd();
  for (; k + 4 <= m; k += 4) {
    if ((k & 7) == 0) _mm_prefetch(reinterpret_cast<const char *>(x + k) + kPairsAhead, _MM_HINT_T0);
    const __m128 front = _mm_loadu_ps(&x[k].value - 1);
    const __m128 back = _mm_loadu_ps(&x[k + 2].value - 1);
    const __m128 values = _mm_shuffle_ps(front, back, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 weights = _mm_setr_ps(w[k], w[k + 1], w[k + 2], w[k + 3]);
    const __m128d p0 = _mm_mul_pd(_mm_cvtps_pd(weights), _mm_cvtps_pd(values));
    const __m128d p1 = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(weights, weights)),
                                  _mm_cvtps_pd(_mm_movehl_ps(values, values)));
    s0 = _mm_add_pd(s0, p0);
    s1 = _mm_add_pd(s1, p1);
    a0 = _mm_add_pd(a0, _mm_and_pd(p0, magnitude));
    a1 = _mm_add_pd(a1, _mm_and_pd(p1, magnitude));
  }
  const __m128d lanes = _mm_add_pd(s0, s1);
  const __m128d absolute_lanes = _mm_add_pd(a0, a1);
  double sum = _mm_cvtsd_f64(_mm_add_sd(lanes, _mm_unpackhi_pd(lanes, lanes)));
  double absolute =
      _mm_cvtsd_f64(_mm_add_sd(absolute_lanes, _mm_unpackhi_pd(absolute_lanes, absolute_lanes)));
#else
  double sum = 0.0, absolute = 0.0;
#endif
  for (; k < m; ++k) {
    const double product = static_cast<double>(w[k]) * static_cast<double>(x[k].value);
    sum += product;
    absolute += std::fabs(product);
  }
  return Estimate{sum, absolute};
}

// The wider kernel, eight pairs at a time; only where avx2_available().
Estimate estimate_avx2(const FeaturePair *x, int32_t m, ByFeature<1> w);
Estimate estimate_avx2(const FeaturePair *x, int32_t m, ByFeature<2> w);
Estimate estimate_avx2(const FeaturePair *x, int32_t m, BySlot w);

// Whether this processor (and its system) runs AVX2 code.
bool avx2_available();

// Which kernel a perceptron made from now on uses: the wider one where the
// processor has it, unless the plain one is asked for, here or with
// TALLOW_ESTIMATE=plain in the environment (for comparing the two; the
// results are the same).
enum class EstimateKernel { kPlain, kAvx2 };
EstimateKernel estimate_kernel();
void use_plain_estimate(bool plain);

// How far the extended-precision chain D of a plain list of m pairs can be
// from an estimate whose |products| sum to `absolute`, in the sense below.
//
// The products p_k = w_k * x_k of two floats are exact in double and in
// extended precision (48 significant bits; 2^-298 <= |p_k| <= 2^256 or
// p_k = 0, inside the normal range of both). Let S be their exact sum and
// A the exact sum of their |p_k|. Summing m terms in any order in a format
// of unit roundoff u lies within g(m) * A of S, g(m) = (m - 1) u / (1 -
// (m - 1) u), as long as nothing overflows. So the estimate E, with u =
// 2^-53, and D, with u = 2^-64, are each within that of S, whichever kernel
// and lanes summed E, and `absolute`, a sum of terms >= 0, is at least
// A (1 - g(m)). A list has fewer than 2^31 pairs, so g(m) < 1.01 m u.
//
// The spread is s = fl(absolute * m * 2^-51) (m * 2^-51 is exact), so s >=
// 4 m 2^-53 A (1 - g(m)) (1 - 2^-53) > 3.99 m 2^-53 A. The decision takes
// a = fl(E + b), within a factor 1 +- 2^-53 of E + b. If a > s, then
// D + b >= (E + b) - |E - S| - |D - S| > s / (1 + 2^-53) - 1.02 m 2^-53 A,
// which is > 0 where A > 0. Where A = 0 every product is 0, E = D = 0 and
// s = 0, so a = b, and a > s says b = D + b > 0. In the same way a < -s
// says D + b < 0. Where E + b overflows, a = +-inf while s is finite, so
// A < (1 + 1.01 m 2^-53) * DBL_MAX: then |E + b| > DBL_MAX outweighs
// |D - E| < 2.1 m 2^-53 A and D + b has the sign of a again; an infinite b
// gives D + b its own sign. A NaN or infinite product makes E NaN or
// infinite, which the caller sends to the chain, and an infinite `absolute`
// makes s infinite, which fails both tests.
inline double spread(int32_t m, double absolute) {
  return absolute * (static_cast<double>(m) * 0x1p-51);
}

}  // namespace tallow
