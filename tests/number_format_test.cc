// Number output: every conversion the system writes, checked against the C
// library's snprintf on finite values, plus the rules of our platform for
// negative zero, values that are not finite, field widths and the decimal
// point under a locale that uses a comma.
#include <gtest/gtest.h>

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
#include <vector>

#include "format.hpp"
#include "test_support.h"

namespace {

using tallow::format_fixed;
using tallow::format_general;
using tallow::format_integer;
using tallow::format_scientific;

// One conversion of the library, named by the printf format it stands for.
struct Conversion {
  // Serves twice: as the format handed to snprintf for the expected text, and as the key by which
  // run_conversion finds the entry.
  const char *printf_format;
  // Formats into a buffer of its own and returns the text, so conversions with different arguments
  // can be run from one table.
  std::string (*run)(double);
};

// The formatters return the end of their output and add no terminating NUL, so the string is built
// from the two pointers and not from the buffer alone.
std::string text(char *begin, char *end) { return std::string(begin, end); }

// The arguments after the value are the digits behind the point, then the least width: 1.0 becomes
// " 1.00", padded on the left to five characters.
std::string fixed_5_2(double v) {
  char b[tallow::kFormattedMax + 8];
  return text(b, format_fixed(b, v, 2, 5));
}
std::string general_8(double v) {
  char b[tallow::kFormattedMax + 8];
  return text(b, format_general(b, v, 8));
}
std::string general_32(double v) {
  char b[tallow::kFormattedMax + 8];
  return text(b, format_general(b, v, 32));
}
std::string scientific_6(double v) {
  char b[tallow::kFormattedMax + 8];
  return text(b, format_scientific(b, v, 6));
}
// The final true asks for a sign on positive numbers too, as '+' does in printf; the 0 before it
// means no least width.
std::string plus_fixed_0(double v) {
  char b[tallow::kFormattedMax + 8];
  return text(b, format_fixed(b, v, 0, 0, true));
}
std::string fixed_8(double v) {
  char b[tallow::kFormattedMax + 8];
  return text(b, format_fixed(b, v, 8));
}

// "%e" and "%.6e" are the same conversion; both spellings are checked.
const Conversion kConversions[] = {
    {"%5.2f", fixed_5_2},   {"%.8g", general_8},     {"%.32g", general_32}, {"%e", scientific_6},
    {"%.6e", scientific_6}, {"%+.0f", plus_fixed_0}, {"%.8f", fixed_8},
};

// The longest text asked of it, "%.8f" of -DBL_MAX, has 319 characters (sign, 309 digits, point, 8
// decimals), so nothing is cut off and n is the true length.
std::string reference(const char *format, double v) {
  char b[1024];
  int n = std::snprintf(b, sizeof b, format, v);
  return std::string(b, static_cast<std::size_t>(n));
}

// Values where rounding, notation switches and limits are decided.
std::vector<double> edge_values() {
  // Exact ties go to the even digit: "%+.0f" turns 0.5 into +0, 1.5 into +2 and 2.5 into +2.
  // Others only look like ties: 2.675 is stored slightly below that and gives 2.67. With "%.8g",
  // 99999999.5 rounds up to a ninth digit and so switches to 1e+08. Zero is left to the rule
  // table, since -0.0 is written differently from snprintf.
  std::vector<double> v = {0.5,
                           1.5,
                           2.5,
                           3.5,
                           -0.5,
                           -1.5,
                           -2.5,
                           0.125,
                           0.375,
                           0.005,
                           0.015,
                           0.025,
                           0.035,
                           0.045,
                           1.005,
                           2.675,
                           99.995,
                           999.995,
                           9.995,
                           0.995,
                           1.0 / 3.0,
                           2.0 / 3.0,
                           -1.0 / 3.0,
                           1e-5,
                           1e-4,
                           9.99999995e-5,
                           9.9999999e-5,
                           0.0001,
                           0.00010000000000000001,
                           1e15,
                           1e16,
                           1e17,
                           1e21,
                           1e22,
                           1e23,
                           99999999,
                           99999999.5,
                           999999995,
                           1e8,
                           123456789,
                           12345678.5,
                           4503599627370496.5,
                           9007199254740993.0,
                           1.0,
                           -1.0,
                           10.0,
                           100.0,
                           0.1,
                           0.2,
                           0.3,
                           0.7,
                           DBL_MAX,
                           -DBL_MAX,
                           DBL_MIN,
                           -DBL_MIN,
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           1e-320,
                           5e-324,
                           1e-308,
                           2.2250738585072009e-308,
                           static_cast<double>(FLT_MAX),
                           static_cast<double>(FLT_MIN),
                           static_cast<double>(0.1f),
                           static_cast<double>(1e-3f),
                           static_cast<double>(-2.0f / 3.0f),
                           1e300,
                           1e-300,
                           0.49999999999999994,
                           5e-1,
                           5e-3,
                           4.5,
                           5.5,
                           1e-7,
                           123.456,
                           -123.456,
                           1e-10,
                           2147483647.0,
                           4294967296.0,
                           0.999999995,
                           0.9999999949999999,
                           9.9999999500000001,
                           99.999995,
                           1e100};
  // Powers of ten sit where the digit count or the exponent changes; the powers of two run from
  // 2^-300 to 2^300 and have long exact decimal expansions, which "%.32g" has to round correctly.
  for (int e = -30; e <= 30; ++e) {
    v.push_back(std::pow(10.0, e));
    v.push_back(-std::pow(10.0, e) * 1.5);
    v.push_back(std::ldexp(1.0, e * 10));
  }
  return v;
}

// Random values of many kinds: arbitrary bit patterns, human-sized numbers,
// halves and quarters (exact ties of the fixed conversions), float values.
std::vector<double> random_values(std::size_t count) {
  // A fixed seed, so that a failing value turns up again on the next run with the same standard
  // library.
  std::mt19937_64 rng(20240611);
  std::vector<double> v;
  std::uniform_real_distribution<double> human(-1000.0, 1000.0);
  std::uniform_int_distribution<int> exponent(-40, 40);
  std::uniform_int_distribution<int64_t> cents(-10000000, 10000000);
  // The size is tested once per round and a round adds up to seven values, so the result can be up
  // to six longer than count.
  while (v.size() < count) {
    uint64_t bits = rng();
    double d;
    // Copying the bytes reads the random bits as a double without breaking the aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    // NaN, infinities and -0.0 have spellings of their own that differ from snprintf's, so they
    // must not reach the comparison.
    if (std::isfinite(d) && d != 0.0) v.push_back(d);
    v.push_back(human(rng));
    v.push_back(human(rng) * std::pow(10.0, exponent(rng)));
    double c = static_cast<double>(cents(rng));
    if (c != 0.0) {
      v.push_back(c / 100.0);
      // Eighths are exact in binary, so an odd c gives a true tie at two decimals: 1 / 8 is 0.125,
      // halfway between 0.12 and 0.13.
      v.push_back(c / 8.0);
      v.push_back(c / 1000.0 + 0.005);
    }
    // A float widened to double has few significant bits but often many decimal digits, which is
    // what stored feature values look like when they are printed.
    v.push_back(static_cast<double>(static_cast<float>(human(rng))));
  }
  return v;
}

void expect_like_reference(const std::vector<double> &values) {
  for (const Conversion &c : kConversions) {
    // Counted per conversion: after the eleventh mismatch the rest of the values are skipped for
    // this one, and the next conversion still gets its full run.
    int failures = 0;
    for (double v : values) {
      const std::string want = reference(c.printf_format, v);
      const std::string got = c.run(v);
      if (got != want) {
        // 17 significant digits identify a double exactly, so the value in the message can be
        // typed back in to repeat the failure.
        ADD_FAILURE() << c.printf_format << " of " << reference("%.17g", v) << ": got '" << got
                      << "', expected '" << want << "'";
        if (++failures > 10) break;
      }
    }
  }
}

TEST(NumberFormat, EdgeValuesAsSnprintf) { expect_like_reference(edge_values()); }

TEST(NumberFormat, RandomValuesAsSnprintf) { expect_like_reference(random_values(20000)); }

TEST(NumberFormat, IntegersAsSnprintf) {
  std::vector<long long> values = {0,
                                   1,
                                   -1,
                                   7,
                                   10,
                                   -10,
                                   99999999,
                                   100000000,
                                   2147483647,
                                   -2147483647 - 1,
                                   4294967296LL,
                                   INT64_MAX,
                                   INT64_MIN};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // All 64 random bits taken as signed give mostly numbers of 18 or 19 digits; the next line
    // adds short ones, from -50000 to 49999.
    values.push_back(static_cast<long long>(rng()));
    values.push_back(static_cast<long long>(rng() % 100000) - 50000);
  }
  for (long long v : values) {
    char want[64];
    std::snprintf(want, sizeof want, "%lld", v);
    char b[tallow::kFormattedMax + 1];
    EXPECT_EQ(std::string(b, format_integer(b, v)), want) << v;
  }
}

