// Storage of an example set: the feature lists live in a few large blocks,
// each Document pointing at its own run (terminator included); the Document
// and label arrays grow as lines arrive. The pair blocks are made of huge
// pages where the system has them; every block, as all records of the
// library, lives until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "huge_pages.h"
#include "records.h"

namespace tallow {

class PairBlocks {
 public:
  static constexpr std::size_t kBlockPairs = std::size_t(1) << 19;  // 4 MB
  // What a block of kBlockPairs takes from my_mallocIO: with room to start
  // at a huge page boundary (the bytes skipped are never touched).
  static constexpr std::size_t kBlockBytes = kBlockPairs * sizeof(FeaturePair) + kHugePageSlack;

  // Room for n pairs in a row at the current position.
  FeaturePair *reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - next_) < n) {
      const std::size_t size = n > kBlockPairs ? n : kBlockPairs;
      std::uintptr_t block =
          reinterpret_cast<std::uintptr_t>(my_mallocIO(size * sizeof(FeaturePair) + kHugePageSlack));
      if (kHugePageSlack != 0) block = (block + kHugePageSlack - 1) & ~(kHugePageSlack - 1);
      next_ = reinterpret_cast<FeaturePair *>(block);
      end_ = next_ + size;
      ask_for_huge_pages(next_, size * sizeof(FeaturePair));
    }
    return next_;
  }
  // Keeps the first n pairs of the last reservation.
  void commit(std::size_t n) { next_ += n; }

 private:
  FeaturePair *next_ = nullptr;
  FeaturePair *end_ = nullptr;
};

// A growing array of plain records. Growth goes through realloc, which moves
// large blocks by remapping them instead of copying.
template <typename T>
class GrowingArray {
 public:
  GrowingArray() = default;
  GrowingArray(const GrowingArray &) = delete;
  GrowingArray &operator=(const GrowingArray &) = delete;
  ~GrowingArray() { std::free(data_); }

  T *data() { return data_; }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // Grows or shrinks the count; new elements are left uninitialised.
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::size_t cap = capacity_ < 64 ? 64 : capacity_;
    while (cap < n) cap *= 2;
    void *grown = std::realloc(data_, cap * sizeof(T));
    if (grown == nullptr) die_out_of_memory();
    data_ = static_cast<T *>(grown);
    capacity_ = cap;
  }
  void push_back(const T &v) {
    if (size_ == capacity_) reserve(size_ + 1);
    data_[size_++] = v;
  }
  void append(const T *v, std::size_t n) {
    reserve(size_ + n);
    if (n) std::memcpy(data_ + size_, v, n * sizeof(T));
    size_ += n;
  }
  // Hands the block to the caller (who owns it from then on); never null.
  T *release() {
    if (data_ == nullptr) data_ = static_cast<T *>(my_mallocIO(0));
    T *out = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }

 private:
  T *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tallow
