// Number input: the decimal grammar of reals and integers, correct rounding
// against the C library's strtod, the range flags, and independence of the
// locale.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "number_scan.h"
#include "test_support.h"

namespace {

using tallow::IntegerScan;
using tallow::RealScan;
using tallow::scan_integer;
using tallow::scan_real;

using tallow_test::bits;

// Feeds text spans to the number scanners and checks whether each is accepted, where reading
// stops, the value and the overflow flag. Tables hold hand-written expectations, while hard and
// random inputs go through expect_as_strtod, which takes the C library's result as the reference.
// The last two tests set a locale with a decimal comma and compare the formatted scans with
// fscanf. The locale is shared by the whole process, so the code that changes it puts "C" back,
// which the strtod comparisons depend on.
struct RealCase {
  const char *text;
  bool accepted;
  std::size_t length;  // characters that form the number
  double value;
};

const double kInf = std::numeric_limits<double>::infinity();

// The decimal forms: an optional sign, digits with at most one '.', at least
// one digit, an optional exponent with at least one digit. Nothing else.
const RealCase kRealCases[] = {
    {"5", true, 1, 5.0},
    {"5.", true, 2, 5.0},
    {".5", true, 2, 0.5},
    {"2.25", true, 4, 2.25},
    {"-2.25", true, 5, -2.25},
    {"+3", true, 2, 3.0},
    {"-.5", true, 3, -0.5},
    {"+5.", true, 3, 5.0},
    {"007", true, 3, 7.0},
    {"1e3", true, 3, 1000.0},
    {"1E3", true, 3, 1000.0},
    {"1e+3", true, 4, 1000.0},
    {"1e-3", true, 4, 0.001},
    {"2.5e-1", true, 6, 0.25},
    {".5e1", true, 4, 5.0},
    {"5.e1", true, 4, 50.0},
    {"1e0003", true, 6, 1000.0},
    // A dangling exponent is not part of the number.
    {"2e", true, 1, 2.0},
    {"2e+", true, 1, 2.0},
    {"2e-", true, 1, 2.0},
    {"2E+x", true, 1, 2.0},
    {"2ee3", true, 1, 2.0},
    {"2e+-3", true, 1, 2.0},
    // The longest prefix counts.
    {"1abc", true, 1, 1.0},
    {"1.2.3", true, 3, 1.2},
    {"3:1", true, 1, 3.0},
    {"1,5", true, 1, 1.0},
    {"0x10", true, 1, 0.0},
    {"0x1p3", true, 1, 0.0},
    {"0X1A", true, 1, 0.0},
    {"-0", true, 2, -0.0},
    {"0.000", true, 5, 0.0},
    // Not numbers at all.
    {"", false, 0, 0.0},
    {".", false, 0, 0.0},
    {"-", false, 0, 0.0},
    {"+", false, 0, 0.0},
    {"-.", false, 0, 0.0},
    {"+.e5", false, 0, 0.0},
    {"e5", false, 0, 0.0},
    {".e5", false, 0, 0.0},
    {"inf", false, 0, 0.0},
    {"-inf", false, 0, 0.0},
    {"INF", false, 0, 0.0},
    {"Infinity", false, 0, 0.0},
    {"nan", false, 0, 0.0},
    {"NaN", false, 0, 0.0},
    {"-nan", false, 0, 0.0},
    {"abc", false, 0, 0.0},
    {" 5", false, 0, 0.0},
    {"--5", false, 0, 0.0},
    {"+-5", false, 0, 0.0},
    {"x1", false, 0, 0.0},
};

TEST(NumberScan, RealGrammar) {
  for (const RealCase &c : kRealCases) {
    const char *end = c.text + std::strlen(c.text);
    RealScan r;
    const bool ok = scan_real(c.text, end, r);
    EXPECT_EQ(ok, c.accepted) << "'" << c.text << "'";
    // For a rejected text only the return value is checked; the zero length and value in those
    // rows are placeholders.
    if (!ok || !c.accepted) continue;
    EXPECT_EQ(static_cast<std::size_t>(r.end - c.text), c.length) << "'" << c.text << "'";
    // Comparing bits tells -0.0 from 0.0, which == would treat as equal; the "-0" row depends on
    // it.
    EXPECT_EQ(bits(r.value), bits(c.value)) << "'" << c.text << "' gave " << r.value;
    EXPECT_FALSE(r.overflow) << "'" << c.text << "'";
  }
}

TEST(NumberScan, NeverReadsBeyondItsSpan) {
  // The span ends inside the number: the digits beyond it are not seen.
  const char text[] = "12345e10";
  RealScan r;
  // The array goes on with "45e10", so a scan that ran to the terminating zero instead of the
  // given end would not return 123.
  ASSERT_TRUE(scan_real(text, text + 3, r));
  EXPECT_EQ(r.value, 123.0);
  EXPECT_EQ(r.end, text + 3);
  ASSERT_TRUE(scan_real(text, text + 6, r));  // "12345e": the exponent dangles
  EXPECT_EQ(r.value, 12345.0);
  EXPECT_EQ(r.end, text + 5);
  // Seven characters are "12345e1": the exponent now has one digit and counts, giving 12345 * 10.
  ASSERT_TRUE(scan_real(text, text + 7, r));
  EXPECT_EQ(r.value, 123450.0);
  // An empty span, begin equal to end, is rejected although a digit lies right at that address.
  EXPECT_FALSE(scan_real(text, text, r));
  IntegerScan i;
  ASSERT_TRUE(scan_integer(text, text + 2, i));
  EXPECT_EQ(i.value, 12);
  EXPECT_EQ(i.end, text + 2);
}

// C-locale strtod as the reference for the value and for the range.
double reference_strtod(const std::string &s, bool &overflow) {
  errno = 0;
  char *end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // Overflow is read from an infinite result, so an underflow such as 1e-400, which strtod returns
  // as zero, counts as in range.
  overflow = std::isinf(v);
  // strtod must use up the whole string; otherwise the two readers would be compared on different
  // prefixes.
  EXPECT_EQ(static_cast<std::size_t>(end - s.c_str()), s.size()) << s;
  return v;
}

// The string must be one complete number, with nothing after it. A failed ASSERT leaves only this
// helper, not the calling test, so the random loops check HasFailure() after each call.
void expect_as_strtod(const std::string &s) {
  RealScan r;
  ASSERT_TRUE(scan_real(s.data(), s.data() + s.size(), r)) << s;
  EXPECT_EQ(r.end, s.data() + s.size()) << s;
  bool overflow = false;
  const double want = reference_strtod(s, overflow);
  EXPECT_EQ(r.overflow, overflow) << s;
  if (!overflow) {
    EXPECT_EQ(bits(r.value), bits(want)) << s << ": got " << r.value << ", expected " << want;
  } else {
    // Out of range, only the sign is compared with strtod's infinity; the magnitude the scan
    // returns is left open.
    EXPECT_EQ(std::signbit(r.value), std::signbit(want)) << s;
  }
}

// Inputs where correct rounding is hard: exact ties, long digit strings just
// around a tie, the limits of the subnormal and the finite range.
const char *const kHardReals[] = {
    "9007199254740993",  // 2^53 + 1: a tie, to even (down)
    "9007199254740995",  // a tie, to even (up)
    "9007199254740993.0000000000000000000001",
    "9007199254740992.9999999999999999999999",
    "2.2250738585072011e-308",
    "2.2250738585072012e-308",
    "2.2250738585072014e-308",  // DBL_MIN
    "2.2250738585072009e-308",  // largest subnormal
    "4.9406564584124654e-324",  // smallest subnormal
    "4.9e-324",
    "2.4703282292062327e-324",  // just below half the smallest subnormal: 0
    "2.4703282292062328e-324",  // just above: the smallest subnormal
    "2.47032822920623272088e-324",
    "1e-320",
    "1e-400",
    "-1e-400",
    "0.000000000000000000000000000000000000000000000000000000000000001e-300",
    "1.7976931348623157e308",  // DBL_MAX
    "1.7976931348623158e308",  // still DBL_MAX
    "1.7976931348623159e308",  // beyond half an ulp above: out of range
    "179769313486231580793728971405301e276",
    "1e308",
    "1e309",
    "-1e309",
    "1e99999",
    "123456789012345678901234567890123456789012345678901234567890",
    "0.1",
    "0.2",
    "0.3",
    "3.14159265358979323846264338327950288419716939937510",
    "1.00000005960464477539062500000001",
    "7.038531e-26",
    "8.5e-323",
    "1e23",
    "8.988465674311579539e307",
    "0.500000000000000166533453693773481063544750213623046875",
    "5e-324",
    "1e-323",
};

TEST(NumberScan, HardCasesRoundAsStrtod) {
  for (const char *s : kHardReals) expect_as_strtod(s);
  // Numbers of hundreds of digits, in and out of range.
  auto joined = [](std::initializer_list<std::string> parts) {
    std::string s;
    for (const std::string &p : parts) s += p;
    return s;
  };
  // About 1e20: the digits alone exceed the range of a double, and only the exponent brings the
  // value back.
  expect_as_strtod(joined({std::string(500, '9'), "e-480"}));
  // Exactly 1, although neither 1e400 nor 1e-400 can be held in a double; digits and exponent have
  // to be combined before rounding.
  expect_as_strtod(joined({"1", std::string(400, '0'), "e-400"}));
  // This is 1e-351, far below half the smallest subnormal, so it becomes zero.
  expect_as_strtod(joined({"0.", std::string(350, '0'), "1"}));
  // About -4.94e-321, some thousand times the smallest subnormal, with its first nonzero digit 321
  // places after the point.
  expect_as_strtod(
      joined({"-0.", std::string(320, '0'), "4940656458412465441765687928682213723651"}));
  // 309 nines are nearly 1e309 and overflow, while the 308 nines of the next case, nearly 1e308,
  // still fit.
  expect_as_strtod(std::string(309, '9'));
  expect_as_strtod(joined({std::string(308, '9'), ".", std::string(100, '9')}));
  // The last digit lies far below half an ulp of 1, so the result is 1.0 even though the text is
  // slightly larger.
  expect_as_strtod(joined({"1.", std::string(800, '0'), "1"}));
  // Still the exact tie 2^53 + 1, now hidden behind 300 zeros that the exponent cancels; it must
  // go to the even neighbour, 9007199254740992.
  expect_as_strtod(joined({"9007199254740993", std::string(300, '0'), "e-300"}));
  // Just above 2^53 by one unit in the 301st decimal, well short of the tie, so it rounds down to
  // 2^53.
  expect_as_strtod(joined({"9007199254740992", std::string(300, '0'), "1e-301"}));
}

TEST(NumberScan, TinyValuesBecomeZeroOrSubnormalWithoutOverflow) {
  struct Tiny {
    const char *text;
    double value;
  } cases[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-310", 1e-310},
      {"2.2250738585072009e-308", 2.2250738585072009e-308},
  };
  for (const Tiny &c : cases) {
    RealScan r;
    ASSERT_TRUE(scan_real(c.text, c.text + std::strlen(c.text), r)) << c.text;
    EXPECT_FALSE(r.overflow) << c.text;
    // The bits also check that a negative number too small to represent keeps its sign: "-1e-400"
    // must give -0.0.
    EXPECT_EQ(bits(r.value), bits(c.value)) << c.text << " gave " << r.value;
  }
}

TEST(NumberScan, BeyondTheRangeSetsOverflow) {
  const char *const cases[] = {"1e309", "-1e309", "1.7976931348623159e308", "1e400",
                               "999999999999999999999e300"};
  for (const char *s : cases) {
    RealScan r;
    // Out of range is still a successful scan; callers learn of it from the flag, not from the
    // return value.
    ASSERT_TRUE(scan_real(s, s + std::strlen(s), r)) << s;
    EXPECT_TRUE(r.overflow) << s;
  }
  RealScan r;
  const char max[] = "1.7976931348623157e308";
  // sizeof counts the terminating zero, hence the - 1. DBL_MAX itself must not set the flag.
  ASSERT_TRUE(scan_real(max, max + sizeof max - 1, r));
  EXPECT_FALSE(r.overflow);
  EXPECT_EQ(r.value, DBL_MAX);
}

TEST(NumberScan, RandomDecimalsRoundAsStrtod) {
  std::mt19937_64 rng(99);
  // The exponents reach past both ends of the double range, so zeros, subnormals and overflows
  // turn up among ordinary values. The fixed seed makes a failure repeatable.
  std::uniform_int_distribution<int> ndigits(1, 30), digit(0, 9), exp(-345, 330), coin(0, 3);
  for (int i = 0; i < 40000; ++i) {
    std::string s;
    const int sign = coin(rng);
    if (sign == 0) s += '-';
    if (sign == 1) s += '+';
    const int n = ndigits(rng);
    std::string digits;
    for (int k = 0; k < n; ++k) digits += static_cast<char>('0' + digit(rng));
    // -1 means no point; 0 to n is the number of digits before it. For "123", 0 gives ".123" and 3
    // gives "123.". As n is at least 1, there is always a digit.
    std::uniform_int_distribution<int> point(-1, n);
    const int at = point(rng);
    if (at < 0) {
      s += digits;
    } else {
      s += digits.substr(0, static_cast<std::size_t>(at)) + "." +
           digits.substr(static_cast<std::size_t>(at));
    }
    if (coin(rng) != 0) {
      s += (coin(rng) == 0 ? 'E' : 'e');
      int e = exp(rng);
      // std::to_string writes the minus itself, so a plus may be added only when e is not
      // negative; "e+-5" would leave a dangling exponent that strtod does not consume.
      if (e >= 0 && coin(rng) == 0) s += '+';
      s += std::to_string(e);
    }
    expect_as_strtod(s);
    if (HasFailure()) return;
  }
}

TEST(NumberScan, RandomDoublesReadBackExactly) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    const double d = tallow_test::f64_from_bits(rng());
    // Random bits can also form infinities and NaNs, which the decimal grammar does not accept.
    if (!std::isfinite(d)) continue;
    char text[64];
    // Odd rounds print 17 significant digits, enough to identify any double; even rounds print 26,
    // to exercise longer digit strings. The longest output, 33 characters, fits the buffer.
    std::snprintf(text, sizeof text, i % 2 ? "%.17g" : "%.25e", d);
    expect_as_strtod(text);
    RealScan r;
    // The result can be ignored here, since expect_as_strtod has just checked that the same text
    // is accepted.
    scan_real(text, text + std::strlen(text), r);
    if (i % 2) {
      EXPECT_EQ(bits(r.value), bits(d)) << text;
    }
    if (HasFailure()) return;
  }
}

