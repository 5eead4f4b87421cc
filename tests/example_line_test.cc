// One line of a text example file: the scanner over a line held in memory,
// and the library's public line parser parse_document with its messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "example_line.h"
#include "fileio.h"
#include "test_support.h"

namespace {

using tallow::LineError;
using tallow::ParsedLine;
using Pairs = std::vector<std::pair<int32_t, float>>;

// Result of one scanner call, copied out of the buffers it was made from. On failure pairs stays
// empty, and r.error says why. Tests compare item rather than the text behind r.item, since parse
// is often called with a temporary string that is gone once the call's statement ends.
struct Parsed {
  bool ok = false;
  ParsedLine r;
  Pairs pairs;
  std::string item;  // copy of the offending item (r.item points into the line)
};

// Runs the scanner over exactly the bytes of the line, with no terminating NUL promised to it: the
// end is passed as a pointer. The default limit is so large that no line here reaches it, so the
// whole line is judged.
Parsed parse(const std::string &line, int64_t limit = INT64_MAX) {
  Parsed p;
  // The buffer is sized from the line's length, with spare room for the terminating pair. It is
  // filled with feature -7, so a terminator the scanner failed to write cannot pass for feature 0
  // in the check below.
  std::vector<FeaturePair> out(tallow::max_pairs_in_line(line.size()) + 2, FeaturePair{-7, -7.0f});
  p.ok = tallow::parse_example_line(line.data(), line.data() + line.size(), out.data(), limit, p.r);
  // The item is not NUL-terminated, so its length must go with it. Errors that quote no item leave
  // the pointer null.
  if (!p.ok && p.r.item != nullptr) p.item.assign(p.r.item, p.r.item_len);
  if (p.ok) {
    for (int64_t i = 0; i < p.r.pairs; ++i) p.pairs.emplace_back(out[i].feature, out[i].value);
    // The terminator sits right behind the last pair and is not counted in r.pairs: a line with
    // two pairs has its feature 0 at out[2].
    EXPECT_EQ(out[static_cast<std::size_t>(p.r.pairs)].feature, 0)
        << "terminator of '" << line << "'";
  }
  return p;
}

// Sums in long double and in list order, widening each value before it is squared, so that the
// result can be compared with the scanner's norm for equality instead of within a tolerance. An
// empty list gives 0.
long double norm_of(const Pairs &pairs) {
  long double s = 0.0L;
  for (const auto &p : pairs) s += static_cast<long double>(p.second) * p.second;
  return s;
}

// A line that must parse, with what it must give. A line without query id or cost items expects
// qid 0 and cost 1. The line is a C string, so content with a NUL inside cannot be listed here and
// is tested separately.
struct GoodLine {
  const char *line;
  double label;
  int32_t qid;
  double cost;
  Pairs pairs;
};

// Numbers too small for their type are accepted and become zero or a denormal, keeping their sign:
// the label -1e-400 gives -0.0 and the value 1e-50 gives 0. Only overflow is an error. The value
// 3.4028235e38 still rounds to FLT_MAX, while the slightly larger 3.4028236e38 is listed among the
// bad lines.
const std::vector<GoodLine> kGoodLines = {
    {"+1 qid:3 1:0.5 7:-2 12:1e-3\n", 1.0, 3, 1.0, {{1, 0.5f}, {7, -2.0f}, {12, 1e-3f}}},
    {"-1 cost:2.5 2:1\n", -1.0, 0, 2.5, {{2, 1.0f}}},
    {"0.75 4:0.125    # everything from the first '#' on is dropped\n",
     0.75,
     0,
     1.0,
     {{4, 0.125f}}},
    // The cut inside an item drops the rest of the line.
    {"1 2:0.5#x 3:1\n", 1.0, 0, 1.0, {{2, 0.5f}}},
    {"1 2:0.5 3:1#\n", 1.0, 0, 1.0, {{2, 0.5f}, {3, 1.0f}}},
    {"1#abc 2:1\n", 1.0, 0, 1.0, {}},
    // The label is the longest prefix of the first item that is a number.
    {"1abc 1:1\n", 1.0, 0, 1.0, {{1, 1.0f}}},
    {"1e 1:1\n", 1.0, 0, 1.0, {{1, 1.0f}}},
    {"1e+ 1:1\n", 1.0, 0, 1.0, {{1, 1.0f}}},
    {"2.5e1x\n", 25.0, 0, 1.0, {}},
    {"0x10 1:1\n", 0.0, 0, 1.0, {{1, 1.0f}}},
    {"0.5\n", 0.5, 0, 1.0, {}},
    {"0.5", 0.5, 0, 1.0, {}},
    {".5", 0.5, 0, 1.0, {}},
    {"5.", 5.0, 0, 1.0, {}},
    {"-.25e1", -2.5, 0, 1.0, {}},
    {"+2 3:4", 2.0, 0, 1.0, {{3, 4.0f}}},
    {"0", 0.0, 0, 1.0, {}},
    {"-1e-400 1:1", -0.0, 0, 1.0, {{1, 1.0f}}},
    // Query ids and costs before, between and after the pairs; the later counts.
    {"1 qid:1 1:1 qid:2 2:1\n", 1.0, 2, 1.0, {{1, 1.0f}, {2, 1.0f}}},
    {"1 1:1 2:1 qid:9", 1.0, 9, 1.0, {{1, 1.0f}, {2, 1.0f}}},
    {"1 cost:2 1:1 cost:3\n", 1.0, 0, 3.0, {{1, 1.0f}}},
    {"1 qid:-7 cost:-0.5", 1.0, -7, -0.5, {}},
    {"1 qid:+7 cost:+4", 1.0, 7, 4.0, {}},
    {"1 qid:007", 1.0, 7, 1.0, {}},
    {"1 qid:2147483647", 1.0, 2147483647, 1.0, {}},
    {"1 qid:-2147483648", 1.0, -2147483647 - 1, 1.0, {}},
    {"1 cost:1e-400", 1.0, 0, 0.0, {}},
    {"1 cost:.5e1", 1.0, 0, 5.0, {}},
    // Whitespace is tab, line feed, vertical tab, form feed, carriage return, space.
    {"1\t1:1  \t 2:2\r\n", 1.0, 0, 1.0, {{1, 1.0f}, {2, 2.0f}}},
    {"  \t1 1:1\v2:2\f3:3\r4:4 \n", 1.0, 0, 1.0, {{1, 1.0f}, {2, 2.0f}, {3, 3.0f}, {4, 4.0f}}},
    // Values: zero kept, rounded once to double and then to float.
    {"1 1:0 2:-0 3:0.0e5", 1.0, 0, 1.0, {{1, 0.0f}, {2, -0.0f}, {3, 0.0f}}},
    {"1 1:1e-50", 1.0, 0, 1.0, {{1, 0.0f}}},
    {"1 1:1e-40", 1.0, 0, 1.0, {{1, static_cast<float>(1e-40)}}},
    {"1 1:3.4028235e38", 1.0, 0, 1.0, {{1, FLT_MAX}}},
    {"1 1:-3.4028235e38", 1.0, 0, 1.0, {{1, -FLT_MAX}}},
    {"1 1:0.1 2:0.2", 1.0, 0, 1.0, {{1, 0.1f}, {2, 0.2f}}},
    // Just above the midpoint of 1 and the next float, but the double nearest
    // to it is that midpoint, which rounds to even: 1.
    {"1 1:1.0000000596046447753906251", 1.0, 0, 1.0, {{1, 1.0f}}},
    {"1 1:1.00000005960464477539062501", 1.0, 0, 1.0, {{1, 1.0f}}},
    {"1 1:1.00000006", 1.0, 0, 1.0, {{1, 1.00000011920928955078125f}}},
    {"1 +3:1 6:.5 7:5. 8:1E1", 1.0, 0, 1.0, {{3, 1.0f}, {6, 0.5f}, {7, 5.0f}, {8, 10.0f}}},
    {"1 99999999:1", 1.0, 0, 1.0, {{99999999, 1.0f}}},
    {"1 1:1 1000:2 2000000:3", 1.0, 0, 1.0, {{1, 1.0f}, {1000, 2.0f}, {2000000, 3.0f}}},
};

TEST(ExampleLine, GoodLines) {
  for (const GoodLine &g : kGoodLines) {
    Parsed p = parse(g.line);
    // Asserted, not expected: after a failure the other fields hold nothing worth comparing, so
    // the test stops at the first line that does not parse.
    ASSERT_TRUE(p.ok) << "'" << g.line << "' error " << static_cast<int>(p.r.error);
    EXPECT_EQ(p.r.label, g.label) << g.line;
    // 0.0 == -0.0 holds, so the comparison above cannot tell the sign of a zero label. The line
    // with -1e-400 needs this second check.
    EXPECT_EQ(std::signbit(p.r.label), std::signbit(g.label)) << g.line;
    EXPECT_EQ(p.r.qid, g.qid) << g.line;
    EXPECT_EQ(p.r.cost, g.cost) << g.line;
    // Must stop the test on a mismatch, as the loop below indexes both lists by the expected size.
    ASSERT_EQ(p.pairs.size(), g.pairs.size()) << g.line;
    for (std::size_t i = 0; i < g.pairs.size(); ++i) {
      EXPECT_EQ(p.pairs[i].first, g.pairs[i].first) << g.line << " pair " << i;
      // Compares the bits, because 2:-0 must keep its sign and == would accept a plain 0.
      EXPECT_EQ(std::memcmp(&p.pairs[i].second, &g.pairs[i].second, sizeof(float)), 0)
          << g.line << " pair " << i << ": " << p.pairs[i].second << " vs " << g.pairs[i].second;
    }
    EXPECT_EQ(p.r.pairs, static_cast<int64_t>(g.pairs.size()));
    // A line without pairs reports 0, which no valid feature can be, so a caller can compare the
    // number with the feature limit without a special case.
    EXPECT_EQ(p.r.last_feature, g.pairs.empty() ? 0 : g.pairs.back().first) << g.line;
    EXPECT_EQ(p.r.norm_sq, norm_of(g.pairs)) << g.line;
  }
}

// The two values are 1 and 2^-30, so the squares are 1 and 2^-60. Their sum takes 61 significant
// bits: too many for the 53 of a double, but within the 64 of the x87 long double. A sum kept in
// double at any step would come out as exactly 1.
TEST(ExampleLine, NormIsTheExtendedSumOfSquares) {
  // 1 + 2^-60 needs more than a double's significand.
  char text[64];
  // 2^-30 has 21 significant decimal digits, so 40 digits print it exactly, and as a power of two
  // it is also exact as a float. No rounding of the input blurs the result.
  std::snprintf(text, sizeof text, "1 1:1 2:%.40g", std::ldexp(1.0, -30));
  Parsed p = parse(text);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.r.norm_sq, 1.0L + std::ldexp(1.0L, -60));
}

