// The recogniser's life cycle: construction and settings, decoder seeding, stream reset and
// clean-up, model loading with its bundles, compute units and prediction options, and warm-up.
#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "ASR/Parakeet/Streaming/EncoderCacheManager.h"
#include "Foundation/Environment.h"
#include "Foundation/FileError.h"
#include "Foundation/FileManager.h"
#include "Foundation/ProcessInfo.h"
#include "Concurrency/Task.h"
#include "Foundation/UnicodeText.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelPackageLoader.h"

namespace sonarelle {

namespace {

using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
namespace fs = std::filesystem;

std::vector<int> intShape(const std::vector<std::int64_t>& shape) {
  return std::vector<int>(shape.begin(), shape.end());
}

std::shared_ptr<MLMultiArray> int32Array(std::vector<int> shape, std::int32_t value) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(array->dataPointer())[0] = value;
  return array;
}

std::shared_ptr<MLMultiArray> zeros(std::vector<int> shape) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
  resetData(*array, 0);
  return array;
}

// The outputs fed back as the next step's inputs; a backing would be overwritten under them.
const std::set<std::string>& loopbackOutputNames() {
  static const std::set<std::string> names{"h_out",          "c_out",         "cache_channel_out",
                                           "cache_time_out", "cache_len_out", "mel_cache_out"};
  return names;
}

struct ComputeUnitChoice {
  const char* value;
  platform::MLComputeUnits units;
};

constexpr ComputeUnitChoice kComputeUnitChoices[] = {
    {"CPU", platform::MLComputeUnits::cpuOnly},
    {"CPU_ONLY", platform::MLComputeUnits::cpuOnly},
    {"CPU_AND_GPU", platform::MLComputeUnits::cpuAndGPU},
    {"ALL", platform::MLComputeUnits::all},
    {"CPU_AND_NE", platform::MLComputeUnits::cpuAndNeuralEngine},
};

// A hidden name beside the package, unique to this process and call.
std::string stagingName(const std::string& uncompiled) {
  static std::atomic<unsigned> counter{0};
  std::string name = ".";
  name.append(fs::path(uncompiled).stem().string()).append(".mlmodelc.partial-");
  name.append(std::to_string(::getpid())).append("-").append(std::to_string(counter++));
  return name;
}

// One optional asset of a model directory and how loading treats it.
struct OptionalAsset {
  const char* name;
  const char* computeUnitVariable;  // none: the manager's configuration unchanged
  const char* loadedLine;           // none: nothing logged
};

}  // namespace

platform::MLModelConfiguration StreamingNemotronMultilingualAsrManager::defaultModelConfiguration() {
  platform::MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

bool StreamingNemotronMultilingualAsrManager::encoderKeepsState(const std::shared_ptr<platform::MLModel>& encoder) {
  static constexpr platform::OperatingSystemVersion kStatefulEncoderVersion{15, 0, 0};
  return encoder && platform::ProcessInfo::processInfo().isOperatingSystemAtLeast(kStatefulEncoderVersion) &&
         !encoder->modelDescription().stateDescriptionsByName.empty();
}

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<platform::MLModelConfiguration> configuration)
    : lastToken_(static_cast<std::int32_t>(config_.blankIdx)),
      currentPromptId_(static_cast<std::int32_t>(config_.defaultPromptId)),
      mlConfiguration_(configuration ? *configuration : defaultModelConfiguration()) {}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// --- Settings ---

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
  Lock state(stateMutex_);
  partialCallback_ = std::move(callback);
}

void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& language) {
  Lock processing(processingMutex_);
  std::int32_t id = 0;
  {
    Lock state(stateMutex_);
    // Loaded configurations hold 32-bit prompt ids only.
    id = static_cast<std::int32_t>(config_.promptId(language));
    currentPromptId_ = id;
    currentLanguageCode_ = language;
  }
  std::string line = "Prompt id set to ";
  line.append(std::to_string(id)).append(" for language ").append(language.value_or("auto"));
  logger_.info(line);
  seedLoggingFailure();
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
  Lock processing(processingMutex_);
  {
    Lock state(stateMutex_);
    useForcedPrefix_ = enabled;
  }
  logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
  if (enabled) seedLoggingFailure();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
  Lock state(stateMutex_);
  return useForcedPrefix_;
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
  Lock processing(processingMutex_);
  applyForcedPrefixLocked();
}

