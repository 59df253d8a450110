/*
 * Checks a serial queue: async() blocks run singly in submission order, sync() passes back its
 * block's result or exception, and asyncAfter() goes by the clock given to the constructor. The
 * counters and vectors have no lock; they rely on the queue running one block at a time and on a
 * closing sync() that runs behind the earlier blocks.
 */
#include "Concurrency/DispatchQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "Concurrency/Task.h"
#include "Concurrency/VirtualClock.h"
#include "Foundation/Error.h"

namespace {

using namespace std::chrono_literals;
using platform::DispatchQueue;

TEST(DispatchQueueTests, RunsBlocksOneAtATimeInSubmissionOrder) {
  DispatchQueue queue("com.sonarelle.download.stall-watchdog", platform::DispatchQoS::utility);
  EXPECT_EQ(queue.label(), "com.sonarelle.download.stall-watchdog");
  EXPECT_EQ(queue.qos(), platform::DispatchQoS::utility);

  // Blocks from several threads; each thread's blocks keep their order and none overlap.
  std::vector<std::pair<int, int>> order;
  int running = 0;
  bool overlapped = false;
  std::vector<platform::Task> producers;
  for (int producer = 0; producer < 4; ++producer) {
    producers.emplace_back([&, producer] {
      for (int i = 0; i < 200; ++i) {
        queue.async([&, producer, i] {
          if (++running != 1) overlapped = true;
          order.emplace_back(producer, i);
          --running;
        });
      }
    });
  }
  // Join all producers first, so that the sync() below is queued behind all 800 blocks.
  for (auto& producer : producers) producer.value();
  std::size_t count = queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    return order.size();
  });
  EXPECT_EQ(count, 800u);
  EXPECT_FALSE(overlapped);
  std::vector<int> next(4, 0);
  // next[p] is the index expected from producer p, so its blocks must appear as 0, 1, 2 and so on,
  // however the producers interleave.
  for (auto [producer, i] : order) EXPECT_EQ(i, next[producer]++);
  EXPECT_FALSE(queue.isCurrent());

  EXPECT_THROW(queue.sync([]() -> int { throw platform::Error("Test", 4); }), platform::Error);
}

TEST(DispatchQueueTests, DelayedBlocksRunWhenTheirClockGetsThere) {
  auto clock = std::make_shared<platform::VirtualClock>();
  DispatchQueue queue("delayed", platform::DispatchQoS::unspecified, clock);
  std::vector<int> ran;
  queue.asyncAfter(clock->now() + 2s, [&] { ran.push_back(2); });
  queue.asyncAfter(clock->now() + 1s, [&] { ran.push_back(1); });
  clock->advance(1999ms);
  // At 1.999 s only the 1 s block is due, although it was submitted second.
  EXPECT_EQ(queue.sync([&] { return ran; }), std::vector<int>{1});
  clock->advance(1ms);
  EXPECT_EQ(queue.sync([&] { return ran; }), (std::vector<int>{1, 2}));
}

}  // namespace
