// The feature:value item of a text example line, read in one go: digits,
// ':', and a decimal with an optional sign, fraction and exponent, followed
// by whitespace, the cut ('#' or NUL) or the end. These are the example
// reader's fast paths for one item at a time (pair_run.h takes a run of
// short items together); an item that none of them takes (a query id or
// cost item, a form they do not cover, an error) is left to the general
// path of the line parser, which gives the same value for every
// item that a fast path takes.
//
// Read-ahead: scan_pair never reads at or beyond `end`. Its two wide paths
// read at most kWidestRead (25) bytes from the item's first character
// (short_pair one 16-byte load, wide_pair three 8-byte loads) and are taken
// only when at least kWide (32) bytes are left before end; closer to the end
// the item is read a character at a time, each one checked against end. So
// the buffers it is used on need nothing beyond their content: the reader's
// chunks of complete lines (end is the byte after the last line end held)
// and the C string of parse_document (end is its NUL, which is not read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "char_classes.h"

namespace tallow {

// Bytes that must be left before end for the wide paths, and the most they read.
constexpr std::ptrdiff_t kWide = 32;
constexpr std::ptrdiff_t kWidestRead = 25;
static_assert(kWidestRead <= kWide, "the wide paths stay inside [p, end)");

namespace pair_scan_detail {

// Exact powers of ten as doubles (10^22 is the largest one).
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr uint64_t kIntegerPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// The item read a character at a time up to end. When the decimal's digits
// form an integer m of at most 2^53 and its scale is a power of ten up to
// 10^22, both are exact doubles and one division (or multiplication) rounds
// correctly, so the value is the one the general path would give. Anything
// else returns false, as soon as it is clear (no count runs past a few
// dozen, however long the run of digits).
inline bool tail_pair(const char *p, const char *end, int64_t &feature, double &value,
                      const char *&item_end) {
  uint64_t f = 0;
  int n = 0;
  for (; p < end && is_digit(*p); ++p) {
    if (++n > 18) return false;
    f = f * 10 + static_cast<unsigned>(*p - '0');
  }
  if (n == 0 || p == end || *p != ':') return false;
  ++p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = (*p++ == '-');
  uint64_t m = 0;
  int digits = 0, scale = 0;
  for (; p < end && is_digit(*p); ++p) {
    if (++digits > 19) return false;
    m = m * 10 + static_cast<unsigned>(*p - '0');
  }
  if (p < end && *p == '.') {
    for (++p; p < end && is_digit(*p); ++p, ++scale) {
      if (++digits > 19) return false;
      m = m * 10 + static_cast<unsigned>(*p - '0');
    }
  }
  if (digits == 0) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '-' || *p == '+')) exp_negative = (*p++ == '-');
    int e = 0, exp_digits = 0;
    for (; p < end && is_digit(*p) && exp_digits < 4; ++p, ++exp_digits) e = e * 10 + (*p - '0');
    if (exp_digits == 0 || (p < end && is_digit(*p))) return false;
    scale += exp_negative ? e : -e;
  }
  if (p < end && is_item_char(*p)) return false;  // more in the item
  if (m > (uint64_t(1) << 53) || scale > 22 || scale < -22) return false;
  double v = static_cast<double>(m);
  v = scale >= 0 ? v / kPowersOfTen[scale] : v * kPowersOfTen[-scale];
  value = negative ? -v : v;
  feature = static_cast<int64_t>(f);
  item_end = p;
  return true;
}

