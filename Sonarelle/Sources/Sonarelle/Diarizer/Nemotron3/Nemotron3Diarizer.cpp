/*
 * Drives the model chunk by chunk and joins the per-chunk probabilities into one timeline.
 * Streaming, single steps and whole recordings all pass through runChunk, which runs the model on
 * state_ and then lets the updater advance that state, so chunks must run in time order. The
 * streaming calls take chunks from frontend_, while complete() resets everything and cuts them
 * from features computed up front. Both trim the padded tail to the frames the audio has.
 * segments() is independent of this state and works on probabilities alone.
 */
#include "Diarizer/Nemotron3/Nemotron3Diarizer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "Diarizer/Nemotron3/Nemotron3Error.h"
#include "Diarizer/Nemotron3/Nemotron3FeatureLoader.h"
#include "Shared/AudioMelSpectrogram.h"

namespace sonarelle {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int S = Nemotron3Config::numSpeakers;
constexpr int G = Nemotron3Config::subsamplingFactor;
constexpr int U = Nemotron3Config::upsampleFactor;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Encoder frames of context from mel frames: the left rounded to nearest (halves up), the right
// rounded up.
int leftContextFrames(int leftOffsetMel) { return (leftOffsetMel + G / 2) / G; }
// Rounding up counts a partly filled look-ahead frame as context: 9 mel frames give 2, whereas 3
// mel frames on the left give 0.
int rightContextFrames(int rightOffsetMel) { return (rightOffsetMel + G - 1) / G; }

// Mel frames of a whole recording with centre padding: (samples + 512 − 400) / 160 + 1, none
// for no samples.
int wholeBufferFrameCount(std::size_t samples) {
  // The sum is taken in 64 bits before narrowing. 16000 samples give 16112 / 160 + 1 = 101 frames,
  // and a single sample still gives one.
  return samples == 0 ? 0 : static_cast<int>((static_cast<std::int64_t>(samples) + 112) / 160 + 1);
}

// The whole recording's log-mel features, frame-major, pre-emphasis 0.97 from a zero before the
// first sample, with centre padding. In blocks: a padded copy of a long recording would double
// what the input already holds.
std::vector<float> wholeBufferFeatures(std::span<const float> samples, int frames) {
  if (frames == 0) return {};
  constexpr int kFramesPerBlock = 6000;
  AudioMelSpectrogram mel;
  return mel.computeFlatTransposedInBlocks(samples, kFramesPerBlock).mel;
}

}  // namespace

// Members are initialised in declaration order, and updater_ reads config_ and models_, so those
// two must stay declared before it.
Nemotron3Diarizer::Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models)
    : config_(std::move(config)),
      models_(std::move(models)),
      updater_(config_, models_.silenceEmbedding()),
      state_(config_),
      logger_("Nemotron3Diarizer"),
      frontend_(config_) {}

// The state, the frontend and the frame counter go back together: runStream compares
// streamedFrameCount_ with the frontend's own frame count, so resetting just one would spoil the
// final trim.
void Nemotron3Diarizer::reset() {
  state_ = Nemotron3StreamingState(config_);
  frontend_.reset();
  streamFinished_ = false;
  streamedFrameCount_ = 0;
}

void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
  if (streamFinished_) {
    throw Nemotron3Error::invalidState("appendAudio after finishStream; call reset() first");
  }
  frontend_.appendAudio(samples);
}

