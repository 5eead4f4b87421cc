// Shared pieces of the fuzz targets: inputs as streams, the checks of what
// callers rely on, and taking back the records that the library never frees
// (they would otherwise pile up over millions of runs in one process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "example_records.h"
#include "error_values.h"
#include "records.h"

namespace tallow_fuzz {

// Ends the run with a report when a property callers rely on does not hold.
// The text goes to a copy of standard error taken at start, so it shows
// even when the fuzzer was told to close the target's standard streams.
[[noreturn]] void fail(const char *file, int line, const std::string &what);
#define FUZZ_CHECK(cond, what)                                   \
  do {                                                           \
    if (!(cond)) ::tallow_fuzz::fail(__FILE__, __LINE__, (what)); \
  } while (0)

// Call from LLVMFuzzerInitialize before anything else.
void init();

// True when the environment variable TALLOW_FUZZ_KNOWN names this finding
// (a comma-separated list). A long run can so step over a fault that is
// found already and has its regression test, and look for new ones; by
// default every check is made.
bool known(const char *finding);

// Streams over the input bytes. memory_stream has no descriptor behind it,
// so readers see it as a pipe of unknown length; file_stream is a regular
// (in-memory) file whose size they can check counts against. Both must be
// closed with fclose before the run ends.
FILE *memory_stream(const uint8_t *data, std::size_t size);
FILE *file_stream(const uint8_t *data, std::size_t size);

// A model read from a stream as the programs read one; the stream is
// closed afterwards.
struct ModelRead {
  Model model{};
  std::optional<tallow::Failure> failure;
  bool binary = false;
};
void read_model_from(FILE *stream, ModelRead &out);

// A path that the writers can write to (a file in memory, named through
// /proc/self/fd), and what was last written there.
const char *scratch_path();
std::string scratch_contents();

// Records allocated while a Reclaim is alive and still held when it ends are
// freed then; anything the run frees by itself is dropped from the list as
// it goes, and every object of the run must be gone before the Reclaim ends.
// Only the blocks of the thread that made the Reclaim are taken, and only
// when small_here is set; from the other threads only blocks of at least
// big_elsewhere bytes. A run that starts threads must leave small_here
// unset: the runtime allocates its own per-thread blocks in the starting
// thread and keeps them for reuse, so such a run frees its small records
// itself. (The fuzzer's own threads allocate small blocks at any time.)
class Reclaim {
 public:
  explicit Reclaim(std::size_t big_elsewhere = SIZE_MAX, bool small_here = true);
  ~Reclaim();
  Reclaim(const Reclaim &) = delete;
  Reclaim &operator=(const Reclaim &) = delete;
};

// Bit-for-bit equality, except that any two NaNs are equal.
bool same_bits(double a, double b);
bool same_bits(float a, float b);

// norm_sq as every reader must fill it: the list's dot product with itself,
// rounded once.
bool norm_is_right(const Document &d);

// Two example sets with the same records, byte for byte in their lists
// (terminators included).
bool same_set(const tallow::ExampleSet &a, const tallow::ExampleSet &b);

bool same_failure(const tallow::Failure &a, const tallow::Failure &b);
bool same_outcome(const std::optional<tallow::Failure> &a, const std::optional<tallow::Failure> &b);
std::string describe(const std::optional<tallow::Failure> &f);

}  // namespace tallow_fuzz
