// The recognition task of SlidingWindowAsrManager: buffers to samples, window planning while
// streaming and at the final flush, one window's decode, render and publication, and recovery.
#include <algorithm>
#include <chrono>
#include <limits>

#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowTokenStreamError.h"
#include "Concurrency/SuspensionGuard.h"
#include "Foundation/NumberFormatting.h"
#include "Foundation/UnicodeText.h"
#include "Shared/ASRConstants.h"

namespace sonarelle {

namespace {

constexpr std::int64_t kSamplesPerFrame = ASRConstants::samplesPerEncoderFrame;

// The pointer must hold an exception, because std::rethrow_exception has undefined behaviour on a
// null pointer. Both callers pass one taken with std::current_exception inside a handler.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The error as the platform error a wrapping error keeps underneath.
std::shared_ptr<const platform::Error> asPlatformError(const std::exception_ptr& error) {
  // Rethrowing is how the type behind an exception_ptr is recovered. Handlers are tried in order,
  // so the platform error comes first and is cloned whole, while a plain std::exception keeps only
  // its what() text under code 0.
  try {
    std::rethrow_exception(error);
  } catch (const platform::Error& platformError) {
    return platformError.clone();
  } catch (const std::exception& other) {
    return std::make_shared<platform::Error>("Sonarelle.SlidingWindowAsrManager", 0, other.what());
  } catch (...) {
    return std::make_shared<platform::Error>("Sonarelle.SlidingWindowAsrManager", 0,
                                             "Unknown error");
  }
}

std::exception_ptr tokenStreamError(SlidingWindowTokenStreamError::Kind kind) {
  return std::make_exception_ptr(SlidingWindowTokenStreamError(kind));
}

std::vector<TokenTiming> relativeTo(std::vector<TokenTiming> timings, double offsetSeconds) {
  for (TokenTiming& timing : timings) {
    timing.startTime -= offsetSeconds;
    timing.endTime -= offsetSeconds;
  }
  return timings;
}

// Saturates where a bare cast would change the value: 3,000,000,000 becomes 2,147,483,647 for a
// 32-bit int.
int clampedToInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

// Asks about the task that is current on the calling thread, so the answer concerns the
// recognition task only when one of its own steps calls it.
bool SlidingWindowAsrManager::taskIsCancelled() const { return platform::Task::isCurrentCancelled(); }

// Returning false ends the task and is kept for cancellation. A buffer that cannot be converted is
// lost, but the result is still true, so later buffers go on feeding the transcript.
bool SlidingWindowAsrManager::handleBuffer(const AudioBuffer& buffer) {
  Lock lock(mutex_);
  if (taskIsCancelled()) return false;
  std::vector<float> samples;
  try {
    // Conversion needs no shared state, so other operations may run meanwhile. The guard is
    // destroyed at the end of the try block or while the exception unwinds, so the lock is held
    // again before the handler or the append below touches any member.
    platform::SuspensionGuard suspended(lock);
    samples = audioConverter_.resampleBuffer(*buffer);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // A cancelled task can surface as some other error, so the flag is tested as well as the type.
    // Either way the token stream ends with CancellationError instead of the conversion's error.
    if (isCancellation(error) || taskIsCancelled()) {
      failTokenStream(std::make_exception_ptr(platform::CancellationError()));
      return false;
    }
    failTokenStream(error);
    const SlidingWindowAsrError wrapped =
        SlidingWindowAsrError::audioBufferProcessingFailed(asPlatformError(error));
    logger_.error("Audio buffer processing error: " + wrapped.errorDescription());
    attemptErrorRecovery(lock, wrapped);
    return true;
  }
  // Cancellation may have arrived while the lock was released, and samples converted by then must
  // not start another window.
  if (taskIsCancelled()) {
    failTokenStream(std::make_exception_ptr(platform::CancellationError()));
    return false;
  }
  appendSamplesAndProcess(lock, std::move(samples));
  return true;
}

// The extra centre kept beyond the left context is for the short tail in flushRemaining, which
// reaches further back than a streaming window. With a centre of 100 samples, left context of 50
// and next centre at 300, audio from 150 on stays; a tail ending at 320 then starts at 170, still
// inside the buffer.
void SlidingWindowAsrManager::discardConsumedSamples() {
  const std::int64_t keepFrom = std::max<std::int64_t>(0, nextWindowCenterStart_ - leftSamples_ -
                                                              chunkSamples_);
  const std::int64_t drop = keepFrom - bufferStartIndex_;
  if (drop > 0 && static_cast<std::int64_t>(sampleBuffer_.size()) >= drop) {
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
    // The start index moves with the erase, so receivedSampleEnd() and every stream position
    // derived from it stay the same.
    bufferStartIndex_ += drop;
  }
}

// A window is decoded once its whole right context has arrived, and one large buffer may release
// several. With a centre of 100 samples, left 50 and right 20, the first window covers 0 to 120
// and the second, due at 220 received samples, covers 50 to 220.
void SlidingWindowAsrManager::appendSamplesAndProcess(Lock& lock, std::vector<float> samples) {
  sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  while (!taskIsCancelled() &&
         receivedSampleEnd() >= nextWindowCenterStart_ + chunkSamples_ + rightSamples_) {
    const std::int64_t start = std::max<std::int64_t>(0, nextWindowCenterStart_ - leftSamples_);
    const std::int64_t end = nextWindowCenterStart_ + chunkSamples_ + rightSamples_;
    // Stream positions become buffer offsets by subtracting the position of the first sample still
    // held.
    const std::int64_t first = std::max<std::int64_t>(0, start - bufferStartIndex_);
    const std::int64_t last = end - bufferStartIndex_;
    if (last > static_cast<std::int64_t>(sampleBuffer_.size()) || first >= last) break;
    std::vector<float> window(sampleBuffer_.begin() + first, sampleBuffer_.begin() + last);
    // Remembered because processWindow releases the lock, and a reset can then replace the
    // positions this loop works from.
    const std::uint64_t generation = resetGeneration_;
    processWindow(lock, std::move(window), start, false);
    if (generation != resetGeneration_) continue;  // a reset began a new run meanwhile
    // The centre advances even when the window failed, since processWindow handles its own errors;
    // the same audio is not retried and the loop cannot stall on it. The move comes after the
    // decode because decodeWindow reads this field as its own centre.
    nextWindowCenterStart_ += chunkSamples_;
    discardConsumedSamples();
  }
}

// Runs the same cursor over what streaming left behind, but without waiting for right context:
// each window ends where its centre ends. The one that reaches the end of the received audio is
// flagged as last for the decoder.
void SlidingWindowAsrManager::flushRemaining() {
  Lock lock(mutex_);
  while (!taskIsCancelled() && nextWindowCenterStart_ < receivedSampleEnd()) {
    const std::int64_t available = receivedSampleEnd();
    const std::int64_t remaining = available - nextWindowCenterStart_;
    if (remaining <= 0) break;
    // The last centre may be shorter than a full one. With 130 samples left and a centre of 100,
    // the loop decodes centres of 100 and then 30.
    const std::int64_t centre = std::min(remaining, chunkSamples_);
    const std::int64_t end = nextWindowCenterStart_ + centre;
    std::int64_t start = std::max<std::int64_t>(0, nextWindowCenterStart_ - leftSamples_);
    const bool isLast = end >= available;
    // A short tail is decoded with up to a whole window of audio before it.
    if (isLast) start = std::min(start, std::max<std::int64_t>(0, end - chunkSamples_ - leftSamples_));
    const std::int64_t first = std::max<std::int64_t>(0, start - bufferStartIndex_);
    const std::int64_t last = end - bufferStartIndex_;
    if (last > static_cast<std::int64_t>(sampleBuffer_.size()) || first >= last) break;
    std::vector<float> window(sampleBuffer_.begin() + first, sampleBuffer_.begin() + last);
    const std::uint64_t generation = resetGeneration_;
    processWindow(lock, std::move(window), start, isLast);
    if (generation != resetGeneration_) continue;
    nextWindowCenterStart_ += centre;
    discardConsumedSamples();
  }
}

void SlidingWindowAsrManager::processWindow(Lock& lock, std::vector<float> window,
                                            std::int64_t windowStartSample, bool isLastChunk) {
  try {
    decodeWindow(lock, window, windowStartSample, isLastChunk);
  } catch (...) {
    handleWindowFailure(lock, std::current_exception());
  }
}

// Pieces that are missing, empty or unknown say nothing about word boundaries and are passed over.
// A window with no usable piece counts as not starting mid-word, so it is merged without a join.
bool SlidingWindowAsrManager::startsMidWord(const std::vector<int>& windowTokens) const {
  for (const int id : windowTokens) {
    const std::optional<std::string> piece = asrManager_->piece(id);
    if (!piece || piece->empty() || *piece == ASRConstants::sentencePieceUnknownToken) continue;
    return !(piece->starts_with(ASRConstants::sentencePieceWordBoundary) || piece->starts_with(' '));
  }
  return false;
}

void SlidingWindowAsrManager::decodeWindow(Lock& lock, const std::vector<float>& window,
                                           std::int64_t windowStartSample, bool isLastChunk) {
  const auto started = std::chrono::steady_clock::now();
  const std::size_t tokensBefore = accumulatedTokens_.size();
  // The token stream fails here, but nothing is thrown, so the window is skipped without counting
  // as a failed one and without another recovery attempt.
  if (!decoderState_) {
    failTokenStream(tokenStreamError(SlidingWindowTokenStreamError::Kind::invalidNativeUpdate));
    logger_.error("Decoder state not initialized");
    return;
  }
  if (!asrManager_) {
    failTokenStream(tokenStreamError(SlidingWindowTokenStreamError::Kind::invalidNativeUpdate));
    return;
  }

  // 1. Decode, with the lock released; a reset meanwhile makes this window the old run's.
  const std::shared_ptr<SlidingWindowDecoding> decoding = asrManager_;
  // Whole encoder frames before the window, rounded down. This offset later turns the window's
  // frame numbers into stream frames.
  const int frameOffset = clampedToInt(windowStartSample / kSamplesPerFrame);
  // Tokens already published as stable are handed to the decoder as a floor; with nobody following
  // the token stream the floor is 0.
  const int floor =
      tokens_.hasContinuation() ? clampedToInt(tokens_.publishedStableCount()) : 0;
  const std::uint64_t generation = resetGeneration_;
  // The decoder works on copies because the lock is released during the call. If it throws, or a
  // reset happens meanwhile, the half-advanced state is dropped and never reaches the members.
  TdtDecoderState state = *decoderState_;
  const std::vector<int> previousTokens = accumulatedTokens_;
  const std::optional<std::vector<int>> previousTimestamps = accumulatedTokenTimestamps_;
  AsrManager::ChunkTranscription chunk;
  {
    platform::SuspensionGuard suspended(lock);
    chunk = decoding->transcribeChunk(window, state, previousTokens, previousTimestamps,
                                      frameOffset, isLastChunk, config_.language, floor);
  }
  // This test must come before the first write to a member, or tokens and state of the old run
  // would enter the new one.
  if (generation != resetGeneration_) return;
  decoderState_ = state;

  // 2. The seam: tokens the window supersedes leave the tokens and the transcript.
  const int dropped = chunk.droppedPreviousTokens;
  if (dropped > 0 && static_cast<std::size_t>(dropped) < accumulatedTokens_.size()) {
    // The ids are copied before the lists shrink, since their text is still needed to take it back
    // from the transcript. With 10 tokens and 3 dropped, 7 tokens and 7 timestamps remain.
    const std::vector<int> droppedTokens(accumulatedTokens_.end() - dropped, accumulatedTokens_.end());
    accumulatedTokens_.resize(accumulatedTokens_.size() - static_cast<std::size_t>(dropped));
    const std::size_t droppedFrames =
        std::min(static_cast<std::size_t>(dropped), accumulatedTokenTimestamps_.size());
    accumulatedTokenTimestamps_.resize(accumulatedTokenTimestamps_.size() - droppedFrames);
    transcript_.takeBack(decoding->convertTokensToText(droppedTokens));
  }

  // 3. The window's result on stream frames.
  std::vector<int> timestamps = chunk.timestamps;
  // From here the frames count from the start of the stream, so the timings made from them do too.
  if (!timestamps.empty() && frameOffset != 0) {
    for (int& frame : timestamps) frame += frameOffset;
  }
  // Text, timings and confidence come from the filtered lists. The unfiltered chunk.tokens is what
  // joins the history below, so positions in the history count every id.
  const AsrManager::TokenLists kept =
      decoding->droppingUnknownTokens(chunk.tokens, timestamps, chunk.confidences, {});
  const std::string rawText = decoding->convertTokensToText(kept.tokenIds);
  const std::vector<TokenTiming> timings =
      decoding->createTokenTimings(kept.tokenIds, kept.timestamps, kept.confidences, {});
  const bool isEmpty = platform::UnicodeText::trimmingCharacters(
                           rawText, platform::UnicodeText::CharacterSet::whitespacesAndNewlines)
                           .empty();
  const float confidence = decoding->calculateConfidence(static_cast<int>(kept.tokenIds.size()),
                                                         isEmpty, kept.confidences);
  const double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASRResult result;
  result.text = rawText;
  result.confidence = confidence;
  result.duration = static_cast<double>(window.size()) / decoding->sampleRate();
  result.processingTime = processingTime;
  result.tokenTimings = timings;

  // 4. Every id joins the accumulated tokens, with −1 for frames the decoder did not give.
  const std::size_t tokensAfterSeam = accumulatedTokens_.size();
  accumulatedTokens_.insert(accumulatedTokens_.end(), chunk.tokens.begin(), chunk.tokens.end());
  // Padding keeps the timestamps as long as the tokens, which the trimming at the next seam relies
  // on. Five tokens with three frames add those three frames and then two entries of -1.
  const std::size_t framesGiven = std::min(timestamps.size(), chunk.tokens.size());
  accumulatedTokenTimestamps_.insert(accumulatedTokenTimestamps_.end(), timestamps.begin(),
                                     timestamps.begin() + static_cast<std::ptrdiff_t>(framesGiven));
  accumulatedTokenTimestamps_.insert(accumulatedTokenTimestamps_.end(),
                                     chunk.tokens.size() - framesGiven, -1);

  processedChunks_ += 1;
  logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + rawText + "', time: " +
                platform::NumberFormatting::formatFixed(processingTime, 3) + "s)");

