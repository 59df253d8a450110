// ThrowingTaskGroup runs child tasks for the caller and hands back their results in the order
// they finish. withThrowingTaskGroup makes the group and ties it to the calling task: cancelling
// the caller cancels every child, and no child outlives the call. When the body throws (for
// example because next() rethrew a child's error), the group cancels the children still running,
// waits for all of them and rethrows; when the body returns, the children it did not collect are
// waited for and their results and errors dropped.
//
// Bounded fan-out, k children at a time:
//   withThrowingTaskGroup<void>([&](auto& group) {
//     std::size_t started = 0;
//     for (; started < std::min(k, count); ++started) group.addTask([&, i = started] { fetch(i); });
//     while (group.next()) {   // rethrows the first error; the group then cancels the rest
//       if (started < count) group.addTask([&, i = started++] { fetch(i); });
//     }
//   });
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Concurrency/Activity.h"
#include "Concurrency/Task.h"

namespace platform {

template <class T>
class ThrowingTaskGroup {
 public:
  // A child's value; an empty one for void children.
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // Starts `operation` as a child on a thread of its own. A child added to a cancelled group
  // starts cancelled.
  void addTask(std::function<T()> operation, TaskPriority priority = TaskPriority::medium);
  // Blocks until a child finishes and returns its value, or rethrows its error; returns none when
  // the group has no children left to collect.
  std::optional<Value> next();
  // Collects every child; afterwards rethrows the first error among them. Does not cancel.
  void waitForAll();
  // Cancels every child, running and to come.
  void cancelAll();
  bool isCancelled() const;
  // Whether no child is left to collect, running or finished.
  bool isEmpty() const;

 private:
  struct Outcome {
    std::optional<Value> value;
    std::exception_ptr error;
  };

  struct State {
    mutable std::mutex mutex;
    std::condition_variable finished;
    bool cancelled = false;
    std::map<std::uint64_t, Task> running;
    std::uint64_t nextID = 1;
    std::deque<Outcome> outcomes;
    // Children added and not yet collected.
    std::size_t uncollected = 0;

    void cancelAll() {
      std::vector<Task> children;
      {
        std::lock_guard lock(mutex);
        cancelled = true;
        for (auto& [id, child] : running) children.push_back(child);
      }
      for (Task& child : children) child.cancel();
    }

    void complete(std::uint64_t id, Outcome outcome) {
      Task done;
      std::lock_guard lock(mutex);
      auto found = running.find(id);
      if (found != running.end()) {
        done = std::move(found->second);
        running.erase(found);
      }
      outcomes.push_back(std::move(outcome));
      finished.notify_all();
    }

    // Waits for the next outcome; none when nothing is left to collect.
    std::optional<Outcome> take() {
      std::unique_lock lock(mutex);
      if (uncollected == 0) return std::nullopt;
      detail::blockingWait(lock, finished, [&] { return !outcomes.empty(); });
      Outcome outcome = std::move(outcomes.front());
      outcomes.pop_front();
      --uncollected;
      return outcome;
    }
  };

  ThrowingTaskGroup() : state_(std::make_shared<State>()) {}

  // Collects every child and drops what they gave.
  void drain() {
    while (state_->take()) {
    }
  }

  template <class U, class Body>
  friend decltype(auto) withThrowingTaskGroup(Body&& body);

  std::shared_ptr<State> state_;
};

// Runs `body` with a new group tied to the calling task and returns what `body` returns.
template <class T, class Body>
decltype(auto) withThrowingTaskGroup(Body&& body) {
  ThrowingTaskGroup<T> group;
  detail::CancellationHandlerRegistration link([state = group.state_] { state->cancelAll(); });
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, ThrowingTaskGroup<T>&>>) {
      body(group);
      group.drain();
    } else {
      auto result = body(group);
      group.drain();
      return result;
    }
  } catch (...) {
    group.cancelAll();
    group.drain();
    throw;
  }
}

template <class T>
void ThrowingTaskGroup<T>::addTask(std::function<T()> operation, TaskPriority priority) {
  std::lock_guard lock(state_->mutex);
  std::uint64_t id = state_->nextID++;
  ++state_->uncollected;
  // The child may start before it is listed; it takes the lock first, so it finds itself listed.
  Task child(
      [state = state_, id, operation = std::move(operation)] {
        Task self;
        {
          std::lock_guard childLock(state->mutex);
          if (state->cancelled) self = state->running.at(id);
        }
        if (self.isValid()) self.cancel();
        Outcome outcome;
        try {
          if constexpr (std::is_void_v<T>) {
            operation();
            outcome.value.emplace();
          } else {
            outcome.value.emplace(operation());
          }
        } catch (...) {
          outcome.error = std::current_exception();
        }
        state->complete(id, std::move(outcome));
      },
      priority);
  state_->running.emplace(id, std::move(child));
}

template <class T>
auto ThrowingTaskGroup<T>::next() -> std::optional<Value> {
  std::optional<Outcome> outcome = state_->take();
  if (!outcome) return std::nullopt;
  if (outcome->error) std::rethrow_exception(outcome->error);
  return std::move(outcome->value);
}

template <class T>
void ThrowingTaskGroup<T>::waitForAll() {
  std::exception_ptr firstError;
  while (std::optional<Outcome> outcome = state_->take()) {
    if (outcome->error && !firstError) firstError = outcome->error;
  }
  if (firstError) std::rethrow_exception(firstError);
}

template <class T>
void ThrowingTaskGroup<T>::cancelAll() {
  state_->cancelAll();
}

template <class T>
bool ThrowingTaskGroup<T>::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

template <class T>
bool ThrowingTaskGroup<T>::isEmpty() const {
  std::lock_guard lock(state_->mutex);
  return state_->uncollected == 0;
}

}  // namespace platform
