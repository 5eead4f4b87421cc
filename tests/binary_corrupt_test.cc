// Binary example and model files that do not hold what their counts say:
// cut short at every offset, negative or zero counts, lists without their
// terminator, and huge counts in tiny files, from regular files and pipes.
// Each must end the reading process with a message that names the file and
// exit status 1: no crash, no signal, no huge allocation.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fileio.h"
#include "records.h"
#include "test_support.h"

namespace {

using tallow_test::kAddressSanitizer;
using tallow_test::program_path;
using tallow_test::run_shell;
using tallow_test::RunResult;
using tallow_test::shell_quoted;
using tallow_test::TempDir;
using tallow_test::write_file;

using tallow_test::f32;
using tallow_test::f64;
using tallow_test::i32;
using tallow_test::le;

using tallow_test::regex_escape;

std::string starts_with(const std::string &text) {
  std::string out = "^";
  out += regex_escape(text);
  return out;
}

// A pattern for standard error that begins with "<path>: " and says more.
std::string names_file(const std::string &path) {
  std::string out = starts_with(path);
  out += ": .";
  return out;
}

// Under a 4 GB address-space limit a huge allocation fails (and shows as
// "Out of memory!"); the sanitizers need more address space than that.
std::string limit_prefix() { return kAddressSanitizer ? "" : "ulimit -v 4000000; "; }

void limit_address_space() {
  if (kAddressSanitizer) return;
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = 4000000000ull;
  setrlimit(RLIMIT_AS, &limit);
}

// ---- example files, read by the trainer ----

const std::string kExampleHeader = "ORVL Binary Version V5.00\n";

// Header, count, pair counts, labels, qids, costs, lists: the set of two
// examples, the first with the pairs (1, 0.5) and (3, 2.0), the second with none.
struct ExampleParts {
  std::string header = kExampleHeader;
  int32_t count = 2;
  std::vector<int32_t> pair_counts = {3, 1};
  std::string rest = f64(1.0) + f64(-1.0) + i32(0) + i32(7) + f64(1.0) + f64(2.5);
  std::vector<std::pair<int32_t, float>> records = {{1, 0.5f}, {3, 2.0f}, {0, 0.0f}, {0, 0.0f}};

  std::string bytes() const {
    std::string s = header + i32(count);
    for (int32_t c : pair_counts) s += i32(c);
    s += rest;
    for (const auto &r : records) s += i32(r.first) + f32(r.second);
    return s;
  }
};

std::string padded(std::string s, std::size_t size) {
  s.resize(size, '\0');
  return s;
}

enum class Source { file, pipe };

struct TrainerRun {
  RunResult result;
  std::string path;  // the name the trainer was given
  bool model_written;
};

// Runs the trainer on the bytes, from a regular file or from a pipe.
TrainerRun train_on(const TempDir &dir, const std::string &bytes, Source source) {
  const std::string input = dir.file("input.bin");
  const std::string model = dir.file("out.mod");
  write_file(input, bytes);
  std::filesystem::remove(model);
  TrainerRun run;
  std::string command = limit_prefix() + shell_quoted(program_path("tallow_fit")) + " ";
  if (source == Source::file) {
    run.path = input;
    command += shell_quoted(input) + " " + shell_quoted(model) + " 1";
  } else {
    run.path = "/dev/fd/3";
    command += "/dev/fd/3 " + shell_quoted(model) + " 1 3< <(cat " + shell_quoted(input) + ")";
  }
  run.result = run_shell(command);
  run.model_written = std::filesystem::exists(model);
  return run;
}

void expect_names_file_and_fails(const TrainerRun &run) {
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err.rfind(run.path + ": ", 0), 0u) << run.result.err;
  EXPECT_GT(run.result.err.size(), run.path.size() + 3) << "the message says nothing";
  EXPECT_EQ(run.result.err.find("Out of memory"), std::string::npos) << run.result.err;
  EXPECT_FALSE(run.model_written);
}

