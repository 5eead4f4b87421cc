/*
 * Cuts a count into worker ranges and runs a function once per worker, with worker 0 on the
 * calling thread. Workers report failure through one shared flag, and every thread is joined
 * before it is read, because the threads point to data on the caller's stack.
 */
#include "parallel.h"

#include <atomic>
#include <vector>

#include "threads.h"
#include "worker_thread.h"

namespace tallow {

Ranges split(std::size_t count, unsigned threads, std::size_t least) {
  if (threads == 0) threads = 1;
  if (least == 0) least = 1;
  const std::size_t most = count / least;
  Ranges r;
  r.count = count;
  // With count 10, least 4 and 8 threads, most is 2, giving two ranges of 5; count 7 gives one
  // range.
  r.workers = most < 2 ? 1u : most < threads ? static_cast<unsigned>(most) : threads;
  return r;
}

bool run_workers(unsigned workers, void (*fn)(void *, unsigned), void *context) {
  std::atomic<bool> failed{false};
  auto run = [&failed, fn, context](unsigned worker) noexcept {
    try {
      fn(context, worker);
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
    }
  };
  struct Worker {
    decltype(run) *body;
    unsigned worker;
    void operator()() const { (*body)(worker); }
  };
  std::vector<Worker> jobs;
  std::vector<WorkerThread> pool;
  unsigned started = 1;
  // Where a thread can't be started, or there is no room to keep it, the
  // rest run here.
  try {
    if (workers > 1) {
      // Each thread keeps the address of its entry in jobs, so the vector must not reallocate once
      // one has started.
      jobs.reserve(workers - 1);
      pool.reserve(workers - 1);
    }
    for (; started < workers; ++started) {
      jobs.push_back(Worker{&run, started});
      WorkerThread thread;
      if (!thread.start(jobs.back())) break;
      pool.push_back(std::move(thread));
    }
  } catch (...) {
  }
  if (workers > 0) run(0);
  for (unsigned worker = started; worker < workers; ++worker) run(worker);
  for (WorkerThread &t : pool) t.join();
  return !failed.load();
}

}  // namespace tallow
