// The clock the bench programs time their steps by.
#pragma once

#include <chrono>

namespace tallow_bench {

using Clock = std::chrono::steady_clock;

// Seconds from start to now.
inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace tallow_bench
