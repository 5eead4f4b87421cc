// Shared pieces of the fuzz targets: inputs as streams and the checks of
// what callers rely on. The records the readers make are owned by what they
// are read into and freed with it, so runs leave nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "either_form_model.h"
#include "error_report.h"
#include "example_records.h"
#include "records.h"

namespace tallow_fuzz {

// Ends the run with a report when a property callers rely on does not hold.
// The text goes to a copy of standard error taken at start, so it shows
// even when the fuzzer was told to close the target's standard streams.
[[noreturn]] void fail(const char *file, int line, const std::string &what);
#define FUZZ_CHECK(cond, what)                                    \
  do {                                                            \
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

// A model read from a stream as the C interface (ORVL_read_model) reads
// one: a bad pair of a text model is passed over, where the programs stop
// at it. The stream is closed afterwards.
struct ModelRead {
  tallow::ModelRecords records;
  Model &model = records.model;
  std::optional<tallow::Error> failure;
  bool binary = false;
};
void read_model_from(FILE *stream, ModelRead &out);

// A path that the writers can write to (a file in memory, named through
// /proc/self/fd, emptied each time the path is asked for), and what was last
// written there.
const char *scratch_path();
std::string scratch_contents();

// Bit-for-bit equality, except that any two NaNs are equal.
bool same_bits(double a, double b);
bool same_bits(float a, float b);

// norm_sq as every reader must fill it: the list's dot product with itself,
// rounded once.
bool norm_is_right(const Document &d);

// Two example sets with the same records, byte for byte in their lists
// (terminators included).
bool same_set(const tallow::ExampleRecords &a, const tallow::ExampleRecords &b);

// The same error: kind, message, place and how it is printed.
bool same_failure(const tallow::Error &a, const tallow::Error &b);
bool same_outcome(const std::optional<tallow::Error> &a, const std::optional<tallow::Error> &b);
// Whether printing the error prints anything.
bool prints_something(const tallow::Error &e);
std::string describe(const std::optional<tallow::Error> &f);

}  // namespace tallow_fuzz
