#include "number_scan.h"

#include <locale.h>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "char_classes.h"

namespace tallow {
namespace {

// The C locale, for strtod_l: the decimal point is '.' whatever the
// program's locale says.
locale_t c_locale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

// from_chars leaves the value alone when the result is out of range, both
// for overflow and for results that round to zero; the C locale's strtod
// tells the two apart and gives the properly signed zero or infinity.
double out_of_range_value(const char *p, const char *end) {
  std::string text(p, end);
  return strtod_l(text.c_str(), nullptr, c_locale());
}

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool is_hex_digit(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

}  // namespace

bool scan_real(const char *p, const char *end, RealScan &out) {
  const char *s = p;
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-')) negative = (*s++ == '-');
  const char *mantissa = s;
  const char *integer_end = s;
  while (integer_end < end && is_digit(*integer_end)) ++integer_end;
  s = integer_end;
  bool fraction = false;  // a digit after the '.'
  if (s < end && *s == '.') {
    ++s;
    const char *fraction_begin = s;
    while (s < end && is_digit(*s)) ++s;
    fraction = s != fraction_begin;
  }
  if (integer_end == mantissa && !fraction) return false;
  if (s < end && (*s == 'e' || *s == 'E')) {
    const char *e = s + 1;
    if (e < end && (*e == '+' || *e == '-')) ++e;
    if (e < end && is_digit(*e)) {
      while (e < end && is_digit(*e)) ++e;
      s = e;
    }
  }
  // from_chars takes no '+', so the sign is applied afterwards (exactly).
  double v = 0.0;
  auto r = std::from_chars(mantissa, s, v, std::chars_format::general);
  out.overflow = false;
  if (r.ec == std::errc::result_out_of_range) {
    v = out_of_range_value(mantissa, s);
    out.overflow = v != 0.0;
  }
  out.value = negative ? -v : v;
  out.end = s;
  return true;
}

bool scan_integer(const char *p, const char *end, IntegerScan &out) {
  const char *s = p;
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-')) negative = (*s++ == '-');
  const char *digits = s;
  uint64_t v = 0;
  bool overflow = false;
  for (; s < end && is_digit(*s); ++s) {
    unsigned d = static_cast<unsigned>(*s - '0');
    if (v > (UINT64_MAX - d) / 10)
      overflow = true;
    else
      v = v * 10 + d;
  }
  if (s == digits) return false;
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (overflow || v > limit) {
    overflow = true;
    v = limit;
  }
  out.value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  out.overflow = overflow;
  out.end = s;
  return true;
}

bool scan_formatted_integer(const char *p, const char *end, IntegerScan &out) {
  const char *q = p;
  if (q < end && (*q == '+' || *q == '-')) ++q;
  if (q == end || !is_digit(*q)) {
    out.end = q;  // the sign stays consumed
    return false;
  }
  return scan_integer(p, end, out);
}

bool scan_formatted_real(const char *p, const char *end, RealScan &out) {
  const char *q = p;
  auto failed = [&] {
    out.end = q;
    return false;
  };
  // The rest of a word, letter by letter in any case. The letter that
  // breaks it off is consumed too: formatted input has read it and does
  // not put it back.
  auto word = [&](const char *rest) {
    for (; *rest != '\0'; ++rest, ++q) {
      if (q == end) return false;
      if (lower(*q) != *rest) {
        ++q;
        return false;
      }
    }
    return true;
  };
  if (q < end && (*q == '+' || *q == '-')) ++q;
  if (q == end) return failed();
  const char *number = q;
  if (lower(*q) == 'n') {
    ++q;
    if (!word("an")) return failed();
  } else if (lower(*q) == 'i') {
    ++q;
    if (!word("nf")) return failed();
    if (q < end && lower(*q) == 'i') {
      ++q;
      if (!word("nity")) return failed();
    }
  } else {
    // Digits with one '.', then an exponent: 'e' for decimal, 'p' for
    // hexadecimal digits (after "0x"), with a sign right behind it. What
    // looks like the start of an exponent is taken even when no digit
    // follows, as formatted input does.
    bool hex = false, digits = false, exponent = false, dot = false;
    char exponent_char = 'e';
    if (*q == '0') {
      ++q;
      if (q < end && lower(*q) == 'x') {
        ++q;
        hex = true;
        exponent_char = 'p';
      } else {
        digits = true;
      }
    }
    for (; q < end; ++q) {
      const char c = *q;
      if (is_digit(c) || (hex && !exponent && is_hex_digit(c))) {
        digits = true;
      } else if (exponent && lower(q[-1]) == exponent_char && (c == '+' || c == '-')) {
        // the exponent's sign
      } else if (digits && !exponent && lower(c) == exponent_char) {
        exponent = dot = true;
      } else if (!dot && c == '.') {
        dot = true;
      } else {
        break;
      }
    }
    if (q == number || (hex && q - number == 2)) return failed();
    if (!hex) {
      // A decimal form: the C library converts the longest decimal prefix
      // of what was consumed, correctly rounded, which scan_real gives
      // without a copy ("1e" is 1, "." is no number).
      RealScan decimal;
      if (!scan_real(p, q, decimal)) return failed();
      out.value = decimal.value;
      out.overflow = decimal.overflow;
      out.end = q;
      return true;
    }
  }
  const std::string text(p, q);
  char *converted_end = nullptr;
  errno = 0;
  const double v = strtod_l(text.c_str(), &converted_end, c_locale());
  if (converted_end == text.c_str()) return failed();  // a sign and a '.', say
  out.value = v;
  out.overflow = errno == ERANGE && std::isinf(v);
  out.end = q;
  return true;
}

}  // namespace tallow
