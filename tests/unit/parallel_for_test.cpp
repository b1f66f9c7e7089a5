// Work split over the small pool: every index exactly once, whatever the sizes, and several
// callers at once (more than the pool has threads) each get their own work done.
#include "fs/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

void expectEachOnce(size_t count, size_t slice) {
  std::vector<std::atomic<int>> hits(count);
  std::atomic<size_t> calls{0};
  tavu::fs::parallelFor(count, slice, [&](size_t begin, size_t end) {
    EXPECT_LT(begin, end);
    EXPECT_LE(end - begin, std::max<size_t>(slice, 1));
    EXPECT_LE(end, count);
    for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
    calls.fetch_add(1);
  });
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << count << "/" << slice;
  if (count == 0) EXPECT_EQ(calls.load(), 0u);
}

}  // namespace

TEST(ParallelFor, EveryIndexExactlyOnce) {
  struct Case {
    size_t count, slice;
  };
  const Case cases[] = {{0, 16},      {1, 16},      {16, 16}, {17, 16}, {1000, 1},
                        {10000, 256}, {10001, 256}, {5, 0},   {3, 1000}};
  for (const Case& c : cases) expectEachOnce(c.count, c.slice);
}

TEST(ParallelFor, ManyCallersAtOnce) {
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([] {
      for (int round = 0; round < 20; ++round) expectEachOnce(4096, 64);
    });
  for (std::thread& t : callers) t.join();
}
