// Number input for the text formats: decimal integers and decimal reals,
// read from a span of characters and never beyond it, whatever the locale.
#pragma once

#include <cstdint>

namespace tallow {

struct RealScan {
  const char *end = nullptr;  // first character after the number
  double value = 0.0;
  bool overflow = false;  // magnitude beyond the range of a double
};

// The longest prefix of [p, end) that is a real: an optional sign, digits
// with at most one '.' among them (at least one digit), and an optional
// exponent (e or E, an optional sign, at least one digit). Returns false
// when no prefix is a real. The value is the correctly rounded double;
// results too small for a double come back as zero or subnormal.
bool scan_real(const char *p, const char *end, RealScan &out);

struct IntegerScan {
  const char *end = nullptr;
  int64_t value = 0;      // saturated at the int64 limits
  bool overflow = false;  // beyond the int64 range
};

// The longest prefix of [p, end) that is an optional sign and decimal digits.
bool scan_integer(const char *p, const char *end, IntegerScan &out);

// The numbers of formatted input, as fscanf's "%ld" and "%lf" read them at
// p (after their whitespace skip, which is the caller's), for the header
// fields of the text model file. out.end is where the next read starts, on
// success and on failure alike: a failed read consumes what fscanf consumes
// before it gives up (a sign; for "%lf" also a '.', a "0x" without digits,
// and the letters of a partial "nan", "inf" or "infinity" together with the
// letter that breaks them off). "%lf" takes what fscanf takes: decimal and
// hexadecimal forms, "nan", "inf" and "infinity" in any case; the value is
// the C library's conversion of the characters consumed.
bool scan_formatted_integer(const char *p, const char *end, IntegerScan &out);
bool scan_formatted_real(const char *p, const char *end, RealScan &out);

}  // namespace tallow
