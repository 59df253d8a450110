// The chunked transcription driver: the worker pool, per-window decoding as child tasks of one
// task group, the merge in window order, seam-word collapse and seam-gap repair, and the result.
#include <algorithm>
#include <deque>
#include <utility>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "Concurrency/Task.h"
#include "Concurrency/ThrowingTaskGroup.h"
#include "Foundation/UnicodeText.h"
#include "Shared/AudioSampleSource.h"

namespace sonarelle {

namespace {

// Splits a recording into planned windows, decodes them concurrently and joins the token lists
// into one transcript. The process method builds a pool of managers, then either hands the
// recording to the dual-decode route or starts one child task per window, lending it a free worker
// by index. Results are parked in slots by window index as they come back, so the merge runs in
// recording order whatever order the children finish in. The bookkeeping in freeWorkers, inFlight
// and slots is touched by the parent body alone; a child works on its own copies and returns a
// TaskResult. Both routes end in assembledResult.
constexpr int kFrame = 1280;
constexpr int kMaxModelSamples = 240000;
constexpr double kSecondsPerFrame = 0.08;

}  // namespace

// What one window task gives back.
struct ChunkProcessor::TaskResult {
  // The index picks the slot to fill and workerIndex tells which worker is free again, so both
  // have to be set even when the token list is empty.
  int index = 0;
  TokenList tokens;
  int workerIndex = 0;
};

// Puts the manager itself first and adds count - 1 new managers built from its configuration and
// models, so a count of 4 gives the manager and three others. The pool comes back empty for a
// count below 1 or when the models are absent; process then falls back to the manager alone.
ChunkProcessor::WorkerPool ChunkProcessor::makeWorkerPool(AsrManager& manager, int count) const {
  if (count < 1) return {};
  WorkerPool pool{manager.shared_from_this()};
  if (count == 1) return pool;
  for (int position = 1; position < count; ++position) {
    const std::optional<AsrModels> models = manager.asrModels();
    if (!models) return {};
    pool.push_back(AsrManager::make(manager.config(), *models));
  }
  logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.size()));
  return pool;
}

ChunkProcessor::TaskResult ChunkProcessor::decodeWindow(const PlannedWindow& window,
                                                        std::vector<float> samples,
                                                        AsrManager& worker, int decoderLayers,
                                                        int maxModelSamples,
                                                        std::optional<Language> language,
                                                        int workerIndex) {
  // A new decoder state for each window keeps the windows independent of one another, which is
  // what lets them be decoded at the same time.
  TdtDecoderState state = TdtDecoderState::make(decoderLayers);
  const bool hasWarmup = window.warmupSamples > 0;
  // Has to equal the first sample that process reads, or tokens would be stamped at the wrong
  // frames. A window starting at 230400 with 8960 warm-up samples and no context has its buffer
  // start at 221440, which is frame 173.
  const std::int64_t bufferStart =
      window.start - std::max(window.warmupSamples, window.contextSamples);
  // Token frames count from the buffer's first sample, so a window decoded after its mel context
  // stamps its tokens where they lie in the recording.
  const int globalFrameOffset = static_cast<int>(bufferStart / kFrame);
  // Marks where the window's own audio begins when warm-up audio precedes it: frame 180 for a
  // start of 230400, seven frames after the buffer's offset of 173.
  const std::optional<int> emitFrom =
      hasWarmup ? std::optional<int>(static_cast<int>(window.start / kFrame)) : std::nullopt;
  const std::optional<int> initialTimeIndex = hasWarmup ? std::optional<int>(0) : std::nullopt;
  const int contextFrames = static_cast<int>(window.contextSamples / kFrame);
  // Measured before the padding below, so the decoder is still told how much of the buffer is real
  // audio.
  const int realLength = static_cast<int>(samples.size());
  // Leaves out the context and rounds a started frame up: 31000 samples with 1280 of context leave
  // 29720, or 23.2 frames, counted as 24.
  const int actualAudioFrames =
      static_cast<int>((realLength - window.contextSamples + kFrame - 1) / kFrame);
  // An empty window still reports its index and worker, so process can fill the slot and lend the
  // worker again.
  if (samples.empty()) return {window.index, {}, workerIndex};

  if (realLength < maxModelSamples) samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
  // The pass carries the empty-decode recovery of v3-family sets: a fresh state is copied before
  // the first decode and every retry starts from that copy.
  const AsrManager::InferenceResult inference = worker.executeMLInferenceWithTimings(
      samples, realLength, actualAudioFrames, state, contextFrames, window.isLastChunk,
      globalFrameOffset, language, emitFrom, initialTimeIndex);
  samples = {};
  return {window.index, tokenList(inference.hypothesis, inference.encoderSequenceLength),
          workerIndex};
}