  const double receivedSeconds =
      static_cast<double>(receivedSampleEnd()) / SlidingWindowAsrConfig::sampleRate;
  // Both conditions must hold: enough audio received in the stream so far, and enough confidence
  // in this window's decode. Rescoring comes later and does not alter the decision.
  const bool shouldConfirm = receivedSeconds >= config_.minContextForConfirmation &&
                             confidence >= config_.confirmationThreshold;

  // 5. Rendering through the vocabulary, with the lock released.
  std::string rendered = rawText;
  // The optionals tell cases apart for subscribers: detectedTerms is absent without a session and
  // an empty list when the session returned no output, while appliedTerms and replacements stay
  // absent unless something was replaced.
  std::vector<RescoringResult> applied;
  std::optional<std::vector<std::string>> detectedTerms;
  std::optional<std::vector<std::string>> appliedTerms;
  std::optional<std::vector<RescoringResult>> replacements;
  if (const std::shared_ptr<SlidingWindowVocabularyRescoring> session = vocabularyBoosting_) {
    // The rescorer reads the timings against the window's own audio.
    const std::vector<TokenTiming> windowTimings = relativeTo(
        timings, static_cast<double>(windowStartSample) / SlidingWindowAsrConfig::sampleRate);
    // The local session pointer keeps the rescorer alive while the lock is released, even if
    // another one is configured in the meantime.
    std::optional<SlidingWindowRescoreOutput> output;
    {
      platform::SuspensionGuard suspended(lock);
      output = session->rescore(rawText, windowTimings, window);
    }
    // The lock was released a second time, so the run is checked again before the transcript is
    // changed or anything is published.
    if (generation != resetGeneration_) return;
    if (output) {
      rendered = output->text;
      std::vector<std::string> words;
      for (const RescoringResult& replacement : output->replacements) {
        // Proposals the rescorer decided against are left out of both the applied list and the
        // terms.
        if (!replacement.shouldReplace) continue;
        applied.push_back(replacement);
        if (replacement.replacementWord) words.push_back(*replacement.replacementWord);
      }
      detectedTerms = output->detectedTerms;
      if (!words.empty()) appliedTerms = std::move(words);
      if (!applied.empty()) replacements = applied;
    } else {
      detectedTerms = std::vector<std::string>();
    }
  }
  result = result.withRescoring(rendered, detectedTerms, appliedTerms, replacements);

