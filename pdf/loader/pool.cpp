#include "pdf/loader/pool.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>

namespace folaria::loader {

namespace {

// Under AddressSanitizer every block comes from the ordinary heap, where overruns and uses after
// free are seen; a pool would hide them inside its regions.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainHeap = true;
#else
constexpr bool kPlainHeap = false;
#endif

constexpr size_t kStep = 16;
constexpr size_t kLargest = 4096;  // larger blocks (long arrays, big dictionaries) go to the heap
constexpr size_t kClasses = kLargest / kStep;
constexpr size_t kHugePage = size_t(2) << 20;
// Reserved, not committed: a region's pages are supplied as they are first touched, 2 MiB at a
// time where the kernel has huge pages to give. One costs here about a third of what its 512
// small pages cost one fault at a time, and even a small file touches hundreds of pages.
constexpr size_t kRegion = size_t(16) << 20;
constexpr size_t kSlab = size_t(128) << 10;  // a thread's own bump range, taken under the lock
// A thread keeps up to 64 KiB of free blocks of one class (at least 16 blocks); half of that
// moves at once between the thread and the shared bins.
constexpr size_t kKeepBytes = size_t(64) << 10;
constexpr uint32_t keep_of(size_t c) {
  const size_t n = kKeepBytes / ((c + 1) * kStep);
  return static_cast<uint32_t>(n < 16 ? 16 : n);
}

struct Block {
  Block* next;
};

struct FreeList {
  Block* head = nullptr;
  uint32_t count = 0;
  void push(Block* b) {
    b->next = head;
    head = b;
    ++count;
  }
  Block* pop() {
    Block* b = head;
    head = b->next;
    --count;
    return b;
  }
};

// What every thread shares: the regions and the bins of blocks that threads gave back.
struct Shared {
  std::mutex lock;
  char* next = nullptr;
  char* end = nullptr;
  FreeList bins[kClasses];
};

Shared& shared() {
  // Never destroyed: values may be freed by static destructors after everything else.
  static Shared* s = new Shared;
  return *s;
}

// Maps a region aligned to the huge-page size and advised for huge pages.
void map_region(Shared& s) {
  const size_t size = kRegion;
  const size_t span = size + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  char* base = static_cast<char*>(raw);
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) &
                                          ~(uintptr_t(kHugePage) - 1));
  if (aligned != base) munmap(base, static_cast<size_t>(aligned - base));
  const size_t tail = span - static_cast<size_t>(aligned - base) - size;
  if (tail) munmap(aligned + size, tail);
#ifdef MADV_HUGEPAGE
  madvise(aligned, size, MADV_HUGEPAGE);
#endif
  s.next = aligned;
  s.end = aligned + size;
}

// Caller holds the lock.
char* carve(Shared& s, size_t bytes) {
  if (static_cast<size_t>(s.end - s.next) < bytes) map_region(s);
  char* p = s.next;
  s.next += bytes;
  return p;
}

// Each thread's free lists and bump range. Trivially destructible, so it stays usable after the
// thread's destructors ran; `gone` then sends every block to the shared bins.
struct Cache {
  FreeList lists[kClasses];
  char* next = nullptr;
  char* end = nullptr;
  bool registered = false;
  bool gone = false;
};
// An allocator's free memory: which blocks a thread holds changes no result.
constinit thread_local Cache cache;

void give_back(Cache& t) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lk(s.lock);
  for (size_t c = 0; c < kClasses; ++c)
    while (t.lists[c].head) s.bins[c].push(t.lists[c].pop());
  t.gone = true;
}

struct ThreadEnd {
  ~ThreadEnd() { give_back(cache); }
};

// A thread's blocks go to the shared bins when it ends, whether it took blocks or only freed some.
void register_end(Cache& t) {
  t.registered = true;
  thread_local ThreadEnd end;  // the cache's blocks go back when the thread ends
  (void)end;
}

size_t class_of(size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kStep; }

void* allocate_slow(Cache& t, size_t c) {
  const size_t size = (c + 1) * kStep;
  Shared& s = shared();
  if (t.gone) {
    std::lock_guard<std::mutex> lk(s.lock);
    if (s.bins[c].head) return s.bins[c].pop();
    return carve(s, size);
  }
  if (!t.registered) register_end(t);
  {
    std::lock_guard<std::mutex> lk(s.lock);
    FreeList& bin = s.bins[c];
    if (bin.head) {
      for (uint32_t i = keep_of(c) / 2; i && bin.head; --i) t.lists[c].push(bin.pop());
      return t.lists[c].pop();
    }
    if (static_cast<size_t>(t.end - t.next) < size) {
      t.next = carve(s, kSlab);
      t.end = t.next + kSlab;
    }
  }
  char* p = t.next;
  t.next += size;
  return p;
}

}  // namespace

void* loader_pool_allocate(size_t bytes) {
  if (kPlainHeap || bytes > kLargest) return ::operator new(bytes);
  const size_t c = class_of(bytes);
  Cache& t = cache;
  if (t.lists[c].head) return t.lists[c].pop();
  return allocate_slow(t, c);
}

void loader_pool_free(void* p, size_t bytes) noexcept {
  if (kPlainHeap || bytes > kLargest) {
    ::operator delete(p);
    return;
  }
  const size_t c = class_of(bytes);
  Cache& t = cache;
  Block* b = static_cast<Block*>(p);
  if (t.gone) {
    Shared& s = shared();
    std::lock_guard<std::mutex> lk(s.lock);
    s.bins[c].push(b);
    return;
  }
  if (!t.registered) register_end(t);
  FreeList& list = t.lists[c];
  list.push(b);
  if (list.count > keep_of(c)) {
    Shared& s = shared();
    std::lock_guard<std::mutex> lk(s.lock);
    for (uint32_t i = keep_of(c) / 2; i; --i) s.bins[c].push(list.pop());
  }
}

}  // namespace folaria::loader