// An overflowing integer is still accepted: value then holds the nearer limit of int64_t, and
// length covers all the digits, including those past the limit.
struct IntegerCase {
  const char *text;
  bool accepted;
  std::size_t length;
  int64_t value;
  bool overflow;
};

// The limits are not symmetric: 9223372036854775808 overflows, but the same digits after a minus
// are exactly INT64_MIN and do not.
const IntegerCase kIntegerCases[] = {
    {"0", true, 1, 0, false},
    {"-0", true, 2, 0, false},
    {"+7", true, 2, 7, false},
    {"42", true, 2, 42, false},
    {"-42", true, 3, -42, false},
    {"007", true, 3, 7, false},
    {"123abc", true, 3, 123, false},
    {"5:2", true, 1, 5, false},
    {"1.5", true, 1, 1, false},
    {"12 3", true, 2, 12, false},
    {"0x10", true, 1, 0, false},
    {"2147483648", true, 10, 2147483648LL, false},
    {"-2147483649", true, 11, -2147483649LL, false},
    {"9223372036854775807", true, 19, INT64_MAX, false},
    {"9223372036854775808", true, 19, INT64_MAX, true},
    {"-9223372036854775808", true, 20, INT64_MIN, false},
    {"-9223372036854775809", true, 20, INT64_MIN, true},
    {"18446744073709551616", true, 20, INT64_MAX, true},
    {"99999999999999999999999999", true, 26, INT64_MAX, true},
    {"-99999999999999999999999999", true, 27, INT64_MIN, true},
    {"", false, 0, 0, false},
    {"-", false, 0, 0, false},
    {"+", false, 0, 0, false},
    {"abc", false, 0, 0, false},
    {" 1", false, 0, 0, false},
    {"--1", false, 0, 0, false},
    {":5", false, 0, 0, false},
};

