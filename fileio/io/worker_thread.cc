#include "worker_thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace tallow {
namespace {

std::size_t page_bytes() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

struct Start {
  void (*fn)(void *);
  void *context;
};
constexpr std::size_t kStartBytes = 64;  // keeps the stack's top aligned
static_assert(sizeof(Start) <= kStartBytes);

void *run(void *start) {
  const Start s = *static_cast<Start *>(start);
  s.fn(s.context);
  return nullptr;
}

}  // namespace

WorkerThread::WorkerThread(WorkerThread &&other) noexcept
    : thread_(other.thread_), stack_(std::exchange(other.stack_, nullptr)) {}

WorkerThread &WorkerThread::operator=(WorkerThread &&other) noexcept {
  if (this != &other) {
    join();
    thread_ = other.thread_;
    stack_ = std::exchange(other.stack_, nullptr);
  }
  return *this;
}

bool WorkerThread::start(void (*fn)(void *), void *context) noexcept {
  join();
  // The lowest page stays inaccessible: a stack that overflows faults there
  // instead of running into whatever lies below. Just above it, where the
  // stack ends, the function and its context wait for the thread to start.
  const std::size_t guard = page_bytes();
  void *block = mmap(nullptr, guard + kStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (block == MAP_FAILED) return false;
  Start *start = reinterpret_cast<Start *>(static_cast<char *>(block) + guard);
  *start = Start{fn, context};
  pthread_attr_t attr;
  bool started = false;
  if (mprotect(block, guard, PROT_NONE) == 0 && pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstack(&attr, reinterpret_cast<char *>(start) + kStartBytes,
                                    kStackBytes - kStartBytes) == 0 &&
              pthread_create(&thread_, &attr, &run, start) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    munmap(block, guard + kStackBytes);
    return false;
  }
  stack_ = block;
  return true;
}

void WorkerThread::join() noexcept {
  if (stack_ == nullptr) return;
  pthread_join(thread_, nullptr);
  // The thread has left its stack once the join returns.
  munmap(stack_, page_bytes() + kStackBytes);
  stack_ = nullptr;
}

}  // namespace tallow
