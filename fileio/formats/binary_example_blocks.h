// A binary example file read a block at a time, from the places in a file
// where its parts lie (pread): the per-example arrays and the feature lists
// each through a buffer of its own, so the memory it takes stays the same
// however large the file is, and a list of any length comes in runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "records.h"

namespace tallow {

// One of the file's arrays (or its block of lists), front to back.
template <typename T>
class BinaryColumn {
 public:
  BinaryColumn(int fd, uint64_t offset, uint64_t items, std::size_t block_items)
      : fd_(fd), offset_(offset), left_(items), block_(block_items) {}

  // Up to `most` items in a row (at least 1 while items are left); 0 at the
  // end or on a read error (errno in error()).
  std::size_t take(const T *&run, std::size_t most);
  // The next item; false at the end or on a read error.
  bool next(T &value) {
    const T *run = nullptr;
    if (take(run, 1) == 0) return false;
    value = *run;
    return true;
  }
  int error() const { return error_; }

 private:
  bool fill();

  int fd_;
  uint64_t offset_;  // of the next item not yet in the buffer
  uint64_t left_;    // items not yet in the buffer
  std::size_t block_;
  std::vector<T> buffer_;
  std::size_t pos_ = 0, have_ = 0;
  int error_ = 0;
};

extern template class BinaryColumn<int32_t>;
extern template class BinaryColumn<double>;
extern template class BinaryColumn<FeaturePair>;

// The examples of a file whose arrays start at arrays_at (the pair counts,
// behind the example count) and whose lists, total_pairs pairs, follow
// them; the caller has checked that the file holds them all.
class BinaryExampleBlocks {
 public:
  struct Head {
    double label = 0.0;
    int32_t qid = 0;
    double cost = 1.0;
    int32_t pair_count = 0;  // terminator included, as the file gives it
  };

  BinaryExampleBlocks(int fd, uint64_t arrays_at, std::size_t count, uint64_t total_pairs);

  // The next example's head; false after the last one or on a read error.
  // Its pairs follow from pairs() before the next call.
  bool next(Head &head);
  // The next run of the current example's pairs; 0 once they are all taken
  // (or on a read error).
  std::size_t pairs(const FeaturePair *&run);
  // errno of a failed read, 0 when none failed.
  int error() const;

 private:
  std::size_t count_, done_ = 0;
  uint64_t list_left_ = 0;
  BinaryColumn<int32_t> pair_counts_;
  BinaryColumn<double> labels_;
  BinaryColumn<int32_t> qids_;
  BinaryColumn<double> costs_;
  BinaryColumn<FeaturePair> pairs_;
};

}  // namespace tallow
