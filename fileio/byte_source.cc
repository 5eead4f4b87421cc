/*
 * Delivers an input strictly front to back, whatever it comes from: a descriptor, a stdio stream
 * or a block of memory. An open or attach call comes first and picks the origin, and raw_read is
 * the one place that tells the three apart. Bytes fetched by peek wait in ahead_, and read drains
 * those before it goes to the origin. consumed_ counts only what was skipped or read, so
 * remaining_size still includes bytes that are merely looked at, and read_exact_parallel derives
 * its file offset from it.
 */
#include "byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace tallow {

ByteSource::~ByteSource() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

bool ByteSource::open(const char *path) {
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  owns_fd_ = true;
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    size_ = static_cast<int64_t>(st.st_size);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return true;
}

// ftell is asked rather than the descriptor, whose position may be further on because of stdio's
// own buffering. For a pipe, size_ stays -1.
void ByteSource::attach(FILE *stream) {
  stream_ = stream;
  struct stat st;
  long at = std::ftell(stream);
  if (::fstat(::fileno(stream), &st) == 0 && S_ISREG(st.st_mode) && at >= 0) {
    size_ = static_cast<int64_t>(st.st_size) - at;
  }
}

void ByteSource::attach_descriptor(int fd) {
  fd_ = fd;
  owns_fd_ = false;
  struct stat st;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0) {
    start_ = static_cast<int64_t>(at);
    size_ = static_cast<int64_t>(st.st_size) - start_;
  }
}

void ByteSource::attach_memory(const char *data, std::size_t n) {
  // A null pointer is replaced because raw_read takes a non-null memory_ as the sign that the
  // source is memory.
  memory_ = data != nullptr ? data : "";
  memory_left_ = n;
  size_ = static_cast<int64_t>(n);
}

int64_t ByteSource::remaining_size() const {
  if (size_ < 0) return -1;
  int64_t left = size_ - static_cast<int64_t>(consumed_);
  // A file that grew after it was opened can yield more than size_; the result then stays 0 and
  // does not turn into the -1 that means unknown.
  return left < 0 ? 0 : left;
}

std::size_t ByteSource::raw_read(char *dst, std::size_t n, std::size_t at_least) {
  std::size_t done = 0;
  if (memory_ != nullptr) {
    done = n < memory_left_ ? n : memory_left_;
    std::memcpy(dst, memory_, done);
    memory_ += done;
    memory_left_ -= done;
    return done;
  }
  if (stream_ != nullptr) {
    // fread blocks until its full count has arrived, so it is asked for at_least only, not for n.
    done = std::fread(dst, 1, at_least, stream_);
    if (done < at_least && std::ferror(stream_)) error_ = errno ? errno : EIO;
    return done;
  }
  while (done < at_least) {
    ssize_t got = ::read(fd_, dst + done, n - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      error_ = errno;
      break;
    }
  }
  return done;
}

std::size_t ByteSource::peek(std::size_t n) {
  std::size_t have = ahead_.size() - ahead_pos_;
  if (have >= n) return have;
  if (ahead_pos_ > 0) {
    ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_pos_));
    ahead_pos_ = 0;
  }
  // Growing the buffer moves it, so a pointer from peek_data() does not survive a later peek. With
  // 4096 bytes held and n = 5000, want becomes 8192, but only 904 more bytes are waited for.
  std::size_t old = ahead_.size();
  std::size_t want = n < 4096 ? 4096 : n;
  if (want < 2 * old) want = 2 * old;
  ahead_.resize(want);
  // Only what was asked for has to arrive: a pipe that has sent its first
  // line and waits must not keep a header test waiting.
  std::size_t got = raw_read(ahead_.data() + old, want - old, n - old);
  ahead_.resize(old + got);
  return ahead_.size();
}

std::size_t ByteSource::read(void *dst, std::size_t n) {
  char *out = static_cast<char *>(dst);
  std::size_t have = ahead_.size() - ahead_pos_;
  std::size_t from_ahead = have < n ? have : n;
  if (from_ahead > 0) {
    std::memcpy(out, ahead_.data() + ahead_pos_, from_ahead);
    ahead_pos_ += from_ahead;
    if (ahead_pos_ == ahead_.size()) {
      ahead_.clear();
      ahead_pos_ = 0;
    }
  }
  std::size_t got = from_ahead;
  if (got < n) got += raw_read(out + got, n - got, n - got);
  consumed_ += got;
  return got;
}

}  // namespace tallow

namespace tallow {

bool ByteSource::read_exact_parallel(void *dst, std::size_t n, unsigned threads) {
  constexpr std::size_t kSlice = std::size_t(16) << 20;
  // Slices are 16 MiB, and blocks under four of them (64 MiB) take the plain path, as do streams,
  // memory and pipes, which have no offset to read at.
  if (fd_ < 0 || size_ < 0 || threads < 2 || n < 4 * kSlice) return read_exact(dst, n);
  char *out = static_cast<char *>(dst);
  // What the look-ahead holds comes first; the rest is read at its place in
  // the file, which is where this source started plus what it consumed.
  std::size_t head = ahead_.size() - ahead_pos_;
  if (head > n) head = n;
  if (head > 0 && read(out, head) != head) return false;
  const off_t base = static_cast<off_t>(start_ + static_cast<int64_t>(consumed_));
  const std::size_t rest = n - head;
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  auto work = [&] {
    for (;;) {
      // Each thread claims the next slice by advancing the shared counter, so no two write the
      // same bytes. pread leaves the descriptor's position alone, which lets them share it.
      std::size_t at = next.fetch_add(kSlice);
      if (at >= rest || failed.load() != 0) return;
      std::size_t len = rest - at < kSlice ? rest - at : kSlice;
      std::size_t done = 0;
      while (done < len) {
        ssize_t got = ::pread(fd_, out + head + at + done, len - done,
                              base + static_cast<off_t>(at + done));
        if (got > 0) {
          done += static_cast<std::size_t>(got);
        } else if (got == 0) {
          failed = -1;  // the file ended sooner
          return;
        } else if (errno != EINTR) {
          failed = errno;
          return;
        }
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto &t : pool) t.join();
  if (failed.load() > 0) error_ = failed.load();
  // An early end (-1) returns false with error_ unchanged, which lets the caller tell a short file
  // from a failed read.
  if (failed.load() != 0) return false;
  consumed_ += rest;
  ::lseek(fd_, static_cast<off_t>(start_ + static_cast<int64_t>(consumed_)), SEEK_SET);
  return true;
}

}  // namespace tallow