  // 6. Merge into the transcript.
  std::string text = rendered;
  // With no earlier tokens there is no word to continue. Otherwise the stable count is used as the
  // index where the last earlier word begins: for pieces reading "the hel" followed by a window
  // starting with "lo", the raw previous word is "hel". The clamp keeps the index within the list
  // for the iterator below.
  if (tokensAfterSeam > 0 && startsMidWord(chunk.tokens)) {
    const std::vector<int> earlier(accumulatedTokens_.begin(),
                                   accumulatedTokens_.begin() + static_cast<std::ptrdiff_t>(tokensAfterSeam));
    const int wordStart = std::clamp(decoding->stableStreamingTokenCount(earlier), 0,
                                     static_cast<int>(earlier.size()));
    const std::string previousRawWord =
        decoding->convertTokensToText(std::vector<int>(earlier.begin() + wordStart, earlier.end()));
    text = transcript_.joinMidWordWindow(rendered, rawText, previousRawWord);
  }
  transcript_.updateTranscriptionState(result, text, shouldConfirm, receivedSeconds,
                                       config_.minContextForConfirmation, logger_);
  // Set after the join and the merge, so both still saw the value left by the window before.
  transcript_.lastWindowRenderedLastWord =
      SlidingWindowTranscript::renderedLastWord(rawText, rendered, applied);