struct RuleCase {
  // Must be spelled exactly as in kConversions, or run_conversion reports a failure.
  const char *conversion;
  double value;
  const char *expected;
};

// Negating it flips the sign bit, which is how the table below gets its "-NaN" cases.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::string run_conversion(const std::string &name, double v) {
  for (const Conversion &c : kConversions) {
    if (name == c.printf_format) return c.run(v);
  }
  // A misspelled conversion fails the test here, and the empty string returned then fails the
  // comparison as well.
  ADD_FAILURE() << "unknown conversion " << name;
  return {};
}

// Negative zero has no minus sign unless the conversion has '+'; values that
// are not finite read NaN and Inf with their sign; the field width holds.
const RuleCase kRuleCases[] = {
    {"%5.2f", -0.0, " 0.00"},
    {"%5.2f", 0.0, " 0.00"},
    {"%.8f", -0.0, "0.00000000"},
    {"%.8g", -0.0, "0"},
    {"%.32g", -0.0, "0"},
    {"%e", -0.0, "0.000000e+00"},
    {"%.6e", 0.0, "0.000000e+00"},
    {"%+.0f", -0.0, "-0"},
    {"%+.0f", 0.0, "+0"},
    {"%5.2f", kNaN, "  NaN"},
    {"%5.2f", -kNaN, " -NaN"},
    {"%5.2f", kInf, "  Inf"},
    {"%5.2f", -kInf, " -Inf"},
    {"%.8g", kNaN, "NaN"},
    {"%.8g", -kNaN, "-NaN"},
    {"%.8g", kInf, "Inf"},
    {"%.8g", -kInf, "-Inf"},
    {"%.32g", kNaN, "NaN"},
    {"%.32g", -kInf, "-Inf"},
    {"%e", kInf, "Inf"},
    {"%e", -kNaN, "-NaN"},
    {"%.6e", -kInf, "-Inf"},
    {"%+.0f", kInf, "+Inf"},
    {"%+.0f", -kInf, "-Inf"},
    {"%+.0f", kNaN, "+NaN"},
    {"%+.0f", -kNaN, "-NaN"},
    {"%.8f", kNaN, "NaN"},
    {"%.8f", -kInf, "-Inf"},
    // The width is a minimum: wider numbers are written whole.
    {"%5.2f", 1.0, " 1.00"},
    {"%5.2f", -1.0, "-1.00"},
    {"%5.2f", 100.0, "100.00"},
    {"%5.2f", 12345.678, "12345.68"},
    {"%5.2f", 0.004, " 0.00"},
    {"%5.2f", -0.004, "-0.00"},
    {"%+.0f", 1.0, "+1"},
    {"%+.0f", -1.0, "-1"},
    {"%.8f", 0.75, "0.75000000"},
    {"%e", 2.5, "2.500000e+00"},
    {"%.8g", 1.0, "1"},
    {"%.8g", 1e-5, "1e-05"},
    {"%.8g", 123456789.0, "1.2345679e+08"},
    {"%.32g", 0.1, "0.10000000000000000555111512312578"},
    {"%.32g", 1.0, "1"},
};