// With a limit of 2 the scan ends after 2:2. Behind it, junk, 0:0 and the repeated 2:2 would each
// make the line fail if they were looked at.
TEST(ExampleLine, PairLimitIgnoresTheRestWhateverItHolds) {
  Parsed p = parse("1 1:1 2:2 3:3 junk 0:0 2:2\n", 2);
  ASSERT_TRUE(p.ok) << static_cast<int>(p.r.error);
  EXPECT_EQ(p.pairs, (Pairs{{1, 1.0f}, {2, 2.0f}}));
  // Query id and cost items take no room among the pairs.
  p = parse("1 qid:4 1:1 cost:2 2:2 qid:5 3:3", 2);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.pairs, (Pairs{{1, 1.0f}, {2, 2.0f}}));
  // The later query id counts only among items that are read: qid:5 stands behind the second pair,
  // where the scan has already ended, so 4 remains.
  EXPECT_EQ(p.r.qid, 4);
  EXPECT_EQ(p.r.cost, 2.0);
  // With a limit of 0 only the label has to be good; neither 1:1 nor the broken x is judged.
  p = parse("1 1:1 x", 0);
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.pairs.empty());
}

// Guards scanning that handles several items at a time: such code must still stop at the exact
// pair, wherever in the run the limit falls.
TEST(ExampleLine, PairLimitHoldsInALongRunOfShortItems) {
  // Items of the fewest characters first, then longer ones, far from the
  // line's end, then one that fails: every limit keeps exactly that many
  // pairs and ignores the rest, the failing item too while it is beyond.
  std::string line = "1";
  Pairs all;
  for (int32_t f = 1; f <= 40; ++f) {
    // Features 1 to 9 give items of three characters such as 4:5, later ones alternate between 0.5
    // and 12.25. All three values are exact in float, so the expected pairs need no rounding.
    const float v = f <= 9 ? 5.0f : (f % 2 ? 0.5f : 12.25f);
    line += " " + std::to_string(f) + ":" + (f <= 9 ? "5" : f % 2 ? "0.5" : "12.25");
    all.emplace_back(f, v);
  }
  // The trailing spaces keep the last items well away from the end of the line, so a path used
  // only with enough bytes left can reach them too.
  line += " junk 0:0" + std::string(40, ' ') + "\n";
  for (int64_t limit = 0; limit <= 42; ++limit) {
    Parsed p = parse(line, limit);
    // The line holds 40 good pairs. At a limit of 40 the scan ends before junk and succeeds; at 41
    // it has to look for one more pair, meets junk and fails.
    if (limit > 40) {
      EXPECT_FALSE(p.ok) << limit;
      EXPECT_EQ(p.r.error, LineError::bad_item) << limit;
      continue;
    }
    ASSERT_TRUE(p.ok) << limit;
    EXPECT_EQ(p.pairs, Pairs(all.begin(), all.begin() + limit)) << limit;
  }
}

