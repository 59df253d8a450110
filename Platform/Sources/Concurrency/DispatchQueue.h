// DispatchQueue is a serial queue: blocks run one at a time, in the order they were submitted, on
// one thread of the queue's own. It is the home of work that must not overlap, such as a session's
// delegate callbacks or a reader's polls, and the queue timers deliver on.
//
// Delayed blocks wait on the queue's clock, so a queue made with a VirtualClock runs them when the
// test advances that clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "Concurrency/Clock.h"
#include "Concurrency/DispatchQoS.h"

namespace platform {

class DispatchQueue {
 public:
  explicit DispatchQueue(std::string label, DispatchQoS qos = DispatchQoS::unspecified,
                         std::shared_ptr<Clock> clock = Clock::real());
  // Runs the blocks submitted so far, then ends the queue's thread. Blocks that arrive later (a
  // delayed block, a timer fire) are dropped.
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }
  DispatchQoS qos() const { return qos_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // Submits `block` and returns at once. The block must not throw.
  void async(std::function<void()> block);
  // Submits `block` to run at `deadline` of the queue's clock, after the blocks submitted by then.
  void asyncAfter(Clock::Instant deadline, std::function<void()> block);
  // Runs `block` on the queue, after the blocks submitted before it, and returns its result or
  // rethrows its exception. Calling it from a block of the same queue is a programming error.
  template <class Block>
  std::invoke_result_t<Block&> sync(Block&& block);
  // Whether the calling thread is running a block of this queue.
  bool isCurrent() const;

 private:
  struct State;
  void runSync(const std::function<void()>& block);

  std::string label_;
  DispatchQoS qos_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<State> state_;
};

template <class Block>
std::invoke_result_t<Block&> DispatchQueue::sync(Block&& block) {
  using Result = std::invoke_result_t<Block&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<Result>) {
    runSync([&] {
      try {
        block();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<Result> result;
    runSync([&] {
      try {
        result.emplace(block());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace platform
