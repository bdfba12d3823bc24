#include "pdf/loader/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace folaria::loader {
namespace {

struct Held {
  unsigned char* p;
  size_t bytes;
  unsigned char mark;
};

void fill(Held& h) { std::memset(h.p, h.mark, h.bytes); }
bool intact(const Held& h) {
  for (size_t i = 0; i < h.bytes; ++i)
    if (h.p[i] != h.mark) return false;
  return true;
}

// Blocks freed on one thread and taken again on others (values parsed on workers, freed with
// their document on the caller) must never be handed out twice: every live block keeps what was
// written into it, whatever the size classes and the threads.
TEST(LoaderPool, BlocksStayApartAcrossThreadsAndReuse) {
  constexpr size_t kSizes[] = {1, 16, 17, 48, 80, 96, 1000, 4096, 4097, 20000};
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::vector<std::vector<Held>> made(kThreads);
  auto make = [&](int t, int round) {
    for (int i = 0; i < kPerThread; ++i) {
      const size_t bytes = kSizes[(i + t) % std::size(kSizes)];
      Held h{static_cast<unsigned char*>(loader_pool_allocate(bytes)), bytes,
             static_cast<unsigned char>(1 + (t * 7 + i + round) % 250)};
      ASSERT_EQ(reinterpret_cast<uintptr_t>(h.p) % 16, 0u);
      fill(h);
      made[t].push_back(h);
    }
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) workers.emplace_back(make, t, 0);
  for (std::thread& w : workers) w.join();
  workers.clear();

  // This thread frees every other block of every worker, past what one thread keeps.
  std::vector<std::vector<Held>> kept(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (size_t i = 0; i < made[t].size(); ++i) {
      if (i % 2) {
        loader_pool_free(made[t][i].p, made[t][i].bytes);
      } else {
        kept[t].push_back(made[t][i]);
      }
    }
  made.assign(kThreads, {});
  for (int t = 0; t < kThreads; ++t) workers.emplace_back(make, t, 1);
  for (std::thread& w : workers) w.join();

  for (int t = 0; t < kThreads; ++t) {
    for (const Held& h : kept[t]) EXPECT_TRUE(intact(h)) << h.bytes;
    for (const Held& h : made[t]) EXPECT_TRUE(intact(h)) << h.bytes;
    for (const Held& h : kept[t]) loader_pool_free(h.p, h.bytes);
    for (const Held& h : made[t]) loader_pool_free(h.p, h.bytes);
  }
}

}  // namespace
}  // namespace folaria::loader
