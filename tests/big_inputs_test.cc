// Inputs at the sizes users meet: one text line of about 100 MB, millions
// of tiny lines, a model with a million support vectors, and binary files
// whose counts stand at the int32 limits while the file holds a few bytes.
// The first three must come back whole; the last must end with the clear
// message at once, without reaching for the memory the counts announce (the
// programs run here with a cap on what they may allocate).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "example_line.h"
#include "fileio.h"
#include "number_scan.h"
#include "pair_scan.h"
#include "test_support.h"

namespace {

using tallow_test::kAddressSanitizer;
using tallow_test::read_file;
using tallow_test::run_shell;
using tallow_test::RunResult;
using tallow_test::shell_quoted;
using tallow_test::TempDir;
using tallow_test::write_file;

struct ExampleSet {
  Document *docs = nullptr;
  double *labels = nullptr;
  int32_t highest = 0, count = 0;
};

ExampleSet read_examples(const std::string &path) {
  ExampleSet s;
  ORVL_read_documents(path.c_str(), &s.docs, &s.labels, &s.highest, &s.count);
  return s;
}

TEST(BigTextExamples, OneLineOfAHundredMegabytes) {
  constexpr int32_t kPairs = 9'500'000;  // " 1234567:0.5" and shorter: about 103 MB
  std::string line = "+1";
  line.reserve(std::size_t(110) << 20);
  for (int32_t f = 1; f <= kPairs; ++f) {
    line += ' ';
    line += std::to_string(f);
    line += f % 2 ? ":0.5" : ":-2";
  }
  line += '\n';
  ASSERT_GT(line.size(), std::size_t(100) << 20);
  TempDir dir;
  write_file(dir.file("big.dat"), line);
  line = std::string();

  const ExampleSet s = read_examples(dir.file("big.dat"));
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.highest, kPairs);
  EXPECT_EQ(s.labels[0], 1.0);
  const FeaturePair *p = s.docs[0].features;
  int32_t wrong = 0;
  for (int32_t f = 1; f <= kPairs; ++f, ++p) {
    if (p->feature != f || p->value != (f % 2 ? 0.5f : -2.0f)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(p->feature, 0);
  // 4.75 million values of 0.5 and of -2: the squares add up exactly.
  EXPECT_EQ(s.docs[0].norm_sq, 4'750'000 * 0.25 + 4'750'000 * 4.0);
}

TEST(BigTextExamples, MillionsOfTinyLines) {
  constexpr int32_t kLines = 4'000'000;
  std::string text;
  text.reserve(std::size_t(kLines) * 8);
  for (int32_t i = 0; i < kLines; ++i) {
    if (i % 1000 == 0) text += "# a comment line takes no position\n";
    text += i % 2 ? "-1\n" : "+1 1:1\n";
  }
  TempDir dir;
  write_file(dir.file("tiny.dat"), text);
  text = std::string();

  const ExampleSet s = read_examples(dir.file("tiny.dat"));
  ASSERT_EQ(s.count, kLines);
  EXPECT_EQ(s.highest, 1);
  int32_t wrong = 0;
  for (int32_t i = 0; i < kLines; ++i) {
    const Document &d = s.docs[i];
    const bool odd = i % 2;
    if (d.index != i || s.labels[i] != (odd ? -1.0 : 1.0) ||
        d.features[0].feature != (odd ? 0 : 1) || (!odd && d.features[1].feature != 0) ||
        d.norm_sq != (odd ? 0.0 : 1.0)) {
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(BigModel, AMillionSupportVectorsInBothForms) {
  constexpr int32_t kVectors = 1'000'000;
  // Written as the text writer writes it, so that writing it again must
  // give the same bytes.
  std::string text =
      "Orvalinde Version V5.00\n0 # kernel type\n1 # kernel parameter -d \n"
      "1 # kernel parameter -g \n0 # kernel parameter -s \n0 # kernel parameter -r \n"
      "empty# kernel parameter -u \n1000 # highest feature index \n"
      "5000000 # number of training documents \n";
  text += std::to_string(kVectors + 1) + " # number of support vectors plus 1 \n";
  text +=
      "0.25 # negative of threshold b (i.e. -b), each following line is a SV (starting with "
      "alpha*y)\n";
  for (int32_t i = 1; i <= kVectors; ++i) {
    text += i % 2 ? "0.5 " : "-1.5 ";
    text += std::to_string(i % 1000 + 1) + ":2 ";
    if (i % 3 == 0) text += "1000:0.125 ";
    text += '\n';
  }
  TempDir dir;
  write_file(dir.file("big.mod"), text);

  auto check = [&](const Model &m) {
    ASSERT_EQ(m.sv_count, kVectors + 1);
    EXPECT_EQ(m.b, 0.25);
    EXPECT_EQ(m.doc_count, 5'000'000);
    int32_t wrong = 0;
    for (int32_t i = 1; i <= kVectors; ++i) {
      const Document *d = m.support_vectors[i];
      const FeaturePair *p = d->features;
      const bool third = i % 3 == 0;
      if (m.alphas[i] != (i % 2 ? 0.5 : -1.5) || d->index != -1 || p[0].feature != i % 1000 + 1 ||
          p[0].value != 2.0f || (third && (p[1].feature != 1000 || p[1].value != 0.125f)) ||
          p[third ? 2 : 1].feature != 0 || d->norm_sq != (third ? 4.015625 : 4.0)) {
        ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
  };

  Model text_model{};
  EXPECT_EQ(ORVL_read_model(dir.file("big.mod").c_str(), &text_model), 0);
  check(text_model);
  ORVL_write_model(dir.file("again.mod").c_str(), &text_model, 0);
  EXPECT_TRUE(read_file(dir.file("again.mod")) == text);  // not printed: 14 MB

  ORVL_write_model(dir.file("big.bmod").c_str(), &text_model, 1);
  Model binary_model{};
  EXPECT_EQ(ORVL_read_model(dir.file("big.bmod").c_str(), &binary_model), 1);
  check(binary_model);
}

// ---- items longer than int32 can count ----------------------------------------

// head, then `repeats` times the same mebibyte of `fill`, then tail, as one
// run of memory that costs only a few mebibytes: the same pages mapped again
// and again.
class LongRun {
 public:
  LongRun(const std::string &head, char fill, std::size_t repeats, const std::string &tail) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t piece = std::size_t(1) << 20;
    const std::size_t head_room = (head.size() + page - 1) / page * page;
    const std::size_t tail_room = (tail.size() + page - 1) / page * page;
    size_ = head_room + repeats * piece + tail_room;
    void *base =
        mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char *>(base);
    // The head ends right where the fill begins, the tail begins right after it.
    std::string head_page(head_room - head.size(), fill);
    head_page += head;
    std::string tail_page = tail + std::string(tail_room - tail.size(), '\0');
    const int fill_fd = filled_fd(std::string(piece, fill));
    const int head_fd = filled_fd(head_page), tail_fd = filled_fd(tail_page);
    bool ok = fill_fd >= 0 && head_fd >= 0 && tail_fd >= 0 && place(head_fd, 0, head_room);
    for (std::size_t i = 0; ok && i < repeats; ++i)
      ok = place(fill_fd, head_room + i * piece, piece);
    ok = ok && place(tail_fd, head_room + repeats * piece, tail_room);
    for (int fd : {fill_fd, head_fd, tail_fd}) {
      if (fd >= 0) close(fd);
    }
    if (ok) {
      begin_ = base_ + head_room - head.size();
      end_ = base_ + head_room + repeats * piece + tail.size();
    }
  }
  ~LongRun() {
    if (base_) munmap(base_, size_);
  }
  const char *begin() const { return begin_; }
  const char *end() const { return end_; }

 private:
  static int filled_fd(const std::string &bytes) {
    FILE *f = tmpfile();
    if (!f) return -1;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fflush(f) == 0;
    const int fd = ok ? dup(fileno(f)) : -1;
    fclose(f);
    return fd;
  }
  bool place(int fd, std::size_t at, std::size_t n) {
    return n == 0 || mmap(base_ + at, n, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == base_ + at;
  }

  char *base_ = nullptr;
  std::size_t size_ = 0;
  const char *begin_ = nullptr, *end_ = nullptr;
};

// 2^31 zeros and more: every count of digits would pass the int32 range.
constexpr std::size_t kMebibytesBeyondInt32 = 2048;

TEST(LongItems, NumbersOfMoreThanTwoBillionDigits) {
  const LongRun label("", '0', kMebibytesBeyondInt32, "5");
  if (!label.begin()) GTEST_SKIP() << "no room to map 2 GiB";
  ASSERT_GT(static_cast<uint64_t>(label.end() - label.begin()), uint64_t(INT32_MAX));
  tallow::RealScan real;
  ASSERT_TRUE(tallow::scan_real(label.begin(), label.end(), real));
  EXPECT_EQ(real.value, 5.0);
  EXPECT_EQ(real.end, label.end());

  // A feature number of that many digits: no fast path takes it, the line
  // parser reads it whole.
  const LongRun line("+1 ", '0', kMebibytesBeyondInt32, "7:0.5 9:1\n");
  if (!line.begin()) GTEST_SKIP() << "no room to map 2 GiB";
  int64_t feature;
  double value;
  const char *after = nullptr;
  EXPECT_FALSE(tallow::scan_pair(line.begin() + 3, line.end(), feature, value, after));
  FeaturePair pairs[3];
  tallow::ParsedLine parsed;
  ASSERT_TRUE(tallow::parse_example_line(line.begin(), line.end(), pairs, 2, parsed));
  EXPECT_EQ(parsed.label, 1.0);
  ASSERT_EQ(parsed.pairs, 2);
  EXPECT_EQ(pairs[0].feature, 7);
  EXPECT_EQ(pairs[0].value, 0.5f);
  EXPECT_EQ(pairs[1].feature, 9);
  EXPECT_EQ(pairs[2].feature, 0);
}

// ---- counts at the limits ------------------------------------------------------

std::string le32(int32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}
std::string le64(double v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

const std::string kExampleHeader = "ORVL Binary Version V5.00\n";
const std::string kModelHeader = "Orvalinde Version V5.00-binary\n";

// A binary model body up to and including b, with sv_count s.
std::string model_start(int32_t s) {
  std::string kernel(84, '\0');
  return kModelHeader + kernel + le32(3) + le32(10) + le32(s) + le64(0.5);
}

struct Hostile {
  const char *name;
  std::string bytes;
  const char *says;  // what the message says is wrong
};

const Hostile kHostile[] = {
    {"ExampleCountAtTheLimit", kExampleHeader + le32(INT32_MAX), "ends before"},
    {"ExampleCountAtTheLimitWithSomeData",
     kExampleHeader + le32(INT32_MAX) + std::string(4000, '\1'), "ends before"},
    {"PairCountAtTheLimit",
     kExampleHeader + le32(1) + le32(INT32_MAX) + le64(1.0) + le32(0) + le64(1.0) +
         std::string(8, '\0'),
     "ends before"},
    {"PairCountsAddingUpBeyondTheLimit",
     kExampleHeader + le32(3) + le32(INT32_MAX) + le32(INT32_MAX) + le32(INT32_MAX) +
         std::string(60, '\0'),
     "ends before"},
    {"ExampleCountAtTheLowerLimit", kExampleHeader + le32(INT32_MIN), "negative"},
    {"PairCountAtTheLowerLimit",
     kExampleHeader + le32(1) + le32(INT32_MIN) + le64(1.0) + le32(0) + le64(1.0), "below 1"},
    {"SupportVectorCountAtTheLimit", model_start(INT32_MAX) + std::string(64, '\0'), "ends before"},
    {"ModelPairCountAtTheLimit",
     model_start(2) + le64(0.0) + le64(1.0) + le32(INT32_MAX) + le64(1.0) + std::string(8, '\0'),
     "ends before"},
    {"SupportVectorCountAtTheLowerLimit", model_start(INT32_MIN), "below 1"},
};
void PrintTo(const Hostile &h, std::ostream *os) { *os << h.name; }

// Runs a shell command with allocations capped at about a gigabyte: by the
// address space where that works, by the sanitizer's own cap where the
// sanitizer needs the address space for itself. Either way an attempt to
// allocate what the counts announce ends in "Out of memory!", not in the
// message looked for.
RunResult run_capped(const std::string &command) {
  std::string prefix =
      "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=1024:"
      "allocator_may_return_null=1\"; ";
  if (!kAddressSanitizer) prefix += "ulimit -v 2097152; ";
  return run_shell(prefix + command);
}

class HostileCountTest : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileCountTest, ClearMessageWithoutTheMemory) {
  TempDir dir;
  const std::string path = dir.file("hostile");
  write_file(path, GetParam().bytes);
  const std::string convert = shell_quoted(tallow_test::program_path("tallow_convert"));
  // From the file, whose size bounds every count ...
  RunResult r =
      run_capped(convert + " " + shell_quoted(path) + " " + shell_quoted(dir.file("out")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(path + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Out of memory"), std::string::npos) << r.err;
  // ... and from a pipe, where the arrays grow as the bytes arrive. The
  // converter takes a pipe for an example file, so models are left out.
  if (GetParam().bytes.compare(0, kExampleHeader.size(), kExampleHeader) == 0) {
    r = run_capped("cat " + shell_quoted(path) + " | " + convert + " /dev/stdin " +
                   shell_quoted(dir.file("out")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("/dev/stdin: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileCountTest, ::testing::ValuesIn(kHostile),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HostileTextModel, SupportVectorCountAtTheLimitIsNamed) {
  TempDir dir;
  const std::string path = dir.file("hostile.mod");
  write_file(path, "Orvalinde Version V5.00\n0\n1\n1\n0\n0\nempty#\n3\n4\n2147483647\n0\n1 1:1 \n");
  const RunResult r = run_capped(shell_quoted(tallow_test::program_path("tallow_convert")) + " " +
                                 shell_quoted(path) + " " + shell_quoted(dir.file("out")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(path + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("Out of memory"), std::string::npos) << r.err;
}

}  // namespace
