// What the multilingual recogniser's tests read and set of its private state.
#pragma once

#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

namespace sonarelle {

// Static access for tests to the manager's private members, which requires the manager to name
// this struct a friend. Plain reads and writes go through locked() and hold stateMutex_. Most
// calls that run a processing step hold processingMutex_ instead, as those steps need exclusive
// use of the stream. No body passed to locked() calls another accessor, so one thread does not
// take stateMutex_ twice.
struct StreamingNemotronMultilingualAsrManagerTesting {
  // The state lock around `body`.
  template <typename Body>
  static auto locked(StreamingNemotronMultilingualAsrManager& m, Body&& body) {
    std::lock_guard lock(m.stateMutex_);
    // The result is built while the lock is held, and the plain auto return type drops references,
    // so callers get their own value. For shared pointers that value is the pointer, not the array
    // behind it.
    return body();
  }

  using Manager = StreamingNemotronMultilingualAsrManager;
  using ModelPtr = std::shared_ptr<platform::MLModel>;
  using ArrayPtr = std::shared_ptr<platform::MLMultiArray>;

  struct Models {
    // All seven have the same type, so the compiler would not notice if models() listed them in
    // another order.
    ModelPtr encoder, decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj, jointNoEncProjBatched;
  };

  // All pointers are taken under one lock, so they belong to the same moment. An empty pointer
  // means the manager holds no such model.
  static Models models(Manager& m) {
    std::lock_guard lock(m.stateMutex_);
    return {m.encoder_, m.decoder_, m.joint_, m.decoderJoint_, m.decoderJointArgmax_, m.decoderJointNoEncProj_,
            m.jointNoEncProjBatched_};
  }
  static int batchedK(Manager& m) { return locked(m, [&] { return m.jointNoEncProjBatchedK_; }); }
  static std::int32_t lastToken(Manager& m) { return locked(m, [&] { return m.lastToken_; }); }
  // This and the array getters below share the manager's array: a pointer comparison shows whether
  // it was replaced, and a later write in place is visible through it.
  static ArrayPtr hState(Manager& m) { return locked(m, [&] { return m.hState_; }); }
  static ArrayPtr cState(Manager& m) { return locked(m, [&] { return m.cState_; }); }
  static ArrayPtr cacheChannel(Manager& m) { return locked(m, [&] { return m.cacheChannel_; }); }
  static ArrayPtr cacheTime(Manager& m) { return locked(m, [&] { return m.cacheTime_; }); }
  static ArrayPtr cacheLen(Manager& m) { return locked(m, [&] { return m.cacheLen_; }); }
  static ArrayPtr melCache(Manager& m) { return locked(m, [&] { return m.melCache_; }); }
  static void setMelCache(Manager& m, ArrayPtr cache) { locked(m, [&] { m.melCache_ = std::move(cache); return 0; }); }
  static std::shared_ptr<platform::MLState> encoderState(Manager& m) { return locked(m, [&] { return m.encoderState_; }); }
  static bool hasTokenizer(Manager& m) { return locked(m, [&] { return m.tokenizer_ != nullptr; }); }
  static bool hasMelExtractors(Manager& m) {
    // True only if both extractors exist, so a false result does not tell which one is absent.
    return locked(m, [&] { return m.melExtractor_.has_value() && m.prefetchMelExtractor_.has_value(); });
  }
  static std::optional<std::filesystem::path> modelDirectory(Manager& m) {
    return locked(m, [&] { return m.modelDirectory_; });
  }
  static bool hasBias(Manager& m) { return locked(m, [&] { return m.vocabularyBias_ != nullptr; }); }
  static std::vector<Manager::OptionsPtr> options(Manager& m) {
    return locked(m, [&] {
      // The order is fixed and tests index into it: encoder, decoder, joint, fused, argmax, then
      // the two variants without encoder projection.
      return std::vector<Manager::OptionsPtr>{m.encoderPredictionOptions_,         m.decoderPredictionOptions_,
                                              m.jointPredictionOptions_,           m.decoderJointPredictionOptions_,
                                              m.decoderJointArgmaxPredictionOptions_,
                                              m.decoderJointNoEncProjPredictionOptions_,
                                              m.jointNoEncProjBatchedPredictionOptions_};
    });
  }
  // Returns the reused buffers themselves, in the order encoder step, projected step, token, token
  // length. Comparing the pointers before and after a step shows whether they were reused.
  static std::vector<ArrayPtr> stepBuffers(Manager& m) {
    return locked(m, [&] {
      return std::vector<ArrayPtr>{m.encoderStepBuf_, m.encoderProjStepBuf_, m.tokenInputBuf_, m.tokenLenBuf_};
    });
  }