TEST(NumberScan, IntegerGrammarAndSaturation) {
  for (const IntegerCase &c : kIntegerCases) {
    IntegerScan r;
    const bool ok = scan_integer(c.text, c.text + std::strlen(c.text), r);
    EXPECT_EQ(ok, c.accepted) << "'" << c.text << "'";
    if (!ok || !c.accepted) continue;
    EXPECT_EQ(static_cast<std::size_t>(r.end - c.text), c.length) << "'" << c.text << "'";
    EXPECT_EQ(r.value, c.value) << "'" << c.text << "'";
    EXPECT_EQ(r.overflow, c.overflow) << "'" << c.text << "'";
  }
}

TEST(NumberScan, RandomIntegersAsStrtoll) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    // Shifting by 0 to 63 bits spreads the values over all magnitudes, where plain random bits
    // would nearly always have 18 or 19 digits. A shift of 63 leaves just 0 or -1.
    const int64_t v = static_cast<int64_t>(rng()) >> (rng() % 64);
    const std::string s = std::to_string(v);
    IntegerScan r;
    ASSERT_TRUE(scan_integer(s.data(), s.data() + s.size(), r)) << s;
    EXPECT_EQ(r.value, std::strtoll(s.c_str(), nullptr, 10)) << s;
    EXPECT_FALSE(r.overflow) << s;
    EXPECT_EQ(r.end, s.data() + s.size());
  }
}

