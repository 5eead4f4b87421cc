// The common run of a text example line, " f:v f:v f:v ...", read item
// after item: where the next blank is comes from one 16-byte compare (two
// 8-byte loads without SSE2), the item itself from eight characters at a
// time (SWAR): one 8-byte load holds the feature number and its ':', one
// more the value and the character behind it. The parts' lengths come from
// where the first characters that are not digits sit, so there is no loop
// over digits and nothing in the loop to mispredict while the items keep
// their form.
//
// An item is taken only in the short form (1 to 8 feature digits, ':', a
// value of at most 7 characters: digits with at most one '.' among them, at
// least one digit, no sign, no exponent) and with a blank right behind it;
// its value is the integer of its digits divided by the power of ten of its
// fraction, both exact, so one correctly rounded division: the same double
// as the general path's. Anything else (another form, the last item of the
// line, an error, the order rule) ends the run in front of that item, and
// the caller goes on from there as it would have without the run.
//
// Read-ahead: the run works only while at least kRunRoom bytes are left
// before end, and it reads within [p, p + 18): the blank at p, 16 bytes from
// the item's first character for where the next blank is, and 8 from the
// value's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "char_classes.h"
#include "pair_scan.h"

namespace tallow {

// Bytes that must be left before end for the run to read an item.
constexpr std::ptrdiff_t kRunRoom = 32;

namespace pair_run_detail {

// 0x80 in the lowest byte of digit values (from digit_values) that is not a
// digit, and 0 in every byte below it. Above it the marks may be wrong: a
// byte of 0x8A or more carries into the next one. Only a byte that is not
// a digit carries, so the mark behind a '.' (which does not) is right as
// well, the one run_item takes next when the lowest is the '.'.
inline uint64_t not_digits(uint64_t values) {
  return ((values + 0x7676767676767676ULL) | values) & 0x8080808080808080ULL;
}

// The power of ten that divides a value's digits, by the characters from its
// '.' to its end, the '.' counted (0 without a '.': nothing after the whole
// digits; 1 for "5.": none after the '.'). At most 8 in the run.
constexpr double kScaleOfDotToEnd[] = {1e0, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};

// The digit value of ':' and '.' (what digit_values makes of them).
constexpr uint64_t kColonValue = ':' ^ '0';
constexpr uint64_t kDotValue = '.' ^ '0';

// Where the first blank is among the 16 characters from q, and 17 when
// there is none among them (so that no item's length, at most 16, matches
// it), found apart from the item's parse: the position of the next item
// does not wait for this one's digits. With SSE2 (every x86-64) one 16-byte
// compare; elsewhere two 8-byte loads and no branch.
inline unsigned first_blank_swar(const char *q) {
  using pair_scan_detail::load8;
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const uint64_t x0 = load8(q) ^ 0x2020202020202020ULL, x1 = load8(q + 8) ^ 0x2020202020202020ULL;
  // The lowest 0x80 marks the first zero byte exactly (above it, a borrow
  // may mark more).
  const uint64_t z0 = (x0 - kOnes) & ~x0 & kHighs;
  const uint64_t z1 = (x1 - kOnes) & ~x1 & kHighs;
  // at0 is 7 also when the first eight hold no blank; then the answer is
  // 8 + at1, reached by arithmetic rather than a branch, which would
  // mispredict wherever items of about eight characters mix. at1 is 9 when
  // the second eight hold none either.
  const unsigned at0 = static_cast<unsigned>(__builtin_ctzll(z0 | (uint64_t(1) << 63))) >> 3;
  const unsigned at1 = (static_cast<unsigned>(__builtin_ctzll(z1 | (uint64_t(1) << 63))) >> 3) +
                       2 * static_cast<unsigned>(z1 == 0);
  return at0 + ((1 + at1) & (0u - static_cast<unsigned>(z0 == 0)));
}
#if defined(__SSE2__)
inline unsigned first_blank(const char *q) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
  const auto blanks =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8(' '))));
  return static_cast<unsigned>(__builtin_ctz(blanks | 0x20000u));
}
#else
inline unsigned first_blank(const char *q) { return first_blank_swar(q); }
#endif

