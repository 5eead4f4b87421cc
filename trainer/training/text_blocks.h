// A text example file in a regular file as blocks of examples
// (ExampleBlocks): every pass parses the file again through the one text
// reader, its pieces on all cores, and hands each piece's examples on in
// file order as a block; the pairs of a piece live until it is handed on.
// The pieces' memory is kept from pass to pass, so that only the first pass
// faults it in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "example_blocks.h"
#include "options.hpp"
#include "read_events.h"

namespace tallow {

class TextFileBlocks : public ExampleBlocks {
 public:
  // Text a piece holds, by default chosen by the thread count: 512 KB for
  // every 4 threads or part of 4, from 512 KB to 2 MB. Many parsers share out fewer,
  // larger pieces at fewer hand-ons to the trainer; few keep the memory low.
  static constexpr std::size_t kPieceBytes = 0;
  static std::size_t piece_bytes_for(unsigned threads);
  // Text of the pieces parsed ahead of the trainer, at most (and at most
  // 2 * threads + 1 pieces): what a pass holds beside the weights.
  static constexpr std::size_t kAheadBytes = std::size_t(32) << 20;

  // path: a regular, uncompressed text example file, opened anew for each
  // pass. threads: resolved by the caller. events: told of the first pass
  // only, as of a read into memory.
  TextFileBlocks(std::string path, unsigned threads, ZeroBased zero_based,
                 const ReadEvents &events = {}, std::size_t piece_bytes = kPieceBytes);

  std::optional<Error> pass(const Take &take, const Perceptron *shaper = nullptr) override;
  int32_t highest_feature() const override { return highest_; }

 private:
  std::string path_;
  unsigned threads_;
  ZeroBased zero_based_;
  ReadEvents events_;
  std::size_t piece_bytes_;
  bool surveyed_ = false;
  int32_t highest_ = 0;
  int32_t shift_ = 0;            // what a file read from 0 is shifted by, found in the first pass
  std::shared_ptr<void> space_;  // the reader's pieces and buffers, reused by every pass
};

}  // namespace tallow
