// Helpers for the tests: temporary files and running the built programs.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "records.h"

namespace tallow_test {

// Whether this build runs under the address sanitizer, which reserves far
// more address space than any cap the tests put on a process.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A small linear congruential generator: the same numbers, and so the same
// generated sets, on every machine.
struct Lcg {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

// A fresh directory for one test, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // path()/name
  std::string file(const std::string &name) const;

 private:
  std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
// Names in a directory, "." and ".." left out, sorted.
std::vector<std::string> entries(const std::string &dir);

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a built program (by name, from the build's bin directory) with the
// arguments, optionally feeding `input` on standard input.
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &input = "");

// Runs a shell command line (for pipes and process substitution), /bin/bash -c.
RunResult run_shell(const std::string &command);

// Path of a built program.
std::string program_path(const std::string &program);

// Runs f in a child process and collects its standard output, standard
// error and exit status (0 when f returns), for the library's functions that
// end the process on an error.
RunResult capture(const std::function<void()> &f);

// capture(f) with the child's address space capped at `bytes` (the soft
// limit; the hard one stays). Status 99 when the cap can't be set.
RunResult capture_with_address_space(uint64_t bytes, const std::function<void()> &f);

// s in single quotes, for a shell command line (s holds no single quote).
// Not named quoted(): argument-dependent lookup would pick std::quoted for
// a non-const std::string.
inline std::string shell_quoted(const std::string &s) { return "'" + s + "'"; }

// Feeds bytes into a pipe from a thread in pieces of `piece` bytes, so that
// every read of the other end brings a little. path() names the read end.
// A reader may stop early: the read end is closed before the writer is
// waited for, which ends the writer (SIGPIPE is ignored from then on).
class PipeFeed {
 public:
  explicit PipeFeed(std::string bytes, std::size_t piece = 65536);
  ~PipeFeed();
  PipeFeed(const PipeFeed &) = delete;
  PipeFeed &operator=(const PipeFeed &) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fds_[0]); }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

// Bytes of binary files: little-endian fields of the given width.
inline std::string le(uint64_t v, int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
inline std::string i32(int32_t v) { return le(static_cast<uint32_t>(v), 4); }
inline std::string f64(double v) { return le(std::bit_cast<uint64_t>(v), 8); }
inline std::string f32(float v) { return le(std::bit_cast<uint32_t>(v), 4); }

// The bits of a number, for comparing bit for bit (NaNs, signed zeros), and back.
inline uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }
inline uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
inline double f64_from_bits(uint64_t b) { return std::bit_cast<double>(b); }
inline float f32_from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// ---- binary example files, built without the library ----

inline const std::string kBinaryExampleHeader = "ORVL Binary Version V5.00\n";

// One example as a binary example file stores it: its list holds the
// terminator (and whatever else the file holds, in the order it holds it).
struct Example {
  double label;
  int32_t qid;
  double cost;
  std::vector<FeaturePair> list;
};

// The file layout: header, n, pair counts, labels, qids, costs, lists.
std::string encode(const std::vector<Example> &set,
                   const std::string &header = kBinaryExampleHeader);

// ---- binary model files ----

// A binary model body (everything behind the header line) with one support
// vector. With kernel type 10 its first byte is a newline, so that a reader
// passing over more than the header's own line end loses it.
std::string binary_model_body(int32_t kernel_type);

// s with the characters that mean something in a regular expression escaped.
std::string regex_escape(const std::string &s);

}  // namespace tallow_test