TEST(NumberFormat, PlatformRules) {
  for (const RuleCase &c : kRuleCases) {
    EXPECT_EQ(run_conversion(c.conversion, c.value), c.expected)
        << c.conversion << " of " << reference("%.17g", c.value);
  }
}

TEST(NumberFormat, ReturnsTheEndOfWhatItWrote) {
  char b[tallow::kFormattedMax + 16];
  // A known filler makes a stray write visible: " 2.50" takes b[0] to b[4], so b[5] must still be
  // 'z', which also rules out a terminating NUL.
  std::memset(b, 'z', sizeof b);
  char *end = format_fixed(b, 2.5, 2, 5);
  EXPECT_EQ(end - b, 5);
  EXPECT_EQ(b[5], 'z') << "nothing is written behind the number";
  end = format_general(b, -kInf, 8);
  EXPECT_EQ(end - b, 4);
  // The longest conversion the system writes fits the promised room.
  end = format_fixed(b, -DBL_MAX, 8);
  // That text has 319 characters, so kFormattedMax cannot be set lower than this.
  EXPECT_LE(static_cast<std::size_t>(end - b), tallow::kFormattedMax);
  EXPECT_EQ(std::string(b, end), reference("%.8f", -DBL_MAX));
}

// A locale whose decimal point is a comma: an installed one, or one compiled
// for this test run from the system's locale sources.
class CommaLocale {
 public:
  // The search runs once, on the first call, and its result is kept for the process. Null means
  // that no such locale was found and the caller should skip.
  static const char *name() {
    static CommaLocale instance;
    return instance.name_.empty() ? nullptr : instance.name_.c_str();
  }
  static std::string why_missing() {
    return "no locale with a decimal comma is installed, and "
           "none could be compiled with localedef";
  }