void StreamingNemotronMultilingualAsrManager::seedLoggingFailure() {
  try {
    applyForcedPrefixLocked();
  } catch (const std::exception& error) {
    logger_.error("Forced prefix seeding failed: " + localizedDescriptionOf(error));
  }
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixLocked() {
  std::string code;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  ModelPtr decoder;
  ArrayPtr hidden, cell;
  {
    Lock state(stateMutex_);
    if (!useForcedPrefix_ || !currentLanguageCode_ || !tokenizer_ || !decoder_ || !hState_ || !cState_) return;
    code = *currentLanguageCode_;
    tokenizer = tokenizer_;
    decoder = decoder_;
    hidden = hState_;
    cell = cState_;
  }
  const std::optional<std::int64_t> tag = tokenizer->langTagTokenId(code);
  if (!tag) {
    logger_.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
    return;
  }
  // Tag ids come from the checked metadata only in range; a tokenizer of another file may hold
  // larger ones, which no decoder input can carry.
  if (*tag < std::numeric_limits<std::int32_t>::min() || *tag > std::numeric_limits<std::int32_t>::max()) {
    logger_.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
    return;
  }
  const auto tagId = static_cast<std::int32_t>(*tag);
  const platform::MLDictionaryFeatureProvider input({{"token", MLFeatureValue(int32Array({1, 1}, tagId))},
                                                     {"token_length", MLFeatureValue(int32Array({1}, 1))},
                                                     {"h_in", MLFeatureValue(hidden)},
                                                     {"c_in", MLFeatureValue(cell)}});
  const auto output = decoder->predictionAsync(input, platform::MLPredictionOptions());
  auto nextHidden = multiArrayFeature(*output, "h_out");
  auto nextCell = multiArrayFeature(*output, "c_out");
  if (!nextHidden || !nextCell) {
    logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
    return;
  }
  {
    Lock state(stateMutex_);
    hState_ = std::move(nextHidden);
    cState_ = std::move(nextCell);
    lastToken_ = tagId;
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = code;
  }
  logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(tagId) + " for " + code);
}

void StreamingNemotronMultilingualAsrManager::setPromptId(std::int32_t id) {
  Lock state(stateMutex_);
  currentPromptId_ = id;
}

std::int32_t StreamingNemotronMultilingualAsrManager::promptId() const {
  Lock state(stateMutex_);
  return currentPromptId_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
  Lock state(stateMutex_);
  return firstDetectedLanguage_;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
  Lock state(stateMutex_);
  return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool enabled) {
  Lock state(stateMutex_);
  appendTerminalPunctuation_ = enabled;
}

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
  Lock state(stateMutex_);
  return config_;
}

platform::MLModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
  Lock state(stateMutex_);
  return mlConfiguration_;
}

// --- Statistics ---

std::uint64_t StreamingNemotronMultilingualAsrManager::prepNanos() const {
  Lock state(stateMutex_);
  return prepNanos_;
}
std::uint64_t StreamingNemotronMultilingualAsrManager::encNanos() const {
  Lock state(stateMutex_);
  return encNanos_;
}
std::uint64_t StreamingNemotronMultilingualAsrManager::decNanos() const {
  Lock state(stateMutex_);
  return decNanos_;
}
std::int64_t StreamingNemotronMultilingualAsrManager::chunkCount() const {
  Lock state(stateMutex_);
  return chunkCount_;
}
std::int64_t StreamingNemotronMultilingualAsrManager::vadSkipCount() const {
  Lock state(stateMutex_);
  return vadSkipCount_;
}
std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsTotal() const {
  Lock state(stateMutex_);
  return specWindowsTotal_;
}
std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsAllBlank() const {
  Lock state(stateMutex_);
  return specWindowsAllBlank_;
}
std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsHitNonBlank() const {
  Lock state(stateMutex_);
  return specWindowsHitNonBlank_;
}
std::int64_t StreamingNemotronMultilingualAsrManager::detectedBlankSpanCount() const {
  Lock state(stateMutex_);
  return detectedBlankSpanCount_;
}
std::int64_t StreamingNemotronMultilingualAsrManager::blankRescueCount() const {
  Lock state(stateMutex_);
  return blankRescueCount_;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
  Lock state(stateMutex_);
  return DecodeStats{lastFinishTokenCount_, lastFinishDetectedLanguage_, lastFinishProcessedChunks_};
}

// --- Reset and clean-up ---