TEST(BinaryCorruptExamples, CutShortAtEveryOffset) {
  TempDir dir;
  const std::string whole = ExampleParts().bytes();
  ASSERT_EQ(whole.size(), 110u);
  const std::size_t header_words = kExampleHeader.size() - 1;  // the version word ends here
  for (Source source : {Source::file, Source::pipe}) {
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
      SCOPED_TRACE((source == Source::file ? "file cut at " : "pipe cut at ") +
                   std::to_string(cut));
      const TrainerRun run = train_on(dir, whole.substr(0, cut), source);
      if (cut == 0) {
        // An empty file is a text example file without examples.
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out.rfind("0 Documents in train set.\n", 0), 0u) << run.result.out;
        EXPECT_EQ(run.result.err, "");
      } else if (cut < header_words) {
        // No binary header yet: the text reader stops at the first line.
        EXPECT_EQ(run.result.status, 1);
        EXPECT_NE(run.result.err.find("Line must start with label or 0!!!"), std::string::npos)
            << run.result.err;
        EXPECT_FALSE(run.model_written);
      } else if (cut < whole.size()) {
        expect_names_file_and_fails(run);
      } else {
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(run.result.out.rfind("2 Documents in train set.\n", 0), 0u) << run.result.out;
        EXPECT_EQ(run.result.err, "");
        EXPECT_TRUE(run.model_written);
      }
    }
  }
}

struct CorruptExampleCase {
  const char *name;
  std::string bytes;
};

std::vector<CorruptExampleCase> corrupt_example_cases() {
  std::vector<CorruptExampleCase> cases;
  auto with = [&](const char *name, auto change) {
    ExampleParts p;
    change(p);
    cases.push_back({name, p.bytes()});
  };
  with("negative example count", [](ExampleParts &p) { p.count = -1; });
  with("most negative example count", [](ExampleParts &p) { p.count = INT32_MIN; });
  with("pair count 0", [](ExampleParts &p) { p.pair_counts[0] = 0; });
  with("pair count 0 in the last example", [](ExampleParts &p) {
    p.pair_counts[1] = 0;
    p.records.pop_back();
  });
  with("negative pair count", [](ExampleParts &p) { p.pair_counts[0] = -5; });
  with("first list without its terminator", [](ExampleParts &p) { p.records[2].first = 5; });
  with("last list without its terminator", [](ExampleParts &p) { p.records[3].first = 4; });
  with("first list one record short", [](ExampleParts &p) {
    p.pair_counts = {2, 2};  // (1, 0.5) (3, 2.0) | (0, 0) (0, 0)
  });
  with("one example more than the file holds", [](ExampleParts &p) { p.count = 3; });
  with("pair counts larger than the lists", [](ExampleParts &p) { p.pair_counts = {3, 2}; });
  cases.push_back(
      {"huge example count in a 100-byte file", padded(kExampleHeader + i32(INT32_MAX), 100)});
  cases.push_back(
      {"example count 2^28 in a 100-byte file", padded(kExampleHeader + i32(1 << 28), 100)});
  cases.push_back(
      {"huge pair count in a 100-byte file",
       padded(kExampleHeader + i32(1) + i32(INT32_MAX) + f64(1.0) + i32(0) + f64(1.0), 100)});
  cases.push_back(
      {"pair counts that add up beyond 2^32 in a 100-byte file",
       padded(kExampleHeader + i32(3) + i32(INT32_MAX) + i32(INT32_MAX) + i32(2), 100)});
  cases.push_back(
      {"pair counts that add up to 2^32 + 1 in a 100-byte file",
       padded(kExampleHeader + i32(3) + i32(INT32_MAX) + i32(INT32_MAX) + i32(3), 100)});
  // Sets large enough to be finished in ranges: a bad list in a late range.
  auto many = [](int32_t n, std::vector<int32_t> bad) {
    std::string s = kExampleHeader + i32(n);
    for (int32_t i = 0; i < n; ++i) s += i32(2);
    for (int32_t i = 0; i < n; ++i) s += f64(i % 2 ? 1.0 : -1.0);
    for (int32_t i = 0; i < n; ++i) s += i32(0);
    for (int32_t i = 0; i < n; ++i) s += f64(1.0);
    for (int32_t i = 0; i < n; ++i) {
      const bool is_bad = std::find(bad.begin(), bad.end(), i) != bad.end();
      s += i32(1 + i % 50) + f32(1.0f) + i32(is_bad ? 7 : 0) + f32(0.0f);
    }
    return s;
  };
  cases.push_back({"20000 examples, the last list without its terminator", many(20000, {19999})});
  cases.push_back(
      {"20000 examples, two lists without their terminator", many(20000, {12000, 17000})});
  cases.push_back({"20000 examples, the first list without its terminator", many(20000, {0})});
  return cases;
}

