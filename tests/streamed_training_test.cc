// Training over a file read block by block gives what training over the set
// read into memory gives: the same figures, weights and model bytes, and the
// same error for a faulty file, the first fault in file order, before any
// training. Blocks here are made small so that every set spans many.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "binary_blocks.h"
#include "tallow.hpp"
#include "test_support.h"
#include "text_blocks.h"
#include "training_run.h"

namespace {

using tallow_test::Example;
using tallow_test::read_file;
using tallow_test::run_shell;
using tallow_test::shell_quoted;
using tallow_test::TempDir;
using tallow_test::write_file;

using tallow_test::Lcg;

// n text lines of up to `width` rising features below `features`, labels
// from `labels` (noisy unless the rule is feature 1's presence).
std::string text_set(int n, int features, int width, bool separable, uint64_t seed,
                     int first_feature = 1) {
  Lcg r{seed};
  std::string out;
  for (int i = 0; i < n; ++i) {
    const int k = 1 + static_cast<int>(r.below(static_cast<uint32_t>(width)));
    std::vector<int> cols;
    int f = first_feature;
    for (int j = 0; j < k && f < features; ++j) {
      f += 1 + static_cast<int>(r.below(static_cast<uint32_t>(std::max(4, 2 * features / width))));
      cols.push_back(f);
    }
    if (r.below(2) == 0) cols.insert(cols.begin(), first_feature);
    std::string label;
    if (separable) {
      label = cols.front() == first_feature ? "+1" : "-1";
    } else {
      static const char *const kLabels[] = {"+1", "-1", "1", "-1", "0", "0.5", "-2"};
      label = kLabels[r.below(7)];
    }
    out += label;
    for (int c : cols) {
      // A separable set's other features are too small to outweigh the first.
      const double v = !separable ? (1 + r.below(1000)) / 250.0 : c == first_feature ? 1.0 : 0.001;
      out += " " + std::to_string(c) + ":" + std::to_string(v);
    }
    out += "\n";
  }
  return out;
}

struct Outcome {
  std::optional<tallow::Error> error;
  tallow::TrainingFigures figures;
  std::vector<float> weights;
  std::string lean_model, full_model;  // text model files of both namings
};

std::string model_text(tallow::ModelFile model, const TempDir &dir) {
  const std::string path = dir.file("model.txt");
  const tallow::Status written = tallow::write_model(path, model, tallow::Form::text);
  EXPECT_TRUE(written.ok());
  return read_file(path);
}

// Runs the sequence twice on `make()`'s run, for both model namings.
template <typename Make>
Outcome finish(Make make, int32_t passes, const TempDir &dir) {
  Outcome out;
  for (auto names : {tallow::TrainingRun::Names::trained, tallow::TrainingRun::Names::every}) {
    std::unique_ptr<tallow::TrainingRun> run = make();
    if (!run) return out;
    tallow::Result<tallow::TrainingFigures> f = run->run(passes);
    if (!f) {
      out.error = f.error();
      return out;
    }
    out.figures = *f;
    const FeaturePair *w = run->weight_list();
    out.weights.clear();
    for (int32_t k = 0; k < run->highest(); ++k) out.weights.push_back(w[k].value);
    (names == tallow::TrainingRun::Names::trained ? out.lean_model : out.full_model) =
        model_text(run->model(names), dir);
  }
  return out;
}

// The set read into memory and trained on.
Outcome in_memory(const std::string &path, int32_t passes, unsigned threads, tallow::ZeroBased zb,
                  const TempDir &dir) {
  tallow::Options options;
  options.threads = threads;
  options.zero_based = zb;
  tallow::Result<tallow::ExampleSet> set = tallow::read_examples(path, options);
  if (!set) {
    Outcome out;
    out.error = set.error();
    return out;
  }
  return finish(
      [&] {
        return std::make_unique<tallow::TrainingRun>(
            tallow::ExampleRecordsView{set->documents(), set->labels(),
                                       static_cast<int32_t>(set->size())},
            set->highest_feature(), set->nonzeros(), path, threads);
      },
      passes, dir);
}

// The same file read block by block, in blocks of about `bytes`.
Outcome streamed(const std::string &path, bool binary, std::size_t bytes, int32_t passes,
                 unsigned threads, tallow::ZeroBased zb, const TempDir &dir) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  EXPECT_TRUE(fd >= 0 && ::fstat(fd, &st) == 0);
  std::unique_ptr<tallow::ExampleBlocks> blocks;
  if (binary) {
    blocks = std::make_unique<tallow::BinaryFileBlocks>(fd, 0, st.st_size, path, threads, bytes);
  } else {
    blocks =
        std::make_unique<tallow::TextFileBlocks>(path, threads, zb, tallow::ReadEvents{}, bytes);
  }
  Outcome out = finish(
      [&] { return std::make_unique<tallow::TrainingRun>(*blocks, path, threads); }, passes, dir);
  ::close(fd);
  return out;
}

void expect_same_error(const tallow::Error &a, const tallow::Error &b) {
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.message, b.message);
  EXPECT_EQ(a.file, b.file);
  EXPECT_EQ(a.line, b.line);
  EXPECT_EQ(a.offset, b.offset);
  EXPECT_EQ(a.line_text, b.line_text);
  EXPECT_EQ(a.what(), b.what());
}

