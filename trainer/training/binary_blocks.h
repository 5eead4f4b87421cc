// A binary example file as blocks of examples (ExampleBlocks), read as it
// lies: each block's part of the per-example arrays and its lists are read
// by position (pread) on a thread of their own, a few blocks ahead of the
// trainer, and their records (terminators checked, norms taken) made there
// on as few of the cores the trainer leaves as keep ahead of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "example_blocks.h"
#include "page_array.h"

namespace tallow {

class BinaryFileBlocks : public ExampleBlocks {
 public:
  // Bytes of one block (its lists, records and per-example fields) where
  // its examples allow; a longer example makes a block of its own. Small
  // enough that the blocks read ahead, what the readers stream through to
  // make them and the trainer's weights share the last-level cache: the
  // trainer then finds each block there, and its weights with it, where
  // larger blocks push both out to memory on every block.
  static constexpr std::size_t kBlockBytes = std::size_t(4) << 20;
  // The first whole pass keeps what the records of every example cost the
  // most to make, its norm_sq and the kind and length that the shaper of
  // the pass gives it, for the later passes, where the set has no more
  // examples than this many bytes hold (13 bytes each): a later pass reads
  // the norms back and only checks that each list still has the shape kept
  // for it (Perceptron::shape_holds).
  static constexpr std::size_t kKeptBytes = std::size_t(24) << 20;

  // fd: a regular, uncompressed binary example file open for reading, the
  // caller's to close, whose header line starts at offset with size bytes
  // from there on (ByteSource::unread_range). path names it in errors.
  // threads: resolved by the caller; one is the trainer's, the others read
  // and make records.
  BinaryFileBlocks(int fd, int64_t offset, int64_t size, std::string path, unsigned threads,
                   std::size_t block_bytes = kBlockBytes);
  ~BinaryFileBlocks() override;

  std::optional<Error> pass(const Take &take, const Perceptron *shaper = nullptr) override;
  int32_t highest_feature() const override { return highest_; }

 private:
  struct Slot;
  class Team;
  // The first pass's checks of the header, the counts and the file's size,
  // as the reader in memory makes them, in its order.
  std::optional<Error> check_layout();
  // Reserves a slot's arrays for a block, on huge pages where the system
  // gives them.
  void prepare(Slot &slot) const;
  // Reads the block of examples from `first` on into slot (at least one).
  std::optional<Error> fill(Slot &slot, int64_t first, const Perceptron *shaper, Team &team);

  std::optional<Error> read_bytes(void *dst, std::size_t n, uint64_t at) const;

  int fd_;
  int64_t start_;
  int64_t size_;  // bytes from start_ on
  std::string path_;
  unsigned threads_;
  std::size_t block_bytes_;
  unsigned workers_;  // that may make a block's records
  // Those that do: the fewest that keep the blocks ahead of the trainer,
  // found as the passes go (from all of them on).
  unsigned helping_;
  // The blocks read ahead, kept from pass to pass.
  std::unique_ptr<Slot[]> slots_;
  bool surveyed_ = false;
  // Every example's norm_sq, kind and length, by its number: taken in the
  // passes until one goes to the end (norms_whole_; shapes_whole_ for the
  // shaper shapes_for_), read from then on; empty where the set has too
  // many examples for kKeptBytes.
  PageArray<double> norms_;
  PageArray<unsigned char> kinds_;
  PageArray<int32_t> lengths_;
  bool norms_whole_ = false;
  bool shapes_whole_ = false;
  const Perceptron *shapes_for_ = nullptr;
  int32_t highest_ = 0;
  int64_t count_ = 0;
  // Offsets from start_: the arrays of pair counts, labels, query ids and
  // costs, then the lists.
  // The pairs of the blocks made so far in this pass.
  uint64_t next_pair_ = 0;
  uint64_t counts_at_ = 0, labels_at_ = 0, qids_at_ = 0, costs_at_ = 0, lists_at_ = 0;
};

}  // namespace tallow
