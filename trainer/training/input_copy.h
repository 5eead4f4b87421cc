// An input that can't be read twice (a pipe, a gzip stream) copied to a file
// that can, so that its set can be read again for each pass: the input's
// contents as they read, into a file without a name in the system's
// temporary directory (TMPDIR, else /tmp), which goes with the process
// however that ends (exit, SIGINT, SIGTERM, SIGHUP or SIGKILL).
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

  // Copies what is left of source (named name). Fails where the copy can't
  // be made or written; a fault of the input itself (a read error, a
  // corrupt gzip stream) ends the copy there and is kept in input_failure.
  // Of a text that fails so, the copy keeps only the pieces that the text
  // reader would have parsed before the piece that met the fault (cut as
  // it cuts a stream, in pieces of piece_bytes).
  std::optional<Error> copy(ByteSource &source, const std::string &name, bool text,
                            std::size_t piece_bytes);

  // A path that opens the copy ("/proc/self/fd/N").
  std::string path() const;
  int fd() const { return fd_; }
  const std::optional<Error> &input_failure() const { return input_failure_; }

 private:
  int fd_ = -1;
  std::optional<Error> input_failure_;
};

// The blocks of a copy: the first pass fails with the fault it finds in
// what was copied, else with the input's own fault, as a read into memory
// would meet them in file order. Of a binary copy, a fault of its being
// short is the input's.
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
