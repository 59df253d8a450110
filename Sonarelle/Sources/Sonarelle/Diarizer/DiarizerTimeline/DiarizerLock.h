// DiarizerLock is the non-recursive lock of a diarizer timeline and of each speaker track. A
// thread that takes it again while holding it (a predicate or closure that calls back into the
// object that runs it) is stopped with a precondition failure instead of hanging for ever.
// It is BasicLockable, so std::lock_guard and std::unique_lock take it.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace sonarelle {

class DiarizerLock {
 public:
  DiarizerLock() = default;
  DiarizerLock(const DiarizerLock&) = delete;
  DiarizerLock& operator=(const DiarizerLock&) = delete;

  // lock blocks until the lock is free; taking it again on the holding thread aborts.
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  // Only the holder stores its own id, so a thread that reads its own id here holds the lock.
  std::atomic<std::thread::id> owner_{};
};

}  // namespace sonarelle
