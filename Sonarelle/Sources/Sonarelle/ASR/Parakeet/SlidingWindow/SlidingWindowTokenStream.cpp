/*
 * Carries token revisions from the recogniser to its one subscriber. subscribe() stores the
 * continuation, beginJob() starts a new lineage, publish() passes an update through the cursor
 * before yielding it, and finish() or fail() ends the stream. Once set, the closed flag is not
 * cleared, so later subscriptions are refused.
 */
#include "ASR/Parakeet/SlidingWindow/SlidingWindowTokenStream.h"

#include "ASR/Parakeet/SlidingWindow/SlidingWindowTokenStreamError.h"

namespace sonarelle {

namespace {

std::exception_ptr streamError(SlidingWindowTokenStreamError::Kind kind) {
  return std::make_exception_ptr(SlidingWindowTokenStreamError(kind));
}

}  // namespace

SlidingWindowTokenStream::Stream SlidingWindowTokenStream::subscribe(bool hasAcceptedAudio,
                                                                    TerminationHandler onTermination) {
  auto [stream, continuation] = Stream::makeStream();
  // Tested before the closed flag, so a second subscriber gets multipleSubscribers even after the
  // first stream has ended.
  if (subscriberID_) {
    continuation.finish(streamError(SlidingWindowTokenStreamError::Kind::multipleSubscribers));
    return stream;
  }
  if (closed_ || hasAcceptedAudio) {
    continuation.finish(streamError(SlidingWindowTokenStreamError::Kind::unavailableJob));
    return stream;
  }
  const platform::UUID id = platform::UUID::random();
  subscriberID_ = id;
  continuation_ = continuation;
  continuation.setOnTermination(
      [id, onTermination = std::move(onTermination)](platform::StreamTermination) {
        if (onTermination) onTermination(id);
      });
  return stream;
}

void SlidingWindowTokenStream::clearSubscriber(const platform::UUID& id) {
  // An empty optional equals no id, so nothing is closed before a subscriber has registered.
  if (subscriberID_ != id) return;
  continuation_.reset();
  closed_ = true;
}

void SlidingWindowTokenStream::fail(std::exception_ptr error) {
  closed_ = true;
  if (!continuation_) return;
  const Stream::Continuation continuation = *continuation_;
  // Emptied before the stream ends, because ending it runs the termination handler on this thread.
  continuation_.reset();
  continuation.finish(std::move(error));
}

void SlidingWindowTokenStream::beginJob() {
  cursor_ = SlidingWindowTokenCursor();
  publishedStableCount_ = 0;
}

void SlidingWindowTokenStream::publish(const std::vector<TokenTiming>& tokens,
                                       std::int64_t previous, std::int64_t retained,
                                       std::int64_t stable, SampleRange window, SampleRange center,
                                       bool isConfirmed) {
  if (continuation_) {
    // A refused revision throws here, before the yield and before the stable count changes.
    // Without a continuation the cursor stays where it is.
    SlidingWindowTokenRevision revision =
        cursor_.advance(tokens, previous, retained, stable, window, center);
    continuation_->yield(SlidingWindowTokenUpdate{tokens, std::move(revision), isConfirmed});
  }
  publishedStableCount_ = stable;
}

void SlidingWindowTokenStream::finish() {
  if (continuation_) {
    std::optional<SlidingWindowTokenUpdate> terminal;
    try {
      terminal = cursor_.finish();
    } catch (...) {
      // The subscriber receives the same error as the caller; fail() also closes the subscription,
      // which the rethrow would otherwise skip.
      fail(std::current_exception());
      throw;
    }
    const Stream::Continuation continuation = *continuation_;
    continuation_.reset();
    continuation.yield(std::move(*terminal));
    continuation.finish();
  }
  closed_ = true;
}

}  // namespace sonarelle
