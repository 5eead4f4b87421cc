// A file without a name in the system's temporary directory (TMPDIR, else
// /tmp), which goes with the process however that ends (exit, SIGINT,
// SIGTERM, SIGHUP or SIGKILL): for a set that can't be read twice (a pipe,
// a gzip stream), so that it can be read again for each pass, as a copy of
// the input's contents or written by a converter of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "byte_source.h"
#include "error_values.h"
#include "example_blocks.h"

namespace tallow {

class InputCopy {
 public:
  InputCopy() = default;
  ~InputCopy();
  InputCopy(const InputCopy &) = delete;
  InputCopy &operator=(const InputCopy &) = delete;

  // Makes the empty file, without copying into it (for a writer of its own).
  std::optional<Error> make();

  // Copies what is left of source (named name) into the file, made first
  // where make() has not made it. Fails where the copy can't be made or written; a fault of the
  // input itself (a read error, a corrupt gzip stream) ends the copy there and is kept in
  // input_failure.
  std::optional<Error> copy(ByteSource &source, const std::string &name);

  // A path that opens the copy ("/proc/self/fd/N").
  std::string path() const;
  int fd() const { return fd_; }
  // Where it lies, which its failures name.
  const std::string &directory() const { return dir_; }
  const std::optional<Error> &input_failure() const { return input_failure_; }

 private:
  int fd_ = -1;
  std::string dir_;
  std::optional<Error> input_failure_;
};

// The blocks of a binary copy: the first pass fails with the fault it finds in
// what was copied, else with the input's own fault, as a read into memory
// would meet them in file order; a fault of its being short is the input's.
class CopiedBlocks : public ExampleBlocks {
 public:
  CopiedBlocks(std::unique_ptr<ExampleBlocks> blocks, std::optional<Error> input_failure)
      : blocks_(std::move(blocks)), input_failure_(std::move(input_failure)) {}

  std::optional<Error> pass(const Take &take, const Perceptron *shaper = nullptr) override;
  int32_t highest_feature() const override { return blocks_->highest_feature(); }

 private:
  std::unique_ptr<ExampleBlocks> blocks_;
  std::optional<Error> input_failure_;
};

}  // namespace tallow