void StreamingNemotronMultilingualAsrManager::resetStates() {
  {
    Lock state(stateMutex_);
    lastDeliveredPartialText_.reset();
  }
  resetStatesForRescue();
  resetRescueState();
}

void StreamingNemotronMultilingualAsrManager::resetStatesForRescue() {
  const NemotronMultilingualStreamingConfig config = config_;
  const ModelPtr encoder = encoder_;
  EncoderCacheManager::Caches caches = EncoderCacheManager::createInitialCaches(EncoderCacheManager::CacheConfig(
      intShape(config.cacheChannelShape), intShape(config.cacheTimeShape), {1}));
  {
    Lock state(stateMutex_);
    cacheChannel_ = caches.channel;
    cacheTime_ = caches.time;
    cacheLen_ = caches.len;
  }
  // A state of an earlier, stateful encoder must never follow a stateless one.
  std::shared_ptr<platform::MLState> encoderState = encoderKeepsState(encoder) ? encoder->makeState() : nullptr;
  const std::vector<int> stateShape{static_cast<int>(config.decoderLayers), 1, static_cast<int>(config.decoderHidden)};
  Lock state(stateMutex_);
  encoderState_ = std::move(encoderState);
  static_cast<std::int32_t*>(cacheLen_->dataPointer())[0] = 1;
  melCache_.reset();
  prefetchedEncoded_.reset();
  prefetchedEncoderProj_.reset();
  hState_ = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
  cState_ = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
  lastToken_ = static_cast<std::int32_t>(config.blankIdx);
}

void StreamingNemotronMultilingualAsrManager::resetRescueState() {
  Lock state(stateMutex_);
  rescueFrameCursor_ = 0;
  rescueSpanOpen_ = false;
  rescueSpanStartFrame_ = 0;
  rescueSpanLastSpeechFrame_ = 0;
  rescueSpanSpeechWindows_ = 0;
  rescueSpanPreRollFrames_ = 0;
  rescueSilentWindowRun_ = 0;
  rescueSpanAudio_.clear();
  rescueSpanOverflowed_ = false;
  rescuePreRollTail_.clear();
  inBlankRescue_ = false;
  detectedBlankSpanCount_ = 0;
  blankRescueCount_ = 0;
}

void StreamingNemotronMultilingualAsrManager::reset() {
  Lock processing(processingMutex_);
  resetLocked();
}

// --- Audio intake and finishing ---

