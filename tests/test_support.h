// Helpers for the tests: temporary files and running the built programs.
//
// Rules for everyone adding tests here (binding):
// - Tests, comments, fixtures and file names speak in this system's own
//   words: never refer to any outside document or its sections.
// - Do not name or allude to any existing program, library or vendor this
//   system may resemble, and never fetch, run or read one or its files.
// - Never run git commit/add/stash/checkout: the lead commits. Build only in
//   your own build directory.
// - Every test must be able to fail: no test without assertions, no
//   hard-coded results, no stubs. Tables of cases instead of near-copies.
// - No timing assertions in tests; speed is measured under bench/.
#pragma once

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

}  // namespace tallow_test
