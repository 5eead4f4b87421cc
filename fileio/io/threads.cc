#include "threads.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace tallow {
namespace {

std::atomic<unsigned> g_threads{0};

// TALLOW_THREADS when it holds a count, else 0.
unsigned environment_threads() {
  const char *text = std::getenv("TALLOW_THREADS");
  if (text == nullptr || *text == '\0') return 0;
  unsigned n = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > kMaxThreads) return 0;
  }
  return n;
}

}  // namespace

unsigned affinity_cpus() {
  // The mask is sized for the CPUs the system may have; a larger system
  // makes sched_getaffinity fail with EINVAL, and a larger mask is tried.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t *set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int result = sched_getaffinity(0, size, set);
    const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (result == 0) return count > 0 ? static_cast<unsigned>(count) : 1;
    if (errno != EINVAL) return 1;
  }
  return 1;
}

void set_default_threads(unsigned n) { g_threads = n > kMaxThreads ? kMaxThreads : n; }

unsigned default_threads() {
  if (unsigned n = g_threads; n != 0) return n;
  if (unsigned n = environment_threads(); n != 0) return n;
  const unsigned cpus = affinity_cpus();
  return cpus > kMaxThreads ? kMaxThreads : cpus;
}

unsigned thread_count(unsigned n) {
  if (n == 0) return default_threads();
  return n > kMaxThreads ? kMaxThreads : n;
}

}  // namespace tallow
