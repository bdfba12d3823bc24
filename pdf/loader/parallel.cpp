#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "pdf/loader/load.h"

namespace folaria::loader {

bool loader_runs_inline(int threads, size_t n) {
  // A few dozen items take microseconds, less than waking the pool's workers (thread creation
  // on first use). Larger object streams among them still fan out their members.
  constexpr size_t kInlineItems = 64;
  return threads == 1 || n <= kInlineItems;
}

void loader_parallel_for_threads(int threads, size_t n, const std::function<void(size_t)>& fn) {
  if (loader_runs_inline(threads, n)) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  constexpr size_t kChunk = 16;
  size_t wanted = threads > 0 ? static_cast<size_t>(threads) : 0;
  if (wanted == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    wanted = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set))
                                                         : std::thread::hardware_concurrency();
  }
  const size_t workers = std::clamp<size_t>(wanted, 1, (n + kChunk - 1) / kChunk);
  std::atomic<size_t> next{0};
  // A failure (out of memory) stops the items not yet taken and reaches the caller, as it would
  // from the pool.
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (size_t at; (at = next.fetch_add(kChunk, std::memory_order_relaxed)) < n;)
        for (size_t i = at; i < std::min(n, at + kChunk); ++i) fn(i);
    } catch (...) {
      std::lock_guard<std::mutex> lk(failure_lock);
      if (!failure) failure = std::current_exception();
      next.store(n, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> started;
  started.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) started.emplace_back(work);
  work();
  for (std::thread& t : started) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace folaria::loader
