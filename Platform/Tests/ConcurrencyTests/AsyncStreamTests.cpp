#include "Concurrency/AsyncStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "Concurrency/Task.h"
#include "Foundation/Error.h"

namespace {

using platform::AsyncStream;
using platform::AsyncThrowingStream;
using platform::StreamTermination;
using platform::StreamYieldResult;
using platform::Task;

// Records every call of a termination handler.
class TerminationLog {
 public:
  std::function<void(StreamTermination)> handler() {
    return [this](StreamTermination termination) {
      std::lock_guard lock(mutex_);
      calls_.push_back(termination);
    };
  }
  std::vector<StreamTermination> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<StreamTermination> calls_;
};

TEST(AsyncStreamTests, DeliversEveryValueInOrderToAConsumerOnAnotherThread) {
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  std::vector<int> received;
  Task consumer([&, stream = stream] {
    for (int value : stream) received.push_back(value);
  });
  std::vector<int> sent;
  for (int value = 0; value < 2000; ++value) {
    EXPECT_EQ(continuation.yield(value), StreamYieldResult::enqueued);
    sent.push_back(value);
  }
  continuation.finish();
  consumer.value();
  EXPECT_EQ(received, sent);
}

TEST(AsyncStreamTests, ThrowingStreamDeliversBufferedValuesThenItsErrorOnce) {
  auto [stream, continuation] = AsyncThrowingStream<double>::makeStream();
  TerminationLog log;
  continuation.setOnTermination(log.handler());
  continuation.yield(0.25);
  continuation.yield(0.5);
  continuation.finish(std::make_exception_ptr(platform::Error("Test", 3)));
  continuation.finish();
  EXPECT_EQ(continuation.yield(0.75), StreamYieldResult::terminated);

  EXPECT_EQ(stream.next(), 0.25);
  EXPECT_EQ(stream.next(), 0.5);
  try {
    stream.next();
    FAIL() << "the error did not arrive";
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.code(), 3);
  }
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(log.calls(), std::vector<StreamTermination>{StreamTermination::finished});
}

TEST(AsyncStreamTests, ConsumerLettingGoCancelsTheStreamOnce) {
  TerminationLog log;
  auto made = AsyncStream<int>::makeStream();
  AsyncStream<int>::Continuation continuation = made.second;
  continuation.setOnTermination(log.handler());
  {
    AsyncStream<int> copy = made.first;
    made = AsyncStream<int>::makeStream();  // drops one copy of the first stream
    EXPECT_TRUE(log.calls().empty());
    continuation.yield(1);
  }  // drops the last copy
  EXPECT_EQ(log.calls(), std::vector<StreamTermination>{StreamTermination::cancelled});
  EXPECT_EQ(continuation.yield(2), StreamYieldResult::terminated);
  continuation.finish();
  EXPECT_EQ(log.calls().size(), 1u);
}

TEST(AsyncStreamTests, CancellingTheReadingTaskEndsItsIteration) {
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  TerminationLog log;
  continuation.setOnTermination(log.handler());
  std::atomic<int> received{0};
  std::atomic<bool> sawFirst{false};
  Task consumer([&, stream = stream] {
    for (int value : stream) {
      received += value;
      sawFirst = true;
    }
  });
  continuation.yield(5);
  // Cancel while the consumer waits for a value that never comes.
  while (!sawFirst) std::this_thread::yield();
  consumer.cancel();
  consumer.value();
  EXPECT_EQ(received, 5);
  EXPECT_EQ(log.calls(), std::vector<StreamTermination>{StreamTermination::cancelled});
  EXPECT_EQ(continuation.yield(6), StreamYieldResult::terminated);
}

}  // namespace