  // A stream part-way: results, rescue tracking and counters that reset() treats differently.
  static void dirtyStream(Manager& m) {
    // Apart from the suppression depth, which is set to 0, every field gets a value that is
    // nonzero, nonempty or true, so a cleared field can be told from a kept one. Read back at
    // once, stream() gives 2 samples at offset 1, 2 token ids, 1 timing and 3 processed chunks.
    // The counts need not agree with each other as they would in a real stream.
    locked(m, [&] {
      m.audioBuffer_ = {0.5f, 0.25f};
      m.audioBufferOffset_ = 1;
      m.accumulatedTokenIds_ = {0, 1};
      m.accumulatedTokenTimings_ = {TokenTiming{"\u2581hel", 0, 0.0, 0.08, 1.0f}};
      m.lastFinishTokenTimings_ = {TokenTiming{"lo", 1, 0.08, 0.16, 1.0f}};
      m.processedChunks_ = 3;
      m.absoluteFrameBase_ = 6;
      m.firstDetectedLanguage_ = "fr";
      m.lastDeliveredPartialText_ = "hello";
      m.lastFinishTokenCount_ = 2;
      m.lastFinishDetectedLanguage_ = "fr";
      m.lastFinishProcessedChunks_ = 3;
      m.vadConsecutiveLowChunks_ = 4;
      m.chunkCount_ = 5;
      m.partialPublicationSuppressionDepth_ = 0;
      m.rescueSpanOpen_ = true;
      m.rescueSpanStartFrame_ = 2;
      m.rescueSpanAudio_ = {0.1f};
      m.rescuePreRollTail_ = {0.1f};
      m.detectedBlankSpanCount_ = 2;
      m.blankRescueCount_ = 1;
      return 0;
    });
  }
  // Holds sizes and flags instead of contents, which is enough to see what a reset emptied.
  struct StreamView {
    std::size_t audioSamples = 0, audioOffset = 0, tokenIds = 0, timings = 0, lastFinishTimings = 0;
    std::int64_t processedChunks = 0, frameBase = 0, vadLowRun = 0, chunkCount = 0, blankSpans = 0, rescues = 0;
    bool spanOpen = false, hasLastDelivered = false;
    std::size_t spanAudio = 0, preRollTail = 0;
  };
  static StreamView stream(Manager& m) {
    return locked(m, [&] {
      // Filled by position: the order must follow the declaration above, since neighbours of the
      // same type could be swapped without an error.
      return StreamView{m.audioBuffer_.size(),          m.audioBufferOffset_,     m.accumulatedTokenIds_.size(),
                        m.accumulatedTokenTimings_.size(), m.lastFinishTokenTimings_.size(), m.processedChunks_,
                        m.absoluteFrameBase_,           m.vadConsecutiveLowChunks_, m.chunkCount_,
                        m.detectedBlankSpanCount_,      m.blankRescueCount_,       m.rescueSpanOpen_,
                        m.lastDeliveredPartialText_.has_value(), m.rescueSpanAudio_.size(),
                        m.rescuePreRollTail_.size()};
    });
  }

  // The blank-span rescue's tracking, and its steps run alone.
  struct SpanView {
    std::int64_t cursor = 0, startFrame = 0, lastSpeechFrame = 0, speechWindows = 0, preRollFrames = 0, silentRun = 0;
    bool open = false, overflowed = false, inRescue = false;
    std::size_t audio = 0, tail = 0;
    std::int64_t suppression = 0;
    // Compares every member, so a test can check that a step left the whole tracking state
    // unchanged with one comparison.
    friend bool operator==(const SpanView&, const SpanView&) = default;
  };
  static SpanView span(Manager& m) {
    return locked(m, [&] {
      // Filled by position as well, in the order of SpanView's members.
      return SpanView{m.rescueFrameCursor_,       m.rescueSpanStartFrame_,   m.rescueSpanLastSpeechFrame_,
                      m.rescueSpanSpeechWindows_, m.rescueSpanPreRollFrames_, m.rescueSilentWindowRun_,
                      m.rescueSpanOpen_,          m.rescueSpanOverflowed_,   m.inBlankRescue_,
                      m.rescueSpanAudio_.size(),  m.rescuePreRollTail_.size(), m.partialPublicationSuppressionDepth_};
    });
  }
  // Takes the processing lock but not the state lock. No following chunk is passed, and the
  // completed flag is dropped, so callers judge the outcome from span() or stream().
  static void trackChunk(Manager& m, const std::vector<float>& chunk) {
    std::lock_guard processing(m.processingMutex_);
    bool completed = false;
    m.processChunkTracked(chunk, std::nullopt, completed);
  }
  // Runs the second decode of a span directly, without the tracking that would normally lead up to
  // it. The caller must supply frame bounds that fit the audio, as nothing is checked here.
  static void rescueDecode(Manager& m, const std::vector<float>& span, std::int64_t startFrame, std::int64_t endFrame) {
    std::lock_guard processing(m.processingMutex_);
    m.rescueDecode(span, startFrame, endFrame);
  }
  // Both pointers are read under one lock, so they come from the same prefetch state.
  static std::pair<ArrayPtr, ArrayPtr> prefetched(Manager& m) {
    return locked(m, [&] { return std::make_pair(m.prefetchedEncoded_, m.prefetchedEncoderProj_); });
  }