void expect_same_run(const Outcome &a, const Outcome &b) {
  ASSERT_EQ(a.error.has_value(), b.error.has_value())
      << (a.error ? a.error->what() : "") << (b.error ? b.error->what() : "");
  if (a.error) {
    expect_same_error(*a.error, *b.error);
    return;
  }
  EXPECT_EQ(a.figures.examples, b.figures.examples);
  EXPECT_EQ(tallow_test::bits(a.figures.radius), tallow_test::bits(b.figures.radius));
  EXPECT_EQ(a.figures.passes_run, b.figures.passes_run);
  EXPECT_EQ(a.figures.errors, b.figures.errors);
  EXPECT_EQ(tallow_test::bits(a.figures.bias), tallow_test::bits(b.figures.bias));
  ASSERT_EQ(a.weights.size(), b.weights.size());
  for (std::size_t k = 0; k < a.weights.size(); ++k)
    ASSERT_EQ(tallow_test::bits(a.weights[k]), tallow_test::bits(b.weights[k])) << "weight " << k;
  EXPECT_EQ(a.lean_model, b.lean_model);
  EXPECT_EQ(a.full_model, b.full_model);
}

// The text set as a binary example file, through the library's writer.
std::string as_binary(const std::string &text_path, const TempDir &dir) {
  tallow::Result<tallow::ExampleSet> set = tallow::read_examples(text_path);
  EXPECT_TRUE(set.ok());
  const std::string path = dir.file("set.bin");
  EXPECT_TRUE(tallow::write_examples(path, *set, tallow::Form::binary).ok());
  return path;
}

struct SameCase {
  const char *name;
  bool binary;
  std::size_t block_bytes;
  unsigned threads;
  int32_t passes;
  int examples, features, width;
  bool separable;
  tallow::ZeroBased zero_based = tallow::ZeroBased::no;
  int first_feature = 1;  // as written
};

class SameAsInMemory : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameAsInMemory, FiguresWeightsAndModels) {
  const SameCase &c = GetParam();
  TempDir dir;
  std::string path = dir.file("set.dat");
  write_file(path, text_set(c.examples, c.features, c.width, c.separable, 7, c.first_feature));
  if (c.binary) path = as_binary(path, dir);
  const Outcome held = in_memory(path, c.passes, c.threads, c.zero_based, dir);
  const Outcome read =
      streamed(path, c.binary, c.block_bytes, c.passes, c.threads, c.zero_based, dir);
  ASSERT_FALSE(held.error) << held.error->what();
  expect_same_run(held, read);
  if (c.separable && c.passes > 20) {
    // Training ended with a clean pass, as the in-memory run's did.
    EXPECT_LT(read.figures.passes_run, c.passes);
  }
}

// BinaryBlocksOfManyRanges: many blocks of a few ranges each, made by as
// many helpers as keep ahead of the trainer.
INSTANTIATE_TEST_SUITE_P(
    Sets, SameAsInMemory,
    ::testing::Values(
        SameCase{"TextNoisy", false, 2048, 4, 6, 3000, 300, 12, false},
        SameCase{"TextOneThread", false, 700, 1, 3, 1500, 80, 6, false},
        SameCase{"TextSeparableStopsEarly", false, 4096, 3, 200, 2000, 50, 5, true},
        SameCase{"TextNoPasses", false, 1024, 2, 0, 800, 40, 5, false},
        SameCase{"TextFromZeroWithFeatureZero", false, 1500, 3, 4, 1500, 60, 6, false,
                 tallow::ZeroBased::automatic, 0},
        SameCase{"TextFromZeroWithoutFeatureZero", false, 1500, 3, 4, 1500, 60, 6, false,
                 tallow::ZeroBased::automatic, 1},
        SameCase{"TextZeroBased", false, 1500, 2, 4, 1500, 60, 6, false, tallow::ZeroBased::yes, 0},
        SameCase{"BinaryNoisy", true, 4096, 4, 6, 3000, 300, 12, false},
        SameCase{"BinaryOneExampleABlock", true, 1, 2, 3, 300, 30, 4, false},
        SameCase{"BinaryOneThread", true, 2000, 1, 3, 1200, 90, 6, false},
        SameCase{"BinarySparseWeights", true, 3000, 3, 4, 500, 200000, 3, false},
        SameCase{"BinarySeparableStopsEarly", true, 5000, 3, 200, 2000, 50, 5, true},
        SameCase{"BinaryBlocksOfManyRanges", true, 300000, 8, 6, 60000, 500, 3, false}),
    [](const ::testing::TestParamInfo<SameCase> &info) { return std::string(info.param.name); });

// Lists the text form can't hold: out of order, repeated, beyond the
// highest feature of their last pairs, with pairs behind an early
// terminator; they are walked, not looked up.
TEST(StreamedTraining, BinaryListsInAnyOrder) {
  TempDir dir;
  Lcg r{11};
  std::vector<Example> set;
  for (int i = 0; i < 2500; ++i) {
    Example e{r.below(2) ? 1.0 : -1.0, 0, 1.0, {}};
    const int k = static_cast<int>(r.below(6));
    for (int j = 0; j < k; ++j)
      e.list.push_back({1 + static_cast<int32_t>(r.below(40)), static_cast<float>(r.below(9)) / 4});
    if (r.below(5) == 0) e.list.push_back({0, 0.0f});
    if (r.below(5) == 0) e.list.push_back({7, 1.5f});
    e.list.push_back({0, 0.0f});
    set.push_back(e);
  }
  const std::string path = dir.file("any.bin");
  write_file(path, tallow_test::encode(set));
  for (unsigned threads : {1u, 4u}) {
    const Outcome held = in_memory(path, 5, threads, tallow::ZeroBased::no, dir);
    ASSERT_FALSE(held.error) << held.error->what();
    expect_same_run(held, streamed(path, true, 1500, 5, threads, tallow::ZeroBased::no, dir));
  }
}