  // The update carries the unfiltered ids beside timings of the filtered ones, so the two lists
  // can differ in length and must not be paired by index.
  SlidingWindowTranscriptionUpdate update{rendered,      shouldConfirm, confidence,
                                          platform::Date::now(), chunk.tokens, timings,
                                          detectedTerms, appliedTerms,  replacements};

  // 7. The token revision, when someone follows it.
  if (tokens_.hasContinuation()) {
    // Timings are made again from the unfiltered tokens, because a revision addresses tokens by
    // position and needs exactly one timing for each id, in order. A mismatch is thrown, which
    // leads through processWindow to the failure handling that fails the token stream.
    const std::vector<TokenTiming> windowTimings =
        decoding->createTokenTimings(chunk.tokens, timestamps, chunk.confidences, {});
    bool matches = windowTimings.size() == chunk.tokens.size();
    for (std::size_t i = 0; matches && i < windowTimings.size(); ++i) {
      matches = windowTimings[i].tokenId == chunk.tokens[i];
    }
    if (!matches) {
      throw SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Kind::invalidNativeUpdate);
    }
    // The maximum keeps the stable count from going back: with 40 published and 38 computed now,
    // 40 is sent.
    const std::int64_t stable =
        std::max<std::int64_t>(tokens_.publishedStableCount(),
                               decoding->stableStreamingTokenCount(accumulatedTokens_));
    const auto windowEnd = windowStartSample + static_cast<std::int64_t>(window.size());
    // With 10 tokens before the window, 3 taken back and 5 new, the revision gets 10 as the
    // earlier count and 7 as the position where the new tokens begin. The centre range is cut at
    // the window's end, so a 20-sample tail at 300 reports 300 to 320.
    tokens_.publish(windowTimings, static_cast<std::int64_t>(tokensBefore),
                    static_cast<std::int64_t>(tokensAfterSeam), stable,
                    SampleRange{windowStartSample, windowEnd},
                    SampleRange{nextWindowCenterStart_,
                                std::min(nextWindowCenterStart_ + chunkSamples_, windowEnd)},
                    shouldConfirm);
  }
  if (updateContinuation_) updateContinuation_->yield(std::move(update));
}

