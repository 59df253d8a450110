/*
 * Cuts buffered 16 kHz audio into overlapping or adjoining windows, turns each into mel features,
 * runs the encoder with the caches of the previous window, and appends the tokens RnntDecoder
 * finds to a running transcript. processingMutex_ lets one load, chunk run, finish or reset
 * proceed at a time, while stateMutex_ guards the fields for short moments. Where both are needed,
 * processingMutex_ is taken first. Adding audio needs stateMutex_ alone, so it can arrive while a
 * chunk is in the models.
 */
#include "ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/Streaming/EncoderCacheManager.h"
#include "Concurrency/Task.h"
#include "Foundation/Data.h"
#include "Foundation/Directories.h"
#include "Foundation/Environment.h"
#include "Foundation/FileManager.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelOperations.h"

namespace sonarelle {

namespace {

using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr const char* kFusedFile = "decoder_joint_decision_fused.mlmodelc";
constexpr int kMelBands = 128;

// These shapes size the zero caches that resetStates() makes. The caches are fed to the encoder as
// inputs, so the shapes must fit the model being loaded.
EncoderCacheManager::CacheConfig cacheConfig() {
  return EncoderCacheManager::CacheConfig({17, 1, 70, 512}, {17, 1, 512, 8}, {1});
}

}  // namespace

// Loads no models: processing a chunk before loadModels() has succeeded throws notInitialized.
StreamingEouAsrManager::StreamingEouAsrManager(platform::MLModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, int eouDebounceMs,
                                               bool debugFeatures)
    : audioConverter_(16000),
      chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      melProcessor_(16000, kMelBands, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                    AudioMelSpectrogram::LogFloorMode::additive, false),
      configuration_(std::move(configuration)),
      eouDebounceMs_(eouDebounceMs) {
  logger_.info("Initialized with chunk size: " + std::to_string(chunkSize_.durationMs()) +
               "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

std::string StreamingEouAsrManager::displayName() const {
  return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

std::filesystem::path StreamingEouAsrManager::defaultCacheDirectory() {
  return platform::applicationSupportDirectory() / "Sonarelle" / "Models" / "parakeet-eou-streaming";
}

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingEouAsrManager::loadModels(const std::optional<std::filesystem::path>& baseFolder,
                                        const std::optional<platform::MLModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
  // The new configuration is stored first because the folder overload reads it back through
  // configuration(). The lock ends with this block, before that overload takes the same mutex.
  if (configuration) {
    Lock state(stateMutex_);
    configuration_ = *configuration;
  }
  const std::filesystem::path base = baseFolder ? *baseFolder : defaultCacheDirectory();
  const Repo repo = chunkSize_.repo();
  ModelHub::loadWithRecovery(repo, base, ModelNames::ParakeetEOU::requiredModels(), std::nullopt,
                             DownloadConfig::default_(), progressHandler,
                             [&] { loadModels(base / std::string(repo.folderName())); });
}

void StreamingEouAsrManager::loadModels(const std::filesystem::path& folder) {
  // Held for the whole load, so no chunk can run while the models are being exchanged.
  Lock processing(processingMutex_);
  logger_.info("Loading CoreML models from " + folder.string() + "...");
  const platform::MLModelConfiguration modelConfiguration = configuration();
  const auto loadInto = [&](std::string_view file, std::shared_ptr<platform::MLModel>& slot) {
    // The slow load runs without stateMutex_, which is taken just to store the pointer, so getters
    // and appendAudio() need not wait for it.
    auto model = platform::MLModel::load(folder / std::string(file), modelConfiguration);
    Lock state(stateMutex_);
    slot = model;
    return model;
  };
  const auto encoder = loadInto(ModelNames::ParakeetEOU::encoderFile, streamingEncoder_);
  const auto decoder = loadInto(ModelNames::ParakeetEOU::decoderFile, decoder_);
  const auto joint = loadInto(ModelNames::ParakeetEOU::jointFile, joint_);
  auto tokenizer = std::make_shared<const Tokenizer>(folder / std::string(ModelNames::ParakeetEOU::vocab));
  {
    Lock state(stateMutex_);
    tokenizer_ = tokenizer;
  }
  std::shared_ptr<platform::MLModel> fused;
  // The fused model is used only when the variable is exactly "1". A missing file leaves `fused`
  // null, which makes RnntDecoder use the two separate models, but a file that exists and fails to
  // load makes the whole call throw.
  if (platform::environmentValue("SONEL_EOU_FUSED") == std::string("1")) {
    const std::filesystem::path fusedPath = folder / kFusedFile;
    if (platform::FileManager::fileExists(fusedPath)) {
      fused = platform::MLModel::load(fusedPath, modelConfiguration);
      logger_.info("SONEL_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
    } else {
      logger_.warning(std::string("SONEL_EOU_FUSED=1 set but ") + kFusedFile + " not found in " +
                      folder.string() + "; using reference decoder+joint path");
    }
  }
  auto rnnt = std::make_shared<RnntDecoder>(decoder, joint, fused);
  // The new decoder starts from zero state, so the encoder caches are zeroed with it, and audio
  // buffered before this point is dropped. The lock is still held here, as resetStates() needs.
  Lock state(stateMutex_);
  rnntDecoder_ = std::move(rnnt);
  resetStates();
  audio_.clear();
  logger_.info("Models loaded successfully.");
}

// Takes no lock itself: the caller must hold stateMutex_. The pre-encode cache depends on the
// chunk size, [1, 128, 9] for ms320 and [1, 128, 16] for the others.
void StreamingEouAsrManager::resetStates() {
  preCache_ = EncoderCacheManager::createZeroArray({1, kMelBands, chunkSize_.preCacheSize()},
                                                   MLMultiArrayDataType::float32);
  EncoderCacheManager::Caches caches = EncoderCacheManager::createInitialCaches(cacheConfig());
  cacheLastChannel_ = std::move(caches.channel);
  cacheLastTime_ = std::move(caches.time);
  cacheLastChannelLen_ = std::move(caches.len);
}

void StreamingEouAsrManager::appendAudio(const platform::AVAudioPCMBuffer& buffer) {
  // Resampling is done before the lock is taken, so the conversion does not hold up readers of the
  // state.
  std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  Lock state(stateMutex_);
  audio_.append(samples);
}

// The returned string is always empty; text comes through the callbacks, getPartialTranscript() or
// finish(). The audio is queued before processingMutex_ is awaited, so it is kept even while
// another call is processing.
std::string StreamingEouAsrManager::process(const platform::AVAudioPCMBuffer& buffer) {
  appendAudio(buffer);
  Lock processing(processingMutex_);
  processWholeChunks();
  return {};
}

void StreamingEouAsrManager::processBufferedAudio() {
  Lock processing(processingMutex_);
  processWholeChunks();
}

void StreamingEouAsrManager::injectSilence(double seconds) {
  // The isfinite test is needed for NaN, which compares false with both bounds and would otherwise
  // reach the integer conversion below.
  if (!std::isfinite(seconds) || seconds < 0) {
    throw ASRError::processingFailed("Silence must last a finite, non-negative time");
  }
  // Pauses worth bridging last seconds; anything near the bound would be a buffer of gigabytes.
  constexpr double kMaxInjectedSilenceSeconds = 600;
  if (seconds > kMaxInjectedSilenceSeconds) {
    throw ASRError::processingFailed("Silence must last at most 600 s at a time");
  }
  // A fraction of a sample is dropped: 0.5 s gives 8000 samples, and 0.00005 s gives none.
  const auto count = static_cast<std::size_t>(std::floor(seconds * 16000));
  Lock state(stateMutex_);
  audio_.appendSilence(count);
}

// The caller must hold processingMutex_. Each round reads a full window but drops only the
// advance: 20,000 buffered samples under ms320 give two chunks, leaving 14,880 and then 9,760
// samples, too few for a third.
void StreamingEouAsrManager::processWholeChunks() {
  const auto chunkLength = static_cast<std::size_t>(chunkSize_.chunkSamples());
  const auto shift = static_cast<std::size_t>(chunkSize_.shiftSamples());
  while (true) {
    // Cancellation is noticed between chunks, never inside one, so a cancelled call leaves whole
    // chunks behind it.
    platform::Task::checkCancellation();
    std::optional<std::vector<float>> chunk;
    {
      Lock state(stateMutex_);
      chunk = audio_.firstChunk(chunkLength);
      if (!chunk) return;
    }
    processChunkAndDecode(*chunk);
    Lock state(stateMutex_);
    // The samples are dropped only after the chunk succeeded, so a chunk that throws stays at the
    // front for the next call. Audio appended in the meantime is not disturbed, as the drop is
    // counted from the front.
    audio_.drop(shift);
  }
}

// Works in three phases: copy the shared pointers under stateMutex_, run the models without it,
// then store all results under it again. The caller must hold processingMutex_ throughout, or
// another chunk could start from the same caches.
void StreamingEouAsrManager::processChunkAndDecode(const std::vector<float>& chunk) {
  std::shared_ptr<platform::MLModel> encoder;
  std::shared_ptr<RnntDecoder> rnnt;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::map<std::string, MLFeatureValue> inputs;
  int baseFrame = 0;
  {
    Lock state(stateMutex_);
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ ||
        !cacheLastChannelLen_ || !rnntDecoder_) {
      throw ASRError(ASRError::Kind::notInitialized);
    }
    encoder = streamingEncoder_;
    rnnt = rnntDecoder_;
    tokenizer = tokenizer_;
    // The decoder counts frames from the start of each chunk, so this offset makes them global:
    // under ms320 the chunk after three finished ones starts at frame 12.
    baseFrame = processedChunks_ * chunkSize_.validOutputLen();
    inputs = {{"pre_cache", MLFeatureValue(preCache_)},
              {"cache_last_channel", MLFeatureValue(cacheLastChannel_)},
              {"cache_last_time", MLFeatureValue(cacheLastTime_)},
              {"cache_last_channel_len", MLFeatureValue(cacheLastChannelLen_)}};
  }
  const AudioMelSpectrogram::FlatResult mel = melProcessor_.computeFlat(chunk, 0.0f);
  auto signal = MLMultiArray::make({1, kMelBands, mel.numFrames}, MLMultiArrayDataType::float32);
  // copy_n below reads 128 values per frame without checking, so a shorter mel vector must be
  // refused here.
  if (mel.mel.size() < static_cast<std::size_t>(signal->count())) {
    throw ASRError::processingFailed("Mel features shorter than their frame count");
  }
  std::copy_n(mel.mel.begin(), signal->count(), static_cast<float*>(signal->dataPointer()));
  auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(length->dataPointer())[0] = mel.melLength;
  inputs.emplace("audio_signal", MLFeatureValue(signal));
  inputs.emplace("audio_length", MLFeatureValue(length));

  const auto output = encoder->prediction(platform::MLDictionaryFeatureProvider(std::move(inputs)));
  // Looks up the outputs without storing them, so the caches still belong to the previous chunk if
  // anything below throws.
  const auto staged = [&](const char* name) { return multiArrayFeature(*output, name); };
  const auto newPreCache = staged("new_pre_cache");
  const auto newChannel = staged("new_cache_last_channel");
  const auto newTime = staged("new_cache_last_time");
  const auto newLength = staged("new_cache_last_channel_len");
  const auto encoded = staged("encoded_output");
  // Only the encoded frames are indispensable; a cache output that is absent leaves the earlier
  // cache in use.
  if (!encoded) throw ASRError::processingFailed("Missing encoder output");
  // The decoder restores its own state when it throws; nothing else has changed yet.
  const RnntDecoder::DecodeResult result =
      rnnt->decodeWithEOU(*encoded, 0, 0, chunkSize_.validOutputLen());

  // Callbacks and their texts are copied under the lock and called after it is released, so a
  // callback can use the getters without blocking on stateMutex_. The caller's processingMutex_ is
  // still held while they run.
  std::optional<std::string> partialText;
  std::optional<std::string> eouText;
  Callback partial;
  Callback eou;
  {
    Lock state(stateMutex_);
    if (newPreCache) preCache_ = newPreCache;
    if (newChannel) cacheLastChannel_ = newChannel;
    if (newTime) cacheLastTime_ = newTime;
    if (newLength) cacheLastChannelLen_ = newLength;
    if (debugFeatures_) {
      debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());
    }
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
    if (tokenizer && !result.tokenIds.empty()) {
      for (const int id : result.tokenIds) {
        const std::optional<std::string> piece = tokenizer->rawToken(id);
        // An id the tokenizer does not know gets a placeholder such as "<id:1030>", so the strings
        // stay aligned with the ids.
        accumulatedRawTokenStrings_.push_back(piece ? *piece : "<id:" + std::to_string(id) + ">");
      }
    }
    // The advance is shared out over the frames decoded per chunk: ms320 gives 5120 * 1000 / (4 *
    // 16000) = 80 ms, and ms160 gives 1280 * 1000 / (2 * 16000) = 40 ms.
    const int frameDurationMs = static_cast<int>(std::lround(
        static_cast<float>(chunkSize_.shiftSamples() * 1000) /
        static_cast<float>(chunkSize_.validOutputLen() * 16000)));
    for (const int frame : result.tokenFrames) {
      // With ms320, frame 1 of the chunk that starts at frame 12 gets 13 * 80 = 1040 ms. The
      // product is formed in 64 bits, so long streams do not overflow it.
      accumulatedTokenTimestampsMs_.push_back(std::int64_t{baseFrame + frame} * frameDurationMs);
    }
    if (partialCallback_ && tokenizer && !result.tokenIds.empty()) {
      partial = partialCallback_;
      // The callback receives the whole transcript so far, not just the new piece.
      partialText = tokenizer->decode(accumulatedTokenIds_);
    }
    // Counts the advance rather than the window, so overlapping audio is not counted twice.
    totalSamplesProcessed_ += chunkSize_.shiftSamples();
    // The end-of-utterance debounce.
    if (!result.tokenIds.empty()) {
      // New tokens mean that speech went on, so a pending end is forgotten, even one reported by
      // this same chunk.
      eouFirstDetectedAt_.reset();
    } else {
      // The first report starts the clock, and later reports do not restart it. Chunks without
      // tokens then let it run, whether or not they report an end again.
      if (result.eouDetected && !eouFirstDetectedAt_) eouFirstDetectedAt_ = totalSamplesProcessed_;
      if (eouFirstDetectedAt_ && !eouDetected_) {
        // Under ms320 with a debounce of 1280 ms, the first report has 0 ms elapsed and the fourth
        // token-free chunk after it reaches 4 * 320 = 1280 ms, which confirms the end.
        const std::int64_t elapsedMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / 16000;
        if (elapsedMs >= eouDebounceMs_) {
          // This flag blocks further confirmations until reset() clears it, so the callback fires
          // at most once per stream.
          eouDetected_ = true;
          const std::int64_t atMs = totalSamplesProcessed_ * 1000 / 16000;
          logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" +
                       std::to_string(atMs) + "ms)");
          accumulatedEouTimestampsMs_.push_back(atMs);
          if (eouCallback_ && tokenizer) {
            eou = eouCallback_;
            eouText = tokenizer->decode(accumulatedTokenIds_);
          }
        }
      }
    }
    processedChunks_ += 1;
  }
  if (partial) partial(*partialText);
  if (eou) eou(*eouText);
}

std::string StreamingEouAsrManager::finish() {
  Lock processing(processingMutex_);
  platform::Task::checkCancellation();
  processWholeChunks();
  const auto chunkLength = static_cast<std::size_t>(chunkSize_.chunkSamples());
  std::optional<std::vector<float>> rest;
  {
    Lock state(stateMutex_);
    // Samples too few for a full window are still decoded, as one last chunk brought to the window
    // length.
    rest = audio_.paddedChunk(chunkLength);
  }
  if (rest) {
    processChunkAndDecode(*rest);
    Lock state(stateMutex_);
    // Cleared only after the chunk succeeded, so the remaining audio survives an error and
    // finish() can be called again.
    audio_.clear();
  }
  Lock state(stateMutex_);
  // Without a tokenizer the accumulated lists are kept.
  if (!tokenizer_) return {};
  std::string transcript = tokenizer_->decode(accumulatedTokenIds_);
  // Only the text, timestamp and raw token lists are emptied. Caches, decoder state, chunk and
  // sample counts and the confirmed-end flag carry on until reset(), so call that before an
  // unrelated stream.
  accumulatedTokenIds_.clear();
  accumulatedTokenTimestampsMs_.clear();
  accumulatedRawTokenStrings_.clear();
  accumulatedEouTimestampsMs_.clear();
  return transcript;
}

// Holding both locks means no running chunk can write old results back afterwards. Models,
// tokenizer, callbacks and the debounce setting are kept, so a new stream can start at once.
void StreamingEouAsrManager::reset() {
  Lock processing(processingMutex_);
  Lock state(stateMutex_);
  audio_.clear();
  accumulatedTokenIds_.clear();
  processedChunks_ = 0;
  accumulatedTokenTimestampsMs_.clear();
  accumulatedRawTokenStrings_.clear();
  accumulatedEouTimestampsMs_.clear();
  debugFeatureBuffer_.clear();
  eouDetected_ = false;
  eouFirstDetectedAt_.reset();
  totalSamplesProcessed_ = 0;
  try {
    resetStates();
  } catch (const std::exception&) {
    // The next chunk then fails for want of caches.
  }
  // The decoder carries its own state from chunk to chunk, so it must be zeroed along with the
  // encoder caches. This can throw when the new arrays cannot be made.
  if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::cleanup() noexcept {
  try {
    // Called before the locks below are taken, because reset() takes both itself. An error from it
    // is swallowed so that the models are released all the same.
    reset();
  } catch (...) {
  }
  {
    Lock processing(processingMutex_);
    Lock state(stateMutex_);
    // With these pointers gone, the next chunk throws notInitialized until models are loaded
    // again.
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    preCache_.reset();
    cacheLastChannel_.reset();
    cacheLastTime_.reset();
    cacheLastChannelLen_.reset();
  }
  logger_.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::setEouCallback(Callback callback) {
  Lock state(stateMutex_);
  eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(Callback callback) {
  Lock state(stateMutex_);
  partialCallback_ = std::move(callback);
}

// Shares one slot with setPartialCallback(), so whichever is called last replaces the other's
// callback.
void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  setPartialCallback(std::move(callback));
}

// The caller must hold stateMutex_, since both the tokenizer and the token list are read here.
std::string StreamingEouAsrManager::transcriptLocked() const {
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
  Lock state(stateMutex_);
  return transcriptLocked();
}

std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
  Lock state(stateMutex_);
  return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
  Lock state(stateMutex_);
  return accumulatedRawTokenStrings_;
}

// These are the times at which an end was confirmed, so they include the debounce delay after the
// first report.
std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
  Lock state(stateMutex_);
  return accumulatedEouTimestampsMs_;
}

void StreamingEouAsrManager::saveDebugFeatures(const std::filesystem::path& url) const {
  nlohmann::json document;
  std::size_t count = 0;
  {
    Lock state(stateMutex_);
    // The features are copied under the lock, while formatting and writing happen after it, so a
    // slow disk does not stall the stream. Each window is recorded whole, so frames of overlapping
    // audio appear twice under ms160 and ms320.
    document["mel_features"] = debugFeatureBuffer_;
    count = debugFeatureBuffer_.size();
  }
  document["count"] = count;
  const std::string text = document.dump(2);
  platform::Data(std::vector<std::uint8_t>(text.begin(), text.end())).write(url);
  logger_.info("Dumped " + std::to_string(count) + " features to " + url.string());
}

platform::MLModelConfiguration StreamingEouAsrManager::configuration() const {
  Lock state(stateMutex_);
  return configuration_;
}

// Stays true after a confirmation, even if more tokens follow, until reset().
bool StreamingEouAsrManager::eouDetected() const {
  Lock state(stateMutex_);
  return eouDetected_;
}

int StreamingEouAsrManager::eouDebounceMs() const {
  Lock state(stateMutex_);
  return eouDebounceMs_;
}

// Applies from the next check, also to an end already pending. A value of zero or less confirms in
// the very chunk that first reports the end without tokens.
void StreamingEouAsrManager::setEouDebounceMs(int milliseconds) {
  Lock state(stateMutex_);
  eouDebounceMs_ = milliseconds;
}

}  // namespace sonarelle
