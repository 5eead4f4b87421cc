// How many threads the library's parallel work uses: reading example files,
// and the trainer's set-up, radius and error count. One setting for all.
//
// default_threads() is, first of these that holds:
//   - the count given to set_default_threads (a program's own choice, as the
//     benchmark's --threads), when it is not 0;
//   - TALLOW_THREADS=N in the environment, N a decimal integer from 1 to
//     kMaxThreads written with digits only; any other value is ignored, as
//     if the variable were not set;
//   - the number of CPUs this process may run on (its affinity mask), at
//     least 1.
// It is looked up afresh at every call, so a change of the affinity or of
// the environment counts from the next piece of work on.
#pragma once

namespace tallow {

inline constexpr unsigned kMaxThreads = 1024;

unsigned default_threads();
// 0 goes back to the environment and the affinity mask.
void set_default_threads(unsigned n);
// A caller's request: n itself (at most kMaxThreads), or default_threads()
// for 0. The one place a request is resolved: the entry points (the C++
// API's readers, the training sequence, the C interface) call it once and
// hand the count on; everything below them takes a count of at least 1.
unsigned thread_count(unsigned n);

// The CPUs in this process's affinity mask (at least 1).
unsigned affinity_cpus();

}  // namespace tallow
