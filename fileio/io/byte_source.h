// Reading an input once, front to back, from a file, a pipe or an open
// stream: a small look-ahead for the header tests, then large reads straight
// into the caller's buffers. Nothing is read twice, so pipes work too. An
// input found compressed with gzip (by open(), attach_descriptor() or
// attach_memory()) is read as its contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "byte_reader.hpp"
#include "gzip_input.h"

namespace tallow {

class ByteSource : private GzipInput::Supplier {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource &) = delete;
  ByteSource &operator=(const ByteSource &) = delete;
  ~ByteSource();

  // Opens path for reading and looks at its first two bytes: a gzip stream
  // is decompressed from then on. Returns why it can't open or read it
  // (false when it can; error() says the same).
  [[nodiscard]] ReadFailure open(const char *path);
  // Reads from a stream the caller opened and will close, as it stands
  // (a stream handed in may be anywhere in a file, so nothing is detected).
  void attach(FILE *stream);
  // Reads from a descriptor the caller opened and will close, from where it
  // stands; gzip is detected there as open() does. Returns the failure when
  // fd is not open or can't be read.
  [[nodiscard]] ReadFailure attach_descriptor(int fd);
  // Reads the n bytes at data (which must outlive the source); gzip is
  // detected as open() does. Returns the failure when a compressed stream
  // can't be started.
  [[nodiscard]] ReadFailure attach_memory(const char *data, std::size_t n);
  // Reads what reader supplies (it must outlive the source), as a pipe;
  // gzip is detected as open() does. Returns the failure of the first read.
  [[nodiscard]] ReadFailure attach_reader(ByteReader &reader);

  // Why the last open or read failed (errno, zlib out of memory, a corrupt
  // or truncated gzip stream); false when none failed. Where the source's
  // own buffers can't be had, its calls throw std::bad_alloc.
  ReadFailure error() const { return error_; }
  // Bytes left to read when the input is a regular, uncompressed file whose
  // size says how many it holds (not 0, as in /proc), else -1.
  int64_t remaining_size() const;
  // Whether the input is decompressed as it is read.
  bool compressed() const { return gzip_ != nullptr; }

  // Makes at least n bytes available from peek_data() unless the input ends
  // sooner; returns how many are available (fewer only at the end or on an
  // error). The cost is linear in the bytes that arrive, however they come.
  std::size_t peek(std::size_t n);
  const char *peek_data() const { return ahead_.data() + ahead_pos_; }
  // Consumes n of the bytes that peek made available.
  void skip(std::size_t n) {
    ahead_pos_ += n;
    consumed_ += n;
  }

  // Reads up to n bytes, fewer only at the end of the input or on an error
  // (then error() is set). Returns the number of bytes read.
  std::size_t read(void *dst, std::size_t n);
  // Reads exactly n bytes; false when the input ends sooner or fails.
  bool read_exact(void *dst, std::size_t n) { return read(dst, n) == n; }
  // The same for a large block, read by several threads at once where the
  // input is a regular, uncompressed file (copying from the page cache and
  // faulting in fresh memory then run side by side).
  bool read_exact_parallel(void *dst, std::size_t n, unsigned threads);

  // For readers that read a regular, uncompressed file by ranges themselves
  // (pread): the descriptor, and where the bytes not yet consumed start and
  // how many there are. False for any other input.
  bool unread_range(int &fd, int64_t &offset, int64_t &size) const;
  // Counts the bytes such a reader has read as consumed.
  void consumed_elsewhere(uint64_t n);

  // Reads a compressed input on to its end, past what is left unread, so
  // that a stream cut short or corrupt behind the last byte a reader needed
  // is still found; false (error() set) then. Nothing to do for an
  // uncompressed input.
  bool finish();

  // Total bytes consumed so far.
  uint64_t consumed() const { return consumed_; }
  // Bytes the look-ahead has taken in, moved or made room for so far: the
  // work peek did, which stays within a small multiple of what arrived.
  uint64_t look_ahead_work() const { return look_ahead_work_; }

 private:
  // Looks at the next two bytes and starts decompressing on the gzip magic;
  // error_ is set on a read error or a stream that can't be started.
  void detect_gzip();
  // Reads up to n bytes of the input's contents, waiting for at_least of them.
  std::size_t fill(char *dst, std::size_t n, std::size_t at_least);
  // Reads up to n bytes as they stand, waiting for at_least of them (fewer
  // only at the end).
  std::size_t raw_read(char *dst, std::size_t n, std::size_t at_least);
  std::size_t supply(char *dst, std::size_t n) override { return raw_read(dst, n, 1); }
  // Bytes in the look-ahead not yet consumed.
  std::size_t ahead_left() const { return ahead_end_ - ahead_pos_; }

  int fd_ = -1;
  bool owns_fd_ = false;
  FILE *stream_ = nullptr;
  ByteReader *reader_ = nullptr;
  const char *memory_ = nullptr;  // attach_memory: the bytes not read yet
  std::size_t memory_left_ = 0;
  int64_t start_ = 0;  // where in the file reading started
  ReadFailure error_;
  int64_t size_ = -1;  // size of a regular file at open, minus where it started
  uint64_t consumed_ = 0;
  uint64_t look_ahead_work_ = 0;
  std::vector<char> ahead_;  // its size is the room; [ahead_pos_, ahead_end_) holds bytes
  std::size_t ahead_pos_ = 0;
  std::size_t ahead_end_ = 0;
  std::unique_ptr<GzipInput> gzip_;
};

// Reads n bytes at offset of the file open at fd into dst (pread, going on
// after a short read); fewer only where the file ends, or on an error, which
// is then left in err (errno).
std::size_t read_at(int fd, char *dst, std::size_t n, int64_t offset, int &err);

}  // namespace tallow