  // Partial publication's inputs.
  static void setDecoded(Manager& m, std::vector<int> ids, std::vector<TokenTiming> timings) {
    locked(m, [&] {
      m.accumulatedTokenIds_ = std::move(ids);
      m.accumulatedTokenTimings_ = std::move(timings);
      return 0;
    });
  }
  static void setSuppression(Manager& m, std::int64_t depth, bool inRescue) {
    locked(m, [&] {
      m.partialPublicationSuppressionDepth_ = depth;
      m.inBlankRescue_ = inRescue;
      return 0;
    });
  }
  static std::optional<std::string> lastDelivered(Manager& m) { return locked(m, [&] { return m.lastDeliveredPartialText_; }); }
  static void publish(Manager& m, const Manager::PartialCallback& callback, bool isFinal) {
    std::lock_guard processing(m.processingMutex_);
    m.publishPartialTranscript(callback, isFinal);
  }
  static void publishWithOwnCallback(Manager& m, bool isFinal) {
    // The callback is copied out and the state lock released before publish() takes the processing
    // lock, so this helper does not hold both at once.
    Manager::PartialCallback callback = locked(m, [&] { return m.partialCallback_; });
    publish(m, callback, isFinal);
  }

  static int selectToken(Manager& m, const platform::MLMultiArray& logits) {
    std::lock_guard processing(m.processingMutex_);
    return m.selectToken(logits);
  }
  static void observe(Manager& m, int token) {
    std::lock_guard processing(m.processingMutex_);
    // Advances the match state as if the token had been decoded, so a following selectToken sees
    // the new candidates. Without a bias it does nothing.
    if (m.vocabularyBias_) m.vocabularyBias_->observe(token);
  }

  // Threshold and hangover come from the caller, so the gate can be tried with values other than
  // the configured ones. lowRun() and frameBase() read the counters afterwards under the state
  // lock.
  static bool silenceGate(Manager& m, const std::vector<float>& chunk, float threshold, std::int64_t hangover) {
    std::lock_guard processing(m.processingMutex_);
    return m.applySilenceGate(chunk, threshold, hangover);
  }
  static std::int64_t frameBase(Manager& m) { return locked(m, [&] { return m.absoluteFrameBase_; }); }
  static std::int64_t lowRun(Manager& m) { return locked(m, [&] { return m.vadConsecutiveLowChunks_; }); }

  // The mel and step helpers from here to sliceDecoderOutput take no lock, so they must not run
  // while another thread is processing on the same manager.
  static ArrayPtr prependMelCache(Manager& m, const platform::MLMultiArray& mel) { return m.prependMelCache(mel); }
  static ArrayPtr extractMelCache(Manager& m, const platform::MLMultiArray& mel) { return m.extractMelCache(mel); }
  // The fill helpers write into the buffer the caller passes, whereas the extract helpers return
  // an array. The frame index t goes through unchecked.
  static void fillEncoderStep(Manager& m, platform::MLMultiArray& buffer, const platform::MLMultiArray& encoded, int t) {
    m.fillEncoderStep(buffer, encoded, t);
  }
  static ArrayPtr extractEncoderStep(Manager& m, const platform::MLMultiArray& encoded, int t) {
    return m.extractEncoderStep(encoded, t);
  }
  static void fillEncoderProjStep(Manager& m, platform::MLMultiArray& buffer, const platform::MLMultiArray& proj, int t) {
    m.fillEncoderProjStep(buffer, proj, t);
  }
  static ArrayPtr extractEncoderProjStep(Manager& m, const platform::MLMultiArray& proj, int t) {
    return m.extractEncoderProjStep(proj, t);
  }
  static ArrayPtr sliceDecoderOutput(Manager& m, const platform::MLMultiArray& out) { return m.sliceDecoderOutput(out); }
  static void resetStates(Manager& m) {
    std::lock_guard processing(m.processingMutex_);
    m.resetStates();
  }
  static void resetRescueState(Manager& m) {
    std::lock_guard processing(m.processingMutex_);
    m.resetRescueState();
  }

  // Calls processChunk directly, so it does not pass through processChunkTracked as trackChunk
  // does. Without a next chunk there is no audio to look ahead to. If the step throws, the guard
  // still releases the lock and the exception reaches the test.
  static void processChunk(Manager& m, const std::vector<float>& chunk,
                           const std::optional<std::vector<float>>& next = std::nullopt) {
    std::lock_guard processing(m.processingMutex_);
    m.processChunk(chunk, next);
  }
  static std::vector<int> tokenIds(Manager& m) { return locked(m, [&] { return m.accumulatedTokenIds_; }); }
  static std::vector<TokenTiming> timings(Manager& m) { return locked(m, [&] { return m.accumulatedTokenTimings_; }); }
  static std::optional<std::string> language(Manager& m) { return locked(m, [&] { return m.firstDetectedLanguage_; }); }
  // Looks at the encoded output only; prefetched() also shows the projection.
  static bool hasPrefetch(Manager& m) { return locked(m, [&] { return m.prefetchedEncoded_ != nullptr; }); }
  static void setFrameBase(Manager& m, std::int64_t base) {
    locked(m, [&] { m.absoluteFrameBase_ = base; return 0; });
  }
  static std::int64_t processedChunks(Manager& m) { return locked(m, [&] { return m.processedChunks_; }); }
};

}  // namespace sonarelle