// A blank or comment-only line also returns false, so callers must look at the error: no_item
// means there is nothing to read, not that the line is malformed.
TEST(ExampleLine, LinesWithoutItems) {
  for (const char *l : {"", "\n", "   \n", "\r\n", "\r", "\t\n", "  # x\n", "#", "\v\f \n"}) {
    Parsed p = parse(l);
    EXPECT_FALSE(p.ok) << "'" << l << "'";
    EXPECT_EQ(p.r.error, LineError::no_item) << "'" << l << "'";
  }
  // A NUL ends a line's content like the cut.
  const std::string nul("\0 1 1:1\n", 8);
  // The string is built with an explicit length, as the constructor from a plain literal would
  // stop at the NUL. The items behind the NUL form a good line, so reading past it would show up
  // as success.
  Parsed p = parse(nul);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.r.error, LineError::no_item);
  const std::string nul2("1 1:1\0 2:x\n", 11);
  // Here the broken item 2:x stands behind the NUL, so reading on would turn the success into a
  // failure.
  p = parse(nul2);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.pairs, (Pairs{{1, 1.0f}}));
}

// A line that must fail. A null item means that the quoted text is not compared, not that the
// scanner must leave it null.
struct BadLine {
  const char *line;
  LineError error;
  const char *item;  // the offending item, where the message quotes it
};