// Every example of a pass as text (label, then each pair), block by block;
// after `stop_after` blocks the pass is ended early.
std::string pass_text(tallow::ExampleBlocks &blocks, int stop_after = -1) {
  std::string out;
  int seen = 0;
  const std::optional<tallow::Error> failure = blocks.pass(
      [&](const tallow::ExampleRecordsView &block, const tallow::ExampleBlocks::Shapes &) {
        out += "block\n";
        for (int32_t i = 0; i < block.count; ++i) {
          out += std::to_string(block.labels[i]);
          for (const FeaturePair *p = block.docs[i].features; p->feature != 0; ++p)
            out += " " + std::to_string(p->feature) + ":" + std::to_string(p->value);
          out += "\n";
        }
        return ++seen != stop_after;
      });
  EXPECT_FALSE(failure) << failure->what();
  return out;
}

// The pieces a text file's passes reuse start clean in every pass, also
// after a pass that was ended early with pieces parsed ahead and not yet
// handed on, and whichever pieces a pass's workers took.
TEST(StreamedTraining, TextPassesReuseTheirPiecesCleanly) {
  TempDir dir;
  const std::string path = dir.file("set.dat");
  write_file(path, text_set(3000, 300, 12, false, 5));
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    tallow::TextFileBlocks fresh(path, threads, tallow::ZeroBased::no, tallow::ReadEvents{}, 4096);
    const std::string whole = pass_text(fresh);
    ASSERT_GT(std::count(whole.begin(), whole.end(), 'b'), 20);
    tallow::TextFileBlocks reused(path, threads, tallow::ZeroBased::no, tallow::ReadEvents{}, 4096);
    EXPECT_EQ(pass_text(reused), whole);
    const std::string cut = pass_text(reused, 3);
    EXPECT_EQ(cut, whole.substr(0, cut.size()));
    EXPECT_LT(cut.size(), whole.size());
    EXPECT_EQ(pass_text(reused), whole);
    EXPECT_EQ(pass_text(reused), whole);
  }
}

// Every example of a binary file's pass whose norm_sq is not its list's
// product with itself, block by block; after `stop_after` blocks the pass is
// ended early.
int wrong_norms(tallow::ExampleBlocks &blocks, int stop_after = -1) {
  int wrong = 0, seen = 0;
  const std::optional<tallow::Error> failure = blocks.pass(
      [&](const tallow::ExampleRecordsView &block, const tallow::ExampleBlocks::Shapes &) {
        for (int32_t i = 0; i < block.count; ++i) {
          const Document &d = block.docs[i];
          wrong += tallow_test::bits(d.norm_sq) !=
                   tallow_test::bits(static_cast<double>(sprod_ssIO(d.features, d.features)));
        }
        return ++seen != stop_after;
      });
  EXPECT_FALSE(failure) << failure->what();
  return wrong;
}

// The norms a pass takes are read back by the later ones only once a pass
// has taken every one of them: not after a pass that was ended early.
TEST(StreamedTraining, BinaryNormsAfterAPassEndedEarly) {
  TempDir dir;
  std::string path = dir.file("set.dat");
  write_file(path, text_set(3000, 300, 12, false, 5));
  path = as_binary(path, dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  ASSERT_TRUE(fd >= 0 && ::fstat(fd, &st) == 0);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    tallow::BinaryFileBlocks blocks(fd, 0, st.st_size, path, threads, 4096);
    EXPECT_EQ(wrong_norms(blocks, 2), 0);
    EXPECT_EQ(wrong_norms(blocks, 5), 0);
    EXPECT_EQ(wrong_norms(blocks), 0);
    EXPECT_EQ(wrong_norms(blocks), 0);
    EXPECT_EQ(wrong_norms(blocks, 3), 0);
    EXPECT_EQ(wrong_norms(blocks), 0);
  }
  ::close(fd);
}

// The kinds and lengths a later pass hands on are those the shaper gives
// for the lists as the file holds them then: kept from a whole pass, they are
// used again only for the lists that still have that shape, and a list that
// changed in place since is looked at afresh.
TEST(StreamedTraining, BinaryShapesFollowTheListsAsTheyAreNow) {
  TempDir dir;
  std::string path = dir.file("set.dat");
  write_file(path, text_set(2000, 300, 12, false, 3));
  path = as_binary(path, dir);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st;
  ASSERT_TRUE(fd >= 0 && ::fstat(fd, &st) == 0);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    tallow::BinaryFileBlocks blocks(fd, 0, st.st_size, path, threads, 4096);
    int32_t count = 0;
    ASSERT_FALSE(blocks.pass([&](const tallow::ExampleRecordsView &b, const auto &) {
      count += b.count;
      return true;
    }));
    const int32_t highest = blocks.highest_feature();
    std::vector<FeaturePair> weights(static_cast<std::size_t>(highest) + 1, FeaturePair{0, 0.0f});
    for (int32_t f = 1; f <= highest; ++f) weights[f - 1].feature = f;
    tallow::Perceptron shaper(weights.data(), highest, 1.0);
    // Examples whose kind or length differ from a fresh look, and the
    // pairs of the first example (its list as the pass had it).
    std::vector<FeaturePair> first;
    auto stale = [&] {
      int bad = 0;
      const std::optional<tallow::Error> failure = blocks.pass(
          [&](const tallow::ExampleRecordsView &b, const tallow::ExampleBlocks::Shapes &shapes) {
            EXPECT_TRUE(shapes.kinds != nullptr && shapes.lengths != nullptr);
            if (shapes.kinds == nullptr || shapes.lengths == nullptr) return false;
            if (b.docs[0].index == 0 && first.empty()) {
              for (const FeaturePair *q = b.docs[0].features; q->feature != 0; ++q)
                first.push_back(*q);
            }
            for (int32_t i = 0; i < b.count; ++i) {
              unsigned char kind;
              int32_t length;
              shaper.shape_list(b.docs[i], b.labels[i], kind, length);
              bad += kind != shapes.kinds[i] || length != shapes.lengths[i];
            }
            return true;
          },
          &shaper);
      EXPECT_FALSE(failure) << failure->what();
      return bad;
    };
    EXPECT_EQ(stale(), 0);  // made afresh
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(stale(), 0);  // kept
    // The first list, in place: its first feature beyond the weights.
    std::string head(200, '\0');
    ASSERT_GT(::pread(fd, head.data(), head.size(), 0), 0);
    const off_t lists = static_cast<off_t>(head.find('\n') + 1 + 4) + off_t{count} * 24;
    const int32_t beyond = highest + 7;
    ASSERT_EQ(::pwrite(fd, &beyond, sizeof beyond, lists), 4);
    EXPECT_EQ(stale(), 0);
    EXPECT_EQ(stale(), 0);
    // And back, for the next round.
    ASSERT_EQ(::pwrite(fd, &first[0].feature, 4, lists), 4);
    first.clear();
  }
  ::close(fd);
}

