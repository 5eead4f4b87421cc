// A file without a name for data that has to wait: written front to back
// through a buffer, then read back or copied into an output. It is made
// unnamed (or unlinked at once), so nothing is left behind however the
// process ends, and its bytes stay on disk rather than in the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tallow {

class SpoolFile {
 public:
  SpoolFile() = default;
  SpoolFile(const SpoolFile &) = delete;
  SpoolFile &operator=(const SpoolFile &) = delete;
  ~SpoolFile();

  // Makes the file in directory; false (errno in error()) when it can't,
  // and then it may be tried elsewhere. Its buffer is had here
  // (std::bad_alloc when it can't be).
  bool open(const std::string &directory);

  // Appends n bytes; a failure is kept in error() and ends the writing.
  void append(const void *data, std::size_t n);
  // Writes out what the buffer holds; false when any write failed.
  bool flush();

  // Bytes appended so far.
  uint64_t size() const { return size_; }
  // The descriptor, for reading back with pread once flushed.
  int descriptor() const { return fd_; }
  int error() const { return error_; }

  // Copies bytes [offset, offset + n) of the flushed file to offset `at` of
  // the file open at fd, inside the kernel where it can; errno of the
  // failure (reading or writing), or 0.
  int copy_to_descriptor(int fd, uint64_t at, uint64_t offset, uint64_t n);
  // The same to the file, pipe or device open at fd, from where it stands.
  int copy_to_stream(int fd, uint64_t offset, uint64_t n);

 private:
  static constexpr std::size_t kBuffer = std::size_t(1) << 20;
  void write_through(const char *data, std::size_t n);

  int fd_ = -1;
  int error_ = 0;
  uint64_t size_ = 0;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

// Writes n bytes at offset of the file open at fd (pwrite, going on after a
// short write); errno of a failure, or 0.
int write_at(int fd, const void *data, std::size_t n, uint64_t offset);

// Where the spools for an output go: beside the output file, on its file
// system, unless it is a stream (standard output, a descriptor, a device),
// then in $TMPDIR or /tmp.
std::string spool_directory_for(const std::string &output);

}  // namespace tallow
