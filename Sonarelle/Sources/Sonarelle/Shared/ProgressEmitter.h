// ProgressEmitter publishes the progress of one long operation at a time as a stream of numbers
// from 0 to 1. The operation's owner calls ensureSession() to open a session (which yields 0.0)
// and hands the stream to whoever wants to watch, then reports fractions, and ends the session
// with finishSession() (the consumer sees 1.0 and the end) or failSession() (the consumer sees the
// error). The next ensureSession() opens a new stream. Buffering is unbounded, so no call waits
// for a slow consumer and no value is lost. All operations are serialised; any thread may call.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

#include "Concurrency/AsyncStream.h"

namespace sonarelle {

class ProgressEmitter {
 public:
  using ProgressStream = platform::AsyncThrowingStream<double>;

  ProgressEmitter() = default;

  // The current session's stream; opens a session when there is none.
  ProgressStream ensureSession();
  // Yields `progress`, values at or below 0 as 0 and above 1 as 1, while a session is open.
  void report(double progress);
  // Yields 1.0 and ends the open session normally; does nothing without one.
  void finishSession();
  // Ends the open session's stream with `error`; does nothing without one.
  void failSession(std::exception_ptr error);

 private:
  ProgressStream startSession();

  std::mutex mutex_;
  std::optional<ProgressStream::Continuation> continuation_;
  std::optional<ProgressStream> streamStorage_;
  bool isActive_ = false;
};

}  // namespace sonarelle
