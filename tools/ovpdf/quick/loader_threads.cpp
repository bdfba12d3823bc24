// The quick ovpdf links no thread pool (its library is shared only): the loader's parallel
// iteration runs here on threads started for each call. Defined in the program, this takes the
// place of the pool's version in the loader's archive, whose object is then never linked. A file
// under a couple of MiB is parsed on the calling thread anyway.
#include "pdf/loader/load.h"

namespace folaria::loader {

void loader_parallel_for(int threads, size_t n, const std::function<void(size_t)>& fn) {
  loader_parallel_for_threads(threads, n, fn);
}

}  // namespace folaria::loader
