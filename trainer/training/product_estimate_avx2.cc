// The wider estimate kernel, for processors with AVX2, and the choice of
// kernel. Only the functions marked for AVX2 use it; the rest of the program
// keeps the baseline instruction set.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TALLOW_AVX2_KERNEL 1
#endif

#include "product_estimate.h"

namespace tallow {
namespace {

#if defined(TALLOW_AVX2_KERNEL)
// Eight pairs at a time, as two loads of four: the values of pairs k..k+7,
// shuffled out of them lane by lane, come as k, k+1, k+4, k+5 | k+2, k+3,
// k+6, k+7, and the weights are put in the same order. No fused multiply-add:
// each product is formed exactly and then added, as the bound has it.
template <typename W>
__attribute__((target("avx2"))) double wide(const FeaturePair *x, int32_t m, W w) {
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
  int32_t k = 0;
  for (; k + 8 <= m; k += 8) {
    _mm_prefetch(reinterpret_cast<const char *>(x + k) + kPairsAhead, _MM_HINT_T0);
    const __m256 front = _mm256_loadu_ps(&x[k].value - 1);
    const __m256 back = _mm256_loadu_ps(&x[k + 4].value - 1);
    const __m256 values = _mm256_shuffle_ps(front, back, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 low = _mm_setr_ps(w[k], w[k + 1], w[k + 4], w[k + 5]);
    const __m128 high = _mm_setr_ps(w[k + 2], w[k + 3], w[k + 6], w[k + 7]);
    s0 = _mm256_add_pd(
        s0, _mm256_mul_pd(_mm256_cvtps_pd(low), _mm256_cvtps_pd(_mm256_castps256_ps128(values))));
    s1 = _mm256_add_pd(s1, _mm256_mul_pd(_mm256_cvtps_pd(high),
                                         _mm256_cvtps_pd(_mm256_extractf128_ps(values, 1))));
  }
  const __m256d lanes = _mm256_add_pd(s0, s1);
  __m128d half = _mm_add_pd(_mm256_castpd256_pd128(lanes), _mm256_extractf128_pd(lanes, 1));
  // Four more pairs, as the plain kernel takes them, where at least four
  // are left: short lists are common.
  if (k + 4 <= m) {
    const __m128 front = _mm_loadu_ps(&x[k].value - 1);
    const __m128 back = _mm_loadu_ps(&x[k + 2].value - 1);
    const __m128 values = _mm_shuffle_ps(front, back, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256d p = _mm256_mul_pd(
        _mm256_cvtps_pd(_mm_setr_ps(w[k], w[k + 1], w[k + 2], w[k + 3])), _mm256_cvtps_pd(values));
    half = _mm_add_pd(half, _mm_add_pd(_mm256_castpd256_pd128(p), _mm256_extractf128_pd(p, 1)));
    k += 4;
  }
  double sum = _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half)));
  for (; k < m; ++k) sum += static_cast<double>(w[k]) * static_cast<double>(x[k].value);
  return sum;
}

// A CSR row's values, four at a time in their own order: a double is
// rounded to float first, as value_at rounds it (to nearest).
__attribute__((target("avx2"))) inline __m128 four_values(const float *x) {
  return _mm_loadu_ps(x);
}
__attribute__((target("avx2"))) inline __m128 four_values(const double *x) {
  return _mm256_cvtpd_ps(_mm256_loadu_pd(x));
}

// The index array a CSR row's weights are looked up by, asked for ahead as
// the values are (see kValuesAhead).
inline const int32_t *lookup_index(ByColumn<1> w) { return w.columns; }
inline const int32_t *lookup_index(ByColumn<2> w) { return w.columns; }
inline const int32_t *lookup_index(BySlot w) { return w.slots; }

// Eight values of a CSR row at a time, in two chains of four lanes.
template <typename X, typename W>
__attribute__((target("avx2"))) double wide_values(const X *x, int32_t m, W w) {
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
  const int32_t *index = lookup_index(w);
  int32_t k = 0;
  for (; k + 8 <= m; k += 8) {
    _mm_prefetch(reinterpret_cast<const char *>(x + k + kValuesAhead), _MM_HINT_T0);
    if ((k & 15) == 0)
      _mm_prefetch(reinterpret_cast<const char *>(index + k + kValuesAhead), _MM_HINT_T0);
    const __m128 low = _mm_setr_ps(w[k], w[k + 1], w[k + 2], w[k + 3]);
    const __m128 high = _mm_setr_ps(w[k + 4], w[k + 5], w[k + 6], w[k + 7]);
    s0 =
        _mm256_add_pd(s0, _mm256_mul_pd(_mm256_cvtps_pd(low), _mm256_cvtps_pd(four_values(x + k))));
    s1 = _mm256_add_pd(
        s1, _mm256_mul_pd(_mm256_cvtps_pd(high), _mm256_cvtps_pd(four_values(x + k + 4))));
  }
  if (k + 4 <= m) {
    const __m128 low = _mm_setr_ps(w[k], w[k + 1], w[k + 2], w[k + 3]);
    s0 =
        _mm256_add_pd(s0, _mm256_mul_pd(_mm256_cvtps_pd(low), _mm256_cvtps_pd(four_values(x + k))));
    k += 4;
  }
  const __m256d lanes = _mm256_add_pd(s0, s1);
  const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(lanes), _mm256_extractf128_pd(lanes, 1));
  double sum = _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half)));
  for (; k < m; ++k) sum += static_cast<double>(w[k]) * static_cast<double>(value_at(x, k));
  return sum;
}
#else
template <typename W>
double wide(const FeaturePair *x, int32_t m, W w) {
  return estimate_plain(x, m, w);
}
template <typename X, typename W>
double wide_values(const X *x, int32_t m, W w) {
  return estimate_plain(x, m, w);
}
#endif

