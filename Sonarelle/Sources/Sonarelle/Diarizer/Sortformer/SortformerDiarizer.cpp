/*
 * Turns a live audio stream into speaker predictions on a timeline. Samples collect in
 * audioBuffer_, become mel frames in featureBuffer_, and are cut into overlapping chunks that the
 * model scores together with the cache and FIFO held in state_. Confirmed frames go to the
 * timeline for good, while those of the look-ahead stay tentative until a later chunk or
 * finalizeSession settles them. Functions ending in Locked expect lock_ to be held, and the
 * timeline's own lock is taken after it. Models must be installed before processing, and
 * finalizeSession closes the intake until a reset, cleanup or new install.
 */
#include "Diarizer/Sortformer/SortformerDiarizer.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

#include "Concurrency/Task.h"
#include "Diarizer/Sortformer/SortformerError.h"
#include "Foundation/NumberFormatting.h"
#include "Shared/AudioConverter.h"

namespace sonarelle {

namespace {

using Guard = std::lock_guard<DiarizerLock>;

constexpr int kSub = SortformerConfig::subsamplingFactor;
constexpr int kMelFeatures = SortformerConfig::melFeatures;
constexpr int kSpeakers = SortformerConfig::numSpeakers;

// Forces the slot count to the model's 4 whatever the caller set, since predictions arrive as 4
// values a frame and are counted by dividing by that number.
DiarizerTimelineConfig withSlots(DiarizerTimelineConfig config, int slots) {
  config.numSpeakers = slots;
  return config;
}

std::string geometryText(int chunkLen, int left, int right, int fifo, int cache) {
  return "chunkLen=" + std::to_string(chunkLen) + ", leftCtx=" + std::to_string(left) +
         ", rightCtx=" + std::to_string(right) + ", fifoLen=" + std::to_string(fifo) +
         ", spkcacheLen=" + std::to_string(cache);
}

}  // namespace

bool SortformerDiarizer::needsConversion(std::optional<double> sourceSampleRate) {
  return sourceSampleRate && *sourceSampleRate != static_cast<double>(SortformerConfig::sampleRate);
}

// stateUpdater_ is built from the member config_, so config_ must be declared ahead of it in the
// class.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config,
                                       DiarizerTimelineConfig timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(
          withSlots(std::move(timelineConfig), SortformerConfig::numSpeakers))),
      state_(config),
      config_(std::move(config)),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config_) {
  // No lock is needed while the object is still being built. The call puts the centre padding into
  // audioBuffer_, which the first mel frames rely on.
  resetMelStreamLocked();
}

