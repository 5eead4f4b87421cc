#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tallow {

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  std::free(buffer_);
}

bool OutputFile::open(const char *path) {
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  buffer_ = static_cast<char *>(std::malloc(kBuffer));
  if (buffer_ == nullptr) die_out_of_memory();
  return true;
}

void OutputFile::write_through(const char *data, std::size_t n) {
  while (n > 0 && error_ == 0) {
    ssize_t done = ::write(fd_, data, n);
    if (done > 0) {
      data += done;
      n -= static_cast<std::size_t>(done);
    } else if (done < 0 && errno != EINTR) {
      error_ = errno;
    } else if (done == 0) {
      error_ = EIO;
    }
  }
}

void OutputFile::flush() {
  write_through(buffer_, used_);
  used_ = 0;
}

bool OutputFile::close() {
  flush();
  if (::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  return error_ == 0;
}

std::optional<Failure> open_output(OutputFile &out, const char *path) {
  if (out.open(path)) return std::nullopt;
  return file_failure(path, out.error());
}

std::optional<Failure> close_output(OutputFile &out, const char *path) {
  if (out.close()) return std::nullopt;
  return file_failure(path, out.error());
}

}  // namespace tallow
