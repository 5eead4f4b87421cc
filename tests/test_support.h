// Helpers for the tests: temporary files and running the built programs.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tallow_test {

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
  int status = -1;      // exit status, or -1 when the program did not exit normally
  std::string out;      // standard output
  std::string err;      // standard error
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

// Bytes of binary files: little-endian fields of the given width.
inline std::string le(uint64_t v, int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
inline std::string i32(int32_t v) { return le(static_cast<uint32_t>(v), 4); }
inline std::string f64(double v) { return le(std::bit_cast<uint64_t>(v), 8); }
inline std::string f32(float v) { return le(std::bit_cast<uint32_t>(v), 4); }

// s with the characters that mean something in a regular expression escaped.
std::string regex_escape(const std::string &s);

}  // namespace tallow_test
