#include "iteration_count.h"

namespace tallow {
namespace {

// The whitespace of the "C" locale: 9 (tab) to 13 (carriage return) and 32.
bool is_whitespace(char c) { return (c >= '\t' && c <= '\r') || c == ' '; }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

int scan_iteration_count(const char *p, int32_t *count) {
  while (is_whitespace(*p)) ++p;
  if (*p == '\0') return -1;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (*p == '\0') return -1;
  int base = 10;
  if (*p == '0') {
    if (p[1] == 'x' || p[1] == 'X') {
      base = 16;
      p += 2;  // "0x" alone reads as 0
    } else {
      base = 8;
    }
  } else if (digit_value(*p) >= 10) {
    return 0;
  }
  uint32_t value = 0;  // wraps modulo 2^32, as the accumulation has no overflow check
  for (int d; (d = digit_value(*p)) < base; ++p)
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
  if (negative) value = 0u - value;
  *count = static_cast<int32_t>(value);
  return 1;
}

}  // namespace tallow