// Syntax is told apart from range: 1:2e is no complete number and is a bad item, while 1:1e39 is a
// well-formed number that fits a double but not a float and is out of range. A feature below 1 is
// reported as such however long it is, as with -99999999999999999999. A label may have trailing
// characters, but the other numbers must fill their item to its end.
const BadLine kBadLines[] = {
    {"3:1 1:1\n", LineError::bad_label, nullptr},
    {"qid:1 1:1\n", LineError::bad_label, nullptr},
    {"1:\n", LineError::bad_label, nullptr},
    {"abc 1:1\n", LineError::bad_label, nullptr},
    {"- 1:1\n", LineError::bad_label, nullptr},
    {". 1:1\n", LineError::bad_label, nullptr},
    {"inf 1:1\n", LineError::bad_label, nullptr},
    {"nan 1:1\n", LineError::bad_label, nullptr},
    {"e5 1:1\n", LineError::bad_label, nullptr},
    {"1 qid:5abc\n", LineError::bad_item, "qid:5abc"},
    {"1 qid:\n", LineError::bad_item, "qid:"},
    {"1 qid:1.5\n", LineError::bad_item, "qid:1.5"},
    {"1 cost:x\n", LineError::bad_item, "cost:x"},
    {"1 cost:\n", LineError::bad_item, "cost:"},
    {"1 cost:2e\n", LineError::bad_item, "cost:2e"},
    {"1 1:2.5x\n", LineError::bad_item, "1:2.5x"},
    {"1 1:\n", LineError::bad_item, "1:"},
    {"1 1.5:2\n", LineError::bad_item, "1.5:2"},
    {"1 :5\n", LineError::bad_item, ":5"},
    {"1 1:2:3\n", LineError::bad_item, "1:2:3"},
    {"1 QID:1\n", LineError::bad_item, "QID:1"},
    {"1 Cost:1\n", LineError::bad_item, "Cost:1"},
    {"1 1:inf\n", LineError::bad_item, "1:inf"},
    {"1 1:nan\n", LineError::bad_item, "1:nan"},
    {"1 1:0x10\n", LineError::bad_item, "1:0x10"},
    {"1 1:2e\n", LineError::bad_item, "1:2e"},
    {"1 1:2e+\n", LineError::bad_item, "1:2e+"},
    {"1 5.:2\n", LineError::bad_item, "5.:2"},
    {"1 abc\n", LineError::bad_item, "abc"},
    {"1 7\n", LineError::bad_item, "7"},
    {"1 1:1 2:1\xA0\n", LineError::bad_item, "2:1\xA0"},
    {"1 1:1 x2:1 3:1\n", LineError::bad_item, "x2:1"},
    // Bytes 128 to 255 are item characters, not whitespace.
    {"1 0:1\n", LineError::feature_below_one, nullptr},
    {"1 -3:1\n", LineError::feature_below_one, nullptr},
    {"1 -0:1\n", LineError::feature_below_one, nullptr},
    {"1 -99999999999999999999:1\n", LineError::feature_below_one, nullptr},
    {"1 3:1 3:2\n", LineError::not_increasing, nullptr},
    {"1 5:1 2:1\n", LineError::not_increasing, nullptr},
    {"1e999 1:1\n", LineError::out_of_range, "1e999"},
    {"-1e999\n", LineError::out_of_range, "-1e999"},
    {"1 cost:1e999\n", LineError::out_of_range, "cost:1e999"},
    {"1 1:1e39\n", LineError::out_of_range, "1:1e39"},
    {"1 1:-3.4028236e38\n", LineError::out_of_range, "1:-3.4028236e38"},
    {"1 1:1e400\n", LineError::out_of_range, "1:1e400"},
    {"1 qid:2147483648\n", LineError::out_of_range, "qid:2147483648"},
    {"1 qid:-2147483649\n", LineError::out_of_range, "qid:-2147483649"},
    {"1 qid:99999999999999999999999\n", LineError::out_of_range, "qid:99999999999999999999999"},
};