namespace {

constexpr std::size_t kCompactionChunks = 16;

bool endsWithTerminalMark(const std::string& text) {
  static const char* const marks[] = {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"};
  for (const char* mark : marks) {
    const std::string_view m(mark);
    if (text.size() >= m.size() && text.compare(text.size() - m.size(), m.size(), m) == 0) return true;
  }
  return false;
}

}  // namespace

bool StreamingNemotronMultilingualAsrManager::isReady() const {
  return melExtractor_ && encoder_ &&
         (decoderJoint_ || decoderJointNoEncProj_ || decoderJointArgmax_ || (decoder_ && joint_));
}

void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::AVAudioPCMBuffer& buffer) {
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  Lock state(stateMutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::AVAudioPCMBuffer& audioBuffer) {
  return process(audioConverter_.resampleBuffer(audioBuffer));
}

std::string StreamingNemotronMultilingualAsrManager::process(const std::vector<float>& samples) {
  Lock processing(processingMutex_);
  {
    Lock state(stateMutex_);
    if (!isReady()) throw ASRError(ASRError::Kind::notInitialized);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  }
  processWaitingChunks();
  return {};
}

void StreamingNemotronMultilingualAsrManager::processWaitingChunks() {
  const auto chunkSize = static_cast<std::size_t>(config_.chunkSamples());
  if (chunkSize == 0) return;
  closePendingSpan();
  while (true) {
    std::vector<float> chunk;
    std::optional<std::vector<float>> next;
    {
      Lock state(stateMutex_);
      if (audioBuffer_.size() - audioBufferOffset_ < chunkSize) return;
      platform::Task::checkCancellation();
      const auto start = audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_);
      chunk.assign(start, start + static_cast<std::ptrdiff_t>(chunkSize));
      if (audioBuffer_.size() - (audioBufferOffset_ + chunkSize) >= chunkSize) {
        next.emplace(start + static_cast<std::ptrdiff_t>(chunkSize), start + static_cast<std::ptrdiff_t>(2 * chunkSize));
      }
    }
    bool completed = false;
    const auto advance = [&] {
      Lock state(stateMutex_);
      audioBufferOffset_ += chunkSize;
      if (audioBufferOffset_ > kCompactionChunks * chunkSize) {
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_));
        audioBufferOffset_ = 0;
      }
    };
    try {
      processChunkTracked(chunk, next, completed);
    } catch (...) {
      // A chunk that completed before its rescue failed is never decoded twice.
      if (completed) advance();
      throw;
    }
    advance();
  }
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
  Lock processing(processingMutex_);
  platform::Task::checkCancellation();
  {
    Lock state(stateMutex_);
    if (!isReady() || !tokenizer_) throw ASRError(ASRError::Kind::notInitialized);
  }
  processWaitingChunks();
  const auto chunkSize = static_cast<std::size_t>(config_.chunkSamples());
  std::vector<float> chunk;
  {
    Lock state(stateMutex_);
    if (audioBuffer_.size() > audioBufferOffset_) {
      audioBuffer_.resize(audioBufferOffset_ + chunkSize, 0.0f);
      chunk.assign(audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_), audioBuffer_.end());
    }
  }
  if (!chunk.empty()) {
    bool completed = false;
    const auto emptyBuffer = [&] {
      Lock state(stateMutex_);
      audioBuffer_.clear();
      audioBufferOffset_ = 0;
    };
    try {
      processChunkTracked(chunk, std::nullopt, completed);
    } catch (...) {
      if (completed) emptyBuffer();
      throw;
    }
    emptyBuffer();
  }
  if (blankRescueEnabled() && rescueRmsThreshold() > 0) {
    if (rescueSpanOpen_) closeSpanAndMaybeRescue();
    publishPartialTranscript(partialCallback(), true);
  }
  Lock state(stateMutex_);
  const NemotronMultilingualDecoded decoded = tokenizer_->decode(accumulatedTokenIds_);
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
  lastFinishTokenCount_ = static_cast<std::int64_t>(accumulatedTokenIds_.size());
  lastFinishDetectedLanguage_ = firstDetectedLanguage_;
  lastFinishProcessedChunks_ = processedChunks_;
  lastFinishTokenTimings_ = accumulatedTokenTimings_;
  accumulatedTokenIds_.clear();
  accumulatedTokenTimings_.clear();
  lastDeliveredPartialText_.reset();
  if (vocabularyBias_) vocabularyBias_->resetMatchState();
  if (appendTerminalPunctuation_) return tidyTerminalPunctuation(decoded.text, lastFinishDetectedLanguage_);
  return decoded.text;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
  std::string text = finish();
  Lock state(stateMutex_);
  return {std::move(text), lastFinishTokenTimings_};
}

std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
  Lock state(stateMutex_);
  if (!tokenizer_) return {};
  const NemotronMultilingualDecoded decoded = tokenizer_->decode(accumulatedTokenIds_);
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
  return decoded.text;
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
  Lock state(stateMutex_);
  return accumulatedTokenTimings_;
}

std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(const std::string& text,
                                                                            const std::optional<std::string>& language) {
  const std::string trimmed =
      platform::UnicodeText::trimmingCharacters(text, platform::UnicodeText::CharacterSet::whitespacesAndNewlines);
  if (trimmed.empty()) return text;
  const std::vector<std::string> characters = platform::UnicodeText::characters(trimmed);
  std::string result = platform::UnicodeText::uppercased(characters.front());
  result.append(trimmed, characters.front().size());
  if (endsWithTerminalMark(result)) return result;
  const bool ideographic = language && (language->rfind("zh", 0) == 0 || language->rfind("ja", 0) == 0);
  result.append(ideographic ? "\u3002" : ".");
  return result;
}

void StreamingNemotronMultilingualAsrManager::resetLocked() {
  {
    Lock state(stateMutex_);
    lastDeliveredPartialText_.reset();
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
    audioBufferOffset_ = 0;
    firstDetectedLanguage_.reset();
    if (vocabularyBias_) vocabularyBias_->resetMatchState();
  }
  try {
    resetStates();
  } catch (const std::exception& error) {
    logger_.error("Failed to reset states: " + localizedDescriptionOf(error));
  }
  seedLoggingFailure();
}