// A locale whose decimal point is a comma: an installed one, or one compiled
// for this test run from the system's locale sources.
const char *comma_locale() {
  // The static initializer runs the search once, and the returned pointer stays valid because it
  // points into this string.
  static std::string name = [] {
    auto has_comma = [](const char *n) {
      if (std::setlocale(LC_ALL, n) == nullptr) return false;
      // The decimal point must be read before the locale goes back to "C", as localeconv()
      // describes the locale in force.
      bool comma = std::strcmp(std::localeconv()->decimal_point, ",") == 0;
      std::setlocale(LC_ALL, "C");
      return comma;
    };
    for (const char *c : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
      if (has_comma(c)) return std::string(c);
    }
    // Static, so that the directory object outlives this lambda: the test calls setlocale again
    // later, and LOCPATH must still lead to the compiled files.
    static tallow_test::TempDir dir;
    const std::string target = dir.file("de_DE.UTF-8");
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
    // A nonzero exit status alone does not count as failure: if LC_NUMERIC was written, the locale
    // is tried anyway.
    if (std::system(cmd.c_str()) != 0 && !std::ifstream(target + "/LC_NUMERIC")) {
      return std::string();
    }
    // LOCPATH has to be set before the next probe, which looks up the new locale by its directory
    // name.
    setenv("LOCPATH", dir.path().c_str(), 1);
    return has_comma("de_DE.UTF-8") ? std::string("de_DE.UTF-8") : std::string();
  }();
  return name.empty() ? nullptr : name.c_str();
}