TEST(ExampleLine, BadLines) {
  for (const BadLine &b : kBadLines) {
    Parsed p = parse(b.line);
    EXPECT_FALSE(p.ok) << b.line;
    EXPECT_EQ(static_cast<int>(p.r.error), static_cast<int>(b.error)) << b.line;
    if (b.item != nullptr && !p.ok) {
      EXPECT_EQ(p.item, b.item) << b.line;
    }
  }
  // The order error hands over both numbers, since its message prints them. Equal features are an
  // order error too: the order has to be strictly increasing.
  Parsed p = parse("1 3:1 3:2\n");
  EXPECT_EQ(p.r.previous_feature, 3);
  EXPECT_EQ(p.r.feature, 3);
  p = parse("1 5:1 2:1\n");
  EXPECT_EQ(p.r.previous_feature, 5);
  EXPECT_EQ(p.r.feature, 2);
}

// Such a line parses successfully when nothing else is wrong with it. The caller has to compare
// last_feature with the limit, which lets it report the limit separately from syntax errors.
TEST(ExampleLine, FeatureNumbersBeyondInt32DoNotWrap) {
  // 2^32 + 1 must not become feature 1: it stays above the feature limit.
  for (const char *line : {"1 4294967297:1\n", "1 2147483648:1\n", "1 99999999999999999999:1\n"}) {
    Parsed p = parse(line);
    ASSERT_TRUE(p.ok) << line;
    EXPECT_GT(p.r.last_feature, tallow::kMaxFeatureNumber) << line;
    ASSERT_EQ(p.pairs.size(), 1u);
    // The number kept in the pair is checked as well as last_feature. Cut to 32 bits, 4294967297
    // would become 1 and 2147483648 would become negative, and both would slip under the limit.
    EXPECT_GT(static_cast<int64_t>(p.pairs[0].first), tallow::kMaxFeatureNumber) << line;
  }
  Parsed p = parse("1 99999999:1\n");
  ASSERT_TRUE(p.ok);
  EXPECT_LE(p.r.last_feature, tallow::kMaxFeatureNumber);
}

