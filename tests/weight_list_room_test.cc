// The trainer's dense weight list takes 8 bytes for every feature number up
// to the highest one, however sparse the examples: a 70-byte binary example
// file can ask for 16 GiB. Where the process can't have that, the trainer
// says so, naming the file, the feature number and the size, before it
// allocates anything, and ends with status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "linear_model.h"
#include "memory_ceiling.h"
#include "tallow.hpp"
#include "test_support.h"

namespace {

using tallow_test::capture;
using tallow_test::capture_with_address_space;
using tallow_test::f32;
using tallow_test::f64;
using tallow_test::i32;
using tallow_test::kAddressSanitizer;
using tallow_test::RunResult;
using tallow_test::TempDir;
using tallow_test::write_file;

constexpr rlim_t kGibibyte = rlim_t(1) << 30;

// One example, label +1, with the single pair (feature, 1.0): 70 bytes.
std::string one_feature_file(int32_t feature) {
  return "ORVL Binary Version V5.00\n" + i32(1) + i32(2) + f64(1.0) + i32(0) + f64(1.0) +
         i32(feature) + f32(1.0f) + i32(0) + f32(0.0f);
}

// Runs tallow_fit with its address space capped at a gibibyte (the
// sanitizer needs the address space for itself, so there the cap is its
// own allocation limit).
RunResult train_capped(const std::string &examples, const std::string &model) {
  const std::string program = tallow_test::program_path("tallow_fit");
  const auto train = [&] {
    execl(program.c_str(), program.c_str(), examples.c_str(), model.c_str(), "1", nullptr);
    _exit(98);
  };
  if (!kAddressSanitizer) return capture_with_address_space(kGibibyte, train);
  return capture([&] {
    setenv("ASAN_OPTIONS", "detect_leaks=0:max_allocation_size_mb=1024:allocator_may_return_null=1",
           1);
    train();
  });
}

// Standard error without the sanitizer's own notes ("==pid==WARNING: ...
// failed to allocate"), which are not the program's.
std::string program_err(const RunResult &r) {
  std::string err;
  std::size_t at = 0;
  while (at < r.err.size()) {
    std::size_t nl = r.err.find('\n', at);
    nl = nl == std::string::npos ? r.err.size() : nl + 1;
    if (r.err.compare(at, 2, "==") != 0) err.append(r.err, at, nl - at);
    at = nl;
  }
  return err;
}

struct Row {
  int32_t feature;
  const char *size;
};

TEST(WeightListRoom, SaidPlainlyBeforeAnythingIsAllocated) {
  for (const Row &row : {Row{0x20000000, "4.0 GiB"}, Row{INT32_MAX, "16.0 GiB"}}) {
    SCOPED_TRACE(row.feature);
    TempDir dir;
    const std::string examples = dir.file("wide.bin"), model = dir.file("wide.mod");
    const std::string bytes = one_feature_file(row.feature);
    ASSERT_EQ(bytes.size(), 70u);
    write_file(examples, bytes);
    const RunResult r = train_capped(examples, model);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(program_err(r), examples + ": highest feature number " + std::to_string(row.feature) +
                                  " needs a weight list of " + row.size +
                                  ", more than this process can have\n");
    EXPECT_EQ(r.out, "");
    struct stat st;
    EXPECT_NE(stat(model.c_str(), &st), 0) << "no model file is written";
  }
}

// The C++ API (and Python through it) runs the same sequence: under the
// same cap it says so with the same words, as an out_of_memory error of no
// file, before allocating, where it once failed on the allocation itself
// ("Out of memory!"). A list that fits trains, dense as Training promises.
TEST(WeightListRoom, TheApiSaysSoBeforeAllocating) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer needs the address space for itself";
  struct ApiRow {
    int32_t feature;
    const char *outcome;
  };
  for (const ApiRow &row : {ApiRow{0x20000000,
                                   "out_of_memory, no file: highest feature number 536870912 needs "
                                   "a weight list of 4.0 GiB, more "
                                   "than this process can have"},
                            ApiRow{INT32_MAX,
                                   "out_of_memory, no file: highest feature number 2147483647 "
                                   "needs a weight list of 16.0 GiB, more "
                                   "than this process can have"},
                            ApiRow{1000000, "trained 1000000 1 0"}}) {
    SCOPED_TRACE(row.feature);
    const RunResult r = capture_with_address_space(kGibibyte, [&] {
      const FeaturePair pair{row.feature, 1.0f};
      const tallow::Example x{1.0, 0, 1.0, std::span<const FeaturePair>(&pair, 1)};
      tallow::Result<tallow::ExampleSet> set = tallow::ExampleSet::from_examples({&x, 1});
      if (!set) _exit(97);
      const tallow::Result<tallow::Training> t = tallow::train(*set, 1);
      if (!t) {
        const tallow::Error &e = t.error();
        std::printf("%s, %s: %s",
                    e.kind == tallow::ErrorKind::out_of_memory ? "out_of_memory" : "another kind",
                    e.file.empty() ? "no file" : e.file.c_str(), e.what().c_str());
        return;
      }
      std::printf("trained %zu %g %g", t->weights.size(),
                  static_cast<double>(t->weights[row.feature - 1]),
                  static_cast<double>(t->weights[0]));
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.outcome);
  }
}

TEST(WeightListRoom, AListThatFitsTrainsUnderTheSameCap) {
  TempDir dir;
  const std::string examples = dir.file("narrow.bin"), model = dir.file("narrow.mod");
  write_file(examples, one_feature_file(1000000));  // 8 MB of weights
  const RunResult r = train_capped(examples, model);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "1 Documents in train set.\nValue of R is:  1.00\nResult has training error:  0.00%\n");
  EXPECT_EQ(r.err, "");
}