TEST(BinaryCorruptExamples, CountsThatTheFileDoesNotHold) {
  TempDir dir;
  for (const CorruptExampleCase &c : corrupt_example_cases()) {
    for (Source source : {Source::file, Source::pipe}) {
      SCOPED_TRACE(std::string(c.name) + (source == Source::file ? ", file" : ", pipe"));
      expect_names_file_and_fails(train_on(dir, c.bytes, source));
    }
  }
}

TEST(BinaryCorruptExamples, HugeCountThroughProcessSubstitution) {
  TempDir dir;
  const std::string input = dir.file("huge.bin");
  write_file(input, padded(kExampleHeader + i32(INT32_MAX), 100));
  const std::string model = dir.file("out.mod");
  RunResult r = run_shell(limit_prefix() + shell_quoted(program_path("tallow_fit")) + " <(cat " +
                          shell_quoted(input) + ") " + shell_quoted(model) + " 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("/dev/fd/", 0), 0u) << r.err;
  const std::size_t colon = r.err.find(": ");
  ASSERT_NE(colon, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find_first_not_of("0123456789", 8), colon)
      << "the message names the pipe: " << r.err;
  EXPECT_EQ(r.err.find("Out of memory"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(model));
}

// Bytes behind the last list mean that the counts are not the file's: a
// count that lies low reads every later field out of the wrong place (here
// the first label out of the pair counts). Both are refused, on a pipe too.
TEST(BinaryCorruptExamples, BytesBehindTheLastListAreRefused) {
  TempDir dir;
  ExampleParts low;
  low.count = 1;
  struct Case {
    const char *name;
    std::string bytes;
  };
  const Case cases[] = {
      {"1000 bytes behind", ExampleParts().bytes() + std::string(1000, '\xFF')},
      {"one byte behind", ExampleParts().bytes() + std::string(1, '\0')},
      // One example's fields and its three pairs (taken from the qids and
      // costs), then the rest.
      {"a count that lies low", low.bytes()},
  };
  for (const Case &c : cases) {
    for (Source source : {Source::file, Source::pipe}) {
      SCOPED_TRACE(std::string(c.name) + (source == Source::file ? ", file" : ", pipe"));
      const TrainerRun run = train_on(dir, c.bytes, source);
      expect_names_file_and_fails(run);
      EXPECT_EQ(run.result.err,
                run.path + ": binary example file has bytes after the data its counts announce\n");
    }
  }
  EXPECT_EQ(train_on(dir, ExampleParts().bytes(), Source::pipe).result.status, 0);
}

// The C interface reads such a file as the format defines it: the bytes
// behind the last list are not looked at.
TEST(BinaryCorruptExamples, CInterfaceReadsPastBytesBehindTheLastList) {
  TempDir dir;
  const std::string path = dir.file("trailing.bin");
  write_file(path, ExampleParts().bytes() + std::string(1000, '\xFF'));
  for (int entry = 0; entry < 2; ++entry) {
    SCOPED_TRACE(entry == 0 ? "ORVL_read_documents" : "ORVL_read_documents_binary");
    Document *docs = nullptr;
    double *labels = nullptr;
    int32_t highest = 0, count = 0;
    if (entry == 0) {
      EXPECT_EQ(ORVL_read_documents(path.c_str(), &docs, &labels, &highest, &count), 1);
    } else {
      ORVL_read_documents_binary(path.c_str(), &docs, &labels, &highest, &count);
    }
    ASSERT_EQ(count, 2);
    EXPECT_EQ(highest, 3);
    EXPECT_EQ(labels[1], -1.0);
    EXPECT_EQ(docs[1].qid, 7);
    EXPECT_EQ(docs[0].features[1].feature, 3);
  }
}

// ---- model files, read in a child process ----

const std::string kModelHeader = "Orvalinde Version V5.00-binary\n";

struct ModelParts {
  std::string kernel = [] {
    std::string k = i32(0) + i32(1) + f64(1.0) + f64(0.0) + f64(0.0) + "empty";
    k.resize(84, '\0');
    return k;
  }();
  int32_t highest = 9, docs = 4, sv_count = 2;
  double b = -0.5;
  std::vector<double> alphas = {0.0, 1.5};
  std::vector<int32_t> pair_counts = {3};
  std::vector<double> norms = {5.0};
  std::vector<std::pair<int32_t, float>> records = {{1, 1.0f}, {9, 2.0f}, {0, 0.0f}};

  std::string bytes() const {
    std::string s = kModelHeader + kernel + i32(highest) + i32(docs) + i32(sv_count) + f64(b);
    for (double a : alphas) s += f64(a);
    for (int32_t c : pair_counts) s += i32(c);
    for (double n : norms) s += f64(n);
    for (const auto &r : records) s += i32(r.first) + f32(r.second);
    return s;
  }
};

// Reads the model in this (child) process: from the file, or from a pipe
// that a grandchild fills. Exits with 100 + the form when reading returns.
[[noreturn]] void read_model_and_exit(const std::string &path, const std::string &bytes,
                                      Source source) {
  limit_address_space();
  std::string name = path;
  if (source == Source::pipe) {
    int fds[2];
    if (pipe(fds) != 0) std::_Exit(90);
    if (fork() == 0) {
      close(fds[0]);
      std::size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = write(fds[1], bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      std::_Exit(0);
    }
    close(fds[1]);
    dup2(fds[0], 40);
    close(fds[0]);
    name = "/dev/fd/40";
  }
  Model m;
  std::memset(&m, 0, sizeof m);
  const int32_t form = ORVL_read_model(name.c_str(), &m);
  std::fprintf(stderr, "read returned %d\n", form);
  std::exit(100 + form);
}

std::string model_name(const std::string &path, Source source) {
  return source == Source::file ? path : "/dev/fd/40";
}

TEST(BinaryCorruptModelsDeathTest, CutShortAtEveryOffset) {
  TempDir dir;
  const std::string whole = ModelParts().bytes();
  ASSERT_EQ(whole.size(), 31u + 92 + 20 * 2 + 8 * 3);
  const std::string path = dir.file("cut.bmod");
  for (Source source : {Source::file, Source::pipe}) {
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
      SCOPED_TRACE((source == Source::file ? "file cut at " : "pipe cut at ") +
                   std::to_string(cut));
      const std::string bytes = whole.substr(0, cut);
      write_file(path, bytes);
      const std::string name = model_name(path, source);
      if (cut <= 18) {
        // "Orvalinde Version " and no version word yet.
        EXPECT_EXIT(read_model_and_exit(path, bytes, source), ::testing::ExitedWithCode(1),
                    starts_with("Model file does not appear to be an Orvalinde model file!: "));
      } else if (cut == 23) {
        // "Orvalinde Version V5.00": a text model file without a body. The
        // reaction is open, but it must not crash.
        EXPECT_EXIT(
            read_model_and_exit(path, bytes, source),
            [](int status) {
              return WIFEXITED(status) && (WEXITSTATUS(status) == 1 || WEXITSTATUS(status) == 100);
            },
            "");
      } else if (cut < 30) {
        EXPECT_EXIT(read_model_and_exit(path, bytes, source), ::testing::ExitedWithCode(1),
                    starts_with("Version of model-file does not match version of orvl_apply!: "));
      } else if (cut < whole.size()) {
        EXPECT_EXIT(read_model_and_exit(path, bytes, source), ::testing::ExitedWithCode(1),
                    names_file(name));
      } else {
        EXPECT_EXIT(read_model_and_exit(path, bytes, source), ::testing::ExitedWithCode(101),
                    "read returned 1");
      }
    }
  }
}

struct CorruptModelCase {
  const char *name;
  std::string bytes;
};

std::vector<CorruptModelCase> corrupt_model_cases() {
  std::vector<CorruptModelCase> cases;
  auto with = [&](const char *name, auto change) {
    ModelParts p;
    change(p);
    cases.push_back({name, p.bytes()});
  };
  with("sv_count 0", [](ModelParts &p) {
    p.sv_count = 0;
    p.alphas.clear();
    p.pair_counts.clear();
    p.norms.clear();
    p.records.clear();
  });
  with("sv_count 0 with data behind it", [](ModelParts &p) { p.sv_count = 0; });
  with("negative sv_count", [](ModelParts &p) { p.sv_count = -3; });
  with("most negative sv_count", [](ModelParts &p) { p.sv_count = INT32_MIN; });
  with("pair count 0", [](ModelParts &p) { p.pair_counts[0] = 0; });
  with("negative pair count", [](ModelParts &p) { p.pair_counts[0] = -1; });
  with("list without its terminator", [](ModelParts &p) { p.records[2].first = 12; });
  with("pair count one short", [](ModelParts &p) { p.pair_counts[0] = 2; });
  with("pair count one more than the file holds", [](ModelParts &p) { p.pair_counts[0] = 4; });
  with("one support vector more than the file holds", [](ModelParts &p) { p.sv_count = 3; });
  with("huge sv_count", [](ModelParts &p) {
    p.sv_count = INT32_MAX;
    p.pair_counts.clear();
    p.norms.clear();
    p.records.clear();
  });
  with("huge pair count", [](ModelParts &p) {
    p.pair_counts[0] = INT32_MAX;
    p.records.resize(1);
  });
  with("sv_count 2^28", [](ModelParts &p) { p.sv_count = 1 << 28; });
  return cases;
}

TEST(BinaryCorruptModelsDeathTest, CountsThatTheFileDoesNotHold) {
  TempDir dir;
  const std::string path = dir.file("corrupt.bmod");
  for (const CorruptModelCase &c : corrupt_model_cases()) {
    for (Source source : {Source::file, Source::pipe}) {
      SCOPED_TRACE(std::string(c.name) + (source == Source::file ? ", file" : ", pipe"));
      write_file(path, c.bytes);
      EXPECT_EXIT(read_model_and_exit(path, c.bytes, source), ::testing::ExitedWithCode(1),
                  names_file(model_name(path, source)));
    }
  }
}

TEST(BinaryCorruptModelsDeathTest, ValidModelReadsInTheSameHarness) {
  // The harness itself: a whole file reads, from the file and from the pipe.
  TempDir dir;
  const std::string path = dir.file("whole.bmod");
  const std::string bytes = ModelParts().bytes();
  write_file(path, bytes);
  for (Source source : {Source::file, Source::pipe}) {
    EXPECT_EXIT(read_model_and_exit(path, bytes, source), ::testing::ExitedWithCode(101),
                "read returned 1");
  }
}

}  // namespace
