// The update of a misclassified plain list in the packed layout, sixteen
// pairs at a time, for processors with AVX-512F, and whether this one runs
// it. Only the functions marked for it use it; the rest of the program keeps
// the baseline instruction set.
#include <atomic>
#include <cstdint>

#if defined(__x86_64__)
// GCC 12's headers leave the unused upper half of some casts undefined on
// purpose, and warn about it where they are inlined here.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define TALLOW_AVX512_UPDATE 1
#endif

#include "product_estimate.h"

namespace tallow {
namespace {

#if defined(TALLOW_AVX512_UPDATE)
#define TALLOW_AVX512 __attribute__((target("avx512f")))

// Lanes 0..r-1 of sixteen (r from 1 to 16).
inline __mmask16 first_lanes(int32_t r) {
  return static_cast<__mmask16>(r >= 16 ? 0xffffu : (1u << r) - 1u);
}

// The values of pairs k..k+r-1 as floats, and their weights' places in the
// packed copy (weight f at f - 1), in lanes 0..r-1.
struct Lanes {
  __m512 values;
  __m512i places;
};

TALLOW_AVX512 inline Lanes lanes_of(const float *x, const int32_t *columns, int32_t k, int32_t r) {
  const __mmask16 lanes = first_lanes(r);
  return {_mm512_maskz_loadu_ps(lanes, x + k), _mm512_maskz_loadu_epi32(lanes, columns + k)};
}

TALLOW_AVX512 inline Lanes lanes_of(const double *x, const int32_t *columns, int32_t k, int32_t r) {
  const __mmask16 lanes = first_lanes(r);
  // Each double rounded to nearest, as value_at rounds it.
  const __m256 low = _mm512_cvtpd_ps(_mm512_maskz_loadu_pd(static_cast<__mmask8>(lanes), x + k));
  const __m256 high =
      _mm512_cvtpd_ps(_mm512_maskz_loadu_pd(static_cast<__mmask8>(lanes >> 8), x + k + 8));
  const __m512 both = _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(low)), _mm256_castps_pd(high), 1));
  return {both, _mm512_maskz_loadu_epi32(lanes, columns + k)};
}

TALLOW_AVX512 inline Lanes lanes_of(const FeaturePair *x, const int32_t *, int32_t k, int32_t r) {
  // Pairs k..k+7 and k+8..k+15 as words (feature, value) each: the even
  // words are the features, the odd ones the values.
  const int32_t *words = reinterpret_cast<const int32_t *>(x + k);
  const int32_t front = r < 8 ? r : 8, back = r - front;
  const __m512i a = _mm512_maskz_loadu_epi32(first_lanes(2 * front), words);
  const __m512i b = back > 0 ? _mm512_maskz_loadu_epi32(first_lanes(2 * back), words + 16)
                             : _mm512_setzero_si512();
  const __m512i evens =
      _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m512i features = _mm512_permutex2var_epi32(a, evens, b);
  return {_mm512_castsi512_ps(_mm512_permutex2var_epi32(a, odds, b)),
          _mm512_sub_epi32(features, _mm512_set1_epi32(1))};
}

// w = x * yf + w for pairs k..k+r-1, and the largest finite_magnitude_bits
// of the new weights folded into `top`. x * yf is exact (yf is +-1), so the
// sum is rounded once, as update_plain rounds it; the places of a plain list
// differ, so the scatter writes each weight once.
template <typename X>
TALLOW_AVX512 inline __m512i update_lanes(const X *x, const int32_t *columns, int32_t k, int32_t r,
                                          __m512 yf, float *w, __m512i top) {
  const __mmask16 lanes = first_lanes(r);
  const Lanes l = lanes_of(x, columns, k, r);
  const __m512 old = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), lanes, l.places, w, 4);
  const __m512 now = _mm512_add_ps(_mm512_mul_ps(l.values, yf), old);
  _mm512_mask_i32scatter_ps(w, lanes, l.places, now, 4);
  const __m512i magnitude =
      _mm512_and_si512(_mm512_castps_si512(now), _mm512_set1_epi32(0x7fffffff));
  const __mmask16 finite =
      _mm512_mask_cmplt_epu32_mask(lanes, magnitude, _mm512_set1_epi32(0x7f800000));
  return _mm512_mask_max_epu32(top, finite, top, magnitude);
}

template <typename X>
TALLOW_AVX512 float wide_update(const X *x, const int32_t *columns, int32_t m, float yf, float *w,
                                float largest) {
  const __m512 y = _mm512_set1_ps(yf);
  __m512i top = _mm512_set1_epi32(static_cast<int32_t>(finite_magnitude_bits(largest)));
  int32_t k = 0;
  for (; k + 16 <= m; k += 16) top = update_lanes(x, columns, k, 16, y, w, top);
  if (k < m) top = update_lanes(x, columns, k, m - k, y, w, top);
  return magnitude_of_bits(static_cast<uint32_t>(_mm512_reduce_max_epu32(top)));
}

bool processor_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}
#endif

std::atomic<bool> plain_update_asked{false};

}  // namespace

void use_plain_update(bool plain) { plain_update_asked.store(plain, std::memory_order_relaxed); }
bool wide_update_wanted() { return !plain_update_asked.load(std::memory_order_relaxed); }

#if defined(TALLOW_AVX512_UPDATE)
TALLOW_AVX512 float update_avx512(const float *x, int32_t m, float yf, ByColumn<1> w,
                                  float largest) {
  return wide_update(x, w.columns, m, yf, w.first, largest);
}
TALLOW_AVX512 float update_avx512(const double *x, int32_t m, float yf, ByColumn<1> w,
                                  float largest) {
  return wide_update(x, w.columns, m, yf, w.first, largest);
}
TALLOW_AVX512 float update_avx512(const FeaturePair *x, int32_t m, float yf, ByFeature<1> w,
                                  float largest) {
  return wide_update(x, nullptr, m, yf, w.first, largest);
}
bool avx512_available() {
  static const bool available = processor_has_avx512();
  return available;
}
#else
float update_avx512(const float *x, int32_t m, float yf, ByColumn<1> w, float largest) {
  return set_weights(m, w, largest, [&](int32_t k, float &weight) {
    return weight = value_at(x, k) * yf + weight;
  });
}
float update_avx512(const double *x, int32_t m, float yf, ByColumn<1> w, float largest) {
  return set_weights(m, w, largest, [&](int32_t k, float &weight) {
    return weight = value_at(x, k) * yf + weight;
  });
}
float update_avx512(const FeaturePair *x, int32_t m, float yf, ByFeature<1> w, float largest) {
  return set_weights(m, w, largest, [&](int32_t k, float &weight) {
    return weight = value_at(x, k) * yf + weight;
  });
}
bool avx512_available() { return false; }
#endif

}  // namespace tallow
