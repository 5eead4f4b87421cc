// Number input for the text formats: decimal integers and decimal reals,
// read from a span of characters and never beyond it, whatever the locale.
#pragma once

#include <cstdint>

namespace tallow {

struct RealScan {
  const char *end = nullptr;  // first character after the number
  double value = 0.0;
  bool overflow = false;      // magnitude beyond the range of a double
};

// The longest prefix of [p, end) that is a real: an optional sign, digits
// with at most one '.' among them (at least one digit), and an optional
// exponent (e or E, an optional sign, at least one digit). Returns false
// when no prefix is a real. The value is the correctly rounded double;
// results too small for a double come back as zero or subnormal.
bool scan_real(const char *p, const char *end, RealScan &out);

struct IntegerScan {
  const char *end = nullptr;
  int64_t value = 0;  // saturated at the int64 limits
  bool overflow = false;  // beyond the int64 range
};

// The longest prefix of [p, end) that is an optional sign and decimal digits.
bool scan_integer(const char *p, const char *end, IntegerScan &out);

}  // namespace tallow
