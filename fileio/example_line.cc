#include "example_line.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "number_scan.h"

namespace tallow {
namespace {

// 0: item character, 1: whitespace (the line end included), 2: the cut ('#'
// and NUL end the content of a line wherever they stand).
struct CharClasses {
  unsigned char of[256];
  constexpr CharClasses() : of() {
    for (int c = 9; c <= 13; ++c) of[c] = 1;
    of[static_cast<unsigned char>(' ')] = 1;
    of[static_cast<unsigned char>('#')] = 2;
    of[0] = 2;
  }
};
constexpr CharClasses kClasses;

inline unsigned cls(const char *p) { return kClasses.of[static_cast<unsigned char>(*p)]; }

inline bool starts_with(const char *s, const char *e, const char *word, std::size_t n) {
  return static_cast<std::size_t>(e - s) >= n && std::memcmp(s, word, n) == 0;
}

// Exact powers of ten as doubles (10^22 is the largest one).
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr uint64_t kIntegerPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

inline bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The common item, digits ':' decimal, read in one go. When the decimal's
// digits form an integer m of at most 2^53 and its scale is a power of ten
// up to 10^22, both are exact doubles and one division (or multiplication)
// rounds correctly, so the value is the one the general path would give.
// Anything else returns false and is left to the general path.
inline bool fast_pair(const char *p, const char *end, int64_t &feature, double &value,
                      const char *&item_end) {
  uint64_t f = 0;
  int n = 0;
  for (; p < end && digit(*p); ++p, ++n) f = f * 10 + static_cast<unsigned>(*p - '0');
  if (n == 0 || n > 18 || p == end || *p != ':') return false;
  ++p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = (*p++ == '-');
  uint64_t m = 0;
  int digits = 0, scale = 0;
  for (; p < end && digit(*p); ++p, ++digits) m = m * 10 + static_cast<unsigned>(*p - '0');
  if (p < end && *p == '.') {
    for (++p; p < end && digit(*p); ++p, ++digits, ++scale) m = m * 10 + static_cast<unsigned>(*p - '0');
  }
  if (digits == 0 || digits > 19) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '-' || *p == '+')) exp_negative = (*p++ == '-');
    int e = 0, exp_digits = 0;
    for (; p < end && digit(*p) && exp_digits < 4; ++p, ++exp_digits) e = e * 10 + (*p - '0');
    if (exp_digits == 0 || (p < end && digit(*p))) return false;
    scale += exp_negative ? e : -e;
  }
  if (p < end && kClasses.of[static_cast<unsigned char>(*p)] == 0) return false;  // more in the item
  if (m > (uint64_t(1) << 53) || scale > 22 || scale < -22) return false;
  double v = static_cast<double>(m);
  v = scale >= 0 ? v / kPowersOfTen[scale] : v * kPowersOfTen[-scale];
  value = negative ? -v : v;
  feature = static_cast<int64_t>(f);
  item_end = p;
  return true;
}

