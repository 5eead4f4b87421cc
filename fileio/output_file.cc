#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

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

// Where path leads once its symbolic links are followed. The links under
// /proc (behind /dev/stdout and /dev/fd/N) stand for files the process has
// open already; writing to one must reach that open file, not a new file put
// in place of it, so `stream` tells the caller to write straight.
struct Destination {
  std::string path;
  bool stream = false;
};

Destination follow_links(const char *path) {
  Destination d{path};
  for (int hops = 0; hops < 40; ++hops) {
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

// Temporary files not yet renamed into place, removed when the process ends
// before they are (an out-of-memory exit in the middle of a write).
std::mutex pending_mutex;
std::vector<std::string> *pending = nullptr;

void remove_pending() {
  std::lock_guard lock(pending_mutex);
  for (const std::string &p : *pending) ::unlink(p.c_str());
  pending->clear();
}

void add_pending(const std::string &path) {
  std::lock_guard lock(pending_mutex);
  if (pending == nullptr) {
    pending = new std::vector<std::string>();  // never destroyed: used at exit
    std::atexit(remove_pending);
  }
  pending->push_back(path);
}

void forget_pending(const std::string &path) {
  std::lock_guard lock(pending_mutex);
  for (std::size_t i = 0; i < pending->size(); ++i) {
    if ((*pending)[i] == path) {
      (*pending)[i] = pending->back();
      pending->pop_back();
      return;
    }
  }
}

std::atomic<unsigned> temporaries_made{0};

}  // namespace

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  drop_temporary();
  std::free(buffer_);
}

void OutputFile::drop_temporary() {
  if (temporary_.empty()) return;
  ::unlink(temporary_.c_str());
  forget_pending(temporary_);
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old ? 0600 : 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      error_ = errno;
      return false;
    }
    if (old != nullptr) {
      // The owner is kept where we may set it (as root); otherwise the
      // group at least, where we belong to it. Neither is an error.
      if (::fchown(fd, old->st_uid, old->st_gid) != 0 &&
          ::fchown(fd, static_cast<uid_t>(-1), old->st_gid) != 0) {
      }
      if (::fchmod(fd, old->st_mode & 07777) != 0) {
        error_ = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return false;
      }
    }
    fd_ = fd;
    temporary_ = path;
    target_ = target;
    add_pending(path);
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
  if (!d.stream && path[0] != '\0') {
    struct stat st;
    if (::stat(d.path.c_str(), &st) == 0) {
      // A file we may not write keeps its refusal: only the directory would
      // have to let us in for the rename.
      if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, d.path.c_str(), W_OK, AT_EACCESS) == 0) {
        if (open_beside(d.path, &st)) return true;
        // A directory we may not add to can still hold a file we may write:
        // that one is written in place, as it always could be.
        if (error_ != EACCES && error_ != EPERM) return false;
        error_ = 0;
      }
    } else if (errno == ENOENT) {
      // Nothing there yet (or a dangling link, whose target is created); a
      // missing directory is reported by the attempt itself.
      return open_beside(d.path, nullptr);
    }
  }
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
    } else if (done < 0 && errno != EINTR) {
      error_ = errno;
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
      forget_pending(temporary_);
      temporary_.clear();
    } else {
      if (error_ == 0) error_ = errno;
      drop_temporary();
    }
  }
  return error_ == 0;
}

std::optional<Error> open_output(OutputFile &out, const char *path) {
  return guarded([&]() -> std::optional<Error> {
    if (out.open(path)) return std::nullopt;
    return file_failure(path, out.error());
  });
}

std::optional<Error> close_output(OutputFile &out, const char *path) {
  if (out.close()) return std::nullopt;
  return file_failure(path, out.error());
}

}  // namespace tallow
