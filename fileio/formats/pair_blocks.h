// Storage of an example set: the feature lists live in a few large blocks,
// each Document pointing at its own run (terminator included); the Document
// and label arrays grow as lines arrive. The pair blocks are made of huge
// pages where the system has them. Blocks that come out of allocate_bytes
// belong to an OwnedBlocks: the pair blocks are handed to the set they end up
// in (and freed with it), the arrays are released to their owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "error_values.h"
#include "huge_pages.h"
#include "records.h"

namespace tallow {

// Blocks from allocate_bytes, freed together when the owner goes.
class OwnedBlocks {
 public:
  OwnedBlocks() = default;
  OwnedBlocks(OwnedBlocks &&o) noexcept : blocks_(std::move(o.blocks_)), kept_(std::move(o.kept_)) {
    o.blocks_.clear();
    o.kept_.clear();
  }
  OwnedBlocks &operator=(OwnedBlocks &&o) noexcept {
    if (this != &o) {
      free_all();
      blocks_ = std::move(o.blocks_);
      kept_ = std::move(o.kept_);
      o.blocks_.clear();
      o.kept_.clear();
    }
    return *this;
  }
  ~OwnedBlocks() { free_all(); }

  // A new block of n bytes, owned here.
  void *allocate(std::size_t n) {
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size() + 16);
    void *block = allocate_bytes(n);
    blocks_.push_back(block);
    return block;
  }
  // Takes over a block from allocate_bytes (freed at once if that fails).
  void adopt(void *block) {
    try {
      blocks_.push_back(block);
    } catch (...) {
      std::free(block);
      throw;
    }
  }
  // Takes over every block of other.
  void adopt_all(OwnedBlocks &other) {
    blocks_.reserve(blocks_.size() + other.blocks_.size());
    blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
    other.blocks_.clear();
    kept_.reserve(kept_.size() + other.kept_.size());
    kept_.insert(kept_.end(), other.kept_.begin(), other.kept_.end());
    other.kept_.clear();
  }
  // Keeps memory of another owner (a PageArray's shared pages) as long as
  // the blocks.
  void keep(std::shared_ptr<void> owner) { kept_.push_back(std::move(owner)); }

 private:
  void free_all() {
    for (void *b : blocks_) std::free(b);
    blocks_.clear();
    kept_.clear();
  }
  std::vector<void *> blocks_;
  std::vector<std::shared_ptr<void>> kept_;
};

class PairBlocks {
 public:
  static constexpr std::size_t kBlockPairs = std::size_t(1) << 19;  // 4 MB
  // The first block of a PairBlocks, each next one twice the last up to
  // kBlockPairs. Whole-size from the start (smaller first blocks cost the
  // parallel reader a quarter of its speed), except under the address
  // sanitizer, where every fresh block costs its size in shadow writes and
  // a small input (a fuzz run) should only pay for what it holds.
  static constexpr std::size_t kFirstBlockPairs =
      kHugePageSlack == 0 ? std::size_t(1) << 12 : kBlockPairs;

  // Room for n pairs in a row at the current position.
  FeaturePair *reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - next_) < n) {
      grow_ = grow_ == 0 ? kFirstBlockPairs : (grow_ < kBlockPairs ? 2 * grow_ : kBlockPairs);
      const std::size_t size = n > grow_ ? n : grow_;
      // Only whole-size blocks are worth the room to start at a huge page.
      const std::size_t slack = size >= kBlockPairs ? kHugePageSlack : 0;
      std::uintptr_t block =
          reinterpret_cast<std::uintptr_t>(blocks_.allocate(size * sizeof(FeaturePair) + slack));
      if (slack != 0) block = (block + slack - 1) & ~(slack - 1);
      next_ = reinterpret_cast<FeaturePair *>(block);
      end_ = next_ + size;
      ask_for_huge_pages(next_, size * sizeof(FeaturePair));
    }
    return next_;
  }
  // Keeps the first n pairs of the last reservation.
  void commit(std::size_t n) { next_ += n; }
  // The blocks made so far go to owner; reserve starts a fresh block next.
  void hand_over(OwnedBlocks &owner) {
    owner.adopt_all(blocks_);
    next_ = end_ = nullptr;
  }

 private:
  OwnedBlocks blocks_;
  std::size_t grow_ = 0;  // pairs of the last block made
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
  const T *data() const { return data_; }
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
    if (grown == nullptr) throw std::bad_alloc();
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
  // Hands the block to the caller (who frees it with std::free); never null.
  T *release() {
    if (data_ == nullptr) data_ = static_cast<T *>(allocate_bytes(0));
    T *out = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }
  // Hands the block to owner; never null.
  T *release_to(OwnedBlocks &owner) {
    T *out = release();
    owner.adopt(out);
    return out;
  }

 private:
  T *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tallow