TEST(NumberScan, DecimalPointUnderCommaLocale) {
  const char *locale = comma_locale();
  if (locale == nullptr) {
    GTEST_SKIP() << "no locale with a decimal comma is installed, and none could be compiled "
                    "with localedef";
  }
  ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr);
  // Proves that the comma is really in force; without it the checks below would say nothing about
  // locale independence.
  EXPECT_EQ(std::strtod("2,5", nullptr), 2.5) << "the locale is in force";
  RealScan r;
  const char a[] = "2.25";
  ASSERT_TRUE(scan_real(a, a + 4, r));
  EXPECT_EQ(r.value, 2.25);
  EXPECT_EQ(r.end, a + 4);
  const char b[] = "2,25";
  // The comma ends the number even where the locale makes it the decimal point, so only "2" is
  // read.
  ASSERT_TRUE(scan_real(b, b + 4, r));
  EXPECT_EQ(r.value, 2.0);
  EXPECT_EQ(r.end, b + 1);
  const char c[] = "1e-400";  // the out-of-range path too
  ASSERT_TRUE(scan_real(c, c + 6, r));
  EXPECT_EQ(r.value, 0.0);
  EXPECT_FALSE(r.overflow);
  const char d[] = "1.5e999";
  ASSERT_TRUE(scan_real(d, d + 7, r));
  EXPECT_TRUE(r.overflow);
  // Later strtod calls in this process expect '.' again.
  std::setlocale(LC_ALL, "C");
}

