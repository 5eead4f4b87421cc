// Reading an input once, front to back, from a file, a pipe or an open
// stream: a small look-ahead for the header tests, then large reads straight
// into the caller's buffers. Nothing is read twice, so pipes work too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tallow {

class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource &) = delete;
  ByteSource &operator=(const ByteSource &) = delete;
  ~ByteSource();

  // Opens path for reading. Returns false (with errno in error()) when it can't.
  bool open(const char *path);
  // Reads from a stream the caller opened and will close.
  void attach(FILE *stream);
  // Reads from a descriptor the caller opened and will close, from where it
  // stands.
  void attach_descriptor(int fd);
  // Reads the n bytes at data (which must outlive the source).
  void attach_memory(const char *data, std::size_t n);

  // errno of the last failed open or read, 0 when none failed.
  int error() const { return error_; }
  // Bytes left to read when the input is a regular file, else -1.
  int64_t remaining_size() const;

  // Makes at least n bytes available from peek_data() unless the input ends
  // sooner; returns how many are available (fewer only at the end).
  std::size_t peek(std::size_t n);
  const char *peek_data() const { return ahead_.data() + ahead_pos_; }
  // Consumes n of the bytes that peek made available.
  void skip(std::size_t n) { ahead_pos_ += n; consumed_ += n; }

  // Reads up to n bytes, fewer only at the end of the input or on an error
  // (then error() is set). Returns the number of bytes read.
  std::size_t read(void *dst, std::size_t n);
  // Reads exactly n bytes; false when the input ends sooner or fails.
  bool read_exact(void *dst, std::size_t n) { return read(dst, n) == n; }
  // The same for a large block, read by several threads at once where the
  // input is a regular file (copying from the page cache and faulting in
  // fresh memory then run side by side).
  bool read_exact_parallel(void *dst, std::size_t n, unsigned threads);

  // Total bytes consumed so far.
  uint64_t consumed() const { return consumed_; }

 private:
  // Reads up to n bytes, waiting for at_least of them (fewer only at the end).
  std::size_t raw_read(char *dst, std::size_t n, std::size_t at_least);

  int fd_ = -1;
  bool owns_fd_ = false;
  FILE *stream_ = nullptr;
  const char *memory_ = nullptr;  // attach_memory: the bytes not read yet
  std::size_t memory_left_ = 0;
  int64_t start_ = 0;     // where in the file reading started
  int error_ = 0;
  int64_t size_ = -1;     // size of a regular file at open, minus where it started
  uint64_t consumed_ = 0;
  std::vector<char> ahead_;
  std::size_t ahead_pos_ = 0;
};

}  // namespace tallow
