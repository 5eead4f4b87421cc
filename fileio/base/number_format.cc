#include "format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tallow {
namespace {

// Writes the sign and text of a value that is not finite; to_chars would
// write "nan" / "inf" in lower case.
char *non_finite(char *out, double v, bool plus) {
  if (std::signbit(v)) {
    *out++ = '-';
  } else if (plus) {
    *out++ = '+';
  }
  const char *text = std::isnan(v) ? "NaN" : "Inf";
  std::memcpy(out, text, 3);
  return out + 3;
}

char *convert(char *out, double v, std::chars_format fmt, int precision, bool plus) {
  if (!std::isfinite(v)) return non_finite(out, v, plus);
  if (v == 0.0 && std::signbit(v) && !plus) v = 0.0;  // no minus on negative zero
  if (plus && !std::signbit(v)) *out++ = '+';
  return std::to_chars(out, out + kFormattedMax, v, fmt, precision).ptr;
}

// Right-aligns [out, end) in a field of width characters.
char *pad_left(char *out, char *end, int width) {
  std::ptrdiff_t len = end - out;
  if (width <= len) return end;
  std::ptrdiff_t pad = width - len;
  std::memmove(out + pad, out, static_cast<std::size_t>(len));
  std::memset(out, ' ', static_cast<std::size_t>(pad));
  return out + width;
}

}  // namespace

char *format_fixed(char *out, double v, int precision, int width, bool plus) {
  return pad_left(out, convert(out, v, std::chars_format::fixed, precision, plus), width);
}

char *format_general(char *out, double v, int precision) {
  return convert(out, v, std::chars_format::general, precision, false);
}

char *format_scientific(char *out, double v, int precision) {
  return convert(out, v, std::chars_format::scientific, precision, false);
}

char *format_integer(char *out, long long v) {
  return std::to_chars(out, out + kFormattedMax, v).ptr;
}

double percent(long long part, long long whole) {
  if (whole == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(static_cast<long double>(part) * 100.0L /
                             static_cast<long double>(whole));
}

}  // namespace tallow
