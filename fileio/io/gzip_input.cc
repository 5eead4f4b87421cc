#include "gzip_input.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>

namespace tallow {

namespace {

// Compressed bytes are pulled in blocks of this size.
constexpr std::size_t kInputBlock = std::size_t(256) << 10;
// What one inflate call may write (its counts are 32 bits wide).
constexpr std::size_t kMostOutput = std::size_t(1) << 30;

}  // namespace

struct GzipInput::Stream {
  z_stream z{};
  bool live = false;          // inflateInit2 succeeded
  bool member_ended = false;  // the last member ended; another may follow
  bool input_ended = false;   // the supplier has nothing more
  std::unique_ptr<char[]> in;

  ~Stream() {
    if (live) inflateEnd(&z);
  }
};

GzipInput::GzipInput(Supplier &supplier) : supplier_(supplier) {}

GzipInput::~GzipInput() = default;

bool GzipInput::start(const char *first, std::size_t n) {
  stream_ = std::make_unique<Stream>();
  stream_->in.reset(new char[kInputBlock > n ? kInputBlock : n]);
  Stream &s = *stream_;
  std::memcpy(s.in.get(), first, n);
  s.z.next_in = reinterpret_cast<Bytef *>(s.in.get());
  s.z.avail_in = static_cast<uInt>(n);
  // 16 + the largest window: a gzip wrapper, and nothing else, is accepted.
  const int r = inflateInit2(&s.z, 16 + MAX_WBITS);
  if (r != Z_OK) {
    error_ = ReadFailure::of(r == Z_MEM_ERROR ? ReadFailure::Cause::out_of_memory
                                              : ReadFailure::Cause::gzip_corrupt);
    return false;
  }
  s.live = true;
  return true;
}

std::size_t GzipInput::read(char *dst, std::size_t n, std::size_t at_least) {
  if (!stream_ || !stream_->live) return 0;
  Stream &s = *stream_;
  std::size_t produced = 0;
  while (produced < at_least && !error_) {
    if (s.z.avail_in == 0) {
      if (s.input_ended) {
        // The input ended: cleanly only where a member ended.
        if (!s.member_ended) error_ = ReadFailure::of(ReadFailure::Cause::gzip_truncated);
        break;
      }
      const std::size_t got = supplier_.supply(s.in.get(), kInputBlock);
      if (got == 0) {
        s.input_ended = true;
        continue;
      }
      s.z.next_in = reinterpret_cast<Bytef *>(s.in.get());
      s.z.avail_in = static_cast<uInt>(got);
    }
    if (s.member_ended) {
      // More bytes behind a member: they must be the next member.
      if (inflateReset(&s.z) != Z_OK) {
        error_ = ReadFailure::of(ReadFailure::Cause::gzip_corrupt);
        break;
      }
      s.member_ended = false;
    }
    const std::size_t room = n - produced < kMostOutput ? n - produced : kMostOutput;
    s.z.next_out = reinterpret_cast<Bytef *>(dst + produced);
    s.z.avail_out = static_cast<uInt>(room);
    const int r = inflate(&s.z, Z_NO_FLUSH);
    produced += room - s.z.avail_out;
    if (r == Z_STREAM_END) {
      s.member_ended = true;
    } else if (r == Z_MEM_ERROR) {
      error_ = ReadFailure::of(ReadFailure::Cause::out_of_memory);
    } else if (r == Z_BUF_ERROR) {
      // No progress with input and room at hand: the stream cannot go on.
      if (s.z.avail_in > 0) error_ = ReadFailure::of(ReadFailure::Cause::gzip_corrupt);
    } else if (r != Z_OK) {
      error_ = ReadFailure::of(
          ReadFailure::Cause::gzip_corrupt);  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
    }
  }
  return produced;
}

}  // namespace tallow
