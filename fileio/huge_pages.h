// Large blocks that are read or written all over benefit from huge pages:
// fewer page faults while they fill, fewer address-translation misses after.
#pragma once

#include <cstddef>

namespace tallow {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Asks for huge pages in the whole huge pages inside [block, block + bytes),
// before the block is first touched. Only a hint; nothing changes where the
// system has none to give.
void ask_for_huge_pages(void *block, std::size_t bytes);

// `bytes` from a huge page boundary, with huge pages asked for; ends the
// process with "Out of memory!" as my_mallocIO does when there is no room.
// The block is released with free.
void *allocate_huge_block(std::size_t bytes);

}  // namespace tallow