 private:
  // Leaves name_ empty when nothing works. The installed locales are tried first, as compiling one
  // starts an outside command.
  CommaLocale() {
    const char *candidates[] = {"de_DE.UTF-8", "de_DE.utf8",  "de_DE",
                                "fr_FR.UTF-8", "fr_FR.utf8",  "nl_NL.UTF-8",
                                "es_ES.UTF-8", "it_IT.UTF-8", "ru_RU.UTF-8"};
    for (const char *c : candidates) {
      if (has_comma(c)) {
        name_ = c;
        return;
      }
    }
    // Compile one into a directory of this process and point LOCPATH at it.
    static tallow_test::TempDir dir;
    // The directory carries the locale's own name because setlocale looks for that name under
    // LOCPATH.
    const std::string target = dir.file("de_DE.UTF-8");
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
    // localedef can return a nonzero status and still have written the locale, so this gives up
    // only if the numeric part is absent too.
    if (std::system(cmd.c_str()) != 0 && !std::ifstream(target + "/LC_NUMERIC")) return;
    // The setting lasts for the rest of the process, and the directory is static so that it lasts
    // as long.
    setenv("LOCPATH", dir.path().c_str(), 1);
    if (has_comma("de_DE.UTF-8")) name_ = "de_DE.UTF-8";
  }
  // Tries the locale out by switching the whole process to it, then goes back to "C", so a caller
  // that wants the locale has to set it again.
  static bool has_comma(const char *name) {
    if (std::setlocale(LC_ALL, name) == nullptr) return false;
    bool comma = std::strcmp(std::localeconv()->decimal_point, ",") == 0;
    std::setlocale(LC_ALL, "C");
    return comma;
  }
  std::string name_;
};

// Skips rather than fails on a system without such a locale. Otherwise the same conversions run
// with the comma in force and must still write a point.
TEST(NumberFormat, DecimalPointUnderCommaLocale) {
  const char *locale = CommaLocale::name();
  if (locale == nullptr) GTEST_SKIP() << CommaLocale::why_missing();
  ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr);
  // The locale is in force: the C library itself writes a comma now.
  EXPECT_EQ(reference("%.2f", 1.5), "1,50");
  EXPECT_EQ(fixed_5_2(1.5), " 1.50");
  EXPECT_EQ(fixed_5_2(-12.345), "-12.35");
  EXPECT_EQ(fixed_8(0.75), "0.75000000");
  EXPECT_EQ(general_8(0.125), "0.125");
  EXPECT_EQ(general_8(1.0e-5), "1e-05");
  EXPECT_EQ(general_32(0.1), "0.10000000000000000555111512312578");
  EXPECT_EQ(scientific_6(2.5), "2.500000e+00");
  EXPECT_EQ(plus_fixed_0(1.0), "+1");
  // The locale is shared by the process; left in place, it would put commas into the snprintf
  // texts other tests compare with.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