// The item of len characters at q (len from first_blank), in the short
// form and with a blank behind it: feature and value. False for any other
// text, with nothing set.
[[gnu::always_inline]] inline bool run_item(const char *q, unsigned len, int64_t &feature,
                                            double &value) {
  using namespace pair_scan_detail;
  const uint64_t a = digit_values(load8(q));
  const uint64_t a_other = not_digits(a);
  unsigned n;  // feature digits, 1..8
  if (a_other != 0) {
    const unsigned bit = static_cast<unsigned>(__builtin_ctzll(a_other)) - 7;  // 8 * n
    if (bit == 0 || ((a >> bit) & 0xFF) != kColonValue) return false;
    n = bit >> 3;
  } else {
    if (q[8] != ':') return false;
    n = 8;
  }
  const uint64_t b = digit_values(load8(q + n + 1));
  uint64_t b_other = not_digits(b);
  if (b_other == 0) return false;                                              // 8 digits or more
  const unsigned w_bit = static_cast<unsigned>(__builtin_ctzll(b_other)) - 7;  // 8 * whole digits
  uint64_t t = b;
  unsigned e_bit = w_bit;  // 8 * the position of the character behind the value
  if (((b >> w_bit) & 0xFF) == kDotValue) {
    const uint64_t mark = b_other & (0 - b_other);  // the '.''s
    b_other ^= mark;
    if (b_other == 0) return false;
    e_bit = static_cast<unsigned>(__builtin_ctzll(b_other)) - 7;
    if (e_bit == 8) return false;  // "." alone: no digit
    // The '.' taken out: the digits below it move up a byte, over it (the
    // parts do not overlap, so there is no carry). mark >> 7 is the lowest
    // bit of the '.''s byte.
    const uint64_t below = b & ((mark >> 7) - 1);
    t = b - kDotValue * (mark >> 7) + below * 255;
  } else if (w_bit == 0) {
    return false;  // no digit
  }
  // The value ends where the first blank is: every character before it is
  // a digit, ':' or '.', and the one behind it is not (e_bit is at most 56).
  if (n + 1 + (e_bit >> 3) != len) return false;
  // The value's digits, now in the bytes below e_bit, moved to the top
  // (the byte the '.' left is 0): at most 7 digits, exact, and so is the
  // power of ten of the fraction's digits.
  const uint64_t m = digits_at_top(t << (64 - e_bit));
  value = static_cast<double>(m) / kScaleOfDotToEnd[(e_bit - w_bit) >> 3];
  feature = static_cast<int64_t>(digits_at_top(a << (64 - 8 * n)));
  return true;
}

}  // namespace pair_run_detail

// p at a blank. Hands at most most_items items of the run to
// take(feature, value), which returns false to end the run before that
// item. Returns the blank in front of the first item not taken (p itself
// when none was), or the character behind the last item taken where that
// is not a blank.
template <typename Take>
[[gnu::always_inline]] inline const char *scan_pair_run(const char *p, const char *end,
                                                        int64_t most_items, Take &&take) {
  using namespace pair_run_detail;
  if (*p != ' ' || most_items <= 0) return p;
  // An item and its blank take at least 4 characters, so the count needs no
  // check of its own: the run stops at the last place from which no more
  // than most_items items can be taken.
  std::ptrdiff_t span = end - p - kRunRoom;
  if (span < 0) return p;
  if (span / 4 >= most_items) span = 4 * (most_items - 1);
  // Every item taken has a blank behind it.
  for (const char *const last = p + span; p <= last;) {
    const unsigned len = first_blank(p + 1);
    int64_t feature;
    double value;
    if (!run_item(p + 1, len, feature, value) || !take(feature, value)) return p;
    p += 1 + len;
  }
  return p;
}

}  // namespace tallow
