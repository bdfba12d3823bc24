#pragma once
// Fresh buffers of megabytes (a read file, a page raster, a decoded image) take one page fault
// per 4 KiB as they are first written, which costs more than the writing itself.
#include <cstddef>

namespace folaria::syntax {

// Asks the system to supply the whole pages of [begin, begin + bytes) in one call, ready to be
// written, on huge pages where the system gives them on request; where it cannot (an older
// kernel, a small range), the faults happen as before.
void prefault_for_write(const void* begin, std::size_t bytes);

}  // namespace folaria::syntax
