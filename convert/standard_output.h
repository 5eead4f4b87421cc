// Standard output as a path that the library's writers can open by name: the
// write end of a pipe, whose read end a thread copies to standard output.
// What is written reaches the open standard output as it stands (at its
// offset, appending where it appends), never a file put in its place.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "failure.h"

namespace tallow {

class StandardOutput {
 public:
  StandardOutput() = default;
  StandardOutput(const StandardOutput &) = delete;
  StandardOutput &operator=(const StandardOutput &) = delete;
  ~StandardOutput();

  std::optional<Failure> open();
  // The path to write to, valid between open() and close().
  const char *path() const { return path_.c_str(); }
  // After the writer has closed the path: waits until everything has reached
  // standard output; the failure names standard output when it could not.
  std::optional<Failure> close();

 private:
  void copy();

  int read_end_ = -1;
  int write_end_ = -1;
  int error_ = 0;  // errno of the first failed write to standard output
  std::string path_;
  std::thread copier_;
};

}  // namespace tallow
