// Whether work goes on after a signal, as the caller's InterruptCheck (of
// tallow.hpp) on this thread says: asked whenever a signal interrupts a wait
// (a system call that failed with EINTR), and now and then during long
// reads. On a thread without a check both answer true at once, so a wait a
// signal interrupts is resumed, and polling costs one thread-local load.
#pragma once

namespace tallow {

// After a system call failed with EINTR: whether to make it again.
bool go_on_after_signal();
// During long work, as often as convenient: asks the check at most every
// kPollMillis milliseconds.
bool go_on_polled();

inline constexpr int kPollMillis = 50;

}  // namespace tallow