// The reader's workers leave nothing behind that the weight list would miss:
// a cap that one thread trains under, every thread count trains under. Two
// lines, the first with feature 99,999,999: 763 MiB of weights, which fit a
// cap of 900 MiB beside the program itself, but not beside the heaps
// (64 MiB each) and kept stacks (8 MiB each) of a dozen readers.
TEST(WeightListRoom, TheRoomDoesNotDependOnTheThreadCount) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer needs the address space for itself";
  TempDir dir;
  const std::string examples = dir.file("two.txt"), model = dir.file("two.mod");
  write_file(examples, "1 99999999:1\n-1 1:1\n");
  const std::string program = tallow_test::program_path("tallow_fit");
  for (const char *threads : {"1", "7", "13"}) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(std::string(threads) + " threads, run " + std::to_string(run));
      const RunResult r = capture_with_address_space(900 * (rlim_t(1) << 20), [&] {
        setenv("TALLOW_THREADS", threads, 1);
        execl(program.c_str(), program.c_str(), examples.c_str(), model.c_str(), "1", nullptr);
        _exit(98);
      });
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(
          r.out,
          "2 Documents in train set.\nValue of R is:  1.00\nResult has training error:  0.00%\n");
    }
  }
}

TEST(WeightListRoom, TheCeilingFollowsTheProcessLimits) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer needs the address space for itself";
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    SCOPED_TRACE(resource == RLIMIT_AS ? "RLIMIT_AS" : "RLIMIT_DATA");
    const RunResult r = capture([&] {
      const struct rlimit cap = {kGibibyte, kGibibyte};
      if (setrlimit(resource, &cap) != 0) _exit(99);
      const uint64_t ceiling = tallow::memory_ceiling();
      Document w{7, 8, 9.0, 10.0, nullptr};
      // 1 GiB of weights and the terminator: just beyond the cap.
      const bool had = init_w(&w, int32_t((kGibibyte / sizeof(FeaturePair))));
      const bool untouched = w.index == 7 && w.features == nullptr;
      std::printf("%d %d %d", ceiling <= kGibibyte, had, untouched);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1 0 1");
  }
  EXPECT_GT(tallow::memory_ceiling(), uint64_t(kGibibyte) / 1024) << "the limits of this machine";
}

// Two examples, (2147483647, 1) labelled +1 and (1, 1) labelled -1: 110
// bytes that ask for a weight list of 16 GiB. Only the pages of the two
// weights that training sets are written; the model is the one the whole
// list gives.
TEST(WeightListRoom, OnlyTheWeightsTrainingSetsAreWritten) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer keeps books of its own on every block";
  TempDir dir;
  const std::string examples = dir.file("wide.bin"), model = dir.file("wide.mod");
  const std::string bytes = "ORVL Binary Version V5.00\n" + i32(2) + i32(2) + i32(2) + f64(1.0) +
                            f64(-1.0) + i32(0) + i32(0) + f64(1.0) + f64(1.0) + i32(INT32_MAX) +
                            f32(1.0f) + i32(0) + f32(0.0f) + i32(1) + f32(1.0f) + i32(0) +
                            f32(0.0f);
  ASSERT_EQ(bytes.size(), 110u);
  write_file(examples, bytes);
  const std::string program = tallow_test::program_path("tallow_fit");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    alarm(60);  // a list written in full takes most of a minute
    execl(program.c_str(), program.c_str(), examples.c_str(), model.c_str(), "1", nullptr);
    _exit(98);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak resident KiB";
  std::ifstream in(model);
  std::stringstream text;
  text << in.rdbuf();
  const std::string written = text.str();
  EXPECT_NE(written.find("2147483647 # highest feature index \n"), std::string::npos) << written;
  const std::string last = "\n1 1:-1 2147483647:1 \n";
  EXPECT_EQ(
      written.compare(written.size() - std::min(written.size(), last.size()), last.size(), last), 0)
      << written;
}

