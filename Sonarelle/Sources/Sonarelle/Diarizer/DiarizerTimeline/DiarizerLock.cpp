/*
 * Wraps a mutex and records its holder, so that a second lock by the same thread is caught before
 * it blocks.
 */
#include "Foundation/Precondition.h"
#include "Diarizer/DiarizerTimeline/DiarizerLock.h"

#include "Diarizer/DiarizerTimeline/DiarizerPreconditions.h"

namespace sonarelle {

void DiarizerLock::lock() {
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    platform::preconditionFailure(
        "a diarizer timeline or speaker track was called back from code running under its lock");
  }
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void DiarizerLock::unlock() {
  // Cleared while the mutex is still held; afterwards it could erase the next holder's id.
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

}  // namespace sonarelle