// Eight characters at once: which of them are digits, and their value.
inline uint64_t load8(const char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// Digits become 0..9 in their byte (the first character in the lowest byte).
inline uint64_t digit_values(uint64_t chars) { return chars ^ 0x3030303030303030ULL; }
// How many of the eight characters, from the first, are digits.
inline int leading_digits(uint64_t values) {
  const uint64_t other = (((values & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | values) &
                         0x8080808080808080ULL;
  return other ? __builtin_ctzll(other) >> 3 : 8;
}
// The number formed by the first n (1..8) digit values.
inline uint64_t digits_number(uint64_t values, int n) {
  uint64_t v = values << (64 - 8 * n);
  v = v * 10 + (v >> 8);
  return (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
          (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >> 32;
}

// fast_pair for items well inside a line (at least kWide readable characters
// ahead): no loop whose exit depends on the number of digits, so nothing to
// mispredict. Up to 7 digits each for the feature, the integer part and the
// fraction, no exponent; everything else goes to the other paths.
constexpr std::ptrdiff_t kWide = 32;
inline bool wide_pair(const char *p, int64_t &feature, double &value, const char *&item_end) {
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
  if (digits == 0 || *p == 'e' || *p == 'E' || kClasses.of[static_cast<unsigned char>(*p)] == 0) {
    return false;
  }
  // At most 14 digits: m is exact, and so is 10^scale.
  const double v = static_cast<double>(m) / kPowersOfTen[scale];
  value = negative ? -v : v;
  feature = static_cast<int64_t>(f);
  item_end = p;
  return true;
}

#if defined(__SSE2__)
// Where the characters of 16 in a row are of a kind, one bit each.
struct Marks {
  uint32_t other;   // not a digit; bit 16 stands for the characters beyond
  uint32_t colon;
  uint32_t dot;
  uint32_t ending;  // whitespace, '#' or NUL: what may follow an item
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

// wide_pair for an item that ends within 16 characters, without a sign or an
// exponent: one load, and the positions of its parts from bit masks, so that
// finding where the next item starts takes no chain of loads. Up to 8 digits
// for the feature (the masks tell where they end) and 7 each for the integer
// part and the fraction.
inline bool short_pair(const char *p, int64_t &feature, double &value, const char *&item_end) {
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
  if (whole > 7 || fraction > 7 || whole + fraction == 0 || !((m.ending >> after) & 1)) return false;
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

bool fail(ParsedLine &r, LineError error, const char *item, const char *item_end) {
  r.error = error;
  r.item = item;
  r.item_len = static_cast<std::size_t>(item_end - item);
  return false;
}

// Both forms of the line parser. kColumns = false: pairs (float32 values,
// terminator, norm) to out, features from 1. kColumns = true: column
// feature - first_feature and the double each value is rounded from to
// columns and values, nothing else stored.
template <bool kColumns>
inline bool parse_line(const char *begin, const char *end, FeaturePair *out, int32_t *columns,
                       double *values, int64_t pair_limit, int64_t first_feature, ParsedLine &r) {
  const int64_t lowest = first_feature;
  r = ParsedLine{};
  const char *p = begin;
  while (p < end && cls(p) == 1) ++p;
  if (p == end || cls(p) == 2) return fail(r, LineError::no_item, p, p);

  const char *s = p;
  while (p < end && cls(p) == 0) ++p;
  if (std::memchr(s, ':', static_cast<std::size_t>(p - s)) != nullptr) {
    return fail(r, LineError::bad_label, s, p);
  }
  // The label is the longest prefix of the first item that is a number.
  RealScan real;
  if (!scan_real(s, p, real)) return fail(r, LineError::bad_label, s, p);
  if (real.overflow) return fail(r, LineError::out_of_range, s, p);
  r.label = real.value;

  FeaturePair *pair = out;
  int64_t previous = 0;
  int64_t pairs = 0;
  // The norm is the list's product with itself, summed in list order as the
  // pairs are stored.
  long double norm = 0.0L;
  // Numbers beyond int32 are above the feature limit, which the caller
  // checks once the line is complete.
  auto store = [&](int64_t feature, double exact) {
    if constexpr (kColumns) {
      const int64_t column = feature - first_feature;
      columns[pairs] = column > INT32_MAX ? INT32_MAX : static_cast<int32_t>(column);
      values[pairs] = exact;
    } else {
      const float value = static_cast<float>(exact);
      const int64_t stored = feature - first_feature + 1;  // from 1 in memory
      pair->feature = stored > INT32_MAX ? INT32_MAX : static_cast<int32_t>(stored);
      pair->value = value;
      norm += static_cast<long double>(value) * static_cast<long double>(value);
      ++pair;
    }
    ++pairs;
    previous = feature;
  };
  // The feature number of the item from `item` to `item_end` must be at
  // least 1 and above the one before.
  auto in_order = [&](int64_t feature, const char *item, const char *item_end) {
    if (feature < lowest) return fail(r, LineError::feature_below_one, item, item_end);
    if (pairs > 0 && previous >= feature) {
      r.previous_feature = previous;
      r.feature = feature;
      return fail(r, LineError::not_increasing, item, item_end);
    }
    return true;
  };
  for (;;) {
    // The common run, a blank and a well-formed pair again and again, in a
    // loop of its own; anything else (an error too) is left to the rest.
    while (end - p > kWide && *p == ' ' && pairs < pair_limit) {
      int64_t f;
      double v;
      const char *after;
      if (!(short_pair(p + 1, f, v, after) || wide_pair(p + 1, f, v, after)) || f < lowest ||
          (pairs > 0 && previous >= f)) {
        break;
      }
      store(f, v);
      p = after;
    }
    while (p < end && cls(p) == 1) ++p;
    if (p == end || cls(p) == 2) break;
    if (pairs >= pair_limit) break;  // the rest of the line is ignored
    s = p;
    int64_t feature;
    double fast_value;
    if ((end - p >= kWide &&
         (short_pair(p, feature, fast_value, p) || wide_pair(p, feature, fast_value, p))) ||
        fast_pair(p, end, feature, fast_value, p)) {
      if (!in_order(feature, s, p)) return false;
      store(feature, fast_value);
      continue;
    }
    while (p < end && cls(p) == 0) ++p;
    const char *e = p;

    IntegerScan integer;
    if (starts_with(s, e, "qid:", 4) && scan_integer(s + 4, e, integer) && integer.end == e) {
      if (integer.value < INT32_MIN || integer.value > INT32_MAX) {
        return fail(r, LineError::out_of_range, s, e);
      }
      r.qid = static_cast<int32_t>(integer.value);
      continue;
    }
    if (starts_with(s, e, "cost:", 5) && scan_real(s + 5, e, real) && real.end == e) {
      if (real.overflow) return fail(r, LineError::out_of_range, s, e);
      r.cost = real.value;
      continue;
    }
    if (!scan_integer(s, e, integer) || integer.end == e || *integer.end != ':' ||
        !scan_real(integer.end + 1, e, real) || real.end != e) {
      return fail(r, LineError::bad_item, s, e);
    }
    if (!in_order(integer.value, s, e)) return false;
    // Rounded to double first and then to float, as reading a double and
    // storing it into a float does.
    const float value = static_cast<float>(real.value);
    if (real.overflow || std::isinf(value)) return fail(r, LineError::out_of_range, s, e);
    store(integer.value, real.value);
  }
  r.pairs = pairs;
  if constexpr (!kColumns) {
    pair->feature = 0;
    pair->value = 0.0f;  // carries no meaning; zero so that equal sets store equal bytes
    r.norm_sq = norm;
  }
  r.last_feature = previous;
  return true;
}

}  // namespace

bool parse_example_line(const char *begin, const char *end, FeaturePair *out, int64_t pair_limit,
                        ParsedLine &r, bool zero_based) {
  return parse_line<false>(begin, end, out, nullptr, nullptr, pair_limit, zero_based ? 0 : 1, r);
}

bool parse_example_line_columns(const char *begin, const char *end, int32_t *columns,
                                double *values, int64_t first_feature, ParsedLine &r) {
  return parse_line<true>(begin, end, nullptr, columns, values, INT64_MAX, first_feature, r);
}

std::string line_as_cut(const char *begin, const char *end) {
  const char *p = begin;
  while (p < end && *p != '#' && *p != '\0') ++p;
  return std::string(begin, p);
}

Error describe_line_failure(const ParsedLine &r, const char *begin, const char *end,
                            int64_t line_number) {
  const std::string line = line_as_cut(begin, end);
  const std::string item(r.item, r.item_len);
  switch (r.error) {
    case LineError::no_item: {
      Error f;
      f.kind = ErrorKind::format;
      f.message = "Parsing error in line " + std::to_string(line_number) + "!";
      f.rendering.stdout_text = "\nParsing error in line " + std::to_string(line_number) + "!\n" + line;
      return f;
    }
    case LineError::bad_label:
      return perror_failure("Line must start with label or 0!!!\n", EINVAL, "LINE: " + line + "\n");
    case LineError::bad_item:
      return perror_failure("Cannot parse feature/value pair!!!\n", EINVAL,
                            "'" + item + "' in LINE: " + line + "\n");
    case LineError::feature_below_one:
      return perror_failure("Feature numbers must be larger or equal to 1!!!\n", EINVAL,
                            "LINE: " + line + "\n");
    case LineError::not_increasing:
      return perror_failure("Features must be in increasing order!!!\n", EINVAL,
                            "Got " + std::to_string(r.previous_feature) + " then " +
                                std::to_string(r.feature) + "\nLINE: " + line + "\n");
    case LineError::out_of_range:
      return perror_failure("Number out of range!!!\n", ERANGE,
                            "'" + item + "' in LINE: " + line + "\n");
    case LineError::feature_limit: {
      Error f;
      f.kind = ErrorKind::format;
      f.message = "Maximum feature number exceeds limit defined in MAXFEATNUM!";
      f.rendering.stdout_text =
          "\nMaximum feature number exceeds limit defined in MAXFEATNUM!\nLINE: " + line + "\n";
      return f;
    }
    case LineError::none:
      break;
  }
  return perror_failure("Parsing error!!!\n", EINVAL);
}

}  // namespace tallow