void StreamingNemotronMultilingualAsrManager::releaseModelsLocked() {
  encoder_.reset();
  decoder_.reset();
  joint_.reset();
  decoderJoint_.reset();
  decoderJointArgmax_.reset();
  decoderJointNoEncProj_.reset();
  jointNoEncProjBatched_.reset();
  encoderPredictionOptions_.reset();
  decoderPredictionOptions_.reset();
  jointPredictionOptions_.reset();
  decoderJointPredictionOptions_.reset();
  decoderJointArgmaxPredictionOptions_.reset();
  decoderJointNoEncProjPredictionOptions_.reset();
  jointNoEncProjBatchedPredictionOptions_.reset();
  tokenizer_.reset();
  encoderState_.reset();
}

void StreamingNemotronMultilingualAsrManager::cleanup() noexcept {
  Lock processing(processingMutex_);
  resetLocked();
  {
    Lock state(stateMutex_);
    releaseModelsLocked();
    melExtractor_.reset();
    prefetchMelExtractor_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    encoderStepBuf_.reset();
    encoderProjStepBuf_.reset();
    encProjBatchReusable_.reset();
    tokenInputBuf_.reset();
    tokenLenBuf_.reset();
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
  }
  logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

// --- Model files ---

fs::path StreamingNemotronMultilingualAsrManager::locateModelBundle(const fs::path& directory,
                                                                    const std::string& compiled,
                                                                    const std::string& uncompiled) {
  const fs::path compiledURL = directory / compiled;
  if (platform::FileManager::fileExists(compiledURL)) return compiledURL;
  const fs::path packageURL = directory / uncompiled;
  if (!platform::FileManager::fileExists(packageURL)) {
    std::string message = "Could not find ";
    message.append(compiled).append(" or ").append(uncompiled).append(" in ").append(directory.string());
    throw ASRError::processingFailed(message);
  }
  const fs::path cacheURL = directory / fs::path(uncompiled).replace_extension(".mlmodelc");
  if (platform::FileManager::fileExists(cacheURL)) return cacheURL;
  logger_.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
  const fs::path temporary = platform::MLModel::compileModelAsync(packageURL);
  // The copy goes into place by one rename that never replaces: a copy another load put there
  // meanwhile may be in use. It is first moved to a private name beside the package, because a
  // move across file systems copies and would otherwise be seen half done.
  fs::path own = temporary;
  try {
    const fs::path staging = directory / stagingName(uncompiled);
    platform::FileManager::moveItem(temporary, staging);
    own = staging;
    ModelPackageLoader::removeCompiledCopy(temporary);  // the compiler's emptied scratch folder
    platform::FileManager::moveItem(staging, cacheURL);
    return cacheURL;
  } catch (const platform::FileError& error) {
    if (platform::FileManager::fileExists(cacheURL)) {
      ModelPackageLoader::removeCompiledCopy(own);
      return cacheURL;
    }
    logger_.warning("Could not cache compiled model next to .mlpackage (" + error.errorDescription() +
                    "); using temp path.");
    return own;
  }
}

platform::MLModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(
    const std::string& name, const platform::MLModelConfiguration& base, const AppLogger& logger) {
  const std::optional<std::string> value = platform::environmentValue(name);
  if (!value) return base;
  const std::string upper = platform::UnicodeText::uppercased(*value);
  for (const ComputeUnitChoice& choice : kComputeUnitChoices) {
    if (upper != choice.value) continue;
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = choice.units;
    std::string line = name;
    line.append("=").append(upper).append(" \u2192 MLComputeUnits.");
    line.append(std::to_string(static_cast<int>(choice.units)));
    logger.info(line);
    return configuration;
  }
  logger.warning("Unknown value for " + name + ": " + upper + "; ignoring");
  return base;
}

std::shared_ptr<platform::MLPredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const ModelPtr& model) {
  if (!model) return nullptr;
  std::map<std::string, std::shared_ptr<MLMultiArray>> backings;
  for (const auto& [name, description] : model->modelDescription().outputDescriptionsByName) {
    if (loopbackOutputNames().count(name) > 0 || !description.multiArrayConstraint) continue;
    const std::vector<int>& shape = description.multiArrayConstraint->shape;
    if (std::any_of(shape.begin(), shape.end(), [](int dimension) { return dimension < 1; })) continue;
    try {
      backings[name] = MLMultiArray::make(shape, description.multiArrayConstraint->dataType);
    } catch (const std::exception&) {
      // An output that cannot be backed is allocated by each prediction instead.
    }
  }
  if (backings.empty()) return nullptr;
  auto options = std::make_shared<platform::MLPredictionOptions>();
  options->outputBackings = std::move(backings);
  return options;
}

