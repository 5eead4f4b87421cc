// Writing a file through one large buffer, with every write and the close
// checked: a full disk is an error, never a silent success. A failed or
// interrupted write never destroys the file that was at the path: regular
// files are written beside their place and only take it once complete, and
// the temporary is removed when the process ends first (temporary_cleanup.h).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "error_values.h"
#include "format.hpp"

namespace tallow {

struct LiveTemporary;

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile();

  // Opens path for writing; false (errno in error()) when it can't, and
  // std::bad_alloc when its buffer can't be had, or the entry that records
  // its temporary file for cleanup (that file is removed first). A regular
  // file there (at the end of its symbolic links, if path is one) or nothing
  // yet: the data goes to a temporary file in the same directory, which
  // close() renames into place, with the old file's permissions, once all of
  // it is written; the old file stays untouched until then and for good if
  // anything fails, also when no temporary can be made there. A descriptor
  // of the process (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is written
  // through a copy of it, at its offset or in its append mode, and stays
  // open. Anything else (a pipe, a terminal, /dev/null) is written straight.
  bool open(const char *path);

  void write(const void *data, std::size_t n) {
    if (n == 0) return;
    if (n > kBuffer - used_) {
      flush();
      if (n >= kBuffer) {
        write_through(static_cast<const char *>(data), n);
        return;
      }
    }
    std::memcpy(buffer_ + used_, data, n);
    used_ += n;
  }
  void put(const char *text) { write(text, std::strlen(text)); }
  void put(char c) {
    if (used_ == kBuffer) flush();
    buffer_[used_++] = c;
  }
  // Room for one number conversion; finish with commit(end).
  char *room() {
    if (kBuffer - used_ < kFormattedMax) flush();
    return buffer_ + used_;
  }
  void commit(char *end) { used_ = static_cast<std::size_t>(end - buffer_); }

  // Flushes, closes and puts the file in place; false (errno in error()) when
  // any write, the close or the rename failed, and then the temporary file is
  // gone and whatever was at the path before is still there.
  bool close();
  int error() const { return error_; }

  // The descriptor of the temporary file this writes (empty when opened,
  // renamed into place by close()), for a writer that puts its parts at
  // their offsets (pwrite) instead of writing them in order; -1 when the
  // output is written straight (a stream, a descriptor of the process).
  // Such a writer writes nothing through write() and the rest.
  int temporary_descriptor() const { return temporary_.empty() ? -1 : fd_; }
  // Writes out what the buffer holds and returns the descriptor it writes
  // through, for a copy inside the kernel that goes on from where the
  // writes stand (and after which close() still puts the file in place);
  // -1 once a write has failed (error() says why).
  int flushed_descriptor() {
    flush();
    return error_ == 0 ? fd_ : -1;
  }

 private:
  static constexpr std::size_t kBuffer = std::size_t(1) << 20;
  void flush();
  void write_through(const char *data, std::size_t n);
  bool open_at(const char *path);
  bool open_beside(const std::string &target, const struct stat *old);
  bool open_descriptor(int descriptor, int flags);
  void drop_temporary();
  void close_and_drop();

  int fd_ = -1;
  std::string temporary_;          // empty when writing straight to the path
  std::string target_;             // what the temporary replaces
  LiveTemporary *live_ = nullptr;  // the temporary's entry in the cleanup record
  int error_ = 0;
  std::size_t used_ = 0;
  char *buffer_ = nullptr;
};

// Whether open(path) would write a temporary beside the file's place (a
// regular file there, or nothing yet), judged without opening anything.
bool output_goes_beside(const char *path);

// Opens path for writing or returns the failure for it.
std::optional<Error> open_output(OutputFile &out, const char *path);
// Closes out, or returns the failure of writing path.
std::optional<Error> close_output(OutputFile &out, const char *path);

}  // namespace tallow
