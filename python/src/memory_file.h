// A memory file of the process, for bytes that go to or come from Python
// objects: the library's writers write into it by its path (they keep the
// descriptor's offset), and its bytes are read back by position.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tallow.hpp"

namespace tallow_python {

struct MemoryFile {
  int fd = memfd_create("tallow", MFD_CLOEXEC);

  MemoryFile() = default;
  MemoryFile(const MemoryFile &) = delete;
  MemoryFile &operator=(const MemoryFile &) = delete;
  ~MemoryFile() {
    if (fd >= 0) close(fd);
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

// A failure of a memory file, with the errno of the call that failed.
inline tallow::Error memory_file_failure(const char *what) {
  tallow::Error e;
  e.kind = errno == ENOMEM ? tallow::ErrorKind::out_of_memory : tallow::ErrorKind::io;
  e.sys_errno = errno;
  e.message = what;
  return e;
}

}  // namespace tallow_python
