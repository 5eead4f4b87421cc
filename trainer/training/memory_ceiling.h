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

}  // namespace tallow
