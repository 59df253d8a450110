// LockedValue holds one value behind a lock of its own: every read and write takes the lock, and
// the lock is never held across anything else.
#pragma once

#include <mutex>
#include <utility>

namespace sablewick {

template <class Value>
class LockedValue {
 public:
  explicit LockedValue(Value initial = Value()) : value_(std::move(initial)) {}

  Value get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(Value value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `change` on the value under the lock and returns what it returns.
  template <class Change>
  auto withLock(Change&& change) {
    std::lock_guard lock(mutex_);
    return std::forward<Change>(change)(value_);
  }

 private:
  mutable std::mutex mutex_;
  Value value_;
};

}  // namespace sablewick
