/*
 * Spools an input that can be read only once into an unlinked temporary file, which training then
 * reads back as blocks. A fault of the input doesn't fail copy(): it is stored and the call
 * succeeds. CopiedBlocks, when constructed with such a fault, reports it after a pass that met no
 * other, or in place of the shortage it caused. The file lives as long as its descriptor, so
 * path() works only while the InputCopy exists.
 */
#include "input_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace tallow {
namespace {

constexpr std::size_t kCopyBytes = std::size_t(1) << 20;

std::string temporary_directory() {
  const char *dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

// A file without a name in dir, or -1 (errno set). Where the file system
// can't make one, a named one removed at once.
int nameless_file(const std::string &dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These three errors mean that the kernel or the file system can't do O_TMPFILE; others, such as
  // a missing directory, go back to the caller with errno as open set it.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = dir + "/tallow-set-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

InputCopy::~InputCopy() {
  if (fd_ >= 0) ::close(fd_);
}

std::string InputCopy::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::optional<Error> InputCopy::make() {
  dir_ = temporary_directory();
  fd_ = nameless_file(dir_);
  if (fd_ < 0) return file_failure(dir_, errno);
  return std::nullopt;
}

std::optional<Error> InputCopy::copy(ByteSource &source, const std::string &name) {
  if (fd_ < 0) {
    if (auto failure = make()) return failure;
  }
  const std::string &dir = dir_;
  std::vector<char> buffer(kCopyBytes);
  for (;;) {
    const std::size_t got = source.read(buffer.data(), buffer.size());
    for (std::size_t done = 0; done < got;) {
      const ssize_t put = ::write(fd_, buffer.data() + done, got - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return file_failure(dir, errno);
      done += static_cast<std::size_t>(put);
    }
    // A read shorter than the buffer is taken as the end of the input, or as the fault that the
    // check below picks up.
    if (got < buffer.size()) break;
  }
  if (source.error() || !source.finish()) input_failure_ = file_failure(name, source.error());
  return std::nullopt;
}

std::optional<Error> CopiedBlocks::pass(const Take &take, const Perceptron *shaper) {
  if (auto failure = blocks_->pass(take, shaper)) {
    if (input_failure_ &&
        failure->message.find("ends before the data its counts announce") != std::string::npos) {
      return input_failure_;
    }
    return failure;
  }
  // Only the first pass meets it: it fails the run.
  if (input_failure_) return std::exchange(input_failure_, std::nullopt);
  return std::nullopt;
}

}  // namespace tallow
