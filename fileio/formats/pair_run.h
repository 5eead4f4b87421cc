// The common run of a text example line, " f:v f:v f:v ...", taken with
// the item boundaries known up front: one pass over 64 bytes marks where
// the blanks are, and every item is the text between two of them. So the
// parse of one item does not wait for the end of the one before, and the
// items of a run are read side by side.
//
// An item is taken only in the form of the short path of pair_scan.h (up to
// 8 feature digits, ':', up to 7 digits, an optional '.' and up to 7 more,
// no sign, no exponent) with a blank right behind it, and its value is
// computed by the same operations, so it is the same double. Anything else
// (two blanks, a tab, the line's end, a longer or other form) ends the run
// at the blank in front of it, and the caller goes on from there as it
// would have without the run.
//
// Read-ahead: the run works only while at least kRunRoom bytes are left
// before end, and it reads within [p, p + kRunRoom): 64 bytes marked, and
// 8-byte loads for the digits of items that lie within them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pair_scan.h"

namespace tallow {

// The 64 bytes marked at once, and the most an 8-byte load of digits in them
// reaches beyond.
constexpr std::ptrdiff_t kRunRoom = 64 + 16;

#if defined(__SSE2__)
namespace pair_run_detail {

// Where the blanks, digits, ':' and '.' are among 64 bytes, a bit each.
struct Marks64 {
  uint64_t blanks = 0, digits = 0, colons = 0, dots = 0;
};

inline Marks64 marks_of_64(const char *p) {
  Marks64 m;
  for (int k = 0; k < 4; ++k) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
    const __m128i from_zero = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(from_zero, _mm_set1_epi8(9)), from_zero);
    auto bits = [k](__m128i marked) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(marked))) << (16 * k);
    };
    m.blanks |= bits(_mm_cmpeq_epi8(c, _mm_set1_epi8(' ')));
    m.digits |= bits(digit);
    m.colons |= bits(_mm_cmpeq_epi8(c, _mm_set1_epi8(':')));
    m.dots |= bits(_mm_cmpeq_epi8(c, _mm_set1_epi8('.')));
  }
  return m;
}

// The item of len (1..24) characters at q, which is at position at (1..63)
// of the marked bytes, in the short form; false for any other text. Reads
// from q + len - 8 on only where that is at or after the marked bytes'
// first one (at + len >= 8).
[[gnu::always_inline]] inline bool short_item(const char *q, unsigned at, unsigned len,
                                              const Marks64 &marks, int64_t &feature,
                                              double &value) {
  using namespace pair_scan_detail;
  const uint64_t in = (uint64_t(1) << len) - 1;
  const uint64_t digits = (marks.digits >> at) & in;
  const uint64_t colons = (marks.colons >> at) & in;
  const uint64_t dots = (marks.dots >> at) & in;
  // One ':' after 1 to 8 digits, at most one '.' behind it, digits elsewhere.
  if (colons == 0 || (colons & (colons - 1)) != 0 || (dots & (dots - 1)) != 0) return false;
  if ((digits | colons | dots) != in || (dots != 0 && dots < colons)) return false;
  const int n = __builtin_ctzll(colons);
  if (n == 0 || n > 8) return false;
  const int whole_at = n + 1;
  const int dot_at = dots ? __builtin_ctzll(dots) : static_cast<int>(len);
  const int whole = dot_at - whole_at;
  const int fraction = dots ? static_cast<int>(len) - dot_at - 1 : 0;
  if (whole > 7 || fraction > 7 || whole + fraction == 0) return false;
  uint64_t m;
  if (whole + fraction <= 7 && at + len >= 8) {
    // The value's text is in the last 8 characters of the item: one load of
    // them, the '.' taken out by moving what is below it up by a byte, and
    // the digits, now in the top bytes, read as one number.
    uint64_t t = digit_values(load8(q + len - 8));
    if (dots) {
      const unsigned d = static_cast<unsigned>(dot_at) + 8 - len;  // the '.' within t
      const uint64_t below = t & ((uint64_t(1) << (8 * d)) - 1);
      t = (t & ((~uint64_t(0) << (8 * d)) << 8)) | (below << 8);
    }
    m = digits_at_top(t & (~uint64_t(0) << (64 - 8 * (whole + fraction))));
  } else {
    m = whole ? digits_number(digit_values(load8(q + whole_at)), whole) : 0;
    if (fraction) {
      m = m * kIntegerPowersOfTen[fraction] +
          digits_number(digit_values(load8(q + dot_at + 1)), fraction);
    }
  }
  // At most 14 digits: exact, and so is 10^fraction.
  value = static_cast<double>(m) / kPowersOfTen[fraction];
  feature = static_cast<int64_t>(digits_number(digit_values(load8(q)), n));
  return true;
}

}  // namespace pair_run_detail

// p at a blank. Hands every item of the run to take(feature, value), which
// returns false to end the run before that item. Returns the blank in front
// of the first item not taken (p itself when none was).
template <typename Take>
[[gnu::always_inline]] inline const char *scan_pair_run(const char *p, const char *end,
                                                        Take &&take) {
  using namespace pair_run_detail;
  while (end - p >= kRunRoom && *p == ' ') {
    const Marks64 marks = marks_of_64(p);
    // Bit k: a blank at p + k + 1 (the one at p itself is left out).
    uint64_t blanks = marks.blanks >> 1;
    unsigned at = 0;  // the blank in front of the next item, from p
    while (blanks != 0) {
      const unsigned next = static_cast<unsigned>(__builtin_ctzll(blanks)) + 1;
      const unsigned len = next - at - 1;
      int64_t feature;
      double value;
      if (len == 0 || len > 24 || !short_item(p + at + 1, at + 1, len, marks, feature, value) ||
          !take(feature, value)) {
        return p + at;
      }
      at = next;
      blanks &= blanks - 1;
    }
    if (at == 0) return p;  // an item longer than the marks reach
    p += at;
  }
  return p;
}
#else
template <typename Take>
inline const char *scan_pair_run(const char *p, const char *, Take &&) {
  return p;
}
#endif

}  // namespace tallow
