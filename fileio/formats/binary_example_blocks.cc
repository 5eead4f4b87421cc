/*
 * Walks a binary example file front to back with five columns, each holding its own file offset
 * and buffer. next() takes one item from the four per-example columns and sets how many pairs
 * belong to that example; pairs() then hands out that many from the fifth. Both return pointers or
 * values from the buffers, refilled by fill() when used up.
 */
#include "binary_example_blocks.h"

#include <cerrno>

#include "byte_source.h"

namespace tallow {

// Overwrites the buffer from its start, so it may run only when the buffered items are used up,
// and runs handed out earlier stop being usable.
template <typename T>
bool BinaryColumn<T>::fill() {
  if (left_ == 0 || error_ != 0) return false;
  if (buffer_.empty()) buffer_.resize(block_);
  const std::size_t n = left_ < block_ ? static_cast<std::size_t>(left_) : block_;
  int err = 0;
  const std::size_t got = read_at(fd_, reinterpret_cast<char *>(buffer_.data()), n * sizeof(T),
                                  static_cast<int64_t>(offset_), err);
  if (err != 0 || got < n * sizeof(T)) {
    // The caller made sure that the file holds these bytes: one that
    // shrank meanwhile fails as a read would.
    error_ = err != 0 ? err : EIO;
    return false;
  }
  offset_ += got;
  left_ -= n;
  pos_ = 0;
  have_ = n;
  return true;
}

// A run ends at the buffer's edge, so it can be shorter than asked for: a list of 200000 pairs
// that begins on a fresh buffer comes as 131072 and then 68928.
template <typename T>
std::size_t BinaryColumn<T>::take(const T *&run, std::size_t most) {
  if (pos_ == have_ && !fill()) return 0;
  const std::size_t n = have_ - pos_ < most ? have_ - pos_ : most;
  run = buffer_.data() + pos_;
  pos_ += n;
  return n;
}

template class BinaryColumn<int32_t>;
template class BinaryColumn<double>;
template class BinaryColumn<FeaturePair>;

namespace {

constexpr std::size_t kArrayBlock = std::size_t(1) << 14;  // items of a per-example array
constexpr std::size_t kPairBlock = std::size_t(1) << 17;   // pairs: 1 MiB

}  // namespace

// The offsets add up the item sizes of the arrays before: 4, 8, 4 and 8 bytes per example. With 10
// examples the labels start 40 bytes in, the qids at 120, the costs at 160 and the pairs at 240.
BinaryExampleBlocks::BinaryExampleBlocks(int fd, uint64_t arrays_at, std::size_t count,
                                         uint64_t total_pairs)
    : count_(count),
      pair_counts_(fd, arrays_at, count, kArrayBlock),
      labels_(fd, arrays_at + 4 * uint64_t(count), count, kArrayBlock),
      qids_(fd, arrays_at + 12 * uint64_t(count), count, kArrayBlock),
      costs_(fd, arrays_at + 16 * uint64_t(count), count, kArrayBlock),
      pairs_(fd, arrays_at + 24 * uint64_t(count), total_pairs, kPairBlock) {}

bool BinaryExampleBlocks::next(Head &head) {
  if (done_ == count_) return false;
  // Pairs of the example before that the caller left: passed over.
  const FeaturePair *run = nullptr;
  while (list_left_ > 0 && pairs(run) > 0) {
  }
  if (error() != 0) return false;
  if (!pair_counts_.next(head.pair_count) || !labels_.next(head.label) || !qids_.next(head.qid) ||
      !costs_.next(head.cost)) {
    return false;
  }
  // A count of zero or less counts as an empty list, for which pairs() returns 0 at once.
  list_left_ = head.pair_count > 0 ? static_cast<uint64_t>(head.pair_count) : 0;
  ++done_;
  return true;
}

std::size_t BinaryExampleBlocks::pairs(const FeaturePair *&run) {
  if (list_left_ == 0) return 0;
  const std::size_t most =
      list_left_ < kPairBlock ? static_cast<std::size_t>(list_left_) : kPairBlock;
  const std::size_t n = pairs_.take(run, most);
  list_left_ -= n;
  return n;
}

int BinaryExampleBlocks::error() const {
  for (int e :
       {pair_counts_.error(), labels_.error(), qids_.error(), costs_.error(), pairs_.error()}) {
    if (e != 0) return e;
  }
  return 0;
}

}  // namespace tallow