TEST(StreamedTraining, EmptySets) {
  TempDir dir;
  write_file(dir.file("empty.dat"), "");
  write_file(dir.file("empty.bin"), tallow_test::encode({}));
  for (bool binary : {false, true}) {
    const std::string path = dir.file(binary ? "empty.bin" : "empty.dat");
    const Outcome held = in_memory(path, 3, 2, tallow::ZeroBased::no, dir);
    ASSERT_FALSE(held.error) << held.error->what();
    const Outcome read = streamed(path, binary, 100, 3, 2, tallow::ZeroBased::no, dir);
    expect_same_run(held, read);
    EXPECT_EQ(read.figures.examples, 0);
  }
}

// ---- faults: the first in file order, as the read into memory names it ----

std::vector<Example> plain_set(int n) {
  std::vector<Example> set;
  for (int i = 0; i < n; ++i) {
    set.push_back(
        Example{i % 3 ? 1.0 : -1.0, i, 1.0, {{1 + i % 5, 0.5f}, {9 + i % 7, 1.0f}, {0, 0.0f}}});
  }
  return set;
}

struct FaultCase {
  const char *name;
  bool binary;
  // The file's bytes.
  std::string (*bytes)();
};

// set with its line `line` (from 1) replaced by text.
std::string text_with(int line, const std::string &text,
                      std::string set = text_set(2000, 100, 6, false, 3)) {
  std::size_t at = 0;
  for (int k = 1; k < line; ++k) at = set.find('\n', at) + 1;
  const std::size_t end = set.find('\n', at);
  return set.replace(at, end - at, text);
}

const FaultCase kFaults[] = {
    {"TextFeaturesOutOfOrder", false, [] { return text_with(1500, "+1 4:1 2:1"); }},
    {"TextBadLabel", false, [] { return text_with(1234, "x 1:1"); }},
    {"TextFeatureBeyondTheLimit", false, [] { return text_with(1700, "-1 100000000:1"); }},
    {"TextTwoFaultsTheFirstCounts", false,
     [] { return text_with(300, "+1 0:1", text_with(1900, "-1 3:1 3:2")); }},
    {"BinaryNoTerminator", true,
     [] {
       auto set = plain_set(3000);
       set[2100].list.back() = {4, 1.0f};
       return tallow_test::encode(set);
     }},
    {"BinaryPairCountBelowOne", true,
     [] {
       auto set = plain_set(3000);
       set[2500].list.clear();
       return tallow_test::encode(set);
     }},
    {"BinaryCutShort", true,
     [] {
       std::string b = tallow_test::encode(plain_set(3000));
       return b.substr(0, b.size() - 5);
     }},
    {"BinaryArraysCutShort", true,
     [] { return tallow_test::encode(plain_set(3000)).substr(0, 3000); }},
    {"BinaryBytesBehind", true, [] { return tallow_test::encode(plain_set(3000)) + "x"; }},
    {"BinaryNegativeCount", true,
     [] { return tallow_test::kBinaryExampleHeader + tallow_test::i32(-4); }},
    {"BinaryNaNValue", true,
     [] {
       auto set = plain_set(3000);
       set[2222].list[1].value = std::numeric_limits<float>::quiet_NaN();
       return tallow_test::encode(set);
     }},
    {"BinaryInfiniteLabel", true,
     [] {
       auto set = plain_set(3000);
       set[1999].label = -std::numeric_limits<double>::infinity();
       return tallow_test::encode(set);
     }},
    {"BinaryReadFaultBeforeTheValueFault", true,
     [] {
       // The value comes first in the file, the list without a terminator
       // later: the read's fault is the one reported, as the set is read
       // whole before its values are looked at.
       auto set = plain_set(3000);
       set[10].label = std::numeric_limits<double>::quiet_NaN();
       set[2800].list.back() = {4, 1.0f};
       return tallow_test::encode(set);
     }},
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, SameErrorAsTheReadIntoMemory) {
  const FaultCase &c = GetParam();
  TempDir dir;
  const std::string path = dir.file(c.binary ? "bad.bin" : "bad.dat");
  write_file(path, c.bytes());
  const Outcome held = in_memory(path, 3, 3, tallow::ZeroBased::no, dir);
  ASSERT_TRUE(held.error) << "the fixture has no fault";
  const Outcome read = streamed(path, c.binary, 1024, 3, 3, tallow::ZeroBased::no, dir);
  ASSERT_TRUE(read.error);
  expect_same_error(*held.error, *read.error);
}

INSTANTIATE_TEST_SUITE_P(Files, Faults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                           return std::string(info.param.name);
                         });

// ---- tallow_fit: the same report and model file, read either way ----

// This test program's own path.
std::string self_path() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

struct FitResult {
  tallow_test::RunResult run;
  std::string model;
};