// A feature number beyond int32 is the line's first failure, the feature
// limit (at its line, as the limit is), whatever fails behind it: no later
// pair is judged against it (its order message would print a number no
// feature can have). What comes before it is judged first, and a number
// within int32 above the limit fails only once the line is complete, so a
// later order error is the line's failure then. Each line is tried as it
// stands, behind a run of pairs, and before a long comment, which takes
// each of the parser's paths to the items.
TEST(ExampleLine, FeatureBeyondInt32IsTheLinesFirstFailure) {
  // Each list starts with a feature of at least 900 so that it also stays in order behind the run
  // of features 1 to 40 built below. A smaller first number would turn those cases into order
  // errors of their own.
  const struct {
    const char *pairs;
    LineError error;
  } cases[] = {
      {"2147483648:1 3:1", LineError::feature_limit},
      {"4294967299:1 3:1", LineError::feature_limit},
      {"99999999999999999999:1 5:1", LineError::feature_limit},
      {"1000000000000:0.5 2:1", LineError::feature_limit},
      {"2147483648:1 0:1", LineError::feature_limit},
      {"2147483648:1 x", LineError::feature_limit},
      {"2147483648:1 1:1e39", LineError::feature_limit},
      {"2147483648:1 qid:2147483648", LineError::feature_limit},
      {"900:1 3:1 2147483648:1", LineError::not_increasing},
      {"900:1 0:1 2147483648:1", LineError::feature_below_one},
      {"100000000:1 3:1", LineError::not_increasing},
  };
  std::string run;
  for (int f = 1; f <= 40; ++f) run += std::to_string(f) + ":1 ";
  const std::string comment = " # " + std::string(100, 'x');
  for (const auto &c : cases) {
    for (const std::string &line : {"1 " + std::string(c.pairs) + "\n", "1 " + run + c.pairs + "\n",
                                    "1 " + std::string(c.pairs) + comment + "\n"}) {
      SCOPED_TRACE(line);
      Parsed p = parse(line);
      EXPECT_FALSE(p.ok);
      EXPECT_EQ(p.r.error, c.error);
      if (c.error == LineError::feature_limit) {
        EXPECT_EQ(p.r.item, nullptr);  // the line is to blame, as for any number above the limit
      }
      if (c.error == LineError::not_increasing) {
        // An order error must name a real feature as the earlier one. For 900:1 3:1 2147483648:1
        // that is 900; the large number behind it is never reached.
        EXPECT_LE(p.r.previous_feature, INT32_MAX);
      }
      std::vector<int32_t> columns(tallow::max_pairs_in_line(line.size()));
      std::vector<double> values(columns.size());
      ParsedLine r;
      // The variant that writes columns and values to separate arrays has to reject the same line
      // for the same reason, or the two ways of reading a file would report different errors.
      EXPECT_FALSE(tallow::parse_example_line_columns(line.data(), line.data() + line.size(),
                                                      columns.data(), values.data(), 1, r));
      EXPECT_EQ(r.error, c.error);
    }
  }
}

// The cut text is what error messages show. It ends before the first '#' or NUL, so a line feed
// behind the cut is lost while an uncut line keeps its own. The items are not judged: 1 1:x comes
// back unchanged.
TEST(ExampleLine, LineAsCut) {
  const std::pair<std::string, std::string> cases[] = {
      {"1 1:1\n", "1 1:1\n"},
      {"1 1:1 # c\n", "1 1:1 "},
      {"1 2:0.5#x 3:1\n", "1 2:0.5"},
      {"  \n", "  \n"},
      {std::string("1 1:x\0 2:2\n", 11), "1 1:x"},
      {"1 1:x", "1 1:x"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tallow::line_as_cut(c.first.data(), c.first.data() + c.first.size()), c.second);
  }
}

