/*
 * Both functions round to kHugePage by masking, which needs it to be a power of two.
 */
#include "huge_pages.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

#include "failure.h"

namespace tallow {

void ask_for_huge_pages(void *block, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t start = (first + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (first + bytes) & ~(kHugePage - 1);
  // With 512 KiB at address 1 MiB, start is 2 MiB and end 0, so without this test the unsigned
  // length would wrap.
  if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

void *allocate_huge_block(std::size_t bytes) {
  // aligned_alloc wants a multiple of the alignment.
  const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  // Zero bytes still take one huge page, so null can only mean failure.
  void *block = std::aligned_alloc(kHugePage, rounded == 0 ? kHugePage : rounded);
  if (block == nullptr) die_out_of_memory();
  ask_for_huge_pages(block, bytes);
  return block;
}

}  // namespace tallow
