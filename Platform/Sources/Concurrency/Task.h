// Task runs one operation on a thread of its own and lets others cancel it or wait for its end.
// Cancellation is cooperative: cancel() only sets a flag and runs the cancellation handlers that
// the task has registered; the operation notices at its next Task::checkCancellation(), sleep,
// stream read or task-group wait, which throw platform::CancellationError or end early.
//
// Code that runs outside any task (the main thread, queue blocks) is never cancelled: there
// checkCancellation() does nothing and cancellation handlers never run. A task gives back no
// value; work whose value the caller needs runs as a child of a ThrowingTaskGroup.
//
//   platform::Task task([&] { work(); });   // starts at once
//   task.cancel();
//   task.value();                            // waits; rethrows what work() threw
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace platform {

// The priorities a task can be started with. The threads of this layer all run at the same
// operating-system priority; the value is kept so callers can pass it on.
enum class TaskPriority { high, medium, low, userInitiated, utility, background };

namespace detail {
class TaskState;
}

class Task {
 public:
  // An empty handle; every operation but assignment is a programming error on it.
  Task() = default;
  // Starts `operation` now on a new thread. The task is not tied to the caller: cancelling the
  // caller does not cancel it, and dropping every handle neither cancels nor stops it.
  explicit Task(std::function<void()> operation, TaskPriority priority = TaskPriority::medium);

  bool isValid() const { return state_ != nullptr; }
  // Sets the cancellation flag and runs the task's cancellation handlers on the calling thread.
  // Later calls do nothing.
  void cancel() const;
  bool isCancelled() const;
  TaskPriority priority() const;
  // Blocks until the operation has returned; rethrows the exception it ended with.
  void value() const;

  // Throws CancellationError when the calling thread runs a task that has been cancelled.
  static void checkCancellation();
  // Whether the calling thread runs a task that has been cancelled.
  static bool isCurrentCancelled();
  // The priority of the task the calling thread runs; `medium` outside any task.
  static TaskPriority currentPriority();

 private:
  std::shared_ptr<detail::TaskState> state_;
};

namespace detail {

// Registers a cancellation handler on the calling thread's task for the registration's lifetime.
// The handler runs at once, on the registering thread, when the task is already cancelled. The
// destructor waits for a handler that another thread is running at that moment, so the handler may
// refer to objects that live no longer than the registration. Outside a task nothing happens.
class CancellationHandlerRegistration {
 public:
  explicit CancellationHandlerRegistration(std::function<void()> onCancel);
  ~CancellationHandlerRegistration();
  CancellationHandlerRegistration(const CancellationHandlerRegistration&) = delete;
  CancellationHandlerRegistration& operator=(const CancellationHandlerRegistration&) = delete;

 private:
  std::shared_ptr<TaskState> task_;
  std::uint64_t id_ = 0;
};

}  // namespace detail

// Runs `operation` and returns its result. When the calling task is cancelled meanwhile,
// `onCancel` runs at once on the cancelling thread, concurrently with `operation`; when the task
// was cancelled already, `onCancel` runs before `operation` starts. `onCancel` must not throw.
template <class Operation, class OnCancel>
decltype(auto) withTaskCancellationHandler(Operation&& operation, OnCancel&& onCancel) {
  detail::CancellationHandlerRegistration registration(std::forward<OnCancel>(onCancel));
  return std::forward<Operation>(operation)();
}

}  // namespace platform
