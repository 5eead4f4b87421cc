// Large blocks that are read or written all over benefit from huge pages:
// fewer page faults while they fill, fewer address-translation misses after.
#pragma once

#include <cstddef>

namespace tallow {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Room a block takes beyond its bytes so that it can start at a huge page
// boundary. None under the address sanitizer: there a block ends where its
// heap block ends, so that running off it is reported.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kHugePageSlack = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kHugePageSlack = 0;
#else
constexpr std::size_t kHugePageSlack = kHugePage;
#endif
#else
constexpr std::size_t kHugePageSlack = kHugePage;
#endif

// Asks for huge pages in the whole huge pages inside [block, block + bytes),
// before the block is first touched. Only a hint; nothing changes where the
// system has none to give.
void ask_for_huge_pages(void *block, std::size_t bytes);

}  // namespace tallow
