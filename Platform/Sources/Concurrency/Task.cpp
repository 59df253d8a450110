/*
 * A task is a detached thread plus a TaskState that the thread and the handles share, so the state
 * lasts until the last of them lets go. The thread publishes its state in a thread-local pointer
 * while the operation runs, which is how the static queries and handler registrations find the
 * task they belong to. Cancellation and completion use separate mutexes, so waiting for the end
 * does not hold up a cancel().
 */
#include "Concurrency/Task.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "Concurrency/Activity.h"
#include "Foundation/Precondition.h"
#include "Foundation/Error.h"

namespace platform {

namespace detail {

class TaskState {
 public:
  explicit TaskState(TaskPriority priority) : priority_(priority) {}

  TaskPriority priority() const { return priority_; }
  bool isCancelled() const { return cancelled_.load(); }

  void cancel() {
    // Only the first call gets past here. The flag is raised before the lock is taken, so a
    // concurrent addHandler() either lists its handler in time for the loop below or sees the flag
    // and returns 0.
    if (cancelled_.exchange(true)) return;
    // Handlers run under the lock so that a registration being removed waits for them.
    std::lock_guard lock(handlersMutex_);
    // The mutex is not recursive, so a handler must not add or remove a registration on this same
    // task.
    for (auto& [id, handler] : handlers_) handler();
  }

  // Returns 0 when the task is cancelled already; the caller then runs the handler itself.
  std::uint64_t addHandler(std::function<void()> handler) {
    std::lock_guard lock(handlersMutex_);
    if (cancelled_.load()) return 0;
    std::uint64_t id = nextHandlerID_++;
    handlers_.emplace(id, std::move(handler));
    return id;
  }

  void removeHandler(std::uint64_t id) {
    // Declared before the lock, so the handler's captures are destroyed after the mutex is
    // released.
    std::function<void()> removed;
    std::lock_guard lock(handlersMutex_);
    auto found = handlers_.find(id);
    if (found == handlers_.end()) return;
    removed = std::move(found->second);
    handlers_.erase(found);
  }

  void finish(std::exception_ptr error) {
    std::lock_guard lock(doneMutex_);
    error_ = std::move(error);
    done_ = true;
    doneCondition_.notify_all();
  }

  void wait() {
    std::unique_lock lock(doneMutex_);
    blockingWait(lock, doneCondition_, [&] { return done_; });
    // The error stays stored, so each waiter gets it, including one that calls after the end.
    if (error_) std::rethrow_exception(error_);
  }

 private:
  const TaskPriority priority_;
  std::atomic<bool> cancelled_{false};

  std::mutex handlersMutex_;
  std::map<std::uint64_t, std::function<void()>> handlers_;
  std::uint64_t nextHandlerID_ = 1;

  std::mutex doneMutex_;
  std::condition_variable doneCondition_;
  bool done_ = false;
  std::exception_ptr error_;
};

namespace {
// Null on threads that run no task.
thread_local std::shared_ptr<TaskState> tCurrentTask;
}  // namespace

CancellationHandlerRegistration::CancellationHandlerRegistration(std::function<void()> onCancel) {
  if (!tCurrentTask) return;
  id_ = tCurrentTask->addHandler(onCancel);
  if (id_ == 0) {
    onCancel();
    return;
  }
  // Set only for a listed handler; after the early returns the destructor has nothing to remove.
  task_ = tCurrentTask;
}

CancellationHandlerRegistration::~CancellationHandlerRegistration() {
  if (task_) task_->removeHandler(id_);
}

}  // namespace detail

Task::Task(std::function<void()> operation, TaskPriority priority)
    : state_(std::make_shared<detail::TaskState>(priority)) {
  precondition(static_cast<bool>(operation), "Task started without an operation");
  // The captures are made on the starting thread, so the new task inherits that thread's activity
  // before the caller can go on and drop it.
  std::thread([state = state_, operation = std::move(operation),
               activity = detail::currentActivity()]() mutable {
    detail::tCurrentTask = state;
    detail::exchangeCurrentActivity(std::move(activity));
    std::exception_ptr error;
    try {
      operation();
    } catch (...) {
      // An exception that left the thread function would terminate the process; it is kept for
      // value() instead.
      error = std::current_exception();
    }
    // Whatever the operation captured goes before anyone learns that the task has ended.
    operation = nullptr;
    detail::exchangeCurrentActivity(nullptr);
    detail::tCurrentTask.reset();
    state->finish(std::move(error));
  }).detach();
}

void Task::cancel() const {
  precondition(isValid(), "cancel() on an empty Task");
  state_->cancel();
}

bool Task::isCancelled() const {
  precondition(isValid(), "isCancelled() on an empty Task");
  return state_->isCancelled();
}

TaskPriority Task::priority() const {
  precondition(isValid(), "priority() on an empty Task");
  return state_->priority();
}

void Task::value() const {
  precondition(isValid(), "value() on an empty Task");
  state_->wait();
}

void Task::checkCancellation() {
  if (isCurrentCancelled()) throw CancellationError();
}

bool Task::isCurrentCancelled() {
  return detail::tCurrentTask && detail::tCurrentTask->isCancelled();
}

TaskPriority Task::currentPriority() {
  return detail::tCurrentTask ? detail::tCurrentTask->priority() : TaskPriority::medium;
}

}  // namespace platform
