#include "byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "interruption.h"
#include "parallel.h"

namespace tallow {

namespace {

// The look-ahead's first room, and the most of it kept once it is empty.
constexpr std::size_t kAheadStart = 4096;
constexpr std::size_t kAheadKept = std::size_t(1) << 16;
// The pipe buffer asked for: 8 times the usual, within what any process may
// ask for; larger ones measured slower, their pages no longer in cache.
constexpr int kPipeBytes = 1 << 19;

// The bytes of a regular file from `at` on, as its size tells them; -1
// (unknown, read to the end) for a size of 0, which is what the files of
// /proc give whatever they hold. An empty file is read to its end as well.
int64_t known_size(const struct stat &st, int64_t at) {
  if (st.st_size == 0) return -1;
  return static_cast<int64_t>(st.st_size) - at;
}

}  // namespace

ByteSource::~ByteSource() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

ReadFailure ByteSource::open(const char *path) {
  // A FIFO's open waits for a writer; a signal may interrupt the wait.
  for (;;) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) break;
    const int e = errno;
    if (e != EINTR || !go_on_after_signal()) {
      error_ = ReadFailure::system(e);
      return error_;
    }
  }
  owns_fd_ = true;
  struct stat st;
  const bool stated = ::fstat(fd_, &st) == 0;
  if (stated && S_ISREG(st.st_mode)) {
    size_ = known_size(st, 0);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  } else if (stated && S_ISFIFO(st.st_mode)) {
    // A larger pipe lets the writer run ahead by more than a few pages.
    ::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
  }
  detect_gzip();
  return error_;
}

void ByteSource::detect_gzip() {
  // No example or model file begins with the gzip magic, so an input that
  // does is a compressed one. What was looked at goes to the decompressor;
  // from here on the look-ahead holds decompressed bytes, and the size of
  // what is left is not known.
  const std::size_t have = peek(sizeof kGzipMagic);
  if (error_) return;
  if (have < sizeof kGzipMagic || std::memcmp(peek_data(), kGzipMagic, sizeof kGzipMagic) != 0) {
    return;
  }
  size_ = -1;
  gzip_ = std::make_unique<GzipInput>(static_cast<GzipInput::Supplier &>(*this));
  const bool started = gzip_->start(peek_data(), have);
  ahead_pos_ = ahead_end_ = 0;
  if (!started) error_ = gzip_->error();
}

void ByteSource::attach(FILE *stream) {
  stream_ = stream;
  struct stat st;
  long at = std::ftell(stream);
  if (::fstat(::fileno(stream), &st) == 0 && S_ISREG(st.st_mode) && at >= 0) {
    size_ = known_size(st, at);
  }
}

ReadFailure ByteSource::attach_descriptor(int fd) {
  if (::fcntl(fd, F_GETFD) < 0) {
    error_ = ReadFailure::system(errno);
    return error_;
  }
  fd_ = fd;
  owns_fd_ = false;
  struct stat st;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0) {
    start_ = static_cast<int64_t>(at);
    size_ = known_size(st, start_);
  }
  detect_gzip();
  return error_;
}

ReadFailure ByteSource::attach_memory(const char *data, std::size_t n) {
  memory_ = data != nullptr ? data : "";
  memory_left_ = n;
  size_ = static_cast<int64_t>(n);
  detect_gzip();
  return error_;
}

ReadFailure ByteSource::attach_reader(ByteReader &reader) {
  reader_ = &reader;
  detect_gzip();
  return error_;
}

int64_t ByteSource::remaining_size() const {
  if (size_ < 0) return -1;
  int64_t left = size_ - static_cast<int64_t>(consumed_);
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
  if (reader_ != nullptr) {
    while (done < at_least) {
      int err = 0;
      const std::size_t got = reader_->read(dst + done, n - done, err);
      if (err != 0) {
        error_ = ReadFailure::system(err);
        break;
      }
      if (got == 0) break;
      done += got < n - done ? got : n - done;
    }
    return done;
  }
  if (stream_ != nullptr) {
    done = std::fread(dst, 1, at_least, stream_);
    if (done < at_least && std::ferror(stream_)) error_ = ReadFailure::system(errno ? errno : EIO);
    return done;
  }
  while (done < at_least) {
    ssize_t got = ::read(fd_, dst + done, n - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      // A pipe may go on for long without a wait that a signal interrupts.
      if (done < at_least && !go_on_polled()) {
        error_ = ReadFailure::system(EINTR);
        break;
      }
    } else if (got == 0) {
      break;
    } else if (const int e = errno; e != EINTR || !go_on_after_signal()) {
      error_ = ReadFailure::system(e);
      break;
    }
  }
  return done;
}

std::size_t ByteSource::fill(char *dst, std::size_t n, std::size_t at_least) {
  if (gzip_ == nullptr) return raw_read(dst, n, at_least);
  const std::size_t got = gzip_->read(dst, n, at_least);
  // A failed read of the compressed bytes is reported as itself.
  if (!error_) error_ = gzip_->error();
  return got;
}

