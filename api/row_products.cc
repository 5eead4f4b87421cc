// Rows of int32 columns, eight entries at a time on processors with AVX2
// (the choice made once, at the first row); the rest of the library keeps
// the baseline instruction set.
#include "row_products.h"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#define TALLOW_ROW_PRODUCTS_AVX2 1
#endif

namespace tallow {
namespace {

#if defined(TALLOW_ROW_PRODUCTS_AVX2)
#define TALLOW_AVX2 __attribute__((target("avx2")))

// Eight values as doubles (two halves) and rounded to float.
struct Eight {
  __m256d low, high;
  __m256 rounded;
};

TALLOW_AVX2 inline Eight eight(const double *v) {
  const __m256d low = _mm256_loadu_pd(v), high = _mm256_loadu_pd(v + 4);
  // Rounded to nearest, as static_cast<float> rounds.
  return {low, high, _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low))};
}

TALLOW_AVX2 inline Eight eight(const float *v) {
  const __m256 f = _mm256_loadu_ps(v);
  return {_mm256_cvtps_pd(_mm256_castps256_ps128(f)), _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)),
          f};
}

// The lanes whose x - x is not 0: those not finite.
TALLOW_AVX2 inline __m256d not_finite(__m256d x) {
  return _mm256_cmp_pd(_mm256_sub_pd(x, x), _mm256_setzero_pd(), _CMP_NEQ_UQ);
}
TALLOW_AVX2 inline __m256 not_finite(__m256 x) {
  return _mm256_cmp_ps(_mm256_sub_ps(x, x), _mm256_setzero_ps(), _CMP_NEQ_UQ);
}

// Entries ahead whose weights are asked for.
constexpr int64_t kAhead = 96;