bool processor_has_avx2() {
#if defined(TALLOW_AVX2_KERNEL)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// TALLOW_ESTIMATE=plain in the environment asks for the plain kernel as
// use_plain_estimate(true) does, so that the programs can be run both ways.
bool plain_in_environment() {
  const char *text = std::getenv("TALLOW_ESTIMATE");
  return text != nullptr && std::strcmp(text, "plain") == 0;
}

std::atomic<bool> plain_asked{false};

}  // namespace

#if defined(TALLOW_AVX2_KERNEL)
#define TALLOW_AVX2 __attribute__((target("avx2")))
#else
#define TALLOW_AVX2
#endif
TALLOW_AVX2 double estimate_avx2(const FeaturePair *x, int32_t m, ByFeature<1> w) {
  return wide(x, m, w);
}
TALLOW_AVX2 double estimate_avx2(const FeaturePair *x, int32_t m, ByFeature<2> w) {
  return wide(x, m, w);
}
TALLOW_AVX2 double estimate_avx2(const FeaturePair *x, int32_t m, BySlot w) {
  return wide(x, m, w);
}
TALLOW_AVX2 double estimate_avx2(const float *x, int32_t m, ByColumn<1> w) {
  return wide_values(x, m, w);
}
TALLOW_AVX2 double estimate_avx2(const float *x, int32_t m, ByColumn<2> w) {
  return wide_values(x, m, w);
}
TALLOW_AVX2 double estimate_avx2(const float *x, int32_t m, BySlot w) {
  return wide_values(x, m, w);
}
TALLOW_AVX2 double estimate_avx2(const double *x, int32_t m, ByColumn<1> w) {
  return wide_values(x, m, w);
}
TALLOW_AVX2 double estimate_avx2(const double *x, int32_t m, ByColumn<2> w) {
  return wide_values(x, m, w);
}
TALLOW_AVX2 double estimate_avx2(const double *x, int32_t m, BySlot w) {
  return wide_values(x, m, w);
}

bool avx2_available() {
  static const bool available = processor_has_avx2();
  return available;
}

EstimateKernel estimate_kernel() {
  static const bool plain_wanted = plain_in_environment();
  const bool plain = plain_wanted || plain_asked.load(std::memory_order_relaxed);
  return avx2_available() && !plain ? EstimateKernel::kAvx2 : EstimateKernel::kPlain;
}

void use_plain_estimate(bool plain) { plain_asked.store(plain, std::memory_order_relaxed); }

}  // namespace tallow
