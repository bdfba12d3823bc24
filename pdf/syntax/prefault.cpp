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
  if (last > first + 16 * kPage)
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)bytes;
#endif
}

}  // namespace folaria::syntax
