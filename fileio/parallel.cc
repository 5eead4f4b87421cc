/*
 * Sizes a pool from the item count and runs one function once for each worker number, the caller's
 * thread taking number 0 and whatever no thread could be started for.
 */
#include "parallel.h"

#include <atomic>
#include <thread>
#include <vector>

#include "threads.h"

namespace tallow {

Ranges split(std::size_t count, unsigned threads, std::size_t least) {
  threads = thread_count(threads);
  if (least == 0) least = 1;
  const std::size_t most = count / least;
  Ranges r;
  r.count = count;
  // With count 10, least 4 and threads 8, most is 2, so 2 workers run.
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
  std::vector<std::thread> pool;
  unsigned started = 1;
  try {
    if (workers > 1) pool.reserve(workers - 1);
    for (; started < workers; ++started) pool.emplace_back(run, started);
  } catch (...) {
    // No more threads (or no room to keep them): the rest run here.
  }
  if (workers > 0) run(0);
  // When emplace_back throws, started still names the worker that got no thread, so none is
  // skipped.
  for (unsigned worker = started; worker < workers; ++worker) run(worker);
  for (std::thread &t : pool) t.join();
  return !failed.load();
}

}  // namespace tallow
