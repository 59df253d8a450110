/*
 * Exercises a stream whose values go in through a continuation and come out through next() or a
 * range-for, in plain, throwing and bounded form. The tests pin down what yield() returns, the
 * order of delivery and the single report a termination handler gets: finished when the producer
 * ends the stream, cancelled when the consumer drops its last copy or its task is cancelled. Where
 * both sides must overlap, one of them runs in a Task, and value() joins it before the shared
 * locals are checked.
 */
#include "Concurrency/AsyncStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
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
    // The returned function holds a bare pointer to this log, so the log must still exist whenever
    // a stream calls it. The lock is needed because that call can come from another thread than
    // the one reading calls().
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
  // The task gets its own copy of the stream but shares received by reference, so received may be
  // read only after consumer.value() has returned.
  Task consumer([&, stream = stream] {
    for (int value : stream) received.push_back(value);
  });
  std::vector<int> sent;
  for (int value = 0; value < 2000; ++value) {
    EXPECT_EQ(continuation.yield(value), StreamYieldResult::enqueued);
    sent.push_back(value);
  }
  // Without this the consumer's range-for would go on waiting for a value and consumer.value()
  // would not return.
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
  // The stream has ended already, so this plain finish() must neither replace the stored error nor
  // report a second termination.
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
  // The error is handed out once; after it the stream reads as ended instead of throwing again.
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
    // The assignment also replaced the continuation in made, but the one copied earlier still
    // reaches the first stream, which copy keeps alive.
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
  // sawFirst is set after received was increased, so the 5 is counted by now. Nobody calls
  // finish(), so only this cancel can end the loop, and value() returns normally because the
  // iteration ends without an error.
  consumer.cancel();
  consumer.value();
  EXPECT_EQ(received, 5);
  EXPECT_EQ(log.calls(), std::vector<StreamTermination>{StreamTermination::cancelled});
  EXPECT_EQ(continuation.yield(6), StreamYieldResult::terminated);
}

TEST(AsyncStreamTests, BoundedStreamHoldsTheProducerBackUntilTheConsumerTakesValues) {
  constexpr std::size_t kCapacity = 2;
  auto [stream, continuation] = AsyncStream<int>::makeStream(kCapacity);
  std::atomic<int> completed{0};
  Task producer([&, continuation = continuation] {
    for (int value = 0; value < 200; ++value) {
      EXPECT_EQ(continuation.yield(value), StreamYieldResult::enqueued);
      // Counts yields that have returned; one still held back for room is not included.
      ++completed;
    }
    continuation.finish();
  });
  while (completed < static_cast<int>(kCapacity)) std::this_thread::yield();
  std::vector<int> received;
  while (true) {
    // Give an unbounded producer every chance to run ahead.
    for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
    // With a capacity of 2 and 3 values received, at most 5 yields can have returned: three values
    // taken out and two in the buffer.
    EXPECT_LE(completed.load(), static_cast<int>(received.size() + kCapacity));
    std::optional<int> value = stream.next();
    if (!value) break;
    received.push_back(*value);
  }
  producer.value();
  ASSERT_EQ(received.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(received[static_cast<size_t>(i)], i);
}

TEST(AsyncStreamTests, ProducerWaitingForRoomReturnsWhenTheStreamEnds) {
  for (bool consumerLetsGo : {false, true}) {
    SCOPED_TRACE(consumerLetsGo ? "consumer lets go" : "finished");
    auto made = AsyncStream<int>::makeStream(1);
    AsyncStream<int>::Continuation continuation = made.second;
    ASSERT_EQ(continuation.yield(1), StreamYieldResult::enqueued);
    // Starts as enqueued, so the check below passes only if the second yield really returned
    // terminated.
    std::atomic<StreamYieldResult> result{StreamYieldResult::enqueued};
    // The only slot is taken, so this yield finds no room. Whether it is already waiting when the
    // stream ends or starts afterwards, it must return terminated.
    Task producer([&] { result = continuation.yield(2); });
    if (consumerLetsGo) {
      // made held the only copy of the first stream, so replacing it lets that stream go while
      // continuation still refers to it.
      made = AsyncStream<int>::makeStream();
    } else {
      continuation.finish();
    }
    producer.value();
    EXPECT_EQ(result.load(), StreamYieldResult::terminated);
  }
}

TEST(AsyncStreamTests, CancelledProducerWaitingForRoomStillHandsOverItsValue) {
  auto [stream, continuation] = AsyncThrowingStream<int>::makeStream(1);
  ASSERT_EQ(continuation.yield(1), StreamYieldResult::enqueued);
  std::atomic<StreamYieldResult> result{StreamYieldResult::terminated};
  Task producer([&, continuation = continuation] { result = continuation.yield(2); });
  // Nothing has been taken out, so the single slot still holds 1. The cancel ends the wait for
  // room and 2 goes in beyond the capacity, which is why the loop below reads both.
  producer.cancel();
  producer.value();
  EXPECT_EQ(result.load(), StreamYieldResult::enqueued);
  continuation.finish();
  std::vector<int> received;
  for (int value : stream) received.push_back(value);
  EXPECT_EQ(received, (std::vector<int>{1, 2}));
}

}  // namespace
