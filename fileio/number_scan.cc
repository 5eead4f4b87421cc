#include "number_scan.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>

#include "char_classes.h"

namespace tallow {
namespace {

// from_chars leaves the value alone when the result is out of range, both
// for overflow and for results that round to zero; the C locale's strtod
// tells the two apart and gives the properly signed zero or infinity.
double out_of_range_value(const char *p, const char *end) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string text(p, end);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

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
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    else v = v * 10 + d;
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

}  // namespace tallow
