/*
 * Walks one chunk's encoder frames greedily and collects the tokens found into a hypothesis.
 * decodeWithTimings checks the lengths, picks the start frame and leaves the loops to a DecodeRun,
 * where each evaluation reads one frame against the prepared decoder step and each recorded token
 * runs the prediction network for the next one. The run starts on the caller's own recurrence
 * arrays, so these change while decoding goes on; the other state fields are written only once the
 * loops have ended without an exception.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.h"
#include "Concurrency/Task.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "Shared/ANEMemoryUtils.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"

namespace sonarelle {

namespace {

using platform::MLFeatureValue;
using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// 25 frames are 2.0 s: where a continuing chunk starts when nothing says otherwise.
constexpr int kDefaultContinuationFrame = 25;

// A probability as a confidence: clamped to [0, 1], infinities and NaN counting as 0.
float clampedConfidence(float probability) {
  if (!std::isfinite(probability)) return 0;
  return std::clamp(probability, 0.0f, 1.0f);
}

// A piece without its "▁" word markers.
std::string withoutWordMarkers(const std::string& piece) {
  // The marker is three bytes in UTF-8, so it is matched and skipped as a whole while other bytes
  // are copied one by one: "▁the" becomes "the", and a lone marker becomes an empty string.
  static const std::string marker = "\u2581";
  std::string text;
  text.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size();) {
    if (piece.compare(i, marker.size(), marker) == 0) {
      i += marker.size();
      continue;
    }
    text += piece[i++];
  }
  return text;
}

std::shared_ptr<MLMultiArray> int32Array(std::vector<int> shape) {
  return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
}

// One call of decodeWithTimings: the arrays it allocates once, the models, the working state and
// what the loops share.
class DecodeRun {
 public:
  // Copying the state shares its arrays rather than duplicating them, and a projection it brings
  // along serves the first decoder step without a prediction call.
  DecodeRun(const TdtDecoderV3& decoder, const EncoderFrameView& view, MLModel& decoderModel,
            MLModel& jointModel, const TdtDecoderState& state,
            const TdtDecoderV3::DecodeOptions& options)
      : tdt_(decoder.config.tdtConfig()),
        inference_(decoder.modelInference),
        options_(options),
        view_(view),
        decoderModel_(decoderModel),
        jointModel_(jointModel),
        targets_(int32Array({1, 1})),
        targetLength_(int32Array({1})),
        encoderStep_(ANEMemoryUtils::createAlignedArray({1, decoder.config.encoderHiddenSize(), 1},
                                                        MLMultiArrayDataType::float32, true)),
        decoderStep_(ANEMemoryUtils::createAlignedArray({1, TdtDecoderState::hiddenSize, 1},
                                                        MLMultiArrayDataType::float32, true)),
        tokenIdBacking_(int32Array({1, 1, 1})),
        tokenProbBacking_(MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32)),
        durationBacking_(int32Array({1, 1, 1})),
        provider_(encoderStep_, decoderStep_),
        working_(state),
        runningLastToken_(state.lastToken),
        cachedProjection_(state.predictorOutput) {
    static_cast<std::int32_t*>(targetLength_->dataPointer())[0] = 1;
  }

  // Fresh recurrence: zeroed arrays, one prediction step on the blank, its projection cached.
  void prime() {
    resetData(*working_.hiddenState, 0);
    resetData(*working_.cellState, 0);
    // runningLastToken_ stays empty here, so a call that finds no token hands back a state without
    // a last token, and the next call primes again.
    cachedProjection_ = predictionStep(tdt_.blankId);
  }

  // The main loop from frame t over E frames; returns the frame it ended at.
  int mainLoop(int t, int effectiveLength, TdtHypothesis& hypothesis) {
    const int last = effectiveLength - 1;
    int tokensFound = 0;
    int lastEmissionFrame = -1;
    int symbolsAtFrame = 0;
    while (t < effectiveLength) {
      platform::Task::checkCancellation();
      prepareDecoderStep();
      Evaluation step = evaluate(std::min(t, last), true);
      // Once a token has been recorded at this frame, a further one of duration 0 is given 1, so
      // that the loop leaves the frame. The changed duration is also the one recorded.
      if (step.label != tdt_.blankId && step.duration == 0 && t == lastEmissionFrame &&
          symbolsAtFrame > 0) {
        step.duration = 1;
      }
      int advance = advanceOf(step);
      int next = t + advance;
      // Blanks do not change the prediction network's state, so this loop reads further frames
      // against the decoder step already prepared. A blank of duration 3 at frame 4 leads to frame
      // 7; a token found there with duration 2 leaves t at 7 and next at 9.
      while (step.label == tdt_.blankId && next < effectiveLength) {
        platform::Task::checkCancellation();
        step = evaluate(std::min(next, last), true);
        t = next;
        advance = advanceOf(step);
        next = t + advance;
      }
      // A token whose duration reaches the end is not recorded here. With 100 frames, one found at
      // 98 with duration 3 moves t to 101 and ends the loop; on a last chunk the flush then
      // evaluates again from 101.
      if (next >= effectiveLength || step.label == tdt_.blankId) {
        t = next;
        continue;
      }
      // The token that exceeds the cap is dropped and t stays at its frame, so the returned
      // position can lie before the end.
      if (++tokensFound > tdt_.maxTokensPerChunk) break;
      record(step.label, t, step.confidence, advance, hypothesis);
      // With a limit of 2, two tokens of duration 0 at frame 10 are recorded with durations 0 and
      // 1; the second brings next to 11 and the forced advance makes it 12, if the chunk reaches
      // that far.
      if (t == lastEmissionFrame) {
        if (++symbolsAtFrame >= tdt_.maxSymbolsPerStep) {
          next = forcedAdvance(next, last, lastEmissionFrame, symbolsAtFrame);
        }
      } else if (tdt_.maxSymbolsPerStep > 1) {
        symbolsAtFrame = 1;
        lastEmissionFrame = t;
      } else {
        next = forcedAdvance(next, last, lastEmissionFrame, symbolsAtFrame);
      }
      t = next;
    }
    return t;
  }

  // The last-chunk flush from position p: tokens whose duration ran past the end.
  void flush(int p, int effectiveLength, TdtHypothesis& hypothesis) {
    const int last = effectiveLength - 1;
    const int lastReadable = view_.count - 1;
    int blanksInRow = 0;
    for (int i = 0; i < tdt_.maxSymbolsPerStep; ++i) {
      if (blanksInRow >= tdt_.consecutiveBlankLimit) break;
      platform::Task::checkCancellation();
      prepareDecoderStep();
      // Successive passes look at the current position, the last frame and the one before it in
      // turn. With 100 frames, a view of 110 and p at 101, the first pass reads frame 101 and the
      // next two read 99 and 98.
      const std::array<int, 3> frames{std::min(lastReadable, p), std::min(lastReadable, last),
                                      std::min(lastReadable, std::max(0, effectiveLength - 2))};
      // The language filters are off here, so the label is the joint network's own choice.
      const Evaluation step = evaluate(frames[static_cast<std::size_t>(i % 3)], false);
      if (step.label == tdt_.blankId) {
        ++blanksInRow;
      } else {
        record(step.label, std::min(last, p), step.confidence, step.duration, hypothesis);
        blanksInRow = 0;
      }
      // A step of duration 0 still moves on by one, and the cap holds p at the end: from 101 with
      // 100 frames it returns to 100.
      p = std::min(effectiveLength, p + std::max(1, step.duration));
    }
  }

  const TdtDecoderState& working() const { return working_; }
  const std::optional<int>& runningLastToken() const { return runningLastToken_; }

 private:
  struct Evaluation {
    int label;
    float confidence;
    int duration;  // frames, from the bin
  };

  // The decoder step from the cached projection, else from a prediction step on the running
  // last token (or the blank) that serves this step only.
  void prepareDecoderStep() {
    std::shared_ptr<MLMultiArray> projection = cachedProjection_;
    if (!projection) projection = predictionStep(runningLastToken_.value_or(tdt_.blankId));
    TdtModelInference::normalizeDecoderProjection(*projection, decoderStep_);
  }

  // Scores one frame against decoderStep_, which prepareDecoderStep must have filled first;
  // several calls may share one prepared step. Throws when the duration bin is outside the
  // configured bins.
  Evaluation evaluate(int frame, bool applyFilters) {
    const bool wantsTopK = options_.language.has_value();
    TdtJointDecision decision = inference_.runJointPrepared(
        view_, frame, jointModel_, static_cast<float*>(encoderStep_->dataPointer()),
        encoderStep_->strides()[1], provider_, tokenIdBacking_, tokenProbBacking_, durationBacking_,
        wantsTopK);
    int label = decision.token;
    float confidence = clampedConfidence(decision.probability);
    if (applyFilters) applyLanguageFilters(label, confidence, decision);
    return {label, confidence,
            TdtDurationMapping::mapDurationBin(decision.durationBin, tdt_.durationBins)};
  }

  // The script filter runs first and the French list then sees the label it left, so one token can
  // be replaced twice. Without top-k lists or a vocabulary the label and its confidence stay as
  // they are.
  void applyLanguageFilters(int& label, float& confidence, const TdtJointDecision& decision) const {
    const bool hasTopK = decision.topKIds && decision.topKLogits;
    if (!hasTopK || !options_.vocabulary) return;
    if (label != tdt_.blankId) {
      TdtDecoderV3::tokenLanguageFilter(label, confidence, decision.topKIds, decision.topKLogits,
                                        options_.language, options_.vocabulary, tdt_.blankId);
    }
    if (options_.language == Language::french) {
      TdtDecoderV3::applyEnglishBlocklist(label, confidence, *decision.topKIds,
                                          *decision.topKLogits, *options_.vocabulary, tdt_.blankId);
    }
  }

  // Blanks move at least one frame, or the blank loop might not end; a token may have duration 0
  // and keep the position for another token.
  int advanceOf(const Evaluation& step) const {
    return step.label == tdt_.blankId ? std::max(1, step.duration) : step.duration;
  }

  // Clearing the emission record makes the next token count as the first at its frame. The cap at
  // the last frame means that a forced advance alone does not end the main loop.
  static int forcedAdvance(int next, int last, int& lastEmissionFrame, int& symbolsAtFrame) {
    symbolsAtFrame = 0;
    lastEmissionFrame = -1;
    return std::min(last, next + 1);
  }

  // Emits or suppresses a token found at chunk frame `frame`, then feeds it to the prediction
  // network, whose projection serves the next step.
  void record(int token, int frame, float confidence, int duration, TdtHypothesis& hypothesis) {
    // With an offset of 125, chunk frame 10 is global frame 135: a threshold of 140 suppresses the
    // token, one of 135 emits it.
    const int globalFrame = options_.globalFrameOffset + frame;
    const auto& threshold = options_.emitTokensAfterGlobalFrame;
    if (!threshold || globalFrame >= *threshold) {
      hypothesis.ySequence.push_back(token);
      hypothesis.score += confidence;
      hypothesis.timestamps.push_back(globalFrame);
      hypothesis.tokenConfidences.push_back(confidence);
      hypothesis.tokenDurations.push_back(duration);
    } else {
      hypothesis.suppressedTokens.push_back(token);
      hypothesis.suppressedTimestamps.push_back(globalFrame);
    }
    // A suppressed token updates the context like an emitted one, so the tokens after it are
    // predicted from the full history.
    hypothesis.lastToken = token;
    runningLastToken_ = token;
    cachedProjection_ = predictionStep(token);
  }

  // One prediction-network step on `token`: the new recurrence lands in the state's own arrays.
  std::shared_ptr<MLMultiArray> predictionStep(int token) {
    static_cast<std::int32_t*>(targets_->dataPointer())[0] = token;
    // The joint calls put their own backings into the same options object, so these are set again
    // before every prediction. Input and output name the same arrays: the step overwrites the
    // recurrence it read.
    inference_.predictionOptions->outputBackings = {{"h_out", working_.hiddenState},
                                                    {"c_out", working_.cellState}};
    const platform::MLDictionaryFeatureProvider input(
        {{"targets", MLFeatureValue(targets_)},
         {"target_length", MLFeatureValue(targetLength_)},
         {"h_in", MLFeatureValue(working_.hiddenState)},
         {"c_in", MLFeatureValue(working_.cellState)}});
    const auto output = decoderModel_.prediction(input, *inference_.predictionOptions);
    working_.update(*output);
    return TdtDecoderV3::extractFeatureValue(*output, "decoder", "Invalid decoder output");
  }

  // The decoder, options, view and models are held by reference and must outlive the run.
  const TdtConfig& tdt_;
  const TdtModelInference& inference_;
  const TdtDecoderV3::DecodeOptions& options_;
  const EncoderFrameView& view_;
  MLModel& decoderModel_;
  MLModel& jointModel_;
  std::shared_ptr<MLMultiArray> targets_;
  std::shared_ptr<MLMultiArray> targetLength_;
  std::shared_ptr<MLMultiArray> encoderStep_;
  std::shared_ptr<MLMultiArray> decoderStep_;
  std::shared_ptr<MLMultiArray> tokenIdBacking_;
  std::shared_ptr<MLMultiArray> tokenProbBacking_;
  std::shared_ptr<MLMultiArray> durationBacking_;
  // Built from the two step arrays, so it has to be declared after them: members are initialised
  // in declaration order.
  ReusableJointInputProvider provider_;
  TdtDecoderState working_;
  std::optional<int> runningLastToken_;
  std::shared_ptr<MLMultiArray> cachedProjection_;
};

// The start frame: the override, else the adjustment on a state without a time jump, else 25
// when both are 0, else their sum (at least 0).
int startFrame(const TdtDecoderState& state, const TdtDecoderV3::DecodeOptions& options) {
  if (options.initialTimeIndexOverride) return *options.initialTimeIndexOverride;
  if (!state.timeJump) return options.contextFrameAdjustment;
  if (*state.timeJump == 0 && options.contextFrameAdjustment == 0) return kDefaultContinuationFrame;
  return std::max(0, *state.timeJump + options.contextFrameAdjustment);
}

TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
  TdtHypothesis hypothesis;
  hypothesis.decState = state;
  return hypothesis;
}

}  // namespace

TdtHypothesis TdtDecoderV3::decodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                              int encoderSequenceLength, int actualAudioFrames,
                                              MLModel& decoderModel, MLModel& jointModel,
                                              TdtDecoderState& decoderState,
                                              const DecodeOptions& options) const {
  if (encoderSequenceLength < 2) return emptyHypothesis(decoderState);
  const EncoderFrameView view(encoderOutput, encoderSequenceLength, config.encoderHiddenSize());
  // With 93 audio frames in a 100-frame encoder output, the main loop stops at 93, though the
  // flush may read a later frame.
  const int effectiveLength = std::min(actualAudioFrames, encoderSequenceLength);
  const int start = startFrame(decoderState, options);
  if (start >= effectiveLength) return emptyHypothesis(decoderState);

  DecodeRun run(*this, view, decoderModel, jointModel, decoderState, options);
  // The entry projection is what the state keeps (none after priming); one cached during the
  // call is dropped.
  std::shared_ptr<MLMultiArray> keptProjection = decoderState.predictorOutput;
  // A last token or a cached projection means there is an earlier decode to continue, whose
  // recurrence must not be cleared.
  if (!decoderState.lastToken && !decoderState.predictorOutput) run.prime();

  TdtHypothesis hypothesis;
  const int end = run.mainLoop(start, effectiveLength, hypothesis);
  if (options.isLastChunk && config.tdtConfig().maxSymbolsPerStep >= 1) {
    run.flush(end, effectiveLength, hypothesis);
  }

  // An exception skips these assignments. The arrays are taken from the run because the model may
  // have returned others than the ones bound as backings.
  decoderState.hiddenState = run.working().hiddenState;
  decoderState.cellState = run.working().cellState;
  decoderState.predictorOutput = keptProjection;
  decoderState.lastToken = run.runningLastToken();
  const std::set<int>& punctuation =
      options.punctuationTokenIds ? *options.punctuationTokenIds : defaultPunctuationTokenIds();
  // Dropping the projection makes the next call run the prediction network on the punctuation
  // token instead of starting from a stored output.
  if (decoderState.lastToken && punctuation.count(*decoderState.lastToken)) {
    decoderState.predictorOutput = nullptr;
  }
  // With 100 frames, an end at 103 gives 3, which startFrame adds to the adjustment on the next
  // call.
  decoderState.timeJump =
      options.isLastChunk ? std::nullopt : std::optional<int>(end - effectiveLength);
  hypothesis.decState = decoderState;
  return hypothesis;
}

const std::set<int>& TdtDecoderV3::englishBlocklistIds() {
  static const std::set<int> ids{506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974,
                                 5831, 1647, 3109, 924,  4020, 4250, 1714, 4908, 4223, 6167, 2783,
                                 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491, 3592, 2681, 1960,
                                 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
  return ids;
}

const std::set<int>& TdtDecoderV3::defaultPunctuationTokenIds() {
  static const std::set<int> ids{7883, 7956, 8020};
  return ids;
}

void TdtDecoderV3::applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                         const std::vector<float>& topKLogits,
                                         const std::unordered_map<int, std::string>& vocabulary,
                                         int blankId) {
  const std::set<int>& blocklist = englishBlocklistIds();
  if (label == blankId || !blocklist.count(label)) return;
  const std::size_t n = std::min(topKIds.size(), topKLogits.size());
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < n; ++i) {
    const int candidate = topKIds[i];
    if (candidate == blankId || blocklist.count(candidate)) continue;
    const auto piece = vocabulary.find(candidate);
    if (piece == vocabulary.end()) continue;
    if (!TokenLanguageFilter::matches(withoutWordMarkers(piece->second), Script::latin)) continue;
    if (!best || topKLogits[i] > topKLogits[*best]) best = i;
  }
  if (!best) return;
  // A best candidate exists, so n is at least 1 and the range is not empty. Subtracting the
  // maximum keeps the exponentials at or below 1, so they cannot overflow.
  const float maximum =
      *std::max_element(topKLogits.begin(), topKLogits.begin() + static_cast<std::ptrdiff_t>(n));
  float sum = 0;
  // All n logits count, rejected candidates included: with logits 2 and 1 and the second chosen,
  // the score is 0.368 / 1.368, about 0.27.
  for (std::size_t i = 0; i < n; ++i) sum += std::exp(topKLogits[i] - maximum);
  label = topKIds[*best];
  score = sum > 0 ? std::exp(topKLogits[*best] - maximum) / sum : 0.0f;
}

void TdtDecoderV3::tokenLanguageFilter(int& label, float& score,
                                       const std::optional<std::vector<int>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       std::optional<Language> language,
                                       const std::unordered_map<int, std::string>* vocabulary,
                                       int blankId) {
  if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
  if (topKIds->empty() || vocabulary->empty()) return;
  const auto piece = vocabulary->find(label);
  // A label the vocabulary lacks has no text to judge and is kept.
  if (piece == vocabulary->end()) return;
  const std::string text = withoutWordMarkers(piece->second);
  const Script script = LanguageInfo::script(*language);
  // A piece made only of word markers is empty here and is kept whatever the language.
  if (text.empty() || TokenLanguageFilter::matches(text, script)) return;
  const auto candidate =
      TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, script);
  if (!candidate) return;
  label = candidate->tokenId;
  score = clampedConfidence(candidate->probability);
}

std::shared_ptr<MLMultiArray> TdtDecoderV3::extractFeatureValue(
    const platform::MLFeatureProvider& provider, const std::string& key,
    const std::string& errorMessage) {
  auto array = multiArrayFeature(provider, key);
  // prime and record depend on this throw: a null in cachedProjection_ would mean that no
  // projection is cached.
  if (!array) throw ASRError::processingFailed(errorMessage);
  return array;
}

}  // namespace sonarelle