// name_weights gives the writer the same weights, named in place or
// gathered from the examples: every weight but 0 and -0 (NaN too), in
// feature order, whichever example a feature came from first and however
// often it occurs.
TEST(WeightListRoom, NamedWeightsAreTheWeightsThatAreNotZero) {
  constexpr int32_t kHighest = 40;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Lists in any order, with repeats and a feature beyond the weights.
  const std::vector<std::vector<FeaturePair>> lists = {{{30, 1}, {2, 1}, {30, 1}, {0, 0}},
                                                       {{7, 1}, {41, 1}, {0, 0}},
                                                       {{5, 1}, {2, 1}, {9, 1}, {0, 0}},
                                                       {{0, 0}}};
  std::vector<Document> docs;
  for (const auto &l : lists)
    docs.push_back(Document{0, 0, 1.0, 0.0, const_cast<FeaturePair *>(l.data())});
  // pairs: few (gathered) and as many as the weights (named in place).
  for (std::size_t pairs : {std::size_t(9), std::size_t(kHighest)}) {
    SCOPED_TRACE(pairs);
    Document w{};
    ASSERT_TRUE(init_w_unnamed(&w, kHighest, pairs));
    EXPECT_EQ(weights_mostly_touched(kHighest, pairs), pairs == kHighest);
    for (int32_t f = 0; f <= kHighest; ++f) ASSERT_EQ(w.features[f].feature, 0);
    w.features[29].value = 2.5f;  // 30
    w.features[1].value = nan;    // 2
    w.features[6].value = -0.0f;  // 7
    w.features[8].value = -1.0f;  // 9
    name_weights(&w, kHighest, docs.data(), static_cast<int32_t>(docs.size()), pairs);
    std::vector<std::pair<int32_t, float>> named;
    const FeaturePair *p = w.features;
    for (; p->feature != 0; ++p) {
      if (p->value != 0.0f) named.emplace_back(p->feature, p->value);
    }
    EXPECT_EQ(p->value, 0.0f);
    ASSERT_EQ(named.size(), 3u);
    EXPECT_EQ(named[0].first, 2);
    EXPECT_TRUE(std::isnan(named[0].second));
    EXPECT_EQ(named[1], std::make_pair(9, -1.0f));
    EXPECT_EQ(named[2], std::make_pair(30, 2.5f));
    if (pairs == kHighest) {
      for (int32_t f = 1; f <= kHighest; ++f) EXPECT_EQ(w.features[f - 1].feature, f);
    }
    std::free(w.features);
  }
}

TEST(WeightListRoom, SizeOfTheList) {
  EXPECT_EQ(weight_list_bytes(0), 8u);
  EXPECT_EQ(weight_list_bytes(-5), 8u);
  EXPECT_EQ(weight_list_bytes(3), 32u);
  EXPECT_EQ(weight_list_bytes(INT32_MAX), uint64_t(1) << 34);
}

// The threads that a read may take within half of the ceiling, each with
// its own bytes beside the fixed ones: never none, never more than asked.
TEST(WeightListRoom, ThreadsWithinTheCeiling) {
  constexpr uint64_t kMiB = uint64_t(1) << 20;
  struct Case {
    uint64_t ceiling;
    unsigned threads;
    uint64_t per_thread, fixed;
    unsigned expected;
  } const cases[] = {
      {UINT64_MAX, 15, 8 * kMiB, 6 * kMiB, 15},  // no limit known
      {64 * kMiB, 16, 8 * kMiB, 6 * kMiB, 3},    // (32 - 6) / 8
      {76 * kMiB, 16, 8 * kMiB, 6 * kMiB, 4},    // (38 - 6) / 8, exactly
      {12 * kMiB, 16, 8 * kMiB, 6 * kMiB, 1},    // not even one: one all the same
      {4 * kMiB, 16, 8 * kMiB, 6 * kMiB, 1},     // below the fixed bytes
      {64 * kMiB, 2, 8 * kMiB, 6 * kMiB, 2},     // fewer asked than fit
      {64 * kMiB, 1, 8 * kMiB, 6 * kMiB, 1},
      {64 * kMiB, 0, 8 * kMiB, 6 * kMiB, 1},
      {64 * kMiB, 16, 0, 0, 16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.ceiling) + " " + std::to_string(c.threads));
    EXPECT_EQ(tallow::threads_within(c.ceiling, c.threads, c.per_thread, c.fixed), c.expected);
  }
}

}  // namespace