std::size_t ByteSource::peek(std::size_t n) {
  std::size_t have = ahead_left();
  if (have >= n || error_) return have;
  if (ahead_pos_ > 0) {
    std::memmove(ahead_.data(), ahead_.data() + ahead_pos_, have);
    ahead_pos_ = 0;
    ahead_end_ = have;
    look_ahead_work_ += have;
  }
  if (ahead_.size() < n) {
    // The room doubles, so every byte is moved a bounded number of times
    // however few of them each read brings.
    std::size_t room = ahead_.size() < kAheadStart ? kAheadStart : 2 * ahead_.size();
    if (room < n) room = n;
    ahead_.resize(room);
    look_ahead_work_ += room;  // made room for, and the old bytes moved
  }
  // Only what was asked for has to arrive: a pipe that has sent its first
  // line and waits must not keep a header test waiting.
  const std::size_t got = fill(ahead_.data() + ahead_end_, ahead_.size() - ahead_end_, n - have);
  ahead_end_ += got;
  look_ahead_work_ += got;
  return ahead_end_;
}

std::size_t ByteSource::read(void *dst, std::size_t n) {
  char *out = static_cast<char *>(dst);
  std::size_t have = ahead_left();
  std::size_t from_ahead = have < n ? have : n;
  if (from_ahead > 0) {
    std::memcpy(out, ahead_.data() + ahead_pos_, from_ahead);
    ahead_pos_ += from_ahead;
  }
  if (ahead_pos_ == ahead_end_) {
    ahead_pos_ = ahead_end_ = 0;
    // A look-ahead that a long header made large is not kept for the rest.
    if (ahead_.size() > kAheadKept) std::vector<char>().swap(ahead_);
  }
  std::size_t got = from_ahead;
  if (got < n && !error_) got += fill(out + got, n - got, n - got);
  consumed_ += got;
  return got;
}

bool ByteSource::unread_range(int &fd, int64_t &offset, int64_t &size) const {
  if (fd_ < 0 || size_ < 0 || gzip_ != nullptr || error_) return false;
  fd = fd_;
  offset = start_ + static_cast<int64_t>(consumed_);
  size = remaining_size();
  return true;
}

void ByteSource::consumed_elsewhere(uint64_t n) {
  ahead_pos_ = ahead_end_ = 0;
  consumed_ += n;
  ::lseek(fd_, static_cast<off_t>(start_ + static_cast<int64_t>(consumed_)), SEEK_SET);
}

bool ByteSource::finish() {
  if (gzip_ == nullptr || error_) return !error_;
  ahead_pos_ = ahead_end_ = 0;
  if (ahead_.size() < kAheadStart) ahead_.resize(kAheadStart);
  while (fill(ahead_.data(), ahead_.size(), ahead_.size()) == ahead_.size()) {
  }
  return !error_;
}

bool ByteSource::read_exact_parallel(void *dst, std::size_t n, unsigned threads) {
  constexpr std::size_t kSlice = std::size_t(16) << 20;
  if (fd_ < 0 || size_ < 0 || gzip_ != nullptr || threads < 2 || n < 4 * kSlice)
    return read_exact(dst, n);
  char *out = static_cast<char *>(dst);
  // What the look-ahead holds comes first; the rest is read at its place in
  // the file, which is where this source started plus what it consumed.
  std::size_t head = ahead_left();
  if (head > n) head = n;
  if (head > 0 && read(out, head) != head) return false;
  const int64_t base = start_ + static_cast<int64_t>(consumed_);
  const std::size_t rest = n - head;
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  auto work = [&](unsigned) {
    for (;;) {
      std::size_t at = next.fetch_add(kSlice);
      if (at >= rest || failed.load() != 0) return;
      std::size_t len = rest - at < kSlice ? rest - at : kSlice;
      int err = 0;
      const std::size_t done =
          read_at(fd_, out + head + at, len, base + static_cast<int64_t>(at), err);
      if (err != 0) {
        failed = err;
        return;
      }
      if (done < len) {
        failed = -1;  // the file ended sooner
        return;
      }
    }
  };
  // Every worker takes slices until none is left, so however many of them
  // run side by side, the block is read whole.
  const std::size_t slices = (rest + kSlice - 1) / kSlice;
  run_workers(slices < threads ? static_cast<unsigned>(slices) : threads, work);
  if (failed.load() > 0) error_ = ReadFailure::system(failed.load());
  if (failed.load() != 0) return false;
  consumed_ += rest;
  ::lseek(fd_, static_cast<off_t>(start_ + static_cast<int64_t>(consumed_)), SEEK_SET);
  return true;
}

std::size_t read_at(int fd, char *dst, std::size_t n, int64_t offset, int &err) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got =
        ::pread(fd, dst + done, n - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (const int e = errno; e != EINTR || !go_on_after_signal()) {
      err = e;
      break;
    }
  }
  return done;
}

}  // namespace tallow