// Loading and state

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<platform::MLComputeUnits> computeUnits) {
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  // Loading and checking run before the lock is taken, so a long compile does not block other
  // threads, and a load that throws leaves the installed models in place.
  SortformerModels models = SortformerModels::load(config_, mainModelPath, computeUnits);
  validateConfigMatch(models);
  const double duration = models.compilationDuration();
  installModels(std::move(models));
  logger_.info("Sortformer initialized in " + platform::NumberFormatting::formatFixed(duration, 2) +
               "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
  validateConfigMatch(models);
  installModels(std::move(models));
  logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::installModels(SortformerModels models) {
  Guard guard(lock_);
  models_ = std::move(models);
  // A new model must not see the cache and FIFO filled by the previous one, so state, buffers and
  // timeline all start over with it.
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
}

// A mismatch is logged and not thrown, so both initialize calls go on to install the model. Models
// without embedded geometry skip the check.
void SortformerDiarizer::validateConfigMatch(const SortformerModels& models) const {
  const std::optional<SortformerModels::EmbeddedConfig> embedded = models.embeddedConfig();
  if (!embedded) return;
  const SortformerModels::EmbeddedConfig own{config_.chunkLen, config_.chunkLeftContext,
                                             config_.chunkRightContext, config_.fifoLen,
                                             config_.spkcacheLen};
  if (own == *embedded) return;
  logger_.error(
      "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This "
      "produces incorrect and much slower diarization (issue #726). diarizer(" +
      geometryText(own.chunkLen, own.chunkLeftContext, own.chunkRightContext, own.fifoLen,
                   own.spkcacheLen) +
      ") vs model(" +
      geometryText(embedded->chunkLen, embedded->chunkLeftContext, embedded->chunkRightContext,
                   embedded->fifoLen, embedded->spkcacheLen) +
      "). Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

SortformerStreamingState SortformerDiarizer::state() const {
  Guard guard(lock_);
  return state_;
}

bool SortformerDiarizer::isAvailable() const {
  Guard guard(lock_);
  return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
  Guard guard(lock_);
  return numFramesProcessed_;
}

std::optional<std::int64_t> SortformerDiarizer::targetSampleRate() const {
  return SortformerConfig::sampleRate;
}

// One frame lasts 0.08 s, which gives about 12.5 frames a second.
std::optional<double> SortformerDiarizer::modelFrameHz() const {
  return 1.0 / static_cast<double>(config_.frameDurationSeconds());
}

std::optional<std::int64_t> SortformerDiarizer::numSpeakers() const {
  return SortformerConfig::numSpeakers;
}

// lock_ covers the copy of the pointer; the timeline behind it stays shared with the diarizer and
// is guarded by its own lock.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
  Guard guard(lock_);
  return timeline_;
}

// Streaming

std::vector<float> SortformerDiarizer::normalizeSamples(
    std::span<const float> samples, std::optional<double> sourceSampleRate) const {
  std::vector<float> copy(samples.begin(), samples.end());
  if (!needsConversion(sourceSampleRate)) return copy;
  return AudioConverter(SortformerConfig::sampleRate).resample(std::move(copy), *sourceSampleRate);
}

void SortformerDiarizer::addAudio(std::span<const float> samples,
                                  std::optional<double> sourceSampleRate) {
  // Resampling happens outside the lock to keep the locked part short; audio that needs no
  // conversion goes in without an intermediate copy.
  if (needsConversion(sourceSampleRate)) {
    const std::vector<float> converted = normalizeSamples(samples, sourceSampleRate);
    Guard guard(lock_);
    intakeLocked(converted);
    return;
  }
  Guard guard(lock_);
  intakeLocked(samples);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
  Guard guard(lock_);
  return processLocked(true);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(
    std::span<const float> samples, std::optional<double> sourceSampleRate) {
  // Must live to the end of the function, since intake can be a view of it.
  std::vector<float> converted;
  if (needsConversion(sourceSampleRate)) converted = normalizeSamples(samples, sourceSampleRate);
  const std::span<const float> intake = needsConversion(sourceSampleRate) ? converted : samples;
  Guard guard(lock_);
  // Once finalizeSession has closed the intake, this overload stops here and runs no further
  // chunk.
  if (melInputExhausted_) {
    if (!intake.empty()) warnDroppedAudioLocked();
    return std::nullopt;
  }
  intakeLocked(intake);
  return processLocked(true);
}

// The check for models comes before any change, so a call without them leaves the session open.
// Then the remaining audio becomes mel frames, the chunks are drained without waiting for
// look-ahead, and the leftover tentative frames are appended as final. finalized_ is set last and
// makes a repeat call return nothing.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
  Guard guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  if (finalized_) return std::nullopt;
  padAndEmitRemainingMelLocked();
  std::vector<float> collected;
  std::optional<std::vector<float>> lastTentative;
  // In the drain the look-ahead shrinks to what is left. With 48-frame cores, a 56-frame right
  // context and 100 frames after the read position, the chunks get cores of 48, 48 and 4 and
  // look-aheads of 52, 4 and 0.
  while (std::optional<DiarizerChunkResult> chunk = makeStreamingChunkLocked(true)) {
    collected.insert(collected.end(), chunk->finalizedPredictions.begin(),
                     chunk->finalizedPredictions.end());
    numFramesProcessed_ += chunk->finalizedFrameCount;
    lastTentative = std::move(chunk->tentativePredictions);
  }
  // Without a new chunk, the look-ahead of the last process() call becomes final.
  const std::vector<float> tentative =
      lastTentative ? std::move(*lastTentative) : timeline_->tentativePredictions();
  collected.insert(collected.end(), tentative.begin(), tentative.end());
  // The values are flat, 4 per frame, so 28 of them advance the counter by 7.
  numFramesProcessed_ += static_cast<std::int64_t>(tentative.size()) / kSpeakers;
  std::optional<DiarizerTimelineUpdate> update;
  if (!collected.empty()) update = timeline_->addPredictions(std::move(collected), {});
  {
    // The timeline's lock is taken second, under lock_, as in resetBuffersLocked and
    // processLocked; taking them in the reverse order elsewhere could deadlock two threads. The
    // timeline is finalised even when there was nothing to add.
    Guard timelineGuard(timeline_->lock());
    timeline_->_finalizeUnlocked();
  }
  finalized_ = true;
  return update;
}

// Keeps the loaded models, so a new session can start without another initialize.
void SortformerDiarizer::reset() {
  Guard guard(lock_);
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
  logger_.debug("Sortformer state reset");
}

// Drops the models as well, after which process and finalizeSession throw until initialize
// installs new ones.
void SortformerDiarizer::cleanup() {
  Guard guard(lock_);
  models_.reset();
  state_.cleanup();
  resetBuffersLocked(false);
  logger_.info("Sortformer resources cleaned up");
}

// Audio turns into mel frames on arrival, as soon as a full window is there, so raw samples do not
// pile up between process calls.
void SortformerDiarizer::intakeLocked(std::span<const float> samples) {
  if (melInputExhausted_) {
    if (!samples.empty()) warnDroppedAudioLocked();
    return;
  }
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
  preprocessAudioToFeaturesLocked();
}

// Warns once per session; resetMelStreamLocked clears the flag.
void SortformerDiarizer::warnDroppedAudioLocked() {
  if (warnedDroppedAudio_) return;
  warnedDroppedAudio_ = true;
  logger_.warning(
      "Audio added after finalizeSession is ignored; call reset() to start a new session");
}

void SortformerDiarizer::resetMelStreamLocked() {
  featureBuffer_.clear();
  featureBufferStart_ = 0;
  startFeat_ = 0;
  lastAudioSample_ = 0;
  melFramesEmitted_ = 0;
  // Counts real samples and leaves out the zeros placed in audioBuffer_ below; the frame
  // arithmetic depends on that difference.
  realSamplesReceived_ = 0;
  melInputExhausted_ = false;
  warnedDroppedAudio_ = false;
  audioBuffer_.clear();
  // Centre padding: the first frame is centred on the first real sample.
  audioBuffer_.resize(static_cast<std::size_t>(melSpectrogram_.nFFT() / 2), 0.0f);
}

void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
  resetMelStreamLocked();
  diarizerChunkIndex_ = 0;
  numFramesProcessed_ = 0;
  finalized_ = false;
  {
    Guard timelineGuard(timeline_->lock());
    timeline_->_resetUnlocked(keepingSpeakers);
  }
  const int core = config_.chunkLen * kSub;
  const int context = (config_.chunkLeftContext + config_.chunkRightContext) * kSub;
  // Room for two cores plus the contexts, 2 × 48 + 64 = 160 frames for fastV2_1, so that steady
  // streaming seldom regrows the buffer. The max keeps a negative length from turning into a huge
  // size_t.
  featureBuffer_.reserve(static_cast<std::size_t>(std::max(0, 2 * core + context)) * kMelFeatures);
}

void SortformerDiarizer::preprocessAudioToFeaturesLocked() {
  if (melInputExhausted_) return;
  const std::int64_t halfWindow = SortformerConfig::melWindow / 2;
  // Frame k is centred on real sample 160 × k and reaches 200 samples past it. Without this
  // return, 100 samples would give (100 - 200) / 160 + 1 = 1, because the division truncates
  // towards zero, and a frame would be emitted too early.
  if (realSamplesReceived_ < halfWindow) return;
  // Frames whose whole window lies inside the audio received so far.
  const std::int64_t available =
      (realSamplesReceived_ - halfWindow) / SortformerConfig::melStride + 1;
  // 16000 samples make 15800 / 160 + 1 = 99 frames available; if 90 are out already, 9 are new.
  const std::int64_t count = available - melFramesEmitted_;
  if (count >= 1) emitMelFramesLocked(static_cast<int>(count));
}

// Relies on audioBuffer_ starting where the next frame starts. Frames advance by 160 samples but
// their windows are longer, so 3 frames remove 480 samples and the overlap stays for the next
// call.
void SortformerDiarizer::emitMelFramesLocked(int count) {
  const AudioMelSpectrogram::FlatResult frames = melSpectrogram_.computeFlatTransposed(
      audioBuffer_, lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded, count);
  featureBuffer_.insert(featureBuffer_.end(), frames.mel.begin(),
                        frames.mel.begin() + static_cast<std::ptrdiff_t>(count) * kMelFeatures);
  const std::size_t consumed =
      std::min(audioBuffer_.size(), static_cast<std::size_t>(count) * SortformerConfig::melStride);
  // Pre-emphasis of the next batch needs the sample just before its first one, so it is saved
  // before the erase drops it; otherwise the signal would jump at each batch border.
  if (consumed > 0) lastAudioSample_ = audioBuffer_[consumed - 1];
  audioBuffer_.erase(audioBuffer_.begin(),
                     audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
  melFramesEmitted_ += count;
}

void SortformerDiarizer::padAndEmitRemainingMelLocked() {
  if (melInputExhausted_) return;
  // Set ahead of the early returns, so a stream without audio is closed too, and a finalizeSession
  // repeated after an exception does not pad again.
  melInputExhausted_ = true;
  if (realSamplesReceived_ <= 0) return;
  // Counts the 400-sample windows, 160 apart, that fit into the real audio plus nFFT samples of
  // padding.
  const std::int64_t total =
      (realSamplesReceived_ + melSpectrogram_.nFFT() - SortformerConfig::melWindow) /
          SortformerConfig::melStride +
      1;
  const std::int64_t count = total - melFramesEmitted_;
  if (count < 1) return;
  // A tail that the pre-emphasis turns into zeros, as if the zero padding came after it.
  std::vector<float> tail(static_cast<std::size_t>(melSpectrogram_.nFFT() / 2), 0.0f);
  // Pre-emphasis subtracts p times the previous sample. After a last sample x the tail runs p × x,
  // p² × x and so on, so each difference is 0; plain zeros would put a step of -p × x at the join.
  constexpr float preemph = AudioMelSpectrogram::defaultPreemph;
  if (preemph != 0.0f && !audioBuffer_.empty()) {
    float value = audioBuffer_.back();
    for (float& sample : tail) {
      value *= preemph;
      sample = value;
    }
  }
  audioBuffer_.insert(audioBuffer_.end(), tail.begin(), tail.end());
  emitMelFramesLocked(static_cast<int>(count));
}

// Leaves out the spent frames before featureBufferStart_, the same origin from which startFeat_
// and featureFrame count.
int SortformerDiarizer::featureFrameCount() const {
  return static_cast<int>(featureBuffer_.size() / kMelFeatures - featureBufferStart_);
}

// The pointer holds until featureBuffer_ is next inserted into or erased from.
const float* SortformerDiarizer::featureFrame(int frame) const {
  return featureBuffer_.data() +
         (featureBufferStart_ + static_cast<std::size_t>(frame)) * kMelFeatures;
}

// count must not exceed the live frames, or the unsigned subtraction in featureFrameCount wraps
// around.
void SortformerDiarizer::dropFeatureFrames(int count) {
  featureBufferStart_ += static_cast<std::size_t>(count);
  // Spent frames are erased in one move once they outnumber the live ones, so a long buffer is
  // not shifted once per chunk.
  if (featureBufferStart_ < static_cast<std::size_t>(featureFrameCount())) return;
  featureBuffer_.erase(
      featureBuffer_.begin(),
      featureBuffer_.begin() + static_cast<std::ptrdiff_t>(featureBufferStart_ * kMelFeatures));
  featureBufferStart_ = 0;
}

// For fastV2_1 the first chunk has no left context and waits for 48 + 56 = 104 frames. Dropping 40
// of them puts startFeat_ at 8, so later chunks span 8 + 48 + 56 = 112 frames, the full
// chunkMelFrames, and each needs 48 new ones.
std::optional<SortformerDiarizer::ChunkFeatures> SortformerDiarizer::getNextChunkFeaturesLocked(
    bool isFinal) {
  const int core = config_.chunkLen * kSub;
  const int leftContext = config_.chunkLeftContext * kSub;
  const int rightContext = config_.chunkRightContext * kSub;
  const int available = featureFrameCount();
  const int start = startFeat_;
  const int end = std::min(available, start + core);
  if (start >= end) return std::nullopt;
  // With a right context above 0 this also holds back a partly filled core, because end then
  // equals available.
  if (!isFinal && available < end + rightContext) return std::nullopt;
  const int left = std::max(0, std::min(start, leftContext));
  const int right = std::max(0, std::min(available - end, rightContext));
  ChunkFeatures chunk;
  chunk.melLength = end + right - (start - left);
  // Copied out before dropFeatureFrames, which may erase or shift these rows.
  chunk.mel.assign(
      featureFrame(start - left),
      featureFrame(start - left) + static_cast<std::ptrdiff_t>(chunk.melLength) * kMelFeatures);
  chunk.leftOffset = left;
  chunk.rightOffset = right;
  startFeat_ = end;
  // Exactly the left context of the next chunk stays.
  if (end - leftContext > 0) {
    dropFeatureFrames(end - leftContext);
    startFeat_ -= end - leftContext;
  }
  return chunk;
}

// The model reads the cache and FIFO as the previous chunk left them; streamingUpdate then takes
// the new embeddings and predictions together with state_.
StreamingUpdateResult SortformerDiarizer::runChunkLocked(std::span<const float> mel, int melLength,
                                                         int leftOffset, int rightOffset) {
  SortformerModels::MainModelOutput output =
      models_->runMainModel(mel, melLength, state_.spkcache, state_.spkcacheLength, state_.fifo,
                            state_.fifoLength, config_);
  // Embeddings past chunkLength frames of 512 values are cut off, and the min covers an output
  // array shorter than that length implies.
  const std::size_t embeddingValues =
      std::min(output.chunkEmbeddings.size(),
               static_cast<std::size_t>(output.chunkLength) * SortformerConfig::preEncoderDims);
  // The left context rounds to the nearest output frame and the look-ahead rounds up: 8 gives 1,
  // 56 gives 7, and a shortened look-ahead of 52 gives 59 / 8 = 7.
  const int leftFrames = (leftOffset + kSub / 2) / kSub;
  const int rightFrames = (rightOffset + kSub - 1) / kSub;
  return stateUpdater_.streamingUpdate(
      state_, std::span<const float>(output.chunkEmbeddings.data(), embeddingValues),
      output.predictions, leftFrames, rightFrames);
}

// Runs every chunk that is ready and joins their confirmed frames into one result.
// numFramesProcessed_ goes in as the start position and is left unchanged; both callers add the
// confirmed count afterwards.
std::optional<DiarizerChunkResult> SortformerDiarizer::makeStreamingChunkLocked(bool isFinal) {
  if (!models_) throw SortformerError::notInitialized();
  std::vector<float> finalized;
  std::int64_t finalizedFrames = 0;
  std::vector<float> tentative;
  while (std::optional<ChunkFeatures> chunk = getNextChunkFeaturesLocked(isFinal)) {
    // Looked at once per chunk, so a model run already in progress is not interrupted.
    platform::Task::checkCancellation();
    StreamingUpdateResult result =
        runChunkLocked(chunk->mel, chunk->melLength, chunk->leftOffset, chunk->rightOffset);
    finalized.insert(finalized.end(), result.confirmed.begin(), result.confirmed.end());
    finalizedFrames += result.confirmedFrameCount();
    // Replaced rather than appended, because the core of the next chunk covers frames that were
    // look-ahead in this one.
    tentative = std::move(result.tentative);
    ++diarizerChunkIndex_;
  }
  if (finalized.empty()) return std::nullopt;
  const auto tentativeFrames = static_cast<std::int64_t>(tentative.size()) / kSpeakers;
  return DiarizerChunkResult(numFramesProcessed_, std::move(finalized), finalizedFrames,
                             std::move(tentative), tentativeFrames);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked(bool updateTimeline) {
  std::optional<DiarizerChunkResult> chunk = makeStreamingChunkLocked(false);
  if (!chunk) return std::nullopt;
  // Has to follow the building of the chunk, which carries the old value as its start, and happens
  // even when the timeline is not updated.
  numFramesProcessed_ += chunk->finalizedFrameCount;
  if (!updateTimeline) return std::nullopt;
  Guard timelineGuard(timeline_->lock());
  return timeline_->_addChunkUnlocked(*chunk);
}

}  // namespace sonarelle
