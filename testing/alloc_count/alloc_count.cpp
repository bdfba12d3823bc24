#include "testing/alloc_count/alloc_count.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocs{0};
std::atomic<uint64_t> g_epoch{1};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

// Each block starts with its size and the counting epoch it was made in (0: not counted), so
// that freeing a block counted in this epoch gives its bytes back. 16 bytes keep the alignment
// of max_align_t.
struct alignas(16) Header {
  size_t size;
  uint64_t epoch;
};
}  // namespace

namespace testing {
void begin_counting_allocations() {
  g_allocs.store(0, std::memory_order_relaxed);
  g_epoch.fetch_add(1, std::memory_order_relaxed);
  g_live.store(0, std::memory_order_relaxed);
  g_peak.store(0, std::memory_order_relaxed);
  g_counting.store(true, std::memory_order_relaxed);
}
size_t end_counting_allocations() {
  g_counting.store(false, std::memory_order_relaxed);
  return g_allocs.load(std::memory_order_relaxed);
}
size_t peak_counted_bytes() { return static_cast<size_t>(g_peak.load(std::memory_order_relaxed)); }
}  // namespace testing

// The replacements pair malloc with free. Every form of new and delete (arrays, nothrow) is
// replaced, so that no block reaches a delete here without its header, sanitizer builds too.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
void* counted_new(size_t n) noexcept {
  void* raw = n > SIZE_MAX - sizeof(Header) ? nullptr : std::malloc(sizeof(Header) + n);
  if (!raw) return nullptr;
  Header* h = static_cast<Header*>(raw);
  h->size = n;
  h->epoch = 0;
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    h->epoch = g_epoch.load(std::memory_order_relaxed);
    const int64_t live = g_live.fetch_add(int64_t(n), std::memory_order_relaxed) + int64_t(n);
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
  }
  return h + 1;
}
void counted_delete(void* p) noexcept {
  if (!p) return;
  Header* h = static_cast<Header*>(p) - 1;
  if (h->epoch != 0 && h->epoch == g_epoch.load(std::memory_order_relaxed))
    g_live.fetch_sub(int64_t(h->size), std::memory_order_relaxed);
  std::free(h);
}
}  // namespace

void* operator new(size_t n) {
  if (void* p = counted_new(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = counted_new(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
