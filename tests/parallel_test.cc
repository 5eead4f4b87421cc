// The parallel helper: how a range is cut, that every index is visited once
// by the worker its range belongs to, and that an exception in a worker
// comes back as a failure instead of ending the process.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel.h"

namespace {

using tallow::Ranges;

TEST(Parallel, SplitCutsIntoContiguousRangesOfNearlyEqualSize) {
  struct Case {
    // The largest number of workers allowed. A case may expect fewer, when the count is too small
    // to give each one its least share.
    std::size_t count;
    unsigned threads;
    std::size_t least;
    unsigned workers;
  };
  // The expected workers are count / least rounded down, held between 1 and threads: 7 / 4 gives
  // 1, 9000 / 4096 gives 2, and 40000 / 4096 gives 9, cut to 8. An empty range still gets one
  // worker, and a least of 0 leaves only the limit of threads and count.
  const std::vector<Case> cases = {
      {0, 8, 1, 1},        {1, 8, 1, 1},        {10, 8, 1, 8},     {10, 3, 1, 3},
      {7, 8, 4, 1},        {8, 8, 4, 2},        {100, 8, 4096, 1}, {9000, 8, 4096, 2},
      {40000, 8, 4096, 8}, {40000, 1, 4096, 1}, {5, 2, 0, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + ", threads " + std::to_string(c.threads) +
                 ", least " + std::to_string(c.least));
    const Ranges r = tallow::split(c.count, c.threads, c.least);
    // Fatal on a mismatch, because the checks below index by r.workers - 1 and divide by
    // r.workers.
    ASSERT_EQ(r.workers, c.workers);
    EXPECT_EQ(r.begin(0), 0u);
    EXPECT_EQ(r.end(r.workers - 1), c.count);
    for (unsigned k = 0; k < r.workers; ++k) {
      EXPECT_LE(r.begin(k), r.end(k));
      const std::size_t size = r.end(k) - r.begin(k);
      // For 10 indexes and 3 workers, each range must hold 3 or 4.
      EXPECT_TRUE(size == c.count / r.workers || size == c.count / r.workers + 1) << "range " << k;
    }
  }
}

TEST(Parallel, EveryIndexOnceByTheWorkerOfItsRange) {
  for (unsigned threads : {1u, 2u, 3u, 8u, 13u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const Ranges ranges = tallow::split(1000, threads);
    // Atomic, so that an index wrongly given to two workers is counted as 2 and is not a data race
    // on the counter.
    std::vector<std::atomic<int>> visits(1000);
    // 99 marks an index nobody visited; with at most 13 threads asked for, it is no worker's
    // number.
    std::vector<unsigned> worker_of(1000, 99);
    std::vector<std::thread::id> ran_on(ranges.workers);
    const bool done =
        tallow::parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned w) {
          ran_on[w] = std::this_thread::get_id();
          for (std::size_t i = from; i < to; ++i) {
            ++visits[i];
            worker_of[i] = w;
          }
        });
    EXPECT_TRUE(done);
    for (std::size_t i = 0; i < 1000; ++i) {
      EXPECT_EQ(visits[i].load(), 1) << i;
      EXPECT_TRUE(i >= ranges.begin(worker_of[i]) && i < ranges.end(worker_of[i])) << i;
    }
    EXPECT_EQ(ran_on[0], std::this_thread::get_id()) << "worker 0 runs on the calling thread";
    // Workers are compared only with the calling thread, which is still alive. The id of a
    // finished thread may be reused, so two other workers could rightly show the same one.
    for (unsigned w = 1; w < ranges.workers; ++w) EXPECT_NE(ran_on[w], ran_on[0]) << "worker " << w;
  }
}

TEST(Parallel, WorkersRunSideBySide) {
  // Each worker waits until all have started: that ends only when they run
  // at the same time.
  constexpr unsigned kWorkers = 4;
  std::atomic<unsigned> started{0};
  // Run one after another, the first worker would spin forever, so a loss of concurrency shows as
  // a hang, not as a failed expectation. The yield lets the others start even on fewer than four
  // cores.
  const bool done = tallow::run_workers(kWorkers, [&](unsigned) {
    ++started;
    while (started.load() < kWorkers) std::this_thread::yield();
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(started.load(), kWorkers);
}

TEST(Parallel, AnExceptionInAWorkerIsAFailure) {
  struct Case {
    const char *name;
    unsigned thrower;  // the worker that throws
    bool out_of_memory;
  };
  const std::vector<Case> cases = {
      {"out of memory on another thread", 2, true},
      {"out of memory on the calling thread", 0, true},
      {"anything else", 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::atomic<int>> ended(4);
    const bool done = tallow::run_workers(4, [&](unsigned w) {
      if (w == c.thrower) {
        if (c.out_of_memory) throw std::bad_alloc();
        throw std::runtime_error("not this");
      }
      // Reached only by workers that did not throw, so the thrower's count stays 0 and the other
      // three must still finish.
      ++ended[w];
    });
    EXPECT_FALSE(done);
    for (unsigned w = 0; w < 4; ++w)
      EXPECT_EQ(ended[w].load(), w == c.thrower ? 0 : 1) << "worker " << w;
  }
  // With zero workers the call succeeds and never invokes the function.
  EXPECT_TRUE(tallow::run_workers(0, [](unsigned) { FAIL() << "no worker to run"; }));
}

}  // namespace
