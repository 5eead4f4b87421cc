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

// Where the text reader's cutter would have ended its last piece before
// the one that meets the end of the `size` bytes at fd: each piece holds
// piece_bytes from where the last one ended (twice as many where no line
// ends in them), cut behind its last line end.
uint64_t parsed_before_end(int fd, uint64_t size, std::size_t piece_bytes) {
  uint64_t cut = 0;
  std::vector<char> window;
  for (uint64_t target = piece_bytes; cut + target <= size;) {
    window.resize(static_cast<std::size_t>(target));
    int err = 0;
    if (read_at(fd, window.data(), window.size(), static_cast<int64_t>(cut), err) < window.size())
      return cut;
    const void *nl = memrchr(window.data(), '\n', window.size());
    if (nl == nullptr) {
      target *= 2;
      continue;
    }
    cut += static_cast<uint64_t>(static_cast<const char *>(nl) - window.data()) + 1;
    target = piece_bytes;
  }
  return cut;
}

std::optional<Error> InputCopy::copy(ByteSource &source, const std::string &name, bool text,
                                     std::size_t piece_bytes) {
  const std::string dir = temporary_directory();
  fd_ = nameless_file(dir);
  if (fd_ < 0) return file_failure(dir, errno);
  std::vector<char> buffer(kCopyBytes);
  for (;;) {
    const std::size_t got = source.read(buffer.data(), buffer.size());
    for (std::size_t done = 0; done < got;) {
      const ssize_t put = ::write(fd_, buffer.data() + done, got - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return file_failure(dir, errno);
      done += static_cast<std::size_t>(put);
    }
    if (got < buffer.size()) break;
  }
  if (source.error() || !source.finish()) {
    input_failure_ = file_failure(name, source.error());
    if (text) {
      const off_t size = ::lseek(fd_, 0, SEEK_END);
      if (size > 0 && ::ftruncate(fd_, static_cast<off_t>(parsed_before_end(
                                           fd_, static_cast<uint64_t>(size), piece_bytes))) != 0) {
        return file_failure(dir, errno);
      }
    }
  }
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
