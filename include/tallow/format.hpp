// Number output with the platform's rules, as the library writes its files
// and the programs their reports: the standard conversions with "." as
// decimal point whatever the locale, a negative zero without its minus sign
// unless the conversion has '+', and "NaN" / "Inf" (with '-' when negative)
// for values that are not finite. Each writes at out, which must have room
// for kFormattedMax characters, and returns the end of what it wrote (no
// terminating NUL is written).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallow {

// Room that any single conversion below needs ("%.8f" of 1e308 is the longest).
constexpr std::size_t kFormattedMax = 360;

// "%W.Pf", with '+' when plus is set.
char *format_fixed(char *out, double v, int precision, int width = 0, bool plus = false);
// "%.Pg"
char *format_general(char *out, double v, int precision);
// "%.Pe"
char *format_scientific(char *out, double v, int precision);
// "%ld" / "%li"
char *format_integer(char *out, long long v);

// part * 100 / whole, in extended precision and rounded once, as the
// programs report a share. 0 / 0 is NaN, without the sign that the
// hardware's 0 / 0 would carry.
double percent(long long part, long long whole);

}  // namespace tallow
