/*
 * Adopts model sets, answers questions about them, and routes samples, buffers and files either
 * through one padded window or to the chunked driver. Buffers and files read into memory become
 * samples and meet in transcribeSamples; longer files can go through a disk-backed source instead.
 * Helpers named Locked or taking a Lock& expect mutex_ to be held on entry. The roads release it
 * through SuspensionGuard for conversion, progress and chunked work, so members may change across
 * those stretches. ChunkProcessor receives the manager itself, and mutex_ is not recursive, so the
 * lock must be free before process runs.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"

#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "Concurrency/SuspensionGuard.h"
#include "Concurrency/Task.h"
#include "Foundation/UnicodeText.h"
#include "Foundation/URL.h"
#include "MediaIO/AVAudioFile.h"
#include "MediaIO/AVAudioPCMBuffer.h"
#include "ModelRuntime/MLPredictionOptions.h"
#include "Shared/ASRConstants.h"
#include "Shared/StringUtils.h"
#include "Shared/ArrayAudioSampleSource.h"
#include "Shared/AudioSourceFactory.h"
#include "Shared/MLArrayCache.h"

namespace sonarelle {

namespace {

using platform::SuspensionGuard;

// Stands in until adopt derives the ids from a real vocabulary. The constructor copies the set, so
// the shared static is never changed.
const std::set<int>& defaultPunctuationTokenIds() {
  static const std::set<int> ids{7883, 7956, 8020};
  return ids;
}

// Empties the shared array cache from a task nobody waits for.
void startEmptyingArrayCache() {
  // Captures nothing, so the task does not depend on the manager still existing.
  platform::Task([] { sharedMLArrayCache().clear(); });
}

}  // namespace

// The manager must be owned by a shared_ptr, since chunkProgressHandler relies on weak_from_this.
// adopt runs without the lock here because no other thread can see the new manager yet.
std::shared_ptr<AsrManager> AsrManager::make(const ASRConfig& config,
                                             std::optional<AsrModels> models) {
  auto manager = std::make_shared<AsrManager>(Passkey{}, config);
  if (models) manager->adopt(*models);
  platform::Task([] {
    sharedMLArrayCache().prewarm(
        {{{1, ASRConstants::maxModelSamples}, platform::MLMultiArrayDataType::float32},
         {{1}, platform::MLMultiArrayDataType::int32},
         {{2, 1, TdtDecoderState::hiddenSize}, platform::MLMultiArrayDataType::float32}});
  });
  // Captures the emitter and not the manager, so a pending task neither prolongs the manager's
  // life nor touches it after destruction.
  platform::Task([emitter = manager->progressEmitter_] { emitter->ensureSession(); });
  return manager;
}

AsrManager::AsrManager(Passkey, const ASRConfig& config)
    : config_(config),
      punctuationTokenIds_(std::make_shared<const std::set<int>>(defaultPunctuationTokenIds())) {}

// Plain assignments only, so a set is never half adopted.
void AsrManager::adopt(const AsrModels& models) {
  // Except in make, the caller holds mutex_. The set is kept whole and also unpacked into members;
  // both must change together, because isAvailableLocked reads the version from one and the model
  // pointers from the other.
  asrModels_ = models;
  preprocessorModel_ = models.preprocessor;
  encoderModel_ = models.encoder;
  encoderLadder_ = models.encoderLadder;
  decoderModel_ = models.decoder;
  jointModel_ = models.joint;
  vocabulary_ = std::make_shared<const Vocabulary>(models.vocabulary);
  punctuationTokenIds_ = std::make_shared<const std::set<int>>(
      ASRConstants::punctuationTokenIds(models.vocabulary));
}

void AsrManager::loadModels(const AsrModels& models) {
  std::lock_guard lock(mutex_);
  logger_.info("Loading AsrManager with provided models");
  adopt(models);
  logger_.info("AsrManager loaded successfully with provided models");
}

// Transcriptions started after this throw notInitialized until loadModels runs, while
// convertTokensToText can still render ids of the last set because vocabulary_ is kept.
void AsrManager::cleanup() {
  std::lock_guard lock(mutex_);
  asrModels_.reset();
  preprocessorModel_.reset();
  encoderModel_.reset();
  decoderModel_.reset();
  jointModel_.reset();
  encoderLadder_.clear();
  startEmptyingArrayCache();
  logger_.info("AsrManager resources cleaned up");
}

void AsrManager::reset() { startEmptyingArrayCache(); }

// ---- State ----

std::optional<AsrModels> AsrManager::asrModels() const {
  std::lock_guard lock(mutex_);
  return asrModels_;
}

bool AsrManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isAvailableLocked();
}

bool AsrManager::isAvailableLocked() const {
  if (!decoderModel_ || !jointModel_) return false;
  // A fused set has no separate encoder to require, so its preprocessor alone completes the front
  // end.
  const bool fusedFrontEnd = !asrModels_ || asrModels_->version == AsrModelVersion::tdtCtc110m;
  if (fusedFrontEnd) return preprocessorModel_ != nullptr;
  return preprocessorModel_ && encoderModel_;
}

int AsrManager::decoderLayerCount() const {
  std::lock_guard lock(mutex_);
  return decoderLayerCountLocked();
}

int AsrManager::decoderLayerCountLocked() const {
  return asrModels_ && asrModels_->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::vector<double> AsrManager::encoderLadderSeconds() const {
  std::lock_guard lock(mutex_);
  std::vector<double> seconds;
  seconds.reserve(encoderLadder_.size());
  for (const EncoderLadderFunction& function : encoderLadder_) seconds.push_back(function.seconds);
  return seconds;
}

bool AsrManager::melChunkContext() const {
  std::lock_guard lock(mutex_);
  // The override is tested first, so it decides even when no set is adopted.
  if (config_.melChunkContextOverride()) return *config_.melChunkContextOverride();
  if (!asrModels_) return true;
  const AsrModelVersion version = asrModels_->version;
  return version == AsrModelVersion::v2 || version == AsrModelVersion::tdtCtc110m;
}

std::shared_ptr<platform::MLPredictionOptions> AsrManager::predictionOptions() {
  std::lock_guard lock(mutex_);
  return predictionOptionsLocked();
}

std::shared_ptr<platform::MLPredictionOptions> AsrManager::predictionOptionsLocked() {
  // Created under the lock, so concurrent first callers get the same object. It survives cleanup
  // and loadModels.
  if (!predictionOptions_) predictionOptions_ = std::make_shared<platform::MLPredictionOptions>();
  return predictionOptions_;
}

std::unordered_map<int, std::string> AsrManager::vocabulary() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which stays valid when another thread adopts a new set; each call costs a copy
  // of the whole map.
  return *vocabulary_;
}

std::set<int> AsrManager::punctuationTokenIds() const {
  std::lock_guard lock(mutex_);
  return *punctuationTokenIds_;
}

void AsrManager::setWindowHandler(WindowHandler handler) {
  std::lock_guard lock(mutex_);
  windowHandler_ = std::move(handler);
}

AsrManager::WindowHandler AsrManager::windowHandler() const {
  std::lock_guard lock(mutex_);
  return windowHandler_;
}

ProgressEmitter::ProgressStream AsrManager::transcriptionProgressStream() {
  // Needs no lock: progressEmitter_ is a const pointer set at construction.
  return progressEmitter_->ensureSession();
}

// ---- Text ----

std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
  std::lock_guard lock(mutex_);
  return textOfTokens(*vocabulary_, tokenIds);
}

// Joins before replacing markers, so pieces without one attach to the word before: "▁hel", "lo",
// "▁there" give "▁hello▁there", then " hello there", and trimming leaves "hello there".
std::string AsrManager::textOfTokens(const Vocabulary& vocabulary,
                                     const std::vector<int>& tokenIds) {
  std::string joined;
  for (int id : tokenIds) {
    const auto piece = vocabulary.find(id);
    if (piece == vocabulary.end()) continue;
    if (piece->second.empty() || piece->second == ASRConstants::sentencePieceUnknownToken) continue;
    joined += piece->second;
  }
  return platform::UnicodeText::trimmingCharacters(markersAsSpaces(joined),
                                                   platform::UnicodeText::CharacterSet::whitespaces);
}

std::string AsrManager::markersAsSpaces(const std::string& text) {
  return StringUtils::wordMarkersAsSpaces(text);
}

// Unlike textOfTokens, keeps an empty string for an unknown id, so index i in the result still
// belongs to tokenIds[i]. The caller holds mutex_.
std::vector<std::string> AsrManager::piecesOf(const std::vector<int>& tokenIds) const {
  std::vector<std::string> pieces;
  pieces.reserve(tokenIds.size());
  for (int id : tokenIds) {
    const auto piece = vocabulary_->find(id);
    pieces.push_back(piece == vocabulary_->end() ? std::string() : piece->second);
  }
  return pieces;
}

// ---- Roads ----

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
  Lock lock(mutex_);
  return transcribeSamples(lock, samples, decoderState, language);
}

ASRResult AsrManager::transcribeSamples(Lock& lock, const std::vector<float>& samples,
                                        TdtDecoderState& decoderState,
                                        std::optional<Language> language) {
  // Exactly 240,000 samples is still one window; 240,001 opens a session.
  // transcribeWithStateLocked repeats this limit to choose the chunked driver, so the two tests
  // must agree.
  const bool longAudio = samples.size() > static_cast<std::size_t>(ASRConstants::maxModelSamples);
  if (!longAudio) return transcribeWithStateLocked(lock, samples, decoderState, language);
  {
    SuspensionGuard suspended(lock);
    progressEmitter_->ensureSession();
  }
  try {
    ASRResult result = transcribeWithStateLocked(lock, samples, decoderState, language);
    // Suspends only now, because transcribeWithStateLocked needs the lock held on entry.
    SuspensionGuard suspended(lock);
    progressEmitter_->finishSession();
    return result;
  } catch (...) {
    // Unwinding has already ended any suspension inside the call, so the lock is held again here
    // and can be released once more.
    SuspensionGuard suspended(lock);
    progressEmitter_->failSession(std::current_exception());
    throw;
  }
}

ASRResult AsrManager::transcribe(const platform::AVAudioPCMBuffer& buffer,
                                 TdtDecoderState& decoderState, std::optional<Language> language) {
  Lock lock(mutex_);
  std::vector<float> samples;
  {
    SuspensionGuard suspended(lock);
    samples = audioConverter_.resampleBuffer(buffer);
  }
  return transcribeSamples(lock, samples, decoderState, language);
}

ASRResult AsrManager::transcribe(const platform::URL& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
  Lock lock(mutex_);
  if (config_.streamingEnabled()) {
    double estimate = 0;
    {
      SuspensionGuard suspended(lock);
      const platform::AVAudioFile file(url);
      // Estimates the length after resampling without converting anything: 80,000 frames at 8 kHz
      // give 16,000 / 8,000 × 80,000 = 160,000 samples.
      estimate = std::ceil(static_cast<double>(config_.sampleRate()) /
                           file.processingFormat().sampleRate() * static_cast<double>(file.length()));
    }
    // A file exactly at the threshold is still read into memory.
    if (estimate > static_cast<double>(config_.streamingThreshold())) {
      return transcribeDiskBackedLocked(lock, url, language);
    }
  }
  std::vector<float> samples;
  {
    SuspensionGuard suspended(lock);
    samples = audioConverter_.resampleAudioFile(url);
  }
  return transcribeSamples(lock, samples, decoderState, language);
}

ASRResult AsrManager::transcribeDiskBacked(const platform::URL& url, TdtDecoderState&,
                                           std::optional<Language> language) {
  Lock lock(mutex_);
  return transcribeDiskBackedLocked(lock, url, language);
}

ChunkProcessor::ProgressHandler AsrManager::chunkProgressHandler() {
  // The weak pointer keeps a stored handler from holding the manager alive; fractions arriving
  // after its destruction are dropped. No lock is taken, so the driver's tasks can report freely.
  return [weak = weak_from_this()](double progress) {
    if (const auto manager = weak.lock()) manager->progressEmitter_->report(progress);
  };
}

ASRResult AsrManager::transcribeDiskBackedLocked(Lock& lock, const platform::URL& url,
                                                 std::optional<Language> language) {
  if (!isAvailableLocked()) throw ASRError(ASRError::Kind::notInitialized);
  // Taken before the source is made, so the start time handed to the driver also covers opening
  // and converting the file.
  const auto start = std::chrono::steady_clock::now();
  SuspensionGuard suspended(lock);
  const AudioSourceFactory factory;
  const auto source = std::make_shared<const DiskBackedAudioSampleSource>(
      factory.makeDiskBackedSource(url, config_.sampleRate()).source);
  const std::int64_t count = source->sampleCount();
  if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate())) {
    // This check comes before the try block, so the source has to be cleaned up by hand. No
    // session is open yet, so none has to be failed.
    source->cleanup();
    throw ASRError(ASRError::Kind::invalidAudioData);
  }
  const bool longAudio = count > ASRConstants::maxModelSamples;
  if (longAudio) progressEmitter_->ensureSession();
  try {
    ASRResult result = ChunkProcessor(source).process(*this, start, chunkProgressHandler(), language);
    // The source is cleaned up before the session ends, so listeners see the end only after that.
    source->cleanup();
    if (longAudio) progressEmitter_->finishSession();
    return result;
  } catch (...) {
    source->cleanup();
    if (longAudio) progressEmitter_->failSession(std::current_exception());
    throw;
  }
}

// ---- Single window ----

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples,
                                          TdtDecoderState& decoderState,
                                          std::optional<Language> language) {
  Lock lock(mutex_);
  return transcribeWithStateLocked(lock, samples, decoderState, language);
}

// Audio above one window goes to the chunked driver and leaves decoderState untouched; otherwise
// the pass advances it.
ASRResult AsrManager::transcribeWithStateLocked(Lock& lock, const std::vector<float>& samples,
                                                TdtDecoderState& decoderState,
                                                std::optional<Language> language) {
  if (!isAvailableLocked()) throw ASRError(ASRError::Kind::notInitialized);
  const std::size_t count = samples.size();
  if (count < static_cast<std::size_t>(ASRConstants::minimumRequiredSamples(config_.sampleRate()))) {
    throw ASRError(ASRError::Kind::invalidAudioData);
  }
  const auto start = std::chrono::steady_clock::now();
  if (count > static_cast<std::size_t>(ASRConstants::maxModelSamples)) {
    SuspensionGuard suspended(lock);
    const ChunkProcessor processor(std::make_shared<const ArrayAudioSampleSource>(samples));
    return processor.process(*this, start, chunkProgressHandler(), language);
  }
  // Rounds up to whole encoder frames: 20,000 samples become 16 × 1,280 = 20,480. For 239,500 the
  // next multiple is 240,640, beyond the window, so the length stays 239,500.
  AlignedAudio aligned = frameAlignedAudio(samples, true);
  // Fills the rest of the fixed window with zeros; originalLength below tells the pass where the
  // audio ends.
  aligned.samples.resize(ASRConstants::maxModelSamples, 0.0f);
  const InferenceResult inference = executeInference(
      lock, aligned.samples,
      PassArguments{.originalLength = aligned.frameAlignedLength,
                    .isLastChunk = true,
                    .language = language},
      decoderState);
  const double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The duration comes from the caller's sample count, not the padded one: 20,000 samples at 16
  // kHz report 1.25 s.
  return postProcessedResult(inference.hypothesis,
                             static_cast<double>(count) / config_.sampleRate(), processingTime);
}

ASRResult AsrManager::postProcessedResult(const TdtHypothesis& hypothesis, double duration,
                                          double processingTime) const {
  const Vocabulary& vocabulary = *vocabulary_;
  // Unknown tokens go first, so text, timings and confidence all describe the same tokens.
  const TokenLists kept =
      droppingUnknownTokens(vocabulary, hypothesis.ySequence, hypothesis.timestamps,
                            hypothesis.tokenConfidences, hypothesis.tokenDurations);
  ASRResult result;
  result.text = textOfTokens(vocabulary, kept.tokenIds);
  result.tokenTimings = tokenTimings(vocabulary, kept.tokenIds, kept.timestamps, kept.confidences,
                                     kept.tokenDurations);
  // textOfTokens leaves line breaks in place, so they are trimmed here too; a text of nothing but
  // line breaks counts as empty and gets confidence 0.1.
  const bool isEmpty = platform::UnicodeText::trimmingCharacters(
                           result.text, platform::UnicodeText::CharacterSet::whitespacesAndNewlines)
                           .empty();
  result.confidence =
      calculateConfidence(static_cast<int>(kept.tokenIds.size()), isEmpty, kept.confidences);
  result.duration = duration;
  result.processingTime = processingTime;
  return result;
}

}  // namespace sonarelle