// Turns the hypothesis's parallel arrays into one list of tuples. No tokens or a zero encoder
// length gives an empty list before the arrays are compared, while arrays of unequal length throw,
// since a token could otherwise be paired with another token's time or confidence.
TokenList ChunkProcessor::tokenList(const TdtHypothesis& hypothesis, int encoderSequenceLength) {
  const std::size_t count = hypothesis.ySequence.size();
  if (count == 0 || encoderSequenceLength == 0) return {};
  if (hypothesis.timestamps.size() != count || hypothesis.tokenConfidences.size() != count) {
    throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
  }
  // Durations are optional: unless there is exactly one per token, they are all set to 0.
  const bool durations = hypothesis.tokenDurations.size() == count;
  TokenList tokens;
  tokens.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    tokens.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i],
                      hypothesis.tokenConfidences[i], durations ? hypothesis.tokenDurations[i] : 0});
  }
  return tokens;
}

ASRResult ChunkProcessor::process(AsrManager& manager,
                                  std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler,
                                  std::optional<Language> language) const {
  const ASRConfig& config = manager.config();
  // A configured concurrency of zero or less is raised to one worker.
  WorkerPool pool = makeWorkerPool(manager, std::max(1, config.parallelChunkConcurrency()));
  if (pool.empty()) pool = {manager.shared_from_this()};
  const int decoderLayers = manager.decoderLayerCount();
  const bool melChunkContext = manager.melChunkContext();
  const std::optional<AsrModels> models = manager.asrModels();
  const std::optional<AsrModelVersion> version =
      models ? std::optional<AsrModelVersion>(models->version) : std::nullopt;

  // This route makes its own window plans and passes no mel context to the decoder, so it is taken
  // before planWindows runs and only when mel context is off.
  if (config.dualDecodeArbitration() && !melChunkContext && version && version->isV3Family()) {
    return processWithDualDecodeArbitration(manager, pool, decoderLayers, kMaxModelSamples,
                                            version, startTime, progressHandler, language);
  }

  const bool preferLatePause = !manager.encoderLadderSeconds().empty();
  const std::vector<PlannedWindow> plan = planWindows(melChunkContext, version, preferLatePause);
  std::vector<WindowFrames> frames;
  frames.reserve(plan.size());
  for (const PlannedWindow& window : plan) frames.push_back(windowFrames(window));
  // One slot per planned window; a slot stays unset until its child's result has been handled.
  std::vector<std::optional<TokenList>> slots(plan.size());
  const bool realignSeams = config.seamTimingRealignment();

  // Children hand back their results through a pointer: GCC takes the value of a failed child
  // holding a vector for an uninitialised one.
  using Child = std::unique_ptr<TaskResult>;
  platform::withThrowingTaskGroup<Child>([&](platform::ThrowingTaskGroup<Child>& group) {
    // An index is in this queue only while no child holds that worker, so one manager never
    // decodes two of these windows at once. Queue length plus inFlight equals the pool size
    // between steps.
    std::deque<int> freeWorkers;
    for (int i = 0; i < static_cast<int>(pool.size()); ++i) freeWorkers.push_back(i);
    int inFlight = 0;
    const auto handle = [&](TaskResult result) {
      const std::size_t index = static_cast<std::size_t>(result.index);
      freeWorkers.push_back(result.workerIndex);
      --inFlight;
      // Called as results are collected, so with several workers the windows can be reported out
      // of order; index tells which one it is. The ids are read here, before the tokens are moved
      // into their slot.
      if (const AsrManager::WindowHandler handler = manager.windowHandler()) {
        std::vector<int> ids;
        ids.reserve(result.tokens.size());
        for (const TokenTuple& token : result.tokens) ids.push_back(token.token);
        handler({.index = result.index,
                 .windowCount = static_cast<int>(plan.size()),
                 .startSeconds = frames[index].decodeStart * kSecondsPerFrame,
                 .endSeconds = frames[index].end * kSecondsPerFrame,
                 .text = manager.convertTokensToText(ids)});
      }
      slots[index] = std::move(result.tokens);
    };
    const auto awaitOne = [&] { handle(std::move(**group.next())); };

    for (const PlannedWindow& window : plan) {
      platform::Task::checkCancellation();
      // Reads back as far as the larger of context and warm-up, not their sum, matching the buffer
      // start used in decodeWindow.
      const std::int64_t first = window.start - std::max(window.contextSamples, window.warmupSamples);
      std::vector<float> samples(static_cast<std::size_t>(window.audioEnd - first), 0.0f);
      sampleSource_->copySamples(samples.data(), first, window.audioEnd - first);
      if (freeWorkers.empty() && inFlight > 0) awaitOne();
      const int workerIndex = freeWorkers.front();
      freeWorkers.pop_front();
      // The child captures the window, samples and worker by value, because the loop moves on to
      // the next window while it is still running.
      group.addTask([window, workerIndex, decoderLayers, language, samples = std::move(samples),
                     worker = pool[static_cast<std::size_t>(workerIndex)]]() mutable {
        return std::make_unique<TaskResult>(decodeWindow(window, std::move(samples), *worker,
                                                         decoderLayers, kMaxModelSamples, language,
                                                         workerIndex));
      });
      ++inFlight;
      // Progress is reported when a window is started, not when it is decoded, and the last window
      // is left out. The clamp covers a chunk end beyond the last sample.
      if (progressHandler && !window.isLastChunk) {
        progressHandler(std::clamp(static_cast<double>(window.chunkEnd) /
                                       static_cast<double>(totalSamples_),
                                   0.0, 1.0));
      }
      // Waiting here guarantees a free worker for the next pass. With a pool of one, each window
      // is therefore finished before the next is read.
      if (freeWorkers.empty() && inFlight > 0) awaitOne();
    }
    // Collects the children still running after the last window was started; their slots must be
    // filled before the merge.
    while (inFlight > 0) {
      platform::Task::checkCancellation();
      awaitOne();
    }
    group.waitForAll();
  });

  std::vector<TokenList*> filled;
  for (std::optional<TokenList>& slot : slots) {
    if (slot) filled.push_back(&*slot);
  }
  TokenList tokens;
  // A single list has no seam and needs just the timestamp pass. With no lists at all, tokens
  // stays empty and the result is still assembled.
  if (filled.size() == 1) {
    tokens = enforceMonotonicTimestamps(std::move(*filled.front()));
  } else if (filled.size() > 1) {
    const Vocabulary vocabulary = manager.vocabulary();
    // For tdtJa the merge gets no splice-safe ids, so it cuts between tokens without looking for
    // word starts.
    const bool japanese = version && *version == AsrModelVersion::tdtJa;
    const std::optional<std::unordered_set<int>> spliceSafe =
        japanese ? std::nullopt : spliceSafeTokenIds(vocabulary);
    const std::optional<std::unordered_map<int, int>> caseVariants =
        caseVariantCanonicalIds(vocabulary);
    // The slots are filled in plan order, so filled[i] is window i.
    tokens = std::move(*filled.front());
    // The left side holds everything merged so far, but its seam frames are those of window i - 1,
    // the window that reaches this seam.
    for (std::size_t i = 1; i < filled.size(); ++i) {
      std::optional<SeamWindows> seam;
      if (realignSeams) seam = SeamWindows{frames[i - 1], frames[i]};
      tokens = mergeChunks(std::move(tokens), *filled[i], spliceSafe, caseVariants, seam);
    }
    // Merging can leave a timestamp earlier than the one before it, so the order is restored
    // before repeated seam words are looked for.
    tokens = collapseSeamWordDuplicates(enforceMonotonicTimestamps(std::move(tokens)), vocabulary);
    // A gap needs a token on both sides, so fewer than two tokens skip the repair and the speech
    // threshold it uses.
    if (tokens.size() > 1 && config.seamGapRepair()) {
      const float threshold = adaptiveSpeechRmsThreshold();
      tokens = repairSeamGaps(std::move(tokens), pool, decoderLayers, kMaxModelSamples,
                              manager.encoderLadderSeconds(), config.seamGapRepairMinGapSeconds(),
                              threshold, spliceSafe, vocabulary, language);
    }
  }
  const double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  return assembledResult(manager, tokens, processingTime);
}