FitResult fit(const std::string &setting, const std::string &input, const TempDir &dir,
              const std::string &limit = "") {
  const std::string model = dir.file("fit-" + setting + ".mod");
  FitResult r;
  r.run = run_shell("TALLOW_STREAMING=" + setting + " " + limit +
                    shell_quoted(tallow_test::program_path("tallow_fit")) + " " + input + " " +
                    shell_quoted(model) + " 5");
  r.model = read_file(model);
  return r;
}

TEST(StreamedTraining, TallowFitWritesTheSameBytes) {
  TempDir dir;
  const std::string text = dir.file("set.dat");
  write_file(text, text_set(4000, 500, 10, false, 5));
  const std::string binary = as_binary(text, dir);
  ASSERT_EQ(
      run_shell("gzip -c " + shell_quoted(text) + " > " + shell_quoted(dir.file("set.gz"))).status,
      0);
  const std::vector<std::string> inputs = {shell_quoted(text), shell_quoted(binary),
                                           shell_quoted(dir.file("set.gz")),
                                           "<(cat " + shell_quoted(text) + ")"};
  const FitResult file = fit("never", shell_quoted(text), dir);
  for (const std::string &input : inputs) {
    SCOPED_TRACE(input);
    const FitResult held = fit("never", input, dir);
    // The text however it comes (nothing of a pipe is lost to the look at
    // whether to stream it).
    if (input.find(".bin") == std::string::npos) EXPECT_EQ(held.model, file.model);
    const FitResult read = fit("always", input, dir);
    EXPECT_EQ(held.run.status, 0) << held.run.err;
    EXPECT_EQ(read.run.status, held.run.status);
    EXPECT_EQ(read.run.out, held.run.out);
    EXPECT_EQ(read.run.err, held.run.err);
    EXPECT_EQ(read.model, held.model);
    EXPECT_FALSE(held.model.empty());
  }
}

TEST(StreamedTraining, TallowFitReportsAFaultAndWritesNoModel) {
  TempDir dir;
  const std::string path = dir.file("bad.dat");
  write_file(path, text_with(1800, "+1 2:1 2:1"));
  const FitResult held = fit("never", shell_quoted(path), dir);
  const FitResult read = fit("always", shell_quoted(path), dir);
  EXPECT_NE(held.run.status, 0);
  EXPECT_EQ(read.run.status, held.run.status);
  EXPECT_EQ(read.run.out, held.run.out);
  EXPECT_EQ(read.run.err, held.run.err);
  EXPECT_TRUE(read.model.empty());
}