// --- Loading ---

StreamingNemotronMultilingualAsrManager::ModelPtr StreamingNemotronMultilingualAsrManager::loadBundle(
    const fs::path& directory, const std::string& name, const platform::MLModelConfiguration& configuration) {
  const fs::path compiledURL = directory / (name + ".mlmodelc");
  const fs::path url = locateModelBundle(directory, name + ".mlmodelc", name + ".mlpackage");
  if (url == compiledURL) return platform::MLModel::load(url, configuration);
  // A copy that could not be kept beside its package would otherwise pile up at every load;
  // the loaded model keeps what it needs mapped.
  return ModelPackageLoader::loadCompiled(url, configuration);
}

void StreamingNemotronMultilingualAsrManager::loadOptionalAssets(const fs::path& directory) {
  static const OptionalAsset kAssets[] = {
      {"decoder", "SONARELLE_DECODER_CU", nullptr},
      {"joint", "SONARELLE_JOINT_CU", nullptr},
      {"decoder_joint_argmax", "SONARELLE_DECODERJOINT_CU",
       "Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path"},
      {"decoder_joint_noencproj", nullptr, "Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path"},
      {"decoder_joint", nullptr, "Loaded decoder_joint \u2014 using merged inner-loop path"},
      {"joint_noencproj_batched", "SONARELLE_JOINT_BATCHED_CU",
       "Loaded joint_noencproj_batched \u2014 smart speculative-blank path available"},
  };
  const std::map<std::string, ModelPtr*> fields{{"decoder", &decoder_},
                                                {"joint", &joint_},
                                                {"decoder_joint_argmax", &decoderJointArgmax_},
                                                {"decoder_joint_noencproj", &decoderJointNoEncProj_},
                                                {"decoder_joint", &decoderJoint_},
                                                {"joint_noencproj_batched", &jointNoEncProjBatched_}};
  for (const OptionalAsset& asset : kAssets) {
    const std::string name = asset.name;
    if (name == "decoder_joint_noencproj" && decoderJointArgmax_) continue;
    if (name == "decoder_joint" && (decoderJointArgmax_ || decoderJointNoEncProj_)) continue;
    if (!platform::FileManager::fileExists(directory / (name + ".mlmodelc")) &&
        !platform::FileManager::fileExists(directory / (name + ".mlpackage"))) {
      continue;
    }
    const platform::MLModelConfiguration configuration =
        asset.computeUnitVariable ? computeUnitOverride(asset.computeUnitVariable, mlConfiguration_, logger_)
                                  : mlConfiguration_;
    ModelPtr model = loadBundle(directory, name, configuration);
    {
      Lock state(stateMutex_);
      *fields.at(name) = std::move(model);
    }
    if (asset.loadedLine) logger_.info(asset.loadedLine);
  }
}

std::optional<int> StreamingNemotronMultilingualAsrManager::batchedJointKOf(const platform::MLModel& model) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  const auto found = inputs.find("encoder_proj");
  if (found == inputs.end() || !found->second.multiArrayConstraint) return std::nullopt;
  const std::vector<int>& shape = found->second.multiArrayConstraint->shape;
  if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
  return shape[1];
}

void StreamingNemotronMultilingualAsrManager::readBatchedJointK() {
  if (!jointNoEncProjBatched_) return;
  const std::optional<int> k = batchedJointKOf(*jointNoEncProjBatched_);
  if (!k) return;
  {
    Lock state(stateMutex_);
    jointNoEncProjBatchedK_ = *k;
  }
  logger_.info("Smart-spec K = " + std::to_string(*k) + " (from joint_noencproj_batched encoder_proj input shape)");
}

void StreamingNemotronMultilingualAsrManager::makeModelPredictionOptions() {
  OptionsPtr options[] = {makePredictionOptions(encoder_),
                          makePredictionOptions(decoder_),
                          makePredictionOptions(joint_),
                          makePredictionOptions(decoderJoint_),
                          makePredictionOptions(decoderJointArgmax_),
                          makePredictionOptions(decoderJointNoEncProj_),
                          makePredictionOptions(jointNoEncProjBatched_)};
  {
    Lock state(stateMutex_);
    encoderPredictionOptions_ = std::move(options[0]);
    decoderPredictionOptions_ = std::move(options[1]);
    jointPredictionOptions_ = std::move(options[2]);
    decoderJointPredictionOptions_ = std::move(options[3]);
    decoderJointArgmaxPredictionOptions_ = std::move(options[4]);
    decoderJointNoEncProjPredictionOptions_ = std::move(options[5]);
    jointNoEncProjBatchedPredictionOptions_ = std::move(options[6]);
  }
}