void SlidingWindowAsrManager::handleWindowFailure(Lock& lock, std::exception_ptr error) {
  // Cancellation is not a window failure: it leaves the count and the last error untouched and
  // skips recovery.
  if (isCancellation(error) || taskIsCancelled()) {
    failTokenStream(std::make_exception_ptr(platform::CancellationError()));
    return;
  }
  // The token stream receives the original error, whereas the recorded error is the wrapped one.
  // The text transcript carries on with the next window.
  failTokenStream(error);
  failedWindowCount_ += 1;
  const SlidingWindowAsrError wrapped =
      SlidingWindowAsrError::modelProcessingFailed(asPlatformError(error));
  lastWindowError_ = wrapped;
  logger_.error("Model processing error (window failure #" + std::to_string(failedWindowCount_) +
                "): " + wrapped.errorDescription());
  attemptErrorRecovery(lock, wrapped);
}

void SlidingWindowAsrManager::attemptErrorRecovery(Lock& lock, const platform::Error& error) {
  logger_.warning("Attempting error recovery for: " + error.localizedDescription());
  const auto* windowError = dynamic_cast<const SlidingWindowAsrError*>(&error);
  // An error of any other type gives no hint about what broke, so the decoder is reset as it is
  // after a model failure.
  if (!windowError) {
    resetDecoderForRecovery(lock);
    return;
  }
  using Kind = SlidingWindowAsrError::Kind;
  // Only a model failure touches state here. The other kinds are just logged, so after a bad audio
  // buffer the decoder keeps its context.
  switch (windowError->kind()) {
    case Kind::streamAlreadyExists:
      logger_.error("Stream already exists - cannot recover automatically");
      return;
    case Kind::audioBufferProcessingFailed:
      logger_.info("Recovering from audio buffer error");
      return;
    case Kind::audioConversionFailed:
      logger_.info("Recovering from audio conversion error");
      return;
    case Kind::modelProcessingFailed:
      logger_.info("Recovering from model processing error - resetting decoder state");
      resetDecoderForRecovery(lock);
      return;
    case Kind::invalidConfiguration:
      logger_.error("Configuration error cannot be recovered automatically");
      return;
    case Kind::modelsNotLoaded:
      logger_.error("Models not loaded - cannot recover automatically");
      return;
    case Kind::bufferOverflow:
      logger_.info("Buffer overflow handled automatically");
      return;
  }
}

// The caller must hold the lock, since decoderState_ is replaced here. Only the decoder starts
// afresh: accumulated tokens, transcript and window position stay, so the next window still passes
// the earlier tokens to the decoder.
void SlidingWindowAsrManager::resetDecoderForRecovery(Lock&) {
  if (!asrManager_) return;
  try {
    decoderState_ = TdtDecoderState::make(asrManager_->decoderLayers());
    logger_.info("Successfully reset decoder state during error recovery");
  } catch (const std::exception& error) {
    // The next window then fails with "Decoder state not initialized".
    decoderState_.reset();
    logger_.error("Failed to reset decoder state during error recovery: " +
                  std::string(error.what()));
  }
}

}  // namespace sonarelle
