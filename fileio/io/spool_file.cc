/*
 * Keeps appended bytes in a nameless file behind a buffer, then copies ranges of it to an output.
 * Data passes from append through flush to write_through, and the first write error stays in
 * error_ and stops later writes. The copies need a flush first: they read the file, and their
 * fallback overwrites the same buffer.
 */
#include "spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "byte_source.h"
#include "interruption.h"
#include "temporary_cleanup.h"

namespace tallow {

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SpoolFile::open(const std::string &directory) {
  // append copies into this buffer without checking its size, so open must come first.
  buffer_.resize(kBuffer);
  error_ = 0;
  fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return true;
  // These errors can mean that O_TMPFILE isn't supported; a kernel that doesn't know the flag sees
  // a directory opened for writing and says EISDIR. Other errors are final for this directory.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    error_ = errno;
    return false;
  }
  // A file system without unnamed files: a named one, unlinked before any
  // signal that would end the process can arrive.
  std::string name = directory + "/.spool.XXXXXX";
  const CleanupSignalsHeld held;
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  ::unlink(name.c_str());
  return true;
}

void SpoolFile::write_through(const char *data, std::size_t n) {
  while (n > 0 && error_ == 0) {
    const ssize_t done = ::write(fd_, data, n);
    if (done > 0) {
      data += done;
      n -= static_cast<std::size_t>(done);
    } else if (done < 0) {
      const int e = errno;
      if (e != EINTR || !go_on_after_signal()) error_ = e;
    } else {
      error_ = EIO;
    }
  }
}

void SpoolFile::append(const void *data, std::size_t n) {
  // Counts the bytes even after a failed write, so size() matches the file only once flush has
  // returned true.
  size_ += n;
  // With 1,048,000 bytes held, 576 are free: appending 1,000 flushes first, which keeps the order,
  // and then starts the buffer anew. A piece of kBuffer bytes or more goes straight to the file.
  if (n > kBuffer - used_) {
    flush();
    if (n >= kBuffer) {
      write_through(static_cast<const char *>(data), n);
      return;
    }
  }
  std::memcpy(buffer_.data() + used_, data, n);
  used_ += n;
}

bool SpoolFile::flush() {
  write_through(buffer_.data(), used_);
  // Emptied after a failure too, so append still finds room; error_ tells of the loss.
  used_ = 0;
  return error_ == 0;
}

int SpoolFile::copy_to_descriptor(int fd, uint64_t at, uint64_t offset, uint64_t n) {
  while (n > 0) {
    // Offsets passed by pointer leave both descriptors' file positions alone.
    loff_t from = static_cast<loff_t>(offset), to = static_cast<loff_t>(at);
    const std::size_t want =
        n < (std::size_t(1) << 30) ? static_cast<std::size_t>(n) : std::size_t(1) << 30;
    const ssize_t done = ::copy_file_range(fd_, &from, fd, &to, want, 0);
    if (done > 0) {
      offset += static_cast<uint64_t>(done);
      at += static_cast<uint64_t>(done);
      n -= static_cast<uint64_t>(done);
      continue;
    }
    if (done == 0) return EIO;  // the spool is shorter than it was written
    const int e = errno;
    if (e == EINTR && go_on_after_signal()) continue;
    if (e != EXDEV && e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
    // Not between these two files: through a buffer.
    while (n > 0) {
      const std::size_t piece = n < kBuffer ? static_cast<std::size_t>(n) : kBuffer;
      int err = 0;
      if (read_at(fd_, buffer_.data(), piece, static_cast<int64_t>(offset), err) < piece) {
        // A short read without an error means the spool ended early, hence EIO.
        return err != 0 ? err : EIO;
      }
      if (int failed = write_at(fd, buffer_.data(), piece, at)) return failed;
      offset += piece;
      at += piece;
      n -= piece;
    }
  }
  return 0;
}

int SpoolFile::copy_to_stream(int fd, uint64_t offset, uint64_t n) {
  // Inside the kernel: to a file (not one opened for appending), then to a
  // pipe; a kind of output that takes neither is written through the buffer.
  bool by_copy = true, by_splice = true;
  while (n > 0) {
    const std::size_t want =
        n < (std::size_t(1) << 30) ? static_cast<std::size_t>(n) : std::size_t(1) << 30;
    loff_t from = static_cast<loff_t>(offset);
    ssize_t done = -1;
    if (by_copy) {
      // The null output offset makes the output's own position advance, as splice and write do, so
      // a later method carries on where this one stopped.
      done = ::copy_file_range(fd_, &from, fd, nullptr, want, 0);
    } else if (by_splice) {
      done = ::splice(fd_, &from, fd, nullptr, want, SPLICE_F_MOVE);
    } else {
      const std::size_t piece = want < kBuffer ? want : kBuffer;
      int err = 0;
      if (read_at(fd_, buffer_.data(), piece, static_cast<int64_t>(offset), err) < piece) {
        return err != 0 ? err : EIO;
      }
      done = ::write(fd, buffer_.data(), piece);
    }
    if (done > 0) {
      offset += static_cast<uint64_t>(done);
      n -= static_cast<uint64_t>(done);
      continue;
    }
    if (done == 0) return EIO;
    const int e = errno;
    if (e == EINTR && go_on_after_signal()) continue;
    const bool unsupported =
        e == EINVAL || e == EXDEV || e == ENOSYS || e == EOPNOTSUPP || e == EBADF;
    // A refusal drops one method and retries the same bytes, since offset and n move only on
    // progress. For a pipe, copy_file_range fails with EINVAL and splice takes over. Once both are
    // dropped, the error from write is returned.
    if (by_copy && unsupported) {
      by_copy = false;
    } else if (by_splice && !by_copy && unsupported) {
      by_splice = false;
    } else {
      return e;
    }
  }
  return 0;
}

int write_at(int fd, const void *data, std::size_t n, uint64_t offset) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t done = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (done > 0) {
      p += done;
      n -= static_cast<std::size_t>(done);
      offset += static_cast<uint64_t>(done);
    } else if (done == 0) {
      return EIO;
    } else {
      const int e = errno;
      if (e != EINTR || !go_on_after_signal()) return e;
    }
  }
  return 0;
}

// "/data/out.bin" gives "/data", "/out.bin" gives "/" and "out.bin" gives "."; an empty name
// counts as a stream.
std::string spool_directory_for(const std::string &output) {
  const bool stream =
      output.empty() || output.rfind("/dev/", 0) == 0 || output.rfind("/proc/", 0) == 0;
  if (!stream) {
    const std::size_t slash = output.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return output.substr(0, slash);
  }
  const char *tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

}  // namespace tallow