// Under a cap on its address space that the set read into memory does not
// fit in, tallow_fit reads it block by block by itself and writes what an
// unlimited run writes.
TEST(StreamedTraining, TallowFitStreamsASetLargerThanItsAddressSpace) {
  if (tallow_test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves more than the cap";
  TempDir dir;
  const std::string path = dir.file("big.dat");
  write_file(path, text_set(60000, 2000, 30, false, 9));
  const std::string cap = "TALLOW_THREADS=2 prlimit --as=" + std::to_string(16 << 20) + " ";
  const FitResult unlimited = fit("never", shell_quoted(path), dir);
  ASSERT_EQ(unlimited.run.status, 0) << unlimited.run.err;
  const FitResult held = fit("never", shell_quoted(path), dir, cap);
  EXPECT_NE(held.run.status, 0) << "the set fits in the cap: the test shows nothing";
  const FitResult capped = fit("automatic", shell_quoted(path), dir, cap);
  EXPECT_EQ(capped.run.status, 0) << capped.run.err;
  EXPECT_EQ(capped.run.out, unlimited.run.out);
  EXPECT_EQ(capped.model, unlimited.model);
}

// Under caps on its address space from about the set's size to twice it,
// where the set's size says it fits but the reading threads' stacks, the
// read's own arrays and the program's mappings may leave it no room after
// all, every automatic run trains and gives what an unlimited run gives:
// tallow_fit, and train_file from the library.
TEST(StreamedTraining, EveryCapAboveTheSetTrainsTheSameBytes) {
  if (tallow_test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves more than the cap";
  TempDir dir;
  const std::string text = dir.file("big.dat");
  write_file(text, text_set(60000, 2000, 60, false, 9));
  const std::string path = as_binary(text, dir);
  const uint64_t size = static_cast<uint64_t>(read_file(path).size());
  const FitResult unlimited = fit("never", shell_quoted(path), dir);
  ASSERT_EQ(unlimited.run.status, 0) << unlimited.run.err;
  constexpr uint64_t kMiB = uint64_t(1) << 20;
  for (uint64_t cap = size / 4 * 5; cap <= 2 * size + 8 * kMiB; cap += kMiB / 2) {
    SCOPED_TRACE("tallow_fit under a cap of " + std::to_string(cap));
    std::remove(dir.file("fit-automatic.mod").c_str());
    const FitResult capped =
        fit("automatic", shell_quoted(path), dir, "prlimit --as=" + std::to_string(cap) + " ");
    EXPECT_EQ(capped.run.status, 0) << capped.run.err;
    EXPECT_EQ(capped.run.out, unlimited.run.out);
    EXPECT_TRUE(capped.model == unlimited.model);
  }
  // train_file in a process of its own (this program, running only the
  // test below), whose heap holds nothing freed that could lend it room.
  auto train_file_under = [&](const std::string &limit) {
    return run_shell("TALLOW_TEST_TRAIN_FILE=" + shell_quoted(path) + " " + limit +
                     shell_quoted(self_path()) +
                     " --gtest_also_run_disabled_tests"
                     " --gtest_filter=StreamedTraining.DISABLED_TrainFileOfTheEnvironment");
  };
  // The line of figures that the run printed, "" for none.
  auto figures_of = [](const std::string &out) {
    const std::size_t at = out.find("\nfigures ");
    return at == std::string::npos ? std::string()
                                   : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  };
  const tallow_test::RunResult free_run = train_file_under("");
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  const std::string figures = figures_of(free_run.out);
  ASSERT_FALSE(figures.empty()) << free_run.out;
  for (uint64_t cap = size / 4 * 5; cap <= 2 * size + 8 * kMiB; cap += kMiB / 2) {
    SCOPED_TRACE("train_file under a cap of " + std::to_string(cap));
    const tallow_test::RunResult capped =
        train_file_under("prlimit --as=" + std::to_string(cap) + " ");
    EXPECT_EQ(capped.status, 0) << capped.out.substr(capped.out.find("refused"), 200);
    EXPECT_EQ(figures_of(capped.out), figures);
  }
}

// With every core asked for and a cap far below what a piece in flight on
// each of them takes, a text set trains from its file, a pipe and a gzip
// stream, and converts to the binary form, on as few threads as the cap
// leaves room for: the same bytes as without the cap.
TEST(StreamedTraining, ATightCapReadsTextOnFewerThreads) {
  if (tallow_test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves more than the cap";
  TempDir dir;
  const std::string text = dir.file("set.dat");
  write_file(text, text_set(60000, 2000, 60, false, 11));
  ASSERT_EQ(
      run_shell("gzip -c " + shell_quoted(text) + " > " + shell_quoted(dir.file("set.gz"))).status,
      0);
  const std::string cap = "TALLOW_THREADS=16 prlimit --as=" + std::to_string(64 << 20) + " ";
  const FitResult unlimited = fit("automatic", shell_quoted(text), dir);
  ASSERT_EQ(unlimited.run.status, 0) << unlimited.run.err;
  for (const std::string &input : {shell_quoted(text), "<(cat " + shell_quoted(text) + ")",
                                   shell_quoted(dir.file("set.gz"))}) {
    SCOPED_TRACE(input);
    std::remove(dir.file("fit-automatic.mod").c_str());
    const FitResult capped = fit("automatic", input, dir, cap);
    EXPECT_EQ(capped.run.status, 0) << capped.run.err;
    EXPECT_EQ(capped.run.out, unlimited.run.out);
    EXPECT_TRUE(capped.model == unlimited.model);
  }
  const std::string convert =
      shell_quoted(tallow_test::program_path("tallow_convert")) + " " + shell_quoted(text) + " ";
  ASSERT_EQ(run_shell(convert + shell_quoted(dir.file("free.bin"))).status, 0);
  const tallow_test::RunResult capped =
      run_shell(cap + convert + shell_quoted(dir.file("capped.bin")));
  EXPECT_EQ(capped.status, 0) << capped.err;
  EXPECT_TRUE(read_file(dir.file("capped.bin")) == read_file(dir.file("free.bin")));
}

// Run by the test above in a process of its own: trains on the file that
// TALLOW_TEST_TRAIN_FILE names and prints its figures, the weights as a
// hash of their bits, on the first line.
TEST(StreamedTraining, DISABLED_TrainFileOfTheEnvironment) {
  const char *path = std::getenv("TALLOW_TEST_TRAIN_FILE");
  ASSERT_NE(path, nullptr);
  const tallow::Result<tallow::Training> t = tallow::train_file(path, 5);
  if (!t.ok()) {
    std::printf("\nrefused: %s\n", t.error().message.c_str());
    FAIL();
  }
  uint64_t hash = 14695981039346656037ULL;
  for (float w : t->weights) {
    uint32_t bits;
    std::memcpy(&bits, &w, sizeof bits);
    hash = (hash ^ bits) * 1099511628211ULL;
  }
  std::printf("\nfigures %d %a %d %016llx\n", t->errors, t->bias, t->passes_run,
              static_cast<unsigned long long>(hash));
}

}  // namespace

namespace {

// A gzip stream cut short: the copy ends with the input's fault, which the
// run reports as the read into memory does.
TEST(StreamedTraining, TallowFitReportsACutGzipStream) {
  TempDir dir;
  const std::string text = dir.file("set.dat");
  write_file(text, text_set(3000, 200, 8, false, 13));
  for (const std::string &set : {text, as_binary(text, dir)}) {
    SCOPED_TRACE(set);
    ASSERT_EQ(run_shell("gzip -c " + shell_quoted(set) + " | head -c 9000 > " +
                        shell_quoted(dir.file("cut.gz")))
                  .status,
              0);
    const FitResult held = fit("never", shell_quoted(dir.file("cut.gz")), dir);
    const FitResult read = fit("always", shell_quoted(dir.file("cut.gz")), dir);
    EXPECT_NE(held.run.status, 0);
    EXPECT_EQ(read.run.status, held.run.status);
    EXPECT_EQ(read.run.out, held.run.out);
    EXPECT_EQ(read.run.err, held.run.err);
    EXPECT_TRUE(read.model.empty());
  }
}

// The files a pipe's set is written to lie in TMPDIR without a name:
// nothing is left there while the run goes on, nor after it is ended by
// SIGTERM. The set spans several of the reader's pieces, so that some of
// it has been written when it is looked at.
TEST(StreamedTraining, TheCopyOfAPipeLeavesNothingBehind) {
  TempDir dir;
  const std::string text = dir.file("set.dat");
  write_file(text, text_set(30000, 2000, 30, false, 17));
  ASSERT_GT(read_file(text).size(), std::size_t(3) << 20);
  const std::string tmp = dir.file("tmp");
  ASSERT_EQ(run_shell("mkdir " + shell_quoted(tmp)).status, 0);
  // The pipe stays open after the set, so the run is still copying when it
  // is looked at and ended; a copy open in TMPDIR shows among its descriptors.
  const std::string fifo = dir.file("pipe");
  const std::string script =
      "mkfifo " + shell_quoted(fifo) + "\n(cat " + shell_quoted(text) + "; exec sleep 20) > " +
      shell_quoted(fifo) + " & feeder=$!\nTMPDIR=" + shell_quoted(tmp) +
      " TALLOW_STREAMING=always " + shell_quoted(tallow_test::program_path("tallow_fit")) + " " +
      shell_quoted(fifo) + " " + shell_quoted(dir.file("m.mod")) +
      " 3 >/dev/null 2>&1 & pid=$!\n"
      "for i in $(seq 200); do ls -l /proc/$pid/fd 2>/dev/null | grep -q " +
      shell_quoted(tmp) +
      " && break; sleep 0.05; done\n"
      "test $(ls -l /proc/$pid/fd | grep -c " +
      shell_quoted(tmp) +
      ") -gt 0 && echo open\n"
      "ls -A " +
      shell_quoted(tmp) +
      " | wc -l\n"
      "kill -TERM $pid; wait $pid; echo status $?\n"
      "kill $feeder; ls -A " +
      shell_quoted(tmp) + " | wc -l\n";
  const tallow_test::RunResult r = run_shell(script);
  EXPECT_EQ(r.out, "open\n0\nstatus 143\n0\n") << r.err;
}

}  // namespace

namespace {

// ---- inputs that can't be read twice: held where they fit, else trained
// ---- from a binary example file of their own

// The ways a set reaches tallow_fit without being readable twice.
std::vector<std::string> once_inputs(const std::string &text, const std::string &binary,
                                     const TempDir &dir) {
  const std::string gz = dir.file("text.gz"), bgz = dir.file("binary.gz");
  EXPECT_EQ(run_shell("gzip -c " + shell_quoted(text) + " > " + shell_quoted(gz)).status, 0);
  EXPECT_EQ(run_shell("gzip -c " + shell_quoted(binary) + " > " + shell_quoted(bgz)).status, 0);
  return {"<(cat " + shell_quoted(text) + ")", shell_quoted(gz),
          "<(cat " + shell_quoted(binary) + ")", shell_quoted(bgz)};
}

void expect_same_fit(const FitResult &got, const FitResult &want) {
  EXPECT_EQ(got.run.status, want.run.status) << got.run.err;
  EXPECT_EQ(got.run.out, want.run.out);
  EXPECT_EQ(got.run.err, want.run.err);
  EXPECT_EQ(got.model, want.model);
}

// Held in memory (automatic) or converted to a binary file first (always),
// a pipe or gzip input gives the report and model of the plain file read
// into memory.
TEST(OnceInputs, SameBytesHeldOrConverted) {
  TempDir dir;
  const std::string text = dir.file("set.dat");
  write_file(text, text_set(5000, 600, 10, false, 21));
  const std::string binary = as_binary(text, dir);
  const FitResult want = fit("never", shell_quoted(text), dir);
  ASSERT_EQ(want.run.status, 0) << want.run.err;
  ASSERT_FALSE(want.model.empty());
  for (const std::string &input : once_inputs(text, binary, dir)) {
    for (const char *setting : {"automatic", "always"}) {
      SCOPED_TRACE(input + " " + setting);
      expect_same_fit(fit(setting, input, dir), want);
    }
  }
}

// Lines that start from feature 0 are read one higher, held or converted.
TEST(OnceInputs, ZeroBasedSetsTrainedFromAPathAgree) {
  TempDir dir;
  const std::string path = dir.file("zero.dat");
  for (int first : {0, 1}) {
    SCOPED_TRACE(first);
    write_file(path, text_set(3000, 200, 8, false, 23, first));
    ASSERT_EQ(
        run_shell("gzip -c " + shell_quoted(path) + " > " + shell_quoted(path + ".gz")).status, 0);
    for (tallow::ZeroBased zb : {tallow::ZeroBased::yes, tallow::ZeroBased::automatic}) {
      tallow::Options options;
      options.zero_based = zb;
      tallow::TrainingOptions never, streaming;
      never.streaming = tallow::TrainingOptions::Streaming::never;
      never.name = streaming.name = "set";
      const tallow::Result<tallow::Training> want = tallow::train_file(path, 4, options, never);
      ASSERT_TRUE(want.ok()) << want.error().what();
      for (auto how : {tallow::TrainingOptions::Streaming::automatic,
                       tallow::TrainingOptions::Streaming::always}) {
        streaming.streaming = how;
        const tallow::Result<tallow::Training> got =
            tallow::train_file(path + ".gz", 4, options, streaming);
        ASSERT_TRUE(got.ok()) << got.error().what();
        EXPECT_EQ(got->examples, want->examples);
        EXPECT_EQ(tallow_test::bits(got->radius), tallow_test::bits(want->radius));
        EXPECT_EQ(got->errors, want->errors);
        EXPECT_EQ(got->weights, want->weights);
        EXPECT_EQ(tallow_test::bits(got->bias), tallow_test::bits(want->bias));
      }
    }
  }
}

// Under a cap on its address space that the piped set does not fit in,
// tallow_fit trains it from a binary file of its own instead of failing.
TEST(OnceInputs, APipedSetLargerThanItsAddressSpaceIsStreamed) {
  if (tallow_test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves more than the cap";
  TempDir dir;
  const std::string path = dir.file("big.dat");
  write_file(path, text_set(70000, 3000, 30, false, 29));
  const std::string gz = dir.file("big.gz");
  ASSERT_EQ(run_shell("gzip -1 -c " + shell_quoted(path) + " > " + shell_quoted(gz)).status, 0);
  const std::string cap = "TALLOW_THREADS=1 prlimit --as=" + std::to_string(28 << 20) + " ";
  const FitResult want = fit("never", shell_quoted(path), dir);
  ASSERT_EQ(want.run.status, 0) << want.run.err;
  for (const std::string &input : {"<(cat " + shell_quoted(path) + ")", shell_quoted(gz)}) {
    SCOPED_TRACE(input);
    const FitResult held = fit("never", input, dir, cap);
    EXPECT_NE(held.run.status, 0) << "the set fits in the cap: the test shows nothing";
    expect_same_fit(fit("automatic", input, dir, cap), want);
  }
}

// The same for a binary set, which its first bytes tell is too large: it
// is copied as it is and read block by block.
TEST(OnceInputs, APipedBinarySetLargerThanItsAddressSpaceIsStreamed) {
  if (tallow_test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves more than the cap";
  TempDir dir;
  const std::string path = dir.file("big.bin");
  write_file(path, tallow_test::encode(plain_set(400000)));
  const std::string cap = "TALLOW_THREADS=1 prlimit --as=" + std::to_string(28 << 20) + " ";
  const FitResult want = fit("never", shell_quoted(path), dir);
  ASSERT_EQ(want.run.status, 0) << want.run.err;
  const std::string input = "<(cat " + shell_quoted(path) + ")";
  EXPECT_NE(fit("never", input, dir, cap).run.status, 0)
      << "the set fits in the cap: the test shows nothing";
  expect_same_fit(fit("automatic", input, dir, cap), want);
}

// A fault in the middle of a piped text, behind the part already spooled:
// the first in file order, reported as the read into memory reports it, and
// no model is written.
TEST(OnceInputs, AFaultInTheMiddleOfAPipedText) {
  TempDir dir;
  const std::string path = dir.file("bad.dat");
  write_file(path, text_with(1400, "-1 7:1 x", text_with(1900, "+1 3:1 2:1")));
  ASSERT_EQ(run_shell("gzip -c " + shell_quoted(path) + " > " + shell_quoted(path + ".gz")).status,
            0);
  const FitResult want = fit("never", shell_quoted(path), dir);
  ASSERT_NE(want.run.status, 0);
  ASSERT_NE(want.run.out.find("7:1 x"), std::string::npos) << want.run.out;
  for (const std::string &input :
       {"<(cat " + shell_quoted(path) + ")", shell_quoted(path + ".gz")}) {
    for (const char *setting : {"automatic", "always"}) {
      SCOPED_TRACE(input + " " + setting);
      const FitResult got = fit(setting, input, dir);
      expect_same_fit(got, want);
      EXPECT_TRUE(got.model.empty());
    }
  }
}

// The binary file a piped set is trained from is gone once the run ends,
// whether it went through or failed.
TEST(OnceInputs, NothingIsLeftInTheTemporaryDirectory) {
  TempDir dir;
  const std::string text = dir.file("set.dat");
  write_file(text, text_set(20000, 500, 10, false, 31));
  const std::string bad = dir.file("bad.dat");
  write_file(bad, text_with(15000, "+1 1:1 1:1", text_set(20000, 500, 10, false, 31)));
  const std::string tmp = dir.file("tmp");
  ASSERT_EQ(run_shell("mkdir " + shell_quoted(tmp)).status, 0);
  for (const std::string &set : {text, bad, as_binary(text, dir)}) {
    SCOPED_TRACE(set);
    const std::string run = "TMPDIR=" + shell_quoted(tmp) + " TALLOW_STREAMING=always " +
                            shell_quoted(tallow_test::program_path("tallow_fit")) + " <(cat " +
                            shell_quoted(set) + ") " + shell_quoted(dir.file("m.mod")) +
                            " 2 >/dev/null 2>&1; echo $?; ls -A " + shell_quoted(tmp) + " | wc -l";
    EXPECT_EQ(run_shell(run).out, std::string(set == bad ? "1" : "0") + "\n0\n");
  }
}

}  // namespace

namespace {

// A gzip text cut short behind a fault: the read into memory meets the cut
// in the piece that holds the fault, and reports the cut; so must the
// conversion, whose pieces are the read's.
TEST(OnceInputs, ACutGzipTextReportsWhatTheReadIntoMemoryDoes) {
  TempDir dir;
  std::string set = text_set(30000, 400, 10, false, 37);
  ASSERT_GT(set.size(), std::size_t(1) << 20);
  const std::size_t fault_at = set.find('\n', 300000) + 1;
  set.insert(fault_at, "+1 5:1 5:2\n");
  const std::string path = dir.file("set.dat");
  write_file(path, set);
  const std::string gz = dir.file("cut.gz");
  ASSERT_EQ(run_shell("head -c 900000 " + shell_quoted(path) + " | gzip -c | head -c -20 > " +
                      shell_quoted(gz))
                .status,
            0);
  const FitResult want = fit("never", shell_quoted(gz), dir);
  ASSERT_NE(want.run.status, 0);
  for (const char *setting : {"automatic", "always"}) {
    SCOPED_TRACE(setting);
    expect_same_fit(fit(setting, shell_quoted(gz), dir), want);
  }
}

}  // namespace

namespace {

// A set that fits needs no file of its own: with no temporary directory to
// make one in, a pipe or gzip input that fits still trains, as it did.
TEST(OnceInputs, ASetThatFitsNeedsNoTemporaryDirectory) {
  TempDir dir;
  const std::string text = dir.file("set.dat");
  write_file(text, text_set(3000, 300, 8, false, 41));
  const std::string binary = as_binary(text, dir);
  const FitResult want = fit("never", shell_quoted(text), dir);
  ASSERT_EQ(want.run.status, 0) << want.run.err;
  for (const std::string &input : once_inputs(text, binary, dir)) {
    SCOPED_TRACE(input);
    expect_same_fit(fit("automatic", input, dir, "TMPDIR=" + shell_quoted(dir.file("none")) + " "),
                    want);
  }
}

}  // namespace
