// The loader's parallel iteration on the shared pool. Nothing else goes into this file: a program
// without the pool's library defines loader_parallel_for itself, and this file's object is then
// never taken from the archive.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "pdf/loader/load.h"

namespace folaria::loader {

void loader_parallel_for(int threads, size_t n, const std::function<void(size_t)>& fn) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot see the synchronisation inside the prebuilt pool: under it plain
  // threads fill the same slots, so our own sharing is checked.
  loader_parallel_for_threads(threads, n, fn);
#else
  if (loader_runs_inline(threads, n)) return loader_parallel_for_threads(1, n, fn);
  auto body = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 16),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) fn(i);
                      });
  };
  if (threads > 1) {
    tbb::task_arena arena(threads);
    arena.execute(body);
  } else {
    body();
  }
#endif
}

}  // namespace folaria::loader
