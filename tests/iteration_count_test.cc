// The iteration count of the command line, read as the "%i" conversion of
// formatted input reads it: a table of the rules, and the C library's sscanf
// as the reference on many generated arguments.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "iteration_count.h"

namespace {

using tallow::scan_iteration_count;

struct Case {
  const char *text;
  int result;     // 1: a number, 0: no number, -1: ended before any digit
  int32_t count;  // the count afterwards (preset to 1)
};

const Case kCases[] = {
    {"1", 1, 1},
    {"10", 1, 10},
    {"0x10", 1, 16},
    {"0X1f", 1, 31},
    {"0xFF", 1, 255},
    {"010", 1, 8},
    {"08", 1, 0},
    {"0", 1, 0},
    {"00", 1, 0},
    {"12abc", 1, 12},
    {"3.7", 1, 3},
    {"  7", 1, 7},
    {"\t\n\v\f\r 9", 1, 9},
    {"+3", 1, 3},
    {"-5", 1, -5},
    {"-0", 1, 0},
    {"-0x10", 1, -16},
    {"+010", 1, 8},
    {"7 8", 1, 7},
    {"0x", 1, 0},
    {"0xg", 1, 0},
    {"019", 1, 1},
    {"2147483647", 1, 2147483647},
    {"2147483648", 1, -2147483647 - 1},
    {"4294967295", 1, -1},
    {"4294967296", 1, 0},
    {"4294967297", 1, 1},
    {"-4294967297", 1, -1},
    {"0x100000001", 1, 1},
    {"040000000001", 1, 1},
    // Beyond 64 bits the accumulation still wraps modulo 2^32.
    {"18446744073709551617", 1, 1},
    {"36893488147419103233", 1, 1},
    {"0x10000000000000001", 1, 1},
    // No number where one should start.
    {"abc", 0, 1},
    {"-x", 0, 1},
    {"+ 1", 0, 1},
    {"- 1", 0, 1},
    {"+-1", 0, 1},
    {"x1", 0, 1},
    {".5", 0, 1},
    {" a", 0, 1},
    // The argument ends before any digit.
    {"", -1, 1},
    {"  ", -1, 1},
    {"\t", -1, 1},
    {"+", -1, 1},
    {"-", -1, 1},
    {"  -", -1, 1},
};

TEST(IterationCount, Rules) {
  for (const Case &c : kCases) {
    int32_t count = 1;
    EXPECT_EQ(scan_iteration_count(c.text, &count), c.result) << "'" << c.text << "'";
    EXPECT_EQ(count, c.count) << "'" << c.text << "'";
  }
}

// The reference agrees with the rules wherever the digits fit 63 bits and
// the text does not end right after its sign (the rules call that -1, the
// C library 0).
bool reference_applies(const std::string &s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= 9 && s[i] <= 13))) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
    if (i == s.size()) return false;
  }
  std::size_t digits = 0;
  while (i + digits < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + digits])))
    ++digits;
  return digits < 15;
}

TEST(IterationCount, AsSscanfOnGeneratedArguments) {
  const std::string alphabet = " \t+-0123456789abcdefxXg.";
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  int compared = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    for (int n = length(rng); n > 0; --n) s += alphabet[pick(rng)];
    if (!reference_applies(s)) continue;
    int want = 1;
    const int want_result = std::sscanf(s.c_str(), "%i", &want);
    int32_t got = 1;
    const int got_result = scan_iteration_count(s.c_str(), &got);
    ASSERT_EQ(got_result, want_result) << "'" << s << "'";
    ASSERT_EQ(got, static_cast<int32_t>(want)) << "'" << s << "'";
    ++compared;
  }
  EXPECT_GT(compared, 100000);
}

}  // namespace
