#pragma once
// Heap allocations made while a piece of code runs: their count, and the most bytes they held
// at once. A test that links ov_testing_alloc_count has its global operator new replaced by a
// counting one.
#include <cstddef>
#include <utility>

namespace testing {

void begin_counting_allocations();
size_t end_counting_allocations();
// The most bytes that allocations made since begin_counting_allocations held at one time.
size_t peak_counted_bytes();

template <class F>
size_t allocations_during(F&& f) {
  begin_counting_allocations();
  std::forward<F>(f)();
  return end_counting_allocations();
}

template <class F>
size_t peak_bytes_during(F&& f) {
  begin_counting_allocations();
  std::forward<F>(f)();
  end_counting_allocations();
  return peak_counted_bytes();
}

}  // namespace testing