// The table's classes for eight characters at once (SWAR): which of them
// are digits, and their values.
inline uint64_t load8(const char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// Digits become 0..9 in their byte (the first character in the lowest byte).
inline uint64_t digit_values(uint64_t chars) { return chars ^ 0x3030303030303030ULL; }
// How many of the eight characters, from the first, are digits.
inline int leading_digits(uint64_t values) {
  const uint64_t other =
      (((values & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | values) & 0x8080808080808080ULL;
  return other ? __builtin_ctzll(other) >> 3 : 8;
}
// The number formed by digit values in the top bytes of v, the first one
// lowest, with zeros below them.
inline uint64_t digits_at_top(uint64_t v) {
  v = v * 10 + (v >> 8);
  return (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
          (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
         32;
}
// The number formed by the first n (1..8) digit values.
inline uint64_t digits_number(uint64_t values, int n) {
  return digits_at_top(values << (64 - 8 * n));
}

// For items well inside a line: no loop whose exit depends on the number of
// digits, so nothing to mispredict. Up to 7 digits each for the feature,
// the integer part and the fraction, no exponent; everything else goes to
// the other paths. Reads at most 25 bytes from p: 8 at p, 8 behind the
// feature's at most 7 digits, ':' and a sign, 8 behind the integer part's at
// most 7 digits and '.', and the character after the fraction among them.
[[gnu::always_inline]] inline bool wide_pair(const char *p, int64_t &feature, double &value,
                                             const char *&item_end) {
  uint64_t d = digit_values(load8(p));
  int n = leading_digits(d);
  if (n == 0 || n == 8 || p[n] != ':') return false;
  const uint64_t f = digits_number(d, n);
  p += n + 1;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = (*p++ == '-');
  d = digit_values(load8(p));
  n = leading_digits(d);
  if (n == 8) return false;
  uint64_t m = n ? digits_number(d, n) : 0;
  int digits = n, scale = 0;
  p += n;
  if (*p == '.') {
    ++p;
    d = digit_values(load8(p));
    n = leading_digits(d);
    if (n == 8) return false;
    if (n) m = m * kIntegerPowersOfTen[n] + digits_number(d, n);
    digits += n;
    scale = n;
    p += n;
  }
  if (digits == 0 || *p == 'e' || *p == 'E' || is_item_char(*p)) return false;
  // At most 14 digits: m is exact, and so is 10^scale.
  const double v = static_cast<double>(m) / kPowersOfTen[scale];
  value = negative ? -v : v;
  feature = static_cast<int64_t>(f);
  item_end = p;
  return true;
}

#if defined(__SSE2__)
// The table's classes for sixteen characters at once, one bit each.
struct Marks {
  uint32_t other;  // not kDigit; bit 16 stands for the characters beyond
  uint32_t colon;
  uint32_t dot;
  uint32_t ending;  // kItemEnd: whitespace, '#' or NUL, what may follow an item
};

inline Marks marks_of(__m128i c) {
  const __m128i from_zero = _mm_sub_epi8(c, _mm_set1_epi8('0'));
  const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(from_zero, _mm_set1_epi8(9)), from_zero);
  const __m128i from_tab = _mm_sub_epi8(c, _mm_set1_epi8(9));
  const __m128i controls = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8(4)), from_tab);
  const __m128i ending = _mm_or_si128(
      _mm_or_si128(controls, _mm_cmpeq_epi8(c, _mm_set1_epi8(' '))),
      _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('#')), _mm_cmpeq_epi8(c, _mm_setzero_si128())));
  Marks m;
  m.other = (~static_cast<uint32_t>(_mm_movemask_epi8(digits)) & 0xFFFFu) | 0x10000u;
  m.colon = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8(':'))));
  m.dot = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8('.'))));
  m.ending = static_cast<uint32_t>(_mm_movemask_epi8(ending));
  return m;
}

// The eight characters from position k (0..15) of sixteen, the first in the
// lowest byte; beyond the sixteen come zeros.
inline uint64_t eight_from(unsigned __int128 sixteen, int k) {
  return static_cast<uint64_t>(sixteen >> (8 * k));
}

// For an item that ends within 16 characters, without a sign or an
// exponent: one load of 16 bytes at p, and the positions of its parts from
// bit masks, so that finding where the next item starts takes no chain of
// loads. Up to 8 digits for the feature (the masks tell where they end) and
// 7 each for the integer part and the fraction.
[[gnu::always_inline]] inline bool short_pair(const char *p, int64_t &feature, double &value,
                                              const char *&item_end) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const Marks m = marks_of(c);
  unsigned __int128 sixteen;
  std::memcpy(&sixteen, p, sizeof sixteen);
  const int n = __builtin_ctz(m.other);  // feature digits
  if (n == 0 || n > 8 || !((m.colon >> n) & 1)) return false;
  const int whole_at = n + 1;
  const int whole = __builtin_ctz(m.other >> whole_at);
  int after = whole_at + whole, fraction = 0;
  if ((m.dot >> after) & 1) {
    fraction = __builtin_ctz(m.other >> (after + 1));
    after += 1 + fraction;
  }
  if (whole > 7 || fraction > 7 || whole + fraction == 0 || !((m.ending >> after) & 1))
    return false;
  uint64_t digits = whole ? digits_number(digit_values(eight_from(sixteen, whole_at)), whole) : 0;
  if (fraction) {
    digits = digits * kIntegerPowersOfTen[fraction] +
             digits_number(digit_values(eight_from(sixteen, after - fraction)), fraction);
  }
  // At most 14 digits: exact, and so is 10^fraction.
  value = static_cast<double>(digits) / kPowersOfTen[fraction];
  feature = static_cast<int64_t>(digits_number(digit_values(static_cast<uint64_t>(sixteen)), n));
  item_end = p + after;
  return true;
}
#else
inline bool short_pair(const char *, int64_t &, double &, const char *&) { return false; }
#endif

}  // namespace pair_scan_detail

// Inlined where it is used: it is the inner loop of the example reader.
// Reads the feature:value item that begins at p (its first character, not
// whitespace). On success, feature is the feature number (at most 18
// digits, not yet checked against any limit), value the correctly rounded
// double and item_end the character after the item. Returns false for
// every item that it does not take, and then leaves item_end alone.
[[gnu::always_inline]] inline bool scan_pair(const char *p, const char *end, int64_t &feature,
                                             double &value, const char *&item_end) {
  using namespace pair_scan_detail;
  if (end - p >= kWide &&
      (short_pair(p, feature, value, item_end) || wide_pair(p, feature, value, item_end))) {
    return true;
  }
  return tail_pair(p, end, feature, value, item_end);
}

}  // namespace tallow
