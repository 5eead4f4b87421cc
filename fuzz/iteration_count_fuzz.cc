// The iteration-count parser on arbitrary text, against the C library's
// sscanf(text, "%i"). Two rules of the program differ from that reference on
// purpose: a text that ends after whitespace and one sign counts as ending
// before any digit, and the value always wraps modulo 2^32 (the C library
// saturates beyond the range of a long first).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "iteration_count.h"

using namespace tallow_fuzz;

namespace {

bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// The digits of the number, its base and its sign, as "%i" finds them.
struct Digits {
  bool negative = false;
  int base = 10;
  std::string text;
};

Digits digits_of(const char *p) {
  Digits d;
  while (is_space(*p)) ++p;
  if (*p == '+' || *p == '-') d.negative = *p++ == '-';
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    d.base = 16;
    p += 2;
  } else if (p[0] == '0') {
    d.base = 8;
  }
  auto is_digit = [&](char c) {
    if (d.base == 16)
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return c >= '0' && c < (d.base == 8 ? '8' : ':');
  };
  while (is_digit(*p)) d.text.push_back(*p++);
  return d;
}

// The value modulo 2^32, from pieces that strtoull reads exactly.
uint32_t wrapped(const Digits &d) {
  uint64_t v = 0;
  if (d.base == 16) {  // the last 8 digits hold the low 32 bits
    std::size_t from = d.text.size() > 8 ? d.text.size() - 8 : 0;
    if (from < d.text.size()) v = std::strtoull(d.text.c_str() + from, nullptr, 16);
  } else if (d.base == 8) {  // the last 11 digits hold the low 33 bits
    std::size_t from = d.text.size() > 11 ? d.text.size() - 11 : 0;
    if (from < d.text.size()) v = std::strtoull(d.text.c_str() + from, nullptr, 8);
  } else {
    for (std::size_t i = 0; i < d.text.size(); i += 9) {
      std::string piece = d.text.substr(i, 9);
      uint64_t scale = 1;
      for (std::size_t k = 0; k < piece.size(); ++k) scale *= 10;
      v = ((v & 0xffffffffu) * scale + std::strtoull(piece.c_str(), nullptr, 10)) & 0xffffffffu;
    }
  }
  uint32_t u = static_cast<uint32_t>(v);
  return d.negative ? 0u - u : u;
}

bool sign_alone(const char *p) {
  while (is_space(*p)) ++p;
  return (*p == '+' || *p == '-') && p[1] == '\0';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  // A command-line argument ends at its first NUL.
  const std::string text(reinterpret_cast<const char *>(data),
                         strnlen(reinterpret_cast<const char *>(data), size));
  int32_t count = 1234;
  const int result = tallow::scan_iteration_count(text.c_str(), &count);

  int reference_value = 1234;
  int expected = std::sscanf(text.c_str(), "%i", &reference_value);
  if (sign_alone(text.c_str())) expected = -1;
  FUZZ_CHECK(result == expected, "result " + std::to_string(result) + ", sscanf says " +
                                     std::to_string(expected) + " for '" + text + "'");
  if (result == 1) {
    const uint32_t want = wrapped(digits_of(text.c_str()));
    FUZZ_CHECK(static_cast<uint32_t>(count) == want,
               "value " + std::to_string(count) + " for '" + text + "'");
    errno = 0;
    std::strtol(text.c_str(), nullptr, 0);
    if (errno != ERANGE) {
      FUZZ_CHECK(count == reference_value, "value differs from sscanf for '" + text + "'");
    }
  } else {
    FUZZ_CHECK(count == 1234, "count changed without a number");
  }
  return 0;
}
