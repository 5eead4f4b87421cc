// The line parser reads the common feature:value item on shortcuts; a sign
// before the feature number sends the same item down the general path. Both
// must agree on every item, bit for bit, accepted or not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "example_line.h"
#include "pair_run.h"
#include "test_support.h"

namespace {

using tallow_test::bits;

struct Outcome {
  bool ok;
  tallow::LineError error;
  std::vector<FeaturePair> pairs;
};

Outcome parse(const std::string &line) {
  std::vector<FeaturePair> out(tallow::max_pairs_in_line(line.size()) + 1);
  tallow::ParsedLine r;
  Outcome o;
  o.ok =
      tallow::parse_example_line(line.data(), line.data() + line.size(), out.data(), INT64_MAX, r);
  o.error = r.error;
  if (o.ok) o.pairs.assign(out.begin(), out.begin() + r.pairs + 1);
  return o;
}

std::string random_digits(std::mt19937 &rng, int max_len) {
  std::string s(std::uniform_int_distribution<int>(0, max_len)(rng), '0');
  for (char &c : s) c = static_cast<char>('0' + rng() % 10);
  return s;
}

std::string random_value(std::mt19937 &rng) {
  std::string v;
  switch (rng() % 4) {
    case 0:
      v += '-';
      break;
    case 1:
      if (rng() % 4 == 0) v += '+';
      break;
    default:
      break;
  }
  v += random_digits(rng, 9);
  if (rng() % 3 != 0) v += '.' + random_digits(rng, 10);
  if (rng() % 5 == 0) {
    v += (rng() % 2) ? 'e' : 'E';
    if (rng() % 2) v += (rng() % 2) ? '-' : '+';
    v += random_digits(rng, 3);
  }
  if (rng() % 25 == 0) v += "x";
  return v;
}

// The fast line and the general one read alike: the same outcome and, when
// both are read, the same pairs bit for bit.
void expect_same_outcome(const std::string &fast, const std::string &general) {
  const Outcome a = parse(fast);
  const Outcome b = parse(general);
  ASSERT_EQ(a.ok, b.ok) << fast;
  ASSERT_EQ(a.error, b.error) << fast;
  if (!a.ok) return;
  ASSERT_EQ(a.pairs.size(), b.pairs.size()) << fast;
  for (std::size_t k = 0; k < a.pairs.size(); ++k) {
    ASSERT_EQ(a.pairs[k].feature, b.pairs[k].feature) << fast;
    ASSERT_EQ(bits(a.pairs[k].value), bits(b.pairs[k].value)) << fast << " item " << k;
  }
}

TEST(PairFastPath, AgreesWithGeneralPathOnRandomItems) {
  std::mt19937 rng(12345);
  const std::string padding(48, ' ');  // keeps the item far from the line end
  for (int i = 0; i < 200000; ++i) {
    const std::string feature = std::to_string(1 + rng() % (i % 2 ? 9999999 : 999999999));
    const std::string value = random_value(rng);
    for (const std::string &tail : {std::string("\n"), padding + "\n"}) {
      const Outcome fast = parse("1 " + feature + ":" + value + tail);
      const Outcome general = parse("1 +" + feature + ":" + value + tail);
      ASSERT_EQ(fast.ok, general.ok) << feature << ":" << value;
      ASSERT_EQ(fast.error, general.error) << feature << ":" << value;
      if (!fast.ok) continue;
      ASSERT_EQ(fast.pairs.size(), 2u);
      EXPECT_EQ(fast.pairs[0].feature, general.pairs[0].feature);
      ASSERT_EQ(bits(fast.pairs[0].value), bits(general.pairs[0].value)) << feature << ":" << value;
    }
  }
}

TEST(PairFastPath, AgreesWithGeneralPathOnLinesOfManyItems) {
  // Runs of items of every length, so that each shortcut meets items at
  // every offset, mid-line and near the end, after any separator and before
  // any character that may or may not end an item.
  std::mt19937 rng(777);
  const char *separators[] = {" ", " ", " ", "  ", "\t", " \r"};
  const char *endings[] = {"\n", " \n", "#c\n", "\r\n"};
  for (int i = 0; i < 20000; ++i) {
    std::string fast = "-1", general = "-1";
    int64_t feature = 0;
    const int items = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < items; ++k) {
      feature += 1 + static_cast<int64_t>(rng() % (k % 5 == 4 ? 9999999 : 300));
      std::string value = random_value(rng);
      if (rng() % 40 == 0) value += (rng() % 2) ? ":" : ".";
      const std::string sep = separators[rng() % 6];
      fast += sep + std::to_string(feature) + ":" + value;
      general += sep + "+" + std::to_string(feature) + ":" + value;
    }
    const std::string end = i % 7 == 0 ? std::string(1, '\0') + " 5:x\n" : endings[rng() % 4];
    expect_same_outcome(fast + end, general + end);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(PairFastPath, RunOfItemsAgreesOnEveryFormAtEveryOffset) {
  // The run marks 64 bytes at a time and takes each item between two
  // blanks: each form below, accepted or not, sits at every offset of such
  // a block among ordinary items, and must come out as the general path
  // reads it. The forms are on and just past the edges of the run's form.
  const char *const forms[] = {
      "12345678:1234567.1234567", "123456789:1.5", "70000:12345678.5", "70000:1.12345678",
      "70000:.5", "70000:5.", "70000:.", "70000:", "70000::5", "70000:1.2.3", "70000:-1.5",
      "70000:+1.5", "70000:1e5", "70000:1.5e-3", "70000:0x1p3", "070000:0.25",
      "70000:00000000000000000001", "70000:1.5x", "70000:1.5#", "70000:1.5\t",
      "12345678901234567890123456789:1", "70000:9999999.9999999", "70000:0.0000001", "0:1",
      "70000:1 70001:2", "80000:1",
      // Values of up to 7 digits with the '.' at each place, in items short
      // and long, read from the item's last 8 characters:
      "7:1234567", "7:.1234567", "7:1.234567", "7:12.34567", "7:123456.7", "7:1234567.", "7:.5",
      "7:5", "12345678:123.4567", "12345678:1234567.", "12345678:.1234567", "12345678:5.0",
      "70000.5:1", "70.5:12", "70000.5:123456", "70000:1.5:2", ":5", "70000:1:5",
      // The eight-character loads: 7, 8 and 9 feature digits; values of 7
      // and 8 characters with the '.' at every place; items of 14 to 17
      // characters, around the 15 in which the next blank is looked for.
      "1234567:5", "12345678:5", "123456789:5", "00000000:5", "00000001:5", "99999999:1",
      "1:1234567", "1:12345678", "1:.123456", "1:1.23456", "1:12.3456", "1:123.456", "1:1234.56",
      "1:12345.6", "1:123456.", "1:.1234567", "1:1234567.", "1:5.", "1:.", "1:..5", "1:5..",
      "1234567:1.23456", "1234567:12345.6", "12345678:1.2345", "12345678:1.23456",
      "12345678:123456", "12345678:1234567", "1234567:1234567", "123456:1.234567", "7:0.000001",
      "7:0.0000001", "7:1e-5", "7:-0.5", "7:+0.5", "7:0.5e", "7:5:", "7:0.5.", "7:0.5\x01",
      "7:\x80.5", "7:0.5\x80"};
  for (const char *form : forms) {
    const std::string item(form);
    for (int before = 0; before < 70; ++before) {
      // Ordinary items, then the form, then ordinary items again, with
      // feature numbers around it that keep the order where it allows.
      std::string fast = "+1", general = "+1";
      int written = 2;
      int feature = 1;
      while (written < before) {
        const std::string one = std::to_string(feature++) + ":0.5";
        fast += " " + one;
        general += " +" + one;
        written += static_cast<int>(one.size()) + 1;
      }
      fast += " " + item;
      general += " +" + item;
      for (int k = 0; k < 12; ++k) {
        const std::string one = std::to_string(90000000 + k) + ":0.125";
        fast += " " + one;
        general += " +" + one;
      }
      expect_same_outcome(fast + "\n", general + "\n");
      if (::testing::Test::HasFatalFailure()) return;
    }
    // And last in its line, at every distance from the end of the buffer
    // below the room the run and the wide paths need.
    for (int after = 0; after < 40; ++after) {
      std::string fast = "+1", general = "+1";
      for (int k = 1; k <= 6; ++k) {
        const std::string one = std::to_string(k) + ":0.5";
        fast += " " + one;
        general += " +" + one;
      }
      fast += " " + item;
      general += " +" + item;
      for (const char *end : {"\n", "\t\n", "#x\n", ""}) {
        const std::string tail = std::string(static_cast<std::size_t>(after % 8), ' ') + end;
        expect_same_outcome(fast + tail, general + tail);
        if (::testing::Test::HasFatalFailure()) return;
      }
      fast = "+1 " + std::string(static_cast<std::size_t>(after), ' ') + item;
      general = "+1 " + std::string(static_cast<std::size_t>(after), ' ') + "+" + item;
      expect_same_outcome(fast + "\n", general + "\n");
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(PairFastPath, HardCasesOnEveryPathMatchStrtodThenFloat) {
  // Each value first in a long line (where the run and the wide paths take
  // what they can) and last in a short one (the path that reads a character
  // at a time): halfway points, long mantissas, the edges of the exact fast
  // path (2^53, 10^22, 19 digits), subnormals, and float's own double
  // rounding.
  const char *const values[] = {"0.1",
                                "0.5",
                                "2.5",
                                "9007199254740992",
                                "9007199254740993",
                                "9007199254740994.5",
                                "1e22",
                                "1e23",
                                "1e-22",
                                "1e-23",
                                "123456789012345678",
                                "1234567890123456789",
                                "12345678901234567890",
                                "0.1234567890123456789",
                                "1.00000000000000011102230246251565404236316680908203125",
                                "1.0000000000000002220446049250313080847263336181640625",
                                "4.9406564584124654e-324",
                                "2.4703282292062328e-324",
                                "2.2250738585072011e-308",
                                "2.2250738585072012e-308",
                                "1.17549435e-38",
                                "1.4012984643e-45",
                                "7.006492321624085e-46",
                                "7.006492321624086e-46",
                                "1.00000005960464477539062499",
                                "1.000000059604644775390625",
                                "1.00000005960464477539062501",
                                "3.4028234663852886e38",
                                "0.0000000000000000000000000000001",
                                "00000000000000000000.5",
                                "1234567.1234567",
                                "12345678.5",
                                "0.00000012345678"};
  for (const char *v : values) {
    const float want = static_cast<float>(std::strtod(v, nullptr));
    const std::string padding(100, ' ');
    const std::string lines[] = {std::string("1 7:") + v + " 8:0.5 9:0.25" + padding + "\n",
                                 std::string("1 7:") + v + "\n"};
    for (const std::string &line : lines) {
      const Outcome o = parse(line);
      ASSERT_TRUE(o.ok) << line;
      EXPECT_EQ(bits(o.pairs[0].value), bits(want)) << v;
    }
  }
}

TEST(PairFastPath, ValuesMatchStrtodThenFloat) {
  // The nearest double first, then the nearest float to that double.
  const char *values[] = {"0.1",          "0.3333333",  "1234567.7654321", "0.000001",
                          "16777217",     "0.45000001", "3.4028235e38",    "1e-45",
                          "7.006492e-46", "0.0000000"};
  for (const char *v : values) {
    const Outcome o = parse(std::string("1 7:") + v + std::string(48, ' ') + "\n");
    ASSERT_TRUE(o.ok) << v;
    EXPECT_EQ(o.pairs[0].value, static_cast<float>(std::strtod(v, nullptr))) << v;
  }
}

TEST(PairFastPath, NextBlankOfTheRunIsFoundByEitherScan) {
  // The run steps from blank to blank by where the scan puts the next one:
  // the first among sixteen characters, or 17 when none of them is one
  // (beyond them a blank must not count), whatever surrounds it, with the
  // vector compare and with the 8-byte loads alike.
  const char fill[] = {'0',  '9',  ':',    '.',    '!',    '\x1f', '\x21', '\t',
                       '\n', '\0', '\x80', '\xa0', '\xff', 'a',    '\x10'};
  std::mt19937 rng(99);
  for (int first = 0; first <= 16; ++first) {
    for (int k = 0; k < 300; ++k) {
      char window[24];
      for (char &c : window) c = fill[rng() % sizeof fill];
      if (first < 16) window[first] = ' ';
      for (int i = first + 1; i < 24; ++i) {
        if (rng() % 3 == 0) window[i] = ' ';
      }
      const unsigned want = first < 16 ? static_cast<unsigned>(first) : 17u;
      ASSERT_EQ(tallow::pair_run_detail::first_blank(window), want) << first;
      ASSERT_EQ(tallow::pair_run_detail::first_blank_swar(window), want) << first;
    }
  }
}

}  // namespace
