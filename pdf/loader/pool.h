#pragma once
// The memory of the loader's values (arrays, dictionary entries, object-table nodes): small
// blocks in size classes, kept for reuse, carved from large regions that the kernel may back with
// huge pages. A whole-file load touches tens of MiB of small values; at 4 KiB a page, the first
// touch of each page cost more processor time than the parse itself.
#include <cstddef>
#include <new>

namespace folaria::loader {

void* loader_pool_allocate(size_t bytes);
void loader_pool_free(void* p, size_t bytes) noexcept;

template <class T>
struct LoaderPoolAllocator {
  using value_type = T;
  LoaderPoolAllocator() noexcept = default;
  template <class U>
  LoaderPoolAllocator(const LoaderPoolAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(size_t n) {
    static_assert(alignof(T) <= 16, "the pool hands out 16-byte aligned blocks");
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(loader_pool_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { loader_pool_free(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const LoaderPoolAllocator&, const LoaderPoolAllocator<U>&) {
    return true;
  }
};

}  // namespace folaria::loader