// The header reads of the text model file against the C library's own
// fscanf "%ld" and "%lf": on short texts made of the characters that can
// start, continue or break off a number (signs, '.', exponents, "0x", the
// letters of nan, inf and infinity, whitespace), whether the read succeeds,
// where it stops (also when it fails) and the value, to the bit.
TEST(FormattedScan, StopsWhereFscanfStops) {
  const char alphabet[] = "0123456789+-.eEpPxXnNaAiIfFtTyY \n#";
  std::mt19937_64 random(7);
  int mismatches = 0;
  // Stops after ten mismatches, so that one systematic difference does not flood the output.
  for (int round = 0; round < 200000 && mismatches < 10; ++round) {
    std::string text;
    for (int n = 1 + static_cast<int>(random() % 8); n > 0; --n)
      text += alphabet[random() % (sizeof alphabet - 1)];
    // The scan is given the text after the blanks, but both stops are counted from the start of
    // text, to match ftell. If the text is all blanks, the span is empty and both must fail at its
    // end.
    std::size_t skipped = 0;  // fscanf's own whitespace skip, which is the caller's here
    while (skipped < text.size() && (text[skipped] == ' ' || text[skipped] == '\n')) ++skipped;
    const char *begin = text.data() + skipped, *end = text.data() + text.size();
    for (bool real : {false, true}) {
      FILE *f = fmemopen(text.data(), text.size(), "r");
      ASSERT_NE(f, nullptr);
      long integer = 0;
      double value = 0.0;
      // Comparing with 1 treats a matching failure (0) and end of input (EOF) alike as not read.
      const bool fscanf_read =
          (real ? std::fscanf(f, "%lf", &value) : std::fscanf(f, "%ld", &integer)) == 1;
      // On failure the position matters too: for "2ex" fscanf takes "2e" and then fails, whereas
      // scan_real would accept the "2" and stop before the 'e'.
      const long fscanf_stop = std::ftell(f);
      std::fclose(f);
      bool read;
      const char *stop;
      bool same_value;
      if (real) {
        RealScan out;
        read = tallow::scan_formatted_real(begin, end, out);
        stop = out.end;
        // Comparing bytes lets a NaN match an identical NaN, which == never does, and also tells
        // the two zeros apart. After a failed read the value is not compared.
        same_value = !read || std::memcmp(&out.value, &value, sizeof value) == 0;
      } else {
        IntegerScan out;
        read = tallow::scan_formatted_integer(begin, end, out);
        stop = out.end;
        same_value = !read || out.value == integer;
      }
      if (read != fscanf_read || stop - text.data() != fscanf_stop || !same_value) {
        ++mismatches;
        ADD_FAILURE() << (real ? "%lf" : "%ld") << " on '" << text << "': fscanf " << fscanf_read
                      << " stopping at " << fscanf_stop << ", scan " << read << " at "
                      << stop - text.data();
      }
    }
  }
}

}  // namespace
