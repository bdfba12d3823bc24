#include "pdf/syntax/prefault.h"

#include <sys/mman.h>

#include <cstdint>

namespace folaria::syntax {

void prefault_for_write(const void* begin, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  const auto at = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t first = (at + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (at + bytes) & ~(kPage - 1);
  // Below a few pages the call costs more than the faults it saves.
  if (last > first + 16 * kPage) {
#if defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
    // Whole 2 MiB pages inside the range come as one page each where the system offers them on
    // request: one fault and one entry instead of 512.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const std::uintptr_t huge_first = (at + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t huge_last = (at + bytes) & ~(kHuge - 1);
    if (huge_last > huge_first)
      ::madvise(reinterpret_cast<void*>(huge_first), huge_last - huge_first, MADV_HUGEPAGE);
#endif
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  }
#else
  (void)begin;
  (void)bytes;
#endif
}

}  // namespace folaria::syntax
