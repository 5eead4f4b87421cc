// The iteration count of the command line, read as the "%i" conversion of
// formatted input reads it.
#pragma once

#include <cstdint>

namespace tallow {

// Skips whitespace, takes one optional sign, then a hexadecimal (0x / 0X),
// octal (leading 0) or decimal number up to the first character that is not
// a digit of its base. The value wraps modulo 2^32. Returns 1 when a number
// was read (into *count), 0 when the text holds no number where one should
// start, and -1 when the text ends before any digit (*count is then kept).
int scan_iteration_count(const char *text, int32_t *count);

}  // namespace tallow
