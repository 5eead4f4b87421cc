// How much memory this process may have at most, as far as the system
// tells: the limits on its address space and its data (RLIMIT_AS,
// RLIMIT_DATA), the memory limit of its control group and of every group
// above it where they are readable (memory.max, or memory.limit_in_bytes of
// the older hierarchy), and the machine's physical memory plus swap.
#pragma once

#include <cstdint>

namespace tallow {

// The smallest of those limits in bytes; UINT64_MAX when none is known.
uint64_t memory_ceiling();

// How many of `threads` (at least 1) may work at once where each holds
// `per_thread` bytes while it works, beside `fixed` bytes, within half of
// ceiling (the other half is the program's own: its mappings, what it
// holds of the set, its output). Under a tight cap a read on fewer threads
// goes on where one on every core would run out of room.
unsigned threads_within(uint64_t ceiling, unsigned threads, uint64_t per_thread, uint64_t fixed);

}  // namespace tallow
