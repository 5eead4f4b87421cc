#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "interruption.h"
#include "temporary_cleanup.h"

namespace tallow {
namespace {

bool starts_with(const std::string &s, const char *prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string directory_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The number N when path names the process's own descriptor N: the entry N
// of /proc/self/fd (which /dev/fd is), however the directory is spelled.
int descriptor_named(const std::string &path) {
  const std::string name = name_of(path);
  if (name.empty() || name.size() > 9 ||
      name.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  char *dir = ::realpath(directory_of(path).c_str(), nullptr);
  if (dir == nullptr) return -1;
  const std::string pid = std::to_string(::getpid());
  const std::string own = "/proc/" + pid + "/fd";
  const std::string thread = "/proc/" + pid + "/task/" + std::to_string(::gettid()) + "/fd";
  const bool ours = own == dir || thread == dir;
  std::free(dir);
  return ours ? std::stoi(name) : -1;
}

// Where path leads once its symbolic links are followed. A descriptor of
// the process (behind /dev/stdout, /dev/fd/N and /proc/self/fd/N) is written
// through itself, which keeps its offset and its append mode: opening the
// link again would truncate what it stands for, or fail for a pipe. Other
// links under /proc stand for files open elsewhere; `stream` tells the
// caller to write those straight rather than to put a new file in place.
struct Destination {
  std::string path;
  bool stream = false;
  int descriptor = -1;
};

Destination follow_links(const char *path) {
  Destination d{path};
  for (int hops = 0; hops < 40; ++hops) {
    d.descriptor = descriptor_named(d.path);
    if (d.descriptor >= 0) return d;
    if (starts_with(d.path, "/proc/")) {
      d.stream = true;
      return d;
    }
    struct stat st;
    if (::lstat(d.path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return d;
    std::vector<char> link(PATH_MAX + 1);
    const ssize_t n = ::readlink(d.path.c_str(), link.data(), PATH_MAX);
    if (n <= 0) return d;
    std::string next(link.data(), static_cast<std::size_t>(n));
    d.path = next[0] == '/' ? next : directory_of(d.path) + "/" + next;
  }
  return d;  // a loop of links: opening the path reports it
}

std::atomic<unsigned> temporaries_made{0};

}  // namespace

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  drop_temporary();
  std::free(buffer_);
}

void OutputFile::close_and_drop() {
  ::close(fd_);
  fd_ = -1;
  drop_temporary();
}

void OutputFile::drop_temporary() {
  if (temporary_.empty()) return;
  ::unlink(temporary_.c_str());
  forget_temporary(live_);
  live_ = nullptr;
  temporary_.clear();
}

// Creates the temporary beside target: hidden, named after it, and made
// with O_EXCL so that it never takes over anything that is there already.
// A new file gets the permissions that creating the path itself would give
// it; a replacement gets the old file's owner (as far as we may set it) and
// permissions, set before any data goes in.
bool OutputFile::open_beside(const std::string &target, const struct stat *old) {
  const std::string dir = directory_of(target);
  std::string name = name_of(target);
  if (name.size() > 200) name.resize(200);  // room for the suffix within NAME_MAX
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = dir + "/." + name + ".tmp" + std::to_string(::getpid()) + "." +
                             std::to_string(temporaries_made++);
    {
      // Made and recorded with no cleanup signal in between.
      const CleanupSignalsHeld held;
      const int fd =
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old ? 0600 : 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        error_ = errno;
        return false;
      }
      fd_ = fd;
      temporary_ = path;
      target_ = target;
      try {
        live_ = remember_temporary(path);
      } catch (const std::bad_alloc &) {
        // Nothing would remove an unrecorded temporary at exit: it goes now,
        // and this output is left unopened.
        close_and_drop();
        throw;
      }
    }
    if (old != nullptr) {
      // The owner is kept where we may set it (as root); otherwise the
      // group at least, where we belong to it. Neither is an error.
      if (::fchown(fd_, old->st_uid, old->st_gid) != 0 &&
          ::fchown(fd_, static_cast<uid_t>(-1), old->st_gid) != 0) {
      }
      if (::fchmod(fd_, old->st_mode & 07777) != 0) {
        error_ = errno;
        close_and_drop();
        return false;
      }
    }
    return true;
  }
  error_ = EEXIST;
  return false;
}

bool OutputFile::open(const char *path) {
  if (!open_at(path)) return false;
  buffer_ = static_cast<char *>(std::malloc(kBuffer));
  if (buffer_ == nullptr) throw std::bad_alloc();
  return true;
}

bool OutputFile::open_at(const char *path) {
  const Destination d = follow_links(path);
  if (d.descriptor >= 0) {
    const int flags = ::fcntl(d.descriptor, F_GETFL);
    if (flags >= 0) return open_descriptor(d.descriptor, flags);
    // Not open: the path itself tells what is wrong with it.
  } else if (!d.stream && path[0] != '\0') {
    struct stat st;
    if (::stat(d.path.c_str(), &st) == 0) {
      // A regular file is never written in place, where a failure would
      // lose it: when no temporary can be made beside it (a directory that
      // is full, read-only or immutable), that is the error. A file we may
      // not write keeps its refusal, although the directory might let a
      // rename replace it.
      if (S_ISREG(st.st_mode)) {
        if (::faccessat(AT_FDCWD, d.path.c_str(), W_OK, AT_EACCESS) != 0) {
          error_ = errno;
          return false;
        }
        return open_beside(d.path, &st);
      }
    } else if (errno == ENOENT) {
      // Nothing there yet (or a dangling link, whose target is created); a
      // missing directory is reported by the attempt itself.
      return open_beside(d.path, nullptr);
    }
  }
  // A FIFO's open waits for a reader; a signal may interrupt the wait.
  for (;;) {
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ >= 0) return true;
    error_ = errno;
    if (error_ != EINTR || !go_on_after_signal()) return false;
    error_ = 0;
  }
}

// Writes through a copy of the caller's descriptor, which stays open.
bool OutputFile::open_descriptor(int descriptor, int flags) {
  if ((flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0) {
    error_ = EBADF;
    return false;
  }
  // What the program printed before comes first.
  if (descriptor == STDOUT_FILENO) std::fflush(stdout);
  fd_ = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  return true;
}

void OutputFile::write_through(const char *data, std::size_t n) {
  while (n > 0 && error_ == 0) {
    ssize_t done = ::write(fd_, data, n);
    if (done > 0) {
      data += done;
      n -= static_cast<std::size_t>(done);
    } else if (done < 0) {
      const int e = errno;
      if (e != EINTR || !go_on_after_signal()) error_ = e;
    } else if (done == 0) {
      error_ = EIO;
    }
  }
}

void OutputFile::flush() {
  if (buffer_ != nullptr) write_through(buffer_, used_);
  used_ = 0;
}

bool OutputFile::close() {
  if (fd_ < 0) return error_ == 0;
  flush();
  if (::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  if (!temporary_.empty()) {
    if (error_ == 0 && ::rename(temporary_.c_str(), target_.c_str()) == 0) {
      forget_temporary(live_);
      live_ = nullptr;
      temporary_.clear();
    } else {
      if (error_ == 0) error_ = errno;
      drop_temporary();
    }
  }
  return error_ == 0;
}

bool output_goes_beside(const char *path) {
  if (path[0] == '\0') return false;
  const Destination d = follow_links(path);
  if (d.descriptor >= 0 || d.stream) return false;
  struct stat st;
  if (::stat(d.path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  return errno == ENOENT;
}

std::optional<Error> open_output(OutputFile &out, const char *path) {
  if (out.open(path)) return std::nullopt;
  return file_failure(path, out.error());
}

std::optional<Error> close_output(OutputFile &out, const char *path) {
  if (out.close()) return std::nullopt;
  return file_failure(path, out.error());
}

}  // namespace tallow
