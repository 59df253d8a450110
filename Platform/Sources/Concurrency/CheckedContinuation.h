// CheckedContinuation bridges a callback to a blocking call: withCheckedThrowingContinuation hands
// a continuation to a body that starts some work, then blocks until someone resumes the
// continuation, from any thread, with a value or an error. It must be resumed exactly once:
// resuming it a second time stops the process, like any broken invariant. Waiting on it cannot be
// cancelled; pair it with withTaskCancellationHandler to resume it on cancellation.
//
//   Response response = withCheckedThrowingContinuation<Response>([&](auto continuation) {
//     startRequest([continuation](Response r) { continuation.resume(std::move(r)); });
//   });
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "Concurrency/Activity.h"
#include "Foundation/Precondition.h"

namespace platform {

template <class T>
class CheckedContinuation {
  // void continuations carry an empty value.
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  // Resumes the waiting call with `value`.
  template <class U = T>
    requires(!std::is_void_v<U>)
  void resume(U value) const {
    settle(Value(std::move(value)), nullptr);
  }
  // Resumes a void continuation.
  template <class U = T>
    requires std::is_void_v<U>
  void resume() const {
    settle(Value(), nullptr);
  }
  // Resumes the waiting call by throwing `error` from it.
  void resumeThrowing(std::exception_ptr error) const { settle(std::nullopt, std::move(error)); }
  template <class E>
  void resumeThrowing(E error) const {
    resumeThrowing(std::make_exception_ptr(std::move(error)));
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable resumed;
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr error;
  };

  CheckedContinuation() : state_(std::make_shared<State>()) {}

  void settle(std::optional<Value> value, std::exception_ptr error) const {
    std::lock_guard lock(state_->mutex);
    precondition(!state_->done, "CheckedContinuation resumed more than once");
    state_->done = true;
    state_->value = std::move(value);
    state_->error = std::move(error);
    state_->resumed.notify_all();
  }

  Value await() const {
    std::unique_lock lock(state_->mutex);
    detail::blockingWait(lock, state_->resumed, [&] { return state_->done; });
    if (state_->error) std::rethrow_exception(state_->error);
    return std::move(*state_->value);
  }

  template <class U, class Body>
  friend U withCheckedThrowingContinuation(Body&& body);

  std::shared_ptr<State> state_;
};

// Calls `body` with a new continuation, then blocks until it is resumed; returns the value or
// throws the error it was resumed with. An exception from `body` itself propagates at once.
template <class T, class Body>
T withCheckedThrowingContinuation(Body&& body) {
  CheckedContinuation<T> continuation;
  std::forward<Body>(body)(continuation);
  if constexpr (std::is_void_v<T>) {
    continuation.await();
  } else {
    return continuation.await();
  }
}

}  // namespace platform
