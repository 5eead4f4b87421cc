/*
 * Keeps one process-wide count; 0 asks the hardware, and a hardware answer of 0 becomes 1.
 */
#include "reader_threads.h"

#include <atomic>
#include <thread>

namespace tallow {
namespace {
std::atomic<unsigned> g_threads{0};
}

void set_reader_threads(unsigned n) { g_threads = n; }

unsigned reader_threads() {
  unsigned n = g_threads;
  if (n == 0) n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace tallow