using Captured = tallow_test::RunResult;
using tallow_test::capture;

// What parse_document returned and stored. Read the features from pairs, not through doc.features:
// that pointer refers to a vector that ends with the helper call. The pairs are filled only when
// result is 1.
struct DocResult {
  int32_t result;
  Document doc;
  double label;
  int32_t length;
  std::vector<FeaturePair> pairs;
  std::string line_after;
};

// Calls the parser on a writable, NUL-terminated copy, because it cuts the line in place. Document
// fields, label and length start with odd values such as qid 99 and cost 42, so a field the parser
// leaves untouched is noticed. The pair buffer has one more place than the limit, for the
// terminator.
DocResult call_parse_document(const std::string &line, int32_t limit = 1000) {
  DocResult d{};
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  std::vector<FeaturePair> pairs(static_cast<std::size_t>(limit) + 1, FeaturePair{-5, -5.0f});
  d.doc.index = 77;
  d.doc.qid = 99;
  d.doc.cost = 42.0;
  d.doc.features = pairs.data();
  d.label = -123.0;
  d.length = -1;
  d.result = parse_document(buffer.data(), &d.doc, &d.label, &d.length, limit);
  // Here length includes the terminating pair, unlike ParsedLine::pairs, so the copy ends with
  // feature 0.
  if (d.result == 1) d.pairs.assign(pairs.begin(), pairs.begin() + d.length);
  // Copies by length, not up to the first NUL, so that the tests can see the NUL written at the
  // cut and what follows it.
  d.line_after.assign(buffer.data(), line.size());
  return d;
}

TEST(ParseDocument, FillsTheDocument) {
  DocResult d = call_parse_document("+1 qid:3 1:0.5 7:-2 12:1e-3 # c\n");
  ASSERT_EQ(d.result, 1);
  EXPECT_EQ(d.label, 1.0);
  // Three pairs and the terminator.
  EXPECT_EQ(d.length, 4);
  EXPECT_EQ(d.doc.qid, 3);
  EXPECT_EQ(d.doc.cost, 1.0);
  EXPECT_EQ(d.doc.index, -1);
  ASSERT_EQ(d.pairs.size(), 4u);
  EXPECT_EQ(d.pairs[0].feature, 1);
  EXPECT_EQ(d.pairs[0].value, 0.5f);
  EXPECT_EQ(d.pairs[1].feature, 7);
  EXPECT_EQ(d.pairs[1].value, -2.0f);
  EXPECT_EQ(d.pairs[2].feature, 12);
  EXPECT_EQ(d.pairs[2].value, 1e-3f);
  EXPECT_EQ(d.pairs[3].feature, 0);
  // The squares are summed in long double and rounded to double once at the end. The third term
  // uses the float nearest to 0.001, which is the value the pair stores, not 0.001 itself.
  const long double norm = 0.25L + 4.0L + static_cast<long double>(1e-3f) * 1e-3f;
  EXPECT_EQ(d.doc.norm_sq, static_cast<double>(norm));
  // The line is cut in place at its first '#'.
  EXPECT_EQ(d.line_after.find('#'), std::string::npos);
  // The '#' was at offset 28, behind the space that follows 12:1e-3. That space stays, and the NUL
  // takes the place of the '#'.
  EXPECT_EQ(d.line_after.substr(0, 28), "+1 qid:3 1:0.5 7:-2 12:1e-3 ");
  EXPECT_EQ(d.line_after[28], '\0');
}

// A document that is used again must not keep the query id or cost of its previous line: the 99
// and 42 set by the helper have to give way to 0 and 1. A label alone is a valid line of length 1,
// its terminator, with norm 0.
TEST(ParseDocument, QueryIdAndCostStartAfresh) {
  DocResult d = call_parse_document("-1 2:1\n");
  ASSERT_EQ(d.result, 1);
  EXPECT_EQ(d.doc.qid, 0);
  EXPECT_EQ(d.doc.cost, 1.0);
  EXPECT_EQ(d.label, -1.0);
  EXPECT_EQ(d.length, 2);
  d = call_parse_document("-1 cost:2.5 2:1");
  EXPECT_EQ(d.doc.cost, 2.5);
  d = call_parse_document("0.5");
  ASSERT_EQ(d.result, 1);
  EXPECT_EQ(d.label, 0.5);
  EXPECT_EQ(d.length, 1);
  EXPECT_EQ(d.doc.norm_sq, 0.0);
}