// Splits the tuples into parallel arrays, filters them together and derives text, timings and
// confidence from what is kept, so the three always describe the same tokens.
ASRResult ChunkProcessor::assembledResult(AsrManager& manager, const TokenList& tokens,
                                          double processingTime) const {
  std::vector<int> ids, timestamps, durations;
  std::vector<float> confidences;
  for (const TokenTuple& token : tokens) {
    ids.push_back(token.token);
    timestamps.push_back(token.timestamp);
    confidences.push_back(token.confidence);
    durations.push_back(token.duration);
  }
  const AsrManager::TokenLists kept = manager.droppingUnknownTokens(
      std::move(ids), std::move(timestamps), std::move(confidences), std::move(durations));
  ASRResult result;
  result.text = manager.convertTokensToText(kept.tokenIds);
  result.tokenTimings = manager.createTokenTimings(kept.tokenIds, kept.timestamps,
                                                   kept.confidences, kept.tokenDurations);
  // Text made up of whitespace alone counts as empty for the confidence.
  const bool isEmpty = platform::UnicodeText::trimmingCharacters(
                           result.text, platform::UnicodeText::CharacterSet::whitespacesAndNewlines)
                           .empty();
  result.confidence = manager.calculateConfidence(static_cast<int>(kept.tokenIds.size()), isEmpty,
                                                  kept.confidences);
  // Covers the whole recording, silence included: 480000 samples at a rate of 16000 give 30
  // seconds.
  result.duration = static_cast<double>(totalSamples_) / manager.config().sampleRate();
  result.processingTime = processingTime;
  return result;
}

}  // namespace sonarelle
