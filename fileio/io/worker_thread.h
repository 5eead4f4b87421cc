// A thread on a stack of its own, given back to the system when the thread
// is joined. The library starts its workers anew for every piece of work;
// the system's threads would keep the stacks of ended threads for reuse
// (8 MiB each), and address space a reader's workers kept would be missing
// for the trainer's weight list under a cap (ulimit -v) on more threads
// and not on one.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace tallow {

class WorkerThread {
 public:
  // Room for the deepest call chain of any worker, the sanitizers' larger
  // frames included.
  static constexpr std::size_t kStackBytes = std::size_t(2) << 20;

  WorkerThread() = default;
  WorkerThread(WorkerThread &&other) noexcept;
  WorkerThread &operator=(WorkerThread &&other) noexcept;
  WorkerThread(const WorkerThread &) = delete;
  WorkerThread &operator=(const WorkerThread &) = delete;
  ~WorkerThread() { join(); }

  // Runs fn(context) on a new thread, which fn must not leave by an
  // exception. False, with nothing started or kept, where no thread or no
  // stack for it can be had.
  bool start(void (*fn)(void *), void *context) noexcept;
  // The same with fn(), fn kept by reference until join.
  template <typename Fn>
  bool start(Fn &fn) noexcept {
    return start([](void *f) { (*static_cast<Fn *>(f))(); }, &fn);
  }
  bool joinable() const noexcept { return stack_ != nullptr; }
  // Waits for the thread to end and unmaps its stack; nothing when none runs.
  void join() noexcept;

 private:
  pthread_t thread_{};
  void *stack_ = nullptr;
};

}  // namespace tallow
