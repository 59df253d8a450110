#include "Concurrency/ConcurrentDispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Concurrency/Task.h"

namespace {

using platform::ConcurrentDispatchQueue;
using platform::Task;

TEST(ConcurrentDispatchQueueTests, ReadersShareTheQueueAndBarriersRunAlone) {
  ConcurrentDispatchQueue queue("Sonarelle.AudioStream.queue");
  EXPECT_EQ(queue.label(), "Sonarelle.AudioStream.queue");

  // Two readers meet inside the queue; an exclusive queue would keep the second one out. The
  // time-out only keeps a broken queue from hanging the test.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool met = false;
  auto reader = [&] {
    queue.sync([&] {
      std::unique_lock lock(mutex);
      ++inside;
      changed.notify_all();
      bool both = changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 2; });
      if (both) met = true;
    });
  };
  Task first(reader);
  Task second(reader);
  first.value();
  second.value();
  EXPECT_TRUE(met);

  // Writers and readers hammer one counter; a barrier must never see a reader or writer beside it.
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> overlap{false};
  int guarded = 0;
  std::vector<Task> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if ((i + t) % 4 == 0) {
          queue.barrierSync([&] {
            if (++writers != 1 || readers != 0) overlap = true;
            ++guarded;
            --writers;
          });
        } else {
          int seen = queue.sync([&] {
            ++readers;
            if (writers != 0) overlap = true;
            int value = guarded;
            --readers;
            return value;
          });
          EXPECT_GE(seen, 0);
        }
      }
    });
  }
  for (Task& task : tasks) task.value();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(guarded, 500);
}

}  // namespace