template <typename Value>
TALLOW_AVX2 RowLook wide(const int32_t *c, const Value *v, int64_t m, int64_t columns,
                         FloatWeights w, double *products, const int32_t *columns_end) {
  // Every compare is signed: columns at most INT32_MAX, and a column gets
  // its weight where -1 < column < size - 1 (weight column + 1).
  const __m256i minus_one = _mm256_set1_epi32(-1);
  const __m256i column_count = _mm256_set1_epi32(static_cast<int32_t>(columns));
  const int32_t limit = w.size - 1 > static_cast<std::size_t>(INT32_MAX)
                            ? INT32_MAX
                            : static_cast<int32_t>(w.size - 1);
  const __m256i weight_limit = _mm256_set1_epi32(limit);
  const __m256i one_back = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
  const __m256i last = _mm256_set1_epi32(7);
  const float *weight_of_column = w.w + 1;
  __m256i carry = minus_one;  // the column before the eight, -1 before the first
  __m256i outside = _mm256_setzero_si256(), falls = _mm256_setzero_si256();
  __m256d bad = _mm256_setzero_pd();
  __m256 bad_float = _mm256_setzero_ps();
  int64_t k = 0;
  // A column ahead may be any number (it is not looked at yet): its address
  // is formed as an integer, and a prefetch of a wild address is harmless.
  const int64_t ahead_room = columns_end - c - kAhead - 8;
  const uintptr_t weights_at = reinterpret_cast<uintptr_t>(weight_of_column);
  for (; k + 8 <= m; k += 8) {
    if (k <= ahead_room) {
      const int32_t *a = c + k + kAhead;
      for (int j = 0; j < 8; ++j) {
        const uintptr_t at =
            weights_at + static_cast<uintptr_t>(static_cast<intptr_t>(a[j]) *
                                                static_cast<intptr_t>(sizeof(float)));
        _mm_prefetch(reinterpret_cast<const char *>(at), _MM_HINT_T0);
      }
    }
    const __m256i col = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c + k));
    const __m256i before =
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(col, one_back), carry, 0x01);
    carry = _mm256_permutevar8x32_epi32(col, last);
    falls = _mm256_or_si256(falls, _mm256_cmpgt_epi32(before, col));
    falls = _mm256_or_si256(falls, _mm256_cmpeq_epi32(before, col));
    const __m256i from_zero = _mm256_cmpgt_epi32(col, minus_one);
    outside = _mm256_or_si256(
        outside,
        _mm256_andnot_si256(_mm256_and_si256(from_zero, _mm256_cmpgt_epi32(column_count, col)),
                            minus_one));
    const __m256i weighted = _mm256_and_si256(from_zero, _mm256_cmpgt_epi32(weight_limit, col));
    // The weights by eight loads (no slower here than a gather); a lane
    // without a weight reads position 0 of the weights, which holds 0.
    alignas(32) int32_t at[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(at),
                       _mm256_blendv_epi8(minus_one, col, weighted));
    const __m256 wt =
        _mm256_setr_ps(weight_of_column[at[0]], weight_of_column[at[1]], weight_of_column[at[2]],
                       weight_of_column[at[3]], weight_of_column[at[4]], weight_of_column[at[5]],
                       weight_of_column[at[6]], weight_of_column[at[7]]);
    const Eight x = eight(v + k);
    bad = _mm256_or_pd(bad, _mm256_or_pd(not_finite(x.low), not_finite(x.high)));
    bad_float = _mm256_or_ps(bad_float, not_finite(x.rounded));
    const __m256d f_low = _mm256_cvtps_pd(_mm256_castps256_ps128(x.rounded));
    const __m256d f_high = _mm256_cvtps_pd(_mm256_extractf128_ps(x.rounded, 1));
    // An entry without a weight adds +0, as the plain walk has it (0 times a
    // negative value would be -0).
    const __m256d keep_low =
        _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(weighted)));
    const __m256d keep_high =
        _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(weighted, 1)));
    _mm256_storeu_pd(
        products + k,
        _mm256_and_pd(keep_low, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(wt)), f_low)));
    _mm256_storeu_pd(
        products + k + 4,
        _mm256_and_pd(keep_high,
                      _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(wt, 1)), f_high)));
  }
  RowLook look;
  look.inside = _mm256_testz_si256(outside, outside);
  look.in_order = _mm256_testz_si256(falls, falls);
  look.finite = _mm256_movemask_pd(bad) == 0;
  look.float_finite = _mm256_movemask_ps(bad_float) == 0;
  if (k < m) {
    // The rest as the plain walk takes them, from the column before them.
    const int32_t previous = k == 0 ? -1 : c[k - 1];
    RowLook rest = row_products<int32_t, Value>(c + k, v + k, m - k, columns, w, products + k);
    look.inside &= rest.inside;
    look.in_order &= rest.in_order & (c[k] > previous);
    look.finite &= rest.finite;
    look.float_finite &= rest.float_finite;
  }
  return look;
}

bool processor_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

template <typename Value>
RowLook any(const int32_t *c, const Value *v, int64_t m, int64_t columns, FloatWeights w,
            double *products, const int32_t *columns_end) {
  static const bool has_avx2 = processor_has_avx2();
  if (has_avx2) return wide(c, v, m, columns, w, products, columns_end);
  return row_products<int32_t, Value>(c, v, m, columns, w, products);
}
#else
template <typename Value>
RowLook any(const int32_t *c, const Value *v, int64_t m, int64_t columns, FloatWeights w,
            double *products, const int32_t *) {
  return row_products<int32_t, Value>(c, v, m, columns, w, products);
}
#endif

}  // namespace

RowLook row_products(const int32_t *c, const double *v, int64_t m, int64_t columns, FloatWeights w,
                     double *products, const int32_t *columns_end) {
  return any(c, v, m, columns, w, products, columns_end);
}

RowLook row_products(const int32_t *c, const float *v, int64_t m, int64_t columns, FloatWeights w,
                     double *products, const int32_t *columns_end) {
  return any(c, v, m, columns, w, products, columns_end);
}

}  // namespace tallow
