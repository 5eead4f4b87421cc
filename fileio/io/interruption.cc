/*
 * Keeps a per-thread chain of checks, linked through outer_, and asks the innermost whether work
 * goes on; each ask restarts the polling interval.
 */
#include "interruption.h"

#include <chrono>

#include "interrupt.hpp"

namespace tallow {
namespace {

using Clock = std::chrono::steady_clock;

thread_local InterruptCheck *current = nullptr;
thread_local Clock::time_point last_asked;

}  // namespace

bool ask_interrupt_check() {
  last_asked = Clock::now();
  try {
    return current->go_on_();
  } catch (...) {
    return false;  // a check that cannot answer stops the work
  }
}

InterruptCheck::InterruptCheck(std::function<bool()> go_on)
    : go_on_(std::move(go_on)), outer_(current) {
  current = this;
  last_asked = Clock::now();
}

// Checks must end in reverse order of construction, on the thread that made them, or current would
// point to a destroyed one.
InterruptCheck::~InterruptCheck() { current = outer_; }

bool go_on_after_signal() { return current == nullptr || ask_interrupt_check(); }

bool go_on_polled() {
  if (current == nullptr) return true;
  if (Clock::now() - last_asked < std::chrono::milliseconds(kPollMillis)) return true;
  return ask_interrupt_check();
}

}  // namespace tallow
