/*
 * Runs one progress session at a time, with the stream, its continuation and the active flag
 * changed together under one mutex. Ending a session clears all three, so later reports are
 * ignored until ensureSession opens another.
 */
#include "Shared/ProgressEmitter.h"

#include <utility>

namespace sonarelle {

ProgressEmitter::ProgressStream ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  return startSession();
}

// The caller must hold mutex_, since this method does not lock.
ProgressEmitter::ProgressStream ProgressEmitter::startSession() {
  if (streamStorage_) return *streamStorage_;
  auto [stream, continuation] = ProgressStream::makeStream();
  streamStorage_ = stream;
  continuation_ = continuation;
  isActive_ = true;
  continuation.yield(0.0);
  return stream;
}

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mutex_);
  if (!isActive_ || !continuation_) return;
  if (progress <= 0.0) progress = 0.0;
  if (progress > 1.0) progress = 1.0;
  continuation_->yield(progress);
}

void ProgressEmitter::finishSession() {
  // Declared before the lock so that it is destroyed after the unlock; the emitter's copy of the
  // stream is therefore released outside the mutex.
  std::optional<ProgressStream> released;
  std::lock_guard lock(mutex_);
  if (!isActive_) return;
  if (continuation_) {
    continuation_->yield(1.0);
    continuation_->finish();
  }
  continuation_.reset();
  released = std::exchange(streamStorage_, std::nullopt);
  isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::optional<ProgressStream> released;
  std::lock_guard lock(mutex_);
  if (continuation_) continuation_->finish(std::move(error));
  continuation_.reset();
  released = std::exchange(streamStorage_, std::nullopt);
  isActive_ = false;
}

}  // namespace sonarelle
