// Reading a text example file in pieces on several threads must give what
// reading it in one piece on one thread gives: the same examples, or the
// same first error in file order with the same message.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "read_outcome.h"

namespace {

using Result = tallow_test::ReadOutcome;

Result read(const std::string &text, unsigned threads, std::size_t chunk) {
  return tallow_test::read_text_outcome(text, "mem", threads, chunk);
}

// A random example file; with `faults`, some lines are broken in one of the
// ways the reader rejects.
std::string random_file(std::mt19937 &rng, int lines, bool faults) {
  static const char *const broken[] = {"\n",           "   \n",
                                       "\r\n",         "  # only a comment\n",
                                       "qid:1 1:1\n",  "+1 3:1 3:2\n",
                                       "+1 5:1 2:1\n", "-1 0:1\n",
                                       "+1 1:2x\n",    "+1 100000000:1\n",
                                       "+1 1:1e999\n", "abc 1:1\n"};
  std::string s;
  for (int i = 0; i < lines; ++i) {
    if (faults && rng() % 97 == 0) {
      s += broken[rng() % (sizeof broken / sizeof *broken)];
      continue;
    }
    if (rng() % 13 == 0) {
      s += "# a comment line\n";
      continue;
    }
    s += (rng() % 2) ? "+1" : "-1";
    if (rng() % 5 == 0) (s += " qid:") += std::to_string(rng() % 50);
    if (rng() % 7 == 0) ((s += " cost:") += std::to_string(rng() % 9)) += ".5";
    int f = 0;
    const int pairs = static_cast<int>(rng() % 30);
    for (int k = 0; k < pairs; ++k) {
      f += 1 + static_cast<int>(rng() % 200);
      char value[32];
      std::snprintf(value, sizeof value, "%.*g", static_cast<int>(1 + rng() % 9),
                    std::ldexp(static_cast<double>(rng() % 100000), -static_cast<int>(rng() % 20)));
      ((((s += ' ') += std::to_string(f)) += ':') += value);
    }
    if (rng() % 11 == 0) s += "  # trailing comment";
    s += '\n';
  }
  if (rng() % 3 == 0 && !s.empty()) s.pop_back();  // last line without its line end
  return s;
}

void expect_same(const Result &a, const Result &b, const std::string &what) {
  ASSERT_EQ(a.failed, b.failed) << what << "\n" << a.message << "\n" << b.message;
  EXPECT_EQ(a.message, b.message) << what;
  EXPECT_EQ(a.highest, b.highest) << what;
  EXPECT_EQ(a.labels, b.labels) << what;
  EXPECT_EQ(a.qids, b.qids) << what;
  EXPECT_EQ(a.costs, b.costs) << what;
  EXPECT_EQ(a.norms, b.norms) << what;
  EXPECT_EQ(a.lists, b.lists) << what;
}

TEST(ParallelReading, PiecesAndThreadsGiveWhatOnePieceGives) {
  std::mt19937 rng(2024);
  const std::size_t chunks[] = {1, 7, 64, 1000, 1 << 16};
  int failing_files = 0;
  for (int file = 0; file < 120; ++file) {
    const bool faults = file % 2 == 1;
    const std::string text = random_file(rng, 1 + static_cast<int>(rng() % 400), faults);
    const Result reference = tallow_test::read_text_outcome(text, "mem");
    failing_files += reference.failed;
    for (std::size_t chunk : chunks) {
      for (unsigned threads : {1u, 3u, 8u}) {
        std::string what = "file ";
        what += std::to_string(file);
        what += ", piece ";
        what += std::to_string(chunk);
        what += ", threads ";
        what += std::to_string(threads);
        expect_same(reference, read(text, threads, chunk), what);
        if (HasFatalFailure()) return;
      }
    }
  }
  // The broken files must really exercise the error reports.
  EXPECT_GT(failing_files, 30);
}

TEST(ParallelReading, FirstOfTwoErrorsInFileOrderWins) {
  // Two bad lines far apart, so that they land in different pieces.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "+1 1:1 2:2\n";
  text += "+1 5:1 2:1\n";
  for (int i = 0; i < 3000; ++i) text += "-1 3:1\n";
  text += "\n";
  const Result reference = tallow_test::read_text_outcome(text, "mem");
  ASSERT_TRUE(reference.failed);
  EXPECT_NE(reference.message.find("Got 5 then 2"), std::string::npos) << reference.message;
  for (std::size_t chunk : {std::size_t(100), std::size_t(4096)}) {
    expect_same(reference, read(text, 8, chunk), std::string("piece ") += std::to_string(chunk));
  }
}

}  // namespace