Nemotron3Diarizer::ChunkRun Nemotron3Diarizer::runChunk(std::span<const float> features,
                                                        int length, int leftOffset,
                                                        int rightOffset) {
  ChunkRun run;
  // The model sees the state as the previous chunk left it; the update must come after, since it
  // works from this run's embeddings and predictions.
  run.output = config_.splitGraph ? models_.runSplit(features, length, state_, config_)
                                  : models_.run(features, length, state_, config_);
  const Clock::time_point start = Clock::now();
  run.result = updater_.update(state_, run.output.chunkEmbeddings, run.output.chunkLength,
                               run.output.predictions, run.output.highResPredictions,
                               leftContextFrames(leftOffset), rightContextFrames(rightOffset));
  run.updateSeconds = secondsSince(start);
  // The updater has finished with these arrays, so they are dropped here rather than carried along
  // with the timings.
  run.output.chunkEmbeddings = {};
  run.output.predictions = {};
  run.output.highResPredictions = {};
  return run;
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::runStream(bool final) {
  std::vector<Nemotron3ChunkResult> results;
  while (std::optional<Nemotron3MelChunk> chunk = frontend_.nextChunk(final)) {
    Nemotron3ChunkResult result =
        runChunk(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset).result;
    int frames = result.frameCount;
    // The last chunk's core is padded past the audio; hand out only frames the audio has.
    if (final && frontend_.melFramesComputed() - streamedFrameCount_ < frames) {
      // With 250 mel frames computed and 216 handed out, a 72-frame core is cut to 34 frames, or
      // 272 floats. The lower bound of 0 keeps the size valid when nothing is left, and such an
      // empty result is still returned.
      frames = std::max(0, frontend_.melFramesComputed() - streamedFrameCount_);
      result.probabilities.resize(static_cast<std::size_t>(frames) * S);
      result.frameCount = frames;
    }
    streamedFrameCount_ += frames;
    results.push_back(std::move(result));
  }
  return results;
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio() {
  if (streamFinished_) return {};
  return runStream(false);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream() {
  if (streamFinished_) return {};
  // Set before the run, so if the model throws, the stream stays finished and a second call
  // returns nothing; only a reset opens it again.
  streamFinished_ = true;
  return runStream(true);
}

// This uses the same state_ as the streaming calls, so a step taken in the middle of a stream
// changes what its later chunks are run against.
Nemotron3ChunkResult Nemotron3Diarizer::step(std::span<const float> chunkFeatures,
                                             int chunkMelLength, int leftOffsetMel,
                                             int rightOffsetMel) {
  return runChunk(chunkFeatures, chunkMelLength, leftOffsetMel, rightOffsetMel).result;
}

Nemotron3Diarizer::CompleteResult Nemotron3Diarizer::processComplete(
    std::span<const float> samples) {
  return complete(samples, nullptr);
}

Nemotron3Diarizer::CompleteResult Nemotron3Diarizer::processComplete(
    std::span<const float> samples, const std::vector<bool>& speechMask) {
  return complete(samples, &speechMask);
}

Nemotron3Diarizer::CompleteResult Nemotron3Diarizer::complete(
    std::span<const float> samples, const std::vector<bool>* speechMask) {
  const Clock::time_point callStart = Clock::now();
  // Drops any stream in progress. Afterwards state_ still holds this recording's chunks, so a new
  // stream needs its own reset.
  reset();
  PipelineProfile profile;

  Clock::time_point start = Clock::now();
  const int melFrames = wholeBufferFrameCount(samples.size());
  std::vector<float> features = wholeBufferFeatures(samples, melFrames);
  const int paddedFrames = melFrames;
  profile.melSeconds = secondsSince(start);

  std::vector<float> probabilities;
  probabilities.reserve(static_cast<std::size_t>(melFrames) * S);
  Nemotron3FeatureLoader loader(config_, std::move(features), melFrames, paddedFrames);
  const int coreMel = config_.chunkLen * G;
  while (true) {
    // Read before next() because the mask test needs the mel frame where this chunk's core begins.
    const int position = loader.startFeat();
    start = Clock::now();
    std::optional<Nemotron3MelChunk> chunk = loader.next();
    profile.chunkSliceSeconds += secondsSince(start);
    if (!chunk) break;

    bool runs = true;
    if (speechMask) {
      const int end = std::min(melFrames, position + coreMel);
      // The range is clipped to both the audio and the mask. With position 144, a 72-frame core,
      // 200 mel frames and 160 flags, flags 144 to 159 are tested. A mask ending before position
      // would give a reversed range, which the comparison below rules out.
      const int flagged = std::min(static_cast<int>(speechMask->size()), end);
      runs = position < flagged &&
             std::any_of(speechMask->begin() + position, speechMask->begin() + flagged,
                         [](bool speech) { return speech; });
    }
    // A skipped chunk touches neither the model nor the updater, so the FIFO and speaker cache
    // stay as the last chunk that ran left them.
    if (!runs) {
      const int lc = leftContextFrames(chunk->leftOffset);
      const int rc = rightContextFrames(chunk->rightOffset);
      const int encoderFrames = (chunk->length + G - 1) / G;
      // The zeros must fill the core's place so that later chunks keep their time. With chunk 9
      // and right context 4, a full chunk of 104 mel frames has 13 encoder frames, giving min(13 -
      // 4, 13) = 9 and 72 output frames. A last chunk of 20 mel frames without right context gives
      // 3, or 24 output frames.
      const int valid = std::min(config_.chunkEncFrames() - lc - rc, std::max(0, encoderFrames - lc));
      start = Clock::now();
      probabilities.resize(probabilities.size() + static_cast<std::size_t>(U * valid) * S, 0.0f);
      profile.outputAppendSeconds += secondsSince(start);
      ++profile.skippedChunks;
      continue;
    }

    start = Clock::now();
    ChunkRun run = runChunk(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset);
    // runChunk also covers the state update, which is reported separately, so it is taken out
    // here. The next three figures are parts of the inference time and should not be added to it.
    profile.inferenceSeconds += secondsSince(start) - run.updateSeconds;
    profile.inputPrepSeconds += run.output.inputPrepSeconds;
    profile.predictSeconds += run.output.predictSeconds;
    profile.readbackSeconds += run.output.readbackSeconds;
    profile.stateUpdateSeconds += run.updateSeconds;
    start = Clock::now();
    probabilities.insert(probabilities.end(), run.result.probabilities.begin(),
                         run.result.probabilities.end());
    profile.outputAppendSeconds += secondsSince(start);
    ++profile.chunkCount;
  }

  CompleteResult result;
  // Whole encoder frames can overshoot the audio: 101 mel frames round up to 13 encoder frames, or
  // 104 output frames, and the last 3 are cut.
  result.frameCount = std::min(static_cast<int>(probabilities.size() / S), paddedFrames);
  probabilities.resize(static_cast<std::size_t>(result.frameCount) * S);
  result.probabilities = std::move(probabilities);
  profile.totalSeconds = secondsSince(callStart);
  // Stored only once the run has succeeded, so an exception leaves the earlier profile in place.
  lastProfile_ = profile;
  return result;
}

std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities,
                                                          int frameCount, int numSpeakers,
                                                          float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
  std::vector<Nemotron3Segment> found;
  if (frameCount < 0 || numSpeakers < 0) return found;
  // The index is 64-bit so that a large frame count times the slots can't overflow, and the bounds
  // are checked before the read.
  const auto isActive = [&](int t, int k) {
    const std::int64_t index = static_cast<std::int64_t>(t) * numSpeakers + k;
    return t < frameCount && index < static_cast<std::int64_t>(probabilities.size()) &&
           probabilities[static_cast<std::size_t>(index)] > threshold;
  };
  for (int k = 0; k < numSpeakers; ++k) {
    int start = -1;
    // The loop goes one step past the last frame, where isActive is false, so a stretch still open
    // at the end is closed by the same branch.
    for (int t = 0; t <= frameCount; ++t) {
      const bool active = isActive(t, k);
      if (active && start < 0) {
        start = t;
      } else if (!active && start >= 0) {
        // The end t is exclusive: at 0.01 s a frame, activity in frames 10 to 34 closes at t = 35,
        // lasts 25 frames and spans 0.10 to 0.35 s.
        if (minDurationSeconds <= frameSeconds * static_cast<float>(t - start)) {
          found.push_back(Nemotron3Segment{k, frameSeconds * static_cast<float>(start),
                                           frameSeconds * static_cast<float>(t)});
        }
        start = -1;
      }
    }
  }
  // Segments were collected slot by slot, so they need sorting to come out in time order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Nemotron3Segment& a, const Nemotron3Segment& b) {
                     return a.startSeconds < b.startSeconds;
                   });
  return found;
}

}  // namespace sonarelle
