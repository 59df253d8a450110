#include "Concurrency/DispatchSourceTimer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Concurrency/CheckedContinuation.h"
#include "Concurrency/DispatchQueue.h"
#include "Concurrency/VirtualClock.h"

namespace {

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::DispatchSourceTimer;
using platform::VirtualClock;

class DispatchSourceTimerTests : public ::testing::Test {
 protected:
  // What the handlers saw so far; they run on the queue, so read it there.
  std::vector<std::string> fired() {
    return queue_->sync([&] { return fired_; });
  }
  std::function<void()> recorder(std::string name) {
    return [this, name] { fired_.push_back(name); };
  }

  // Declared first so that it outlives the queue whose blocks write it.
  std::vector<std::string> fired_;
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  std::shared_ptr<DispatchQueue> queue_ = std::make_shared<DispatchQueue>(
      "co.orvane.sablewick.meet-speaker-reader", platform::DispatchQoS::unspecified, clock_);
};

TEST_F(DispatchSourceTimerTests, FiresFirstAtItsDeadlineThenEveryInterval) {
  DispatchSourceTimer timer(queue_);
  timer.schedule(clock_->now() + 1s, 250ms);
  timer.setEventHandler(recorder("tick"));
  clock_->advance(2s);
  EXPECT_TRUE(fired().empty()) << "fired before resume()";

  // Deadlines are taken from when they were scheduled, so the first one has passed by now and
  // the timer starts with one fire for it, then keeps the interval.
  timer.resume();
  clock_->runDueWork();
  EXPECT_EQ(fired().size(), 1u);
  clock_->advance(749ms);
  EXPECT_EQ(fired().size(), 3u);
  clock_->advance(1ms);
  EXPECT_EQ(fired().size(), 4u);
}

TEST_F(DispatchSourceTimerTests, SwappedHandlerTakesOverAndCancelStopsEveryFire) {
  DispatchSourceTimer timer(queue_);
  timer.setEventHandler(recorder("first"));
  timer.schedule(clock_->now(), 1s, 20ms);
  timer.resume();
  clock_->runDueWork();
  clock_->advance(1s);
  timer.setEventHandler(recorder("second"));
  clock_->advance(1s);
  timer.cancel();
  EXPECT_TRUE(timer.isCancelled());
  clock_->advance(10s);
  EXPECT_EQ(fired(), (std::vector<std::string>{"first", "first", "second"}));

  // A one-shot timer fires once; cancelling from its own handler is allowed.
  auto oneShot = std::make_shared<DispatchSourceTimer>(queue_);
  oneShot->schedule(clock_->now() + 1s);
  oneShot->setEventHandler([&, timer = oneShot.get()] {
    fired_.push_back("once");
    timer->cancel();
  });
  oneShot->resume();
  clock_->advance(5s);
  EXPECT_EQ(fired().back(), "once");
  EXPECT_EQ(fired().size(), 4u);
}

TEST(DispatchSourceTimerRealClockTests, FiresOnTheRealClock) {
  auto queue = std::make_shared<DispatchQueue>("real.timer");
  DispatchSourceTimer timer(queue);
  int fires = 0;
  platform::withCheckedThrowingContinuation<void>([&](platform::CheckedContinuation<void> done) {
    timer.setEventHandler([&fires, done] {
      if (++fires == 3) done.resume();
    });
    timer.schedule(queue->clock()->now(), 1ms);
    timer.resume();
  });
  timer.cancel();
  EXPECT_GE(queue->sync([&] { return fires; }), 3);
}

}  // namespace
