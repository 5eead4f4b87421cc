/*
 * Trims a block inward to its whole huge pages and advises the kernel on those alone.
 */
#include "huge_pages.h"

#include <cstdint>

#include <sys/mman.h>

namespace tallow {

void ask_for_huge_pages(void *block, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t start = (first + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (first + bytes) & ~(kHugePage - 1);
  // Without a whole huge page inside, end - start could wrap around.
  if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

}  // namespace tallow
