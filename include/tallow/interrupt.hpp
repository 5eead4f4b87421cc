// Letting a front end stop the library's waits and long reads when a signal
// comes (tallow.hpp).
#pragma once

#include <functional>

namespace tallow {

// ---------------------------------------------------------------- signals

// While one lives, the library's calls on the thread that made it ask
// go_on(), on that thread, whether to go on: whenever a signal interrupts a
// wait for input or output (opening a FIFO, reading a pipe), and now and
// then, at most 20 times a second, while reading examples. When it answers
// false (or throws), the call ends with an io Error of EINTR. Without one, a
// wait that a signal interrupts is resumed. For front ends that handle
// signals themselves, as the Python module does Ctrl-C. Checks nest; each
// must end on the thread that made it, in the reverse order.
class InterruptCheck {
 public:
  explicit InterruptCheck(std::function<bool()> go_on);
  ~InterruptCheck();
  InterruptCheck(const InterruptCheck &) = delete;
  InterruptCheck &operator=(const InterruptCheck &) = delete;

 private:
  friend bool ask_interrupt_check();
  std::function<bool()> go_on_;
  InterruptCheck *outer_;
};

}  // namespace tallow
