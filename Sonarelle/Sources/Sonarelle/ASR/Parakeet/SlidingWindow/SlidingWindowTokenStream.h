// SlidingWindowTokenStream is the sliding-window recogniser's token subscription: at most one
// subscriber in the recogniser's lifetime, registered before the first audio, the cursor of what
// it holds and the stable count published to it. The recogniser owns one and calls it under its
// own lock; nothing here is locked.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/SlidingWindowTokenRevision.h"
#include "Concurrency/AsyncStream.h"

namespace sonarelle {

class SlidingWindowTokenStream {
 public:
  using Stream = platform::AsyncThrowingStream<SlidingWindowTokenUpdate>;
  // Called, on the thread that ends the stream, with the subscriber's id whenever its stream
  // terminates; it must not call back into this object synchronously.
  using TerminationHandler = std::function<void(const platform::UUID& subscriberID)>;

  // A new stream. It ends at once with multipleSubscribers once any subscriber has registered,
  // else with unavailableJob once the subscription is closed or audio has been accepted;
  // otherwise it becomes the subscriber.
  Stream subscribe(bool hasAcceptedAudio, TerminationHandler onTermination);
  // Drops the continuation and closes the subscription when `id` is the subscriber's; the id
  // stays registered.
  void clearSubscriber(const platform::UUID& id);
  // Closes the subscription and ends a stored stream with `error`.
  void fail(std::exception_ptr error);
  // A fresh cursor with a new job id; the published stable count back to 0.
  void beginJob();

  bool hasContinuation() const { return continuation_.has_value(); }
  std::int64_t publishedStableCount() const { return publishedStableCount_; }

  // Checks the revision against the cursor, advances it and yields the update; without a
  // stored stream only the published stable count changes. Throws invalidLineage, the cursor
  // unchanged and nothing yielded.
  void publish(const std::vector<TokenTiming>& tokens, std::int64_t previous, std::int64_t retained,
               std::int64_t stable, SampleRange window, SampleRange center, bool isConfirmed);
  // Ends a stored stream with the terminal revision, or fails it with invalidLineage and throws
  // that; the subscription ends closed either way.
  void finish();

  const SlidingWindowTokenCursor& cursor() const { return cursor_; }

 private:
  std::optional<platform::UUID> subscriberID_;
  std::optional<Stream::Continuation> continuation_;
  SlidingWindowTokenCursor cursor_;
  std::int64_t publishedStableCount_ = 0;
  bool closed_ = false;
};

}  // namespace sonarelle
