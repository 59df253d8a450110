// The pool shared by every program: loops from several callers at once, nested loops, errors,
// and helpers that wake one another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ModelRuntime/Program/ThreadPool.h"

namespace platform::mil {
namespace {

// Every item of loops run from four threads at once, each with a loop nested in its chunks, is
// visited exactly once, and an error thrown in a chunk reaches the caller of its loop only.
TEST(ThreadPoolTests, ConcurrentAndNestedLoopsVisitEveryItemOnce) {
  if (ThreadPool::processors() < 2) GTEST_SKIP() << "one processor: no workers";
  ThreadPool pool(4);
  constexpr int64_t kOuter = 40, kInner = 50;
  std::vector<std::thread> callers;
  std::vector<std::vector<std::atomic<int>>> visits(4);
  for (auto& v : visits) v = std::vector<std::atomic<int>>(kOuter * kInner);
  std::atomic<int> caught{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        pool.parallelFor(kOuter, 1, [&](int64_t begin, int64_t end) {
          for (int64_t o = begin; o < end; ++o) {
            pool.parallelFor(kInner, 1, [&](int64_t b, int64_t e) {
              for (int64_t i = b; i < e; ++i) visits[t][o * kInner + i].fetch_add(1);
            });
          }
        });
      }
      try {
        pool.parallelFor(8, 1, [&](int64_t begin, int64_t) {
          if (begin == 3 && t == 2) throw std::runtime_error("chunk 3");
        });
      } catch (const std::runtime_error&) {
        caught.fetch_add(1);
      }
    });
  }
  for (std::thread& c : callers) c.join();
  for (auto& v : visits) {
    for (auto& count : v) ASSERT_EQ(count.load(), 20);
  }
  EXPECT_EQ(caught.load(), 1);
}

// A loop submitted while every worker sleeps gets all the helpers it may take: the one woken
// wakes the next. Each chunk waits until four threads hold one, so a loop that got fewer helpers
// runs out of time.
TEST(ThreadPoolTests, SleepingWorkersWakeEachOtherForALoop) {
  if (ThreadPool::processors() < 4) GTEST_SKIP() << "fewer than four processors";
  ThreadPool pool(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // idle workers give up spinning
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::thread::id> threads;
  pool.parallelFor(4, 1, [&](int64_t, int64_t) {
    std::unique_lock<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    arrived.notify_all();
    arrived.wait_for(lock, std::chrono::seconds(20), [&] { return threads.size() == 4; });
  });
  EXPECT_EQ(threads.size(), 4u);
}

}  // namespace
}  // namespace platform::mil