void StreamingNemotronMultilingualAsrManager::makeStepBuffers() {
  const auto attempt = [](const std::function<ArrayPtr()>& make) -> ArrayPtr {
    try {
      return make();
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  const int encoderDim = static_cast<int>(config_.encoderDim);
  ArrayPtr encoderStep =
      attempt([&] { return MLMultiArray::make({1, encoderDim, 1}, MLMultiArrayDataType::float32); });
  ArrayPtr projectionStep =
      attempt([] { return MLMultiArray::make({1, 1, kProjectionWidth}, MLMultiArrayDataType::float32); });
  ArrayPtr tokenInput = attempt([] { return MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32); });
  ArrayPtr tokenLength = attempt([] { return int32Array({1}, 1); });
  Lock state(stateMutex_);
  encoderStepBuf_ = std::move(encoderStep);
  encoderProjStepBuf_ = std::move(projectionStep);
  if (tokenInput) tokenInputBuf_ = std::move(tokenInput);
  if (tokenLength) tokenLenBuf_ = std::move(tokenLength);
}

void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& directory) {
  Lock processing(processingMutex_);
  logger_.info("Loading Nemotron multilingual CoreML models from " + directory.string() + "...");
  const fs::path metadata = directory / "metadata.json";
  if (!platform::FileManager::fileExists(metadata)) {
    throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                     ". The multilingual variant requires it for prompt_dictionary and "
                                     "lang_tag_token_ids.");
  }
  const NemotronMultilingualStreamingConfig config = NemotronMultilingualStreamingConfig::fromMetadataFile(metadata);
  config.checkUsable();

  {
    // Models of two directories never decode together.
    Lock state(stateMutex_);
    releaseModelsLocked();
    vocabularyBias_.reset();  // spelled in the old tokenizer's pieces; rebuilt once the new one is in
    modelDirectory_ = directory;
    config_ = config;
    lastToken_ = static_cast<std::int32_t>(config.blankIdx);
    currentPromptId_ = static_cast<std::int32_t>(config.defaultPromptId);
  }
  logger_.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
               std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) + " prompts, default=" +
               std::to_string(config.defaultPromptId));

  auto melExtractor = NemotronMelExtractor::make(static_cast<int>(config.melFeatures));
  auto prefetchMelExtractor = NemotronMelExtractor::make(static_cast<int>(config.melFeatures));
  {
    Lock state(stateMutex_);
    melExtractor_ = std::move(melExtractor);
    prefetchMelExtractor_ = std::move(prefetchMelExtractor);
  }

  ModelPtr encoder =
      loadBundle(directory, "encoder", computeUnitOverride("SONARELLE_ENCODER_CU", mlConfiguration_, logger_));
  const bool stateful = encoderKeepsState(encoder);
  std::shared_ptr<platform::MLState> encoderState = stateful ? encoder->makeState() : nullptr;
  {
    Lock state(stateMutex_);
    encoder_ = encoder;
    encoderState_ = std::move(encoderState);
  }
  if (stateful) logger_.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");

  loadOptionalAssets(directory);

  readBatchedJointK();

  const std::optional<std::string> smartSpeculative = platform::environmentValue("SONARELLE_ENABLE_SMART_SPECULATIVE");
  const std::string lowered = smartSpeculative ? platform::UnicodeText::lowercased(*smartSpeculative) : "";
  if (smartSpeculative && (lowered == "0" || lowered == "false" || lowered == "no")) {
    logger_.info("Smart-spec: explicitly disabled via SONARELLE_ENABLE_SMART_SPECULATIVE=" + *smartSpeculative);
  } else if (!jointNoEncProjBatched_) {
    const std::string line = "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to "
                             "legacy inner loop";
    if (smartSpeculative) {
      logger_.warning(line);
    } else {
      logger_.info(line);
    }
  } else {
    logger_.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(jointNoEncProjBatchedK_) + ")");
  }

  auto tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json",
                                                                          config.langTagTokenIds);
  {
    Lock state(stateMutex_);
    tokenizer_ = std::move(tokenizer);
  }
  rebuildVocabularyBias();
  resetStates();

  makeModelPredictionOptions();
  makeStepBuffers();

  warmupModels();
  logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
}