TEST(ParseDocument, NoItemGivesZeroWithoutMessage) {
  for (const char *line : {"", "\n", "   \n", "\r\n", " # c\n", "#"}) {
    Captured c = capture([&] {
      DocResult d = call_parse_document(line);
      // The result has to leave the captured run as its exit status. 9 stands for any other result
      // and differs from the 1 with which a parse failure exits.
      std::_Exit(d.result == 0 ? 0 : 9);
    });
    EXPECT_EQ(c.status, 0) << "'" << line << "'";
    EXPECT_EQ(c.out, "") << "'" << line << "'";
    EXPECT_EQ(c.err, "") << "'" << line << "'";
  }
}

// The limit counts pairs without the terminator: a limit of 2 gives length 3, with feature 0 in
// the last place. The broken items behind it go unreported.
TEST(ParseDocument, PairLimit) {
  DocResult d = call_parse_document("1 1:1 2:2 3:3 bad 0:0\n", 2);
  ASSERT_EQ(d.result, 1);
  EXPECT_EQ(d.length, 3);
  EXPECT_EQ(d.pairs[1].feature, 2);
  EXPECT_EQ(d.pairs[2].feature, 0);
}

// A line on which parse_document ends the process, with the start of its standard error and its
// whole standard output.
struct DocumentFailure {
  const char *line;
  const char *perror_message;
  const char *detail;  // standard output
};

// The detail shows the line as cut and adds a line feed. An uncut line brings its own, so two
// appear; the line with # c lost its own at the cut, so only one does.
const DocumentFailure kDocumentFailures[] = {
    {"3:1 1:1\n", "Line must start with label or 0!!!\n", "LINE: 3:1 1:1\n\n"},
    {"abc 1:1 # c\n", "Line must start with label or 0!!!\n", "LINE: abc 1:1 \n"},
    {"1 1:2.5x\n", "Cannot parse feature/value pair!!!\n", "'1:2.5x' in LINE: 1 1:2.5x\n\n"},
    {"1 0:1\n", "Feature numbers must be larger or equal to 1!!!\n", "LINE: 1 0:1\n\n"},
    {"1 5:1 2:1\n", "Features must be in increasing order!!!\n",
     "Got 5 then 2\nLINE: 1 5:1 2:1\n\n"},
};

TEST(ParseDocument, FailuresPrintTheirMessagesAndExit) {
  for (const DocumentFailure &f : kDocumentFailures) {
    Captured c = capture([&] { call_parse_document(f.line); });
    EXPECT_EQ(c.status, 1) << f.line;
    EXPECT_EQ(c.out, f.detail) << f.line;
    // perror puts a colon and a space behind the message, then the system's text for errno. Only
    // the part before that text is compared.
    const std::string want = std::string(f.perror_message) + ": ";
    EXPECT_EQ(c.err.substr(0, want.size()), want) << f.line;
    ASSERT_FALSE(c.err.empty());
    EXPECT_EQ(c.err.back(), '\n');
    // With errno at 0 the system's text would be Success, a misleading end for an error message,
    // so the parser must set errno before it reports.
    EXPECT_EQ(c.err.find("Success"), std::string::npos) << "errno was left at 0: " << c.err;
  }
}

// The item is looked for in the output as well as the line, so that the number at fault can be
// found in a line with many pairs. 1e39 is above the largest float, about 3.4e38.
TEST(ParseDocument, OutOfRangeNamesTheItemAndTheLine) {
  Captured c = capture([&] { call_parse_document("1 1:1e39\n"); });
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err.substr(0, 25), "Number out of range!!!\n: ");
  EXPECT_NE(c.out.find("1:1e39"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("LINE: 1 1:1e39\n"), std::string::npos) << c.out;
}

}  // namespace
