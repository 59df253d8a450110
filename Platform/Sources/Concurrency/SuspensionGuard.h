// SuspensionGuard is how an actor lets other callers in while one of its operations waits. An
// actor here is a class whose public operations hold its mutex; around each suspension point (a
// model prediction, a sleep, I/O, a call into another actor) the operation releases the mutex for
// the guard's scope and takes it back after, even when the wait throws. Whatever the actor read
// before the guard may have changed when it ends, so check state again afterwards.
//
//   std::unique_lock lock(mutex_);
//   ...
//   {
//     SuspensionGuard suspended(lock);
//     output = model_->prediction(input);
//   }
//   if (generation_ != started) return;  // another call got in meanwhile
#pragma once

namespace platform {

template <class Lock>
class SuspensionGuard {
 public:
  // Releases `lock`, which must be held.
  explicit SuspensionGuard(Lock& lock) : lock_(lock) { lock_.unlock(); }
  // Takes `lock` back.
  ~SuspensionGuard() { lock_.lock(); }
  SuspensionGuard(const SuspensionGuard&) = delete;
  SuspensionGuard& operator=(const SuspensionGuard&) = delete;

 private:
  Lock& lock_;
};

}  // namespace platform
