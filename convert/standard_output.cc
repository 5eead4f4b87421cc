#include "standard_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tallow {

StandardOutput::~StandardOutput() {
  if (write_end_ >= 0) ::close(write_end_);
  if (copier_.joinable()) copier_.join();
  if (read_end_ >= 0) ::close(read_end_);
}

std::optional<Failure> StandardOutput::open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return file_failure("standard output", errno);
  read_end_ = ends[0];
  write_end_ = ends[1];
  // The library writes straight to the files behind /proc/self/fd.
  path_ = "/proc/self/fd/" + std::to_string(write_end_);
  copier_ = std::thread([this] { copy(); });
  return std::nullopt;
}

// Copies until every write end is closed. After a failed write the rest is
// still read (and dropped), so that the writer is never left waiting.
void StandardOutput::copy() {
  std::vector<char> buffer(std::size_t(1) << 16);
  for (;;) {
    const ssize_t got = ::read(read_end_, buffer.data(), buffer.size());
    if (got == 0) return;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (error_ == 0) error_ = errno;
      return;
    }
    const char *p = buffer.data();
    std::size_t left = static_cast<std::size_t>(got);
    while (left > 0 && error_ == 0) {
      const ssize_t put = ::write(STDOUT_FILENO, p, left);
      if (put > 0) {
        p += put;
        left -= static_cast<std::size_t>(put);
      } else if (put < 0 && errno != EINTR) {
        error_ = errno;
      } else if (put == 0) {
        error_ = EIO;
      }
    }
  }
}

std::optional<Failure> StandardOutput::close() {
  ::close(write_end_);
  write_end_ = -1;
  copier_.join();
  ::close(read_end_);
  read_end_ = -1;
  if (error_ != 0) return file_failure("standard output", error_);
  return std::nullopt;
}

}  // namespace tallow
