// One line of progress on standard error while a program works: bytes read
// of the whole, then pass k of n. It shows only when standard error is a
// terminal and the work has lasted about a second; it is redrawn in place
// and erased before the report lines, so pipes, files and every test see
// exactly the output they see without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tallow {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  // Draws on fd when it is a terminal.
  ProgressLine() : ProgressLine(2, is_terminal(2), std::chrono::seconds(1)) {}
  // Draws on fd when enabled, once `delay` has passed since construction.
  ProgressLine(int fd, bool enabled, Clock::duration delay);
  ProgressLine(const ProgressLine &) = delete;
  ProgressLine &operator=(const ProgressLine &) = delete;
  ~ProgressLine() { erase(); }

  // stage "reading": done bytes of total (0: unknown); any other stage
  // ("training"): pass done of total.
  void show(std::string_view stage, uint64_t done, uint64_t total);
  // Removes the line if one is drawn; later calls to show may draw again.
  void erase();

  // show() as a callback for the library's progress option.
  std::function<void(std::string_view, uint64_t, uint64_t)> callback() {
    return
        [this](std::string_view stage, uint64_t done, uint64_t total) { show(stage, done, total); };
  }

  // The text shown for a stage (no control characters).
  static std::string text(std::string_view stage, uint64_t done, uint64_t total);

 private:
  static bool is_terminal(int fd);
  void put(const std::string &bytes);

  int fd_;
  bool enabled_;
  Clock::time_point start_;
  Clock::duration delay_;
  Clock::time_point last_{};
  bool drawn_ = false;
};

}  // namespace tallow