// --- Warm-up ---

void StreamingNemotronMultilingualAsrManager::warmupModels() {
  ModelPtr encoder, decoderJointArgmax, decoderJoint, decoder, joint, batched;
  ArrayPtr cacheChannel, cacheTime, cacheLen, hidden, cell;
  OptionsPtr batchedOptions;
  std::int32_t prompt = 0;
  int k = kDefaultBatchedJointK;
  NemotronMultilingualStreamingConfig config;
  {
    Lock state(stateMutex_);
    encoder = encoder_;
    decoderJointArgmax = decoderJointArgmax_;
    decoderJoint = decoderJoint_;
    decoder = decoder_;
    joint = joint_;
    batched = jointNoEncProjBatched_;
    cacheChannel = cacheChannel_;
    cacheTime = cacheTime_;
    cacheLen = cacheLen_;
    hidden = hState_;
    cell = cState_;
    batchedOptions = jointNoEncProjBatchedPredictionOptions_;
    prompt = currentPromptId_;
    k = jointNoEncProjBatchedK_;
    config = config_;
  }
  if (!encoder || !cacheChannel || !cacheTime || !cacheLen || !hidden || !cell) return;
  // Outputs and failures are thrown away: warming can never make loading fail.
  const auto quietly = [](const std::function<void()>& body) {
    try {
      body();
    } catch (const std::exception&) {
    }
  };
  quietly([&] {
    const platform::MLDictionaryFeatureProvider input(
        {{"mel", MLFeatureValue(zeros({1, static_cast<int>(config.melFeatures), static_cast<int>(config.totalMelFrames)}))},
         {"mel_length", MLFeatureValue(int32Array({1}, static_cast<std::int32_t>(config.totalMelFrames)))},
         {"cache_channel", MLFeatureValue(cacheChannel)},
         {"cache_time", MLFeatureValue(cacheTime)},
         {"cache_len", MLFeatureValue(cacheLen)},
         {"prompt_id", MLFeatureValue(int32Array({1}, prompt))}});
    (void)encoder->prediction(input, platform::MLPredictionOptions());
  });

  ArrayPtr token, tokenLength, encoderFrame;
  try {
    token = int32Array({1, 1}, static_cast<std::int32_t>(config.blankIdx));
    tokenLength = int32Array({1}, 1);
    encoderFrame = zeros({1, static_cast<int>(config.encoderDim), 1});
  } catch (const std::exception&) {
    return;
  }
  const std::map<std::string, MLFeatureValue> decoderInputs{{"token", MLFeatureValue(token)},
                                                            {"token_length", MLFeatureValue(tokenLength)},
                                                            {"h_in", MLFeatureValue(hidden)},
                                                            {"c_in", MLFeatureValue(cell)}};
  if (const ModelPtr fused = decoderJointArgmax ? decoderJointArgmax : decoderJoint) {
    quietly([&] {
      std::map<std::string, MLFeatureValue> inputs = decoderInputs;
      inputs.emplace("encoder", MLFeatureValue(encoderFrame));
      (void)fused->prediction(platform::MLDictionaryFeatureProvider(std::move(inputs)), platform::MLPredictionOptions());
    });
  } else if (decoder && joint) {
    quietly([&] {
      (void)decoder->prediction(platform::MLDictionaryFeatureProvider(decoderInputs), platform::MLPredictionOptions());
    });
    quietly([&] {
      const platform::MLDictionaryFeatureProvider input(
          {{"encoder", MLFeatureValue(encoderFrame)}, {"decoder", MLFeatureValue(zeros({1, kProjectionWidth, 1}))}});
      (void)joint->prediction(input, platform::MLPredictionOptions());
    });
  }
  if (batched) {
    quietly([&] {
      const platform::MLDictionaryFeatureProvider input({{"encoder_proj", MLFeatureValue(zeros({1, k, kProjectionWidth}))},
                                                         {"decoder", MLFeatureValue(zeros({1, kProjectionWidth, 1}))}});
      (void)batched->prediction(input, batchedOptions ? *batchedOptions : platform::MLPredictionOptions());
    });
  }
  logger_.info("Model warm-up complete");
}

}  // namespace sonarelle
