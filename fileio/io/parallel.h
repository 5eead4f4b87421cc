// Work shared out over threads. run_workers runs one function once per
// worker; parallel_for cuts [0, count) into one contiguous range per worker.
// Both return when every worker has ended.
#pragma once

#include <cstddef>
#include <type_traits>

namespace tallow {

// [0, count) in `workers` contiguous ranges, in order, of sizes that differ
// by at most one.
struct Ranges {
  std::size_t count = 0;
  unsigned workers = 1;

  std::size_t begin(unsigned k) const {
    const std::size_t k_ = k;
    const std::size_t each = count / workers, longer = count % workers;
    return each * k_ + (k_ < longer ? k_ : longer);
  }
  std::size_t end(unsigned k) const { return begin(k + 1); }
};

// One range per thread of `threads` (a resolved count; 0 is taken as 1), but
// no range shorter than `least` unless there is only one: a small count is
// one range.
Ranges split(std::size_t count, unsigned threads, std::size_t least = 1);

// Calls fn(context, worker) for every worker from 0 to workers - 1: worker 0
// on the calling thread, every other one on a thread of its own. A worker
// whose thread cannot be started runs on the calling thread after worker 0,
// so a worker may wait for another only where it can do the other's work
// itself. An exception that leaves fn (std::bad_alloc when memory runs out)
// ends that worker only; the result is then false, else true.
bool run_workers(unsigned workers, void (*fn)(void *, unsigned), void *context);

// The same with fn(worker).
template <typename Fn>
bool run_workers(unsigned workers, Fn &&fn) {
  using F = std::remove_reference_t<Fn>;
  return run_workers(
      workers, [](void *f, unsigned worker) { (*static_cast<F *>(f))(worker); },
      const_cast<void *>(static_cast<const void *>(&fn)));
}

// fn(begin, end, worker) for every range of `ranges`; false as run_workers.
template <typename Fn>
bool parallel_for(const Ranges &ranges, Fn &&fn) {
  auto one = [&](unsigned worker) { fn(ranges.begin(worker), ranges.end(worker), worker); };
  return run_workers(ranges.workers, one);
}

}  // namespace tallow
