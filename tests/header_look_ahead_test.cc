// The header tests look ahead without consuming, from files and pipes: the
// work stays linear in what arrives however the pipe delivers it, a version
// word is looked at only as far as the test needs (also behind a NUL), and
// running out of memory while looking ahead, or while holding a text model
// whole, ends in "Out of memory!" with status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "byte_source.h"
#include "fileio.h"
#include "header_scan.h"
#include "test_support.h"

namespace {

using tallow_test::binary_model_body;
using tallow_test::capture_with_address_space;
using tallow_test::kAddressSanitizer;
using tallow_test::PipeFeed;
using tallow_test::RunResult;
using tallow_test::TempDir;
using tallow_test::write_file;

constexpr std::size_t kLong = std::size_t(16) << 20;

struct LookAheadCase {
  const char *name;
  std::string bytes;
  bool example_header;  // what the binary example test answers
  bool model_matched;   // whether the model header's words match
  uint64_t most_work;   // bound on the look-ahead's work for both tests
};

TEST(HeaderLookAhead, WorkStaysWithinWhatTheTestNeeds) {
  const std::string word_tail(kLong, 'x');
  const std::string blanks(kLong, ' ');
  const LookAheadCase cases[] = {
      // Behind a NUL the word is not looked at any further.
      {"binary example header, NUL, a long word",
       std::string("ORVL Binary Version V5.00\0", 26) + word_tail + "\n", true, false, 65536},
      {"model header, NUL, a long word",
       std::string("Orvalinde Version V5.00-binary\0", 31) + word_tail + "\n", false, true, 65536},
      // A long word without a NUL is too long after a hundred bytes.
      {"model header, a long word", "Orvalinde Version V" + word_tail + "\n", false, true, 65536},
      // Runs of whitespace belong to the header and are looked at whole, in
      // time linear in their length.
      {"binary example header, a long run of blanks", "ORVL" + blanks + "Binary Version V5.00\n",
       true, false, 6 * kLong},
      {"model header, a long run of blanks", "Orvalinde" + blanks + "Version V5.00\n", false, true,
       6 * kLong},
  };
  TempDir dir;
  for (const LookAheadCase &c : cases) {
    for (bool from_pipe : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (from_pipe ? ", pipe" : ", file"));
      {
        PipeFeed feed(from_pipe ? c.bytes : "");
        const std::string path = from_pipe ? feed.path() : dir.file("input");
        if (!from_pipe) write_file(path, c.bytes);
        tallow::ByteSource source;
        ASSERT_FALSE(source.open(path.c_str()));
        EXPECT_EQ(tallow::is_binary_example_header(source), c.example_header);
        EXPECT_EQ(source.consumed(), 0u);
        EXPECT_LE(source.look_ahead_work(), c.most_work);
      }
      {
        PipeFeed feed(from_pipe ? c.bytes : "");
        const std::string path = from_pipe ? feed.path() : dir.file("input");
        tallow::ByteSource source;
        ASSERT_FALSE(source.open(path.c_str()));
        const tallow::HeaderScan scan = tallow::scan_header(source, "Orvalinde Version", 100);
        EXPECT_EQ(scan.matched, c.model_matched);
        EXPECT_LE(source.look_ahead_work(), c.most_work);
      }
    }
  }
}

TEST(HeaderLookAhead, ModelBehindALongWordWithANulIsReadIntact) {
  // The word's text is the version; the rest of the word, longer than any
  // block the reader passes over at a time, and the line end are skipped.
  struct Case {
    const char *name;
    std::string header;
  };
  const Case cases[] = {
      {"newline",
       std::string("Orvalinde Version V5.00-binary\0", 31) + std::string(kLong, 'z') + "\n"},
      {"CR-LF, blanks", std::string("Orvalinde Version V5.00-binary\0", 31) +
                            std::string(5000, '\0') + std::string(4093, 'z') + " \r\n"},
      {"NUL at the word's end", std::string("Orvalinde Version V5.00-binary\0\n", 32)},
  };
  TempDir dir;
  for (const Case &c : cases) {
    for (bool from_pipe : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (from_pipe ? ", pipe" : ", file"));
      const std::string bytes = c.header + binary_model_body(10);
      PipeFeed feed(from_pipe ? bytes : "");
      const std::string path = from_pipe ? feed.path() : dir.file("input.mod");
      if (!from_pipe) write_file(path, bytes);
      Model m{};
      ASSERT_EQ(ORVL_read_model(path.c_str(), &m), 1);
      EXPECT_EQ(m.kernel.kernel_type, 10);
      EXPECT_STREQ(m.kernel.param_u, "lin");
      ASSERT_EQ(m.sv_count, 2);
      EXPECT_EQ(m.b, -0.75);
      EXPECT_EQ(m.support_vectors[1]->features[1].feature, 9);
    }
  }
}

// ---- out of memory ----

// Address space the process holds now, in bytes.
uint64_t address_space() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Runs f in a child whose address space may grow by `headroom` bytes only.
RunResult with_little_memory(uint64_t headroom, const std::function<void()> &f) {
  return capture_with_address_space(address_space() + headroom, f);
}

const char *const kOutOfMemory = "Out of memory!\n: Cannot allocate memory\n";

TEST(HeaderLookAheadOutOfMemory, EndsWithTheMessageAndStatusOne) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves the address space itself";
  // Headers whose whitespace runs, looked at whole, need more memory than
  // the child may take; and a text model held whole.
  constexpr std::size_t kBig = std::size_t(64) << 20;
  constexpr uint64_t kHeadroom = uint64_t(24) << 20;
  TempDir dir;
  const std::string examples = dir.file("blanks.dat");
  write_file(examples, "ORVL" + std::string(kBig, ' ') + "Binary Version V5.00\n");
  const std::string model = dir.file("blanks.mod");
  write_file(model, "Orvalinde" + std::string(kBig, '\t') + "Version V5.00\n");
  const std::string text_model = dir.file("long.mod");
  write_file(text_model, "Orvalinde Version V5.00\n" + std::string(kBig, '#') + "\n");

  Document *docs = nullptr;
  double *labels = nullptr;
  int32_t highest = 0, count = 0;
  Model m{};
  struct Case {
    const char *name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"example header test", [&] { ORVL_documents_isbinary(examples.c_str()); }},
      {"example reader",
       [&] { ORVL_read_documents(examples.c_str(), &docs, &labels, &highest, &count); }},
      {"model header", [&] { ORVL_read_model(model.c_str(), &m); }},
      {"text model held whole", [&] { ORVL_read_model(text_model.c_str(), &m); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = with_little_memory(kHeadroom, c.run);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, kOutOfMemory);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
