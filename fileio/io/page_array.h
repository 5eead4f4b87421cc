// A growing array of plain values in pages of its own, mapped from the
// system and unmapped when it goes: memory given back is really given back,
// which the heap can't promise for blocks freed in the middle of an arena.
// Growth remaps the pages instead of copying them. The text example reader
// keeps everything it grows in these, for both of its sinks.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace tallow {

template <typename T>
class PageArray {
 public:
  PageArray() = default;
  PageArray(const PageArray &) = delete;
  PageArray &operator=(const PageArray &) = delete;
  PageArray(PageArray &&o) noexcept { swap(o); }
  PageArray &operator=(PageArray &&o) noexcept {
    PageArray t(std::move(o));
    swap(t);
    return *this;
  }
  ~PageArray() { reset(); }

  T *data() { return data_; }
  const T *data() const { return data_; }
  std::size_t size() const { return size_; }

  // Room for n values in all; throws std::bad_alloc when the system has none.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::size_t cap = capacity_ < kFirst ? kFirst : capacity_;
    while (cap < n) cap *= 2;
    const std::size_t bytes = cap * sizeof(T);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer follows mmap and munmap but not mremap: pages a
    // remap moves keep, for it, the accesses of whatever array had their
    // addresses before, which it then reports as races. Copied instead.
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (data_ != nullptr) {
      std::memcpy(p, data_, capacity_ * sizeof(T));
      munmap(data_, capacity_ * sizeof(T));
    }
#else
    void *p = data_ == nullptr
                  ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : mremap(data_, capacity_ * sizeof(T), bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
#endif
    data_ = static_cast<T *>(p);
    capacity_ = cap;
  }
  // Grows or shrinks the count; new values are left as the pages hold them.
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void clear() { size_ = 0; }
  void push_back(const T &v) {
    if (size_ == capacity_) reserve(size_ + 1);
    data_[size_++] = v;
  }
  void append(const T *v, std::size_t n) {
    reserve(size_ + n);
    if (n > 0) std::memcpy(data_ + size_, v, n * sizeof(T));
    size_ += n;
  }
  // Gives back the whole pages that hold nothing but values before n (they
  // read as zeros from then on); the array keeps its size.
  void discard_front(std::size_t n) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = std::min(n, size_) * sizeof(T) / page * page;
    if (bytes > 0) madvise(data_, bytes, MADV_DONTNEED);
  }
  // Unmaps the pages.
  void reset() {
    if (data_ != nullptr) munmap(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  // Hands the pages to a shared owner that unmaps them when the last copy
  // goes (never null: an empty array still gets its pages).
  std::shared_ptr<T[]> share() {
    reserve(1);
    const std::size_t bytes = capacity_ * sizeof(T);
    std::shared_ptr<T[]> out(data_, [bytes](T *p) { munmap(p, bytes); });
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }

 private:
  static constexpr std::size_t kFirst = (std::size_t(64) << 10) / sizeof(T);

  void swap(PageArray &o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }

  T *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tallow
