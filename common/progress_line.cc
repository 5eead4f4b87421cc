#include "progress_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tallow {
namespace {

// "1.2 GB" style, decimal units as file sizes are usually given.
std::string bytes_text(uint64_t n) {
  static const char *const kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int unit = 0;
  while (v >= 1000.0 && unit < 4) {
    v /= 1000.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", v, kUnits[unit]);
  return buf;
}

// Redraws at most this often.
constexpr auto kRedraw = std::chrono::milliseconds(100);

}  // namespace

ProgressLine::ProgressLine(int fd, bool enabled, Clock::duration delay)
    : fd_(fd), enabled_(enabled), start_(Clock::now()), delay_(delay) {}

bool ProgressLine::is_terminal(int fd) { return ::isatty(fd) == 1; }

std::string ProgressLine::text(std::string_view stage, uint64_t done, uint64_t total) {
  if (stage == "reading") {
    std::string s = "reading ";
    s += bytes_text(done);
    if (total > 0) {
      s += " of ";
      s += bytes_text(total);
      const uint64_t percent = done >= total ? 100 : done * 100 / total;
      s += " (";
      s += std::to_string(percent);
      s += "%)";
    }
    return s;
  }
  std::string s(stage);
  s += ": pass ";
  s += std::to_string(done);
  if (total > 0) {
    s += " of ";
    s += std::to_string(total);
  }
  return s;
}

void ProgressLine::show(std::string_view stage, uint64_t done, uint64_t total) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < delay_) return;
  if (drawn_ && now - last_ < kRedraw) return;
  last_ = now;
  drawn_ = true;
  // Carriage return, the text, then erase to the end of the line.
  std::string bytes = "\r";
  bytes += text(stage, done, total);
  bytes += "\033[K";
  put(bytes);
}

void ProgressLine::erase() {
  if (!drawn_) return;
  drawn_ = false;
  put("\r\033[K");
}

void ProgressLine::put(const std::string &bytes) {
  const char *p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A terminal that takes no more is no reason to fail the work.
    if (n <= 0) {
      enabled_ = false;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tallow
