/*
 * Loads, feeds, drains and resets the streaming recogniser, while processChunk does the decoding
 * of a single chunk. Loading a folder fills the model slots, starts fresh decoder state and probes
 * the encoder before it reports success. Audio goes into one sample buffer, from which
 * processWholeChunks decodes a chunk and drops it only after processChunk has returned. Finishing
 * also decodes the padded tail and then turns the gathered token ids into text. Where both locks
 * are needed, the processing lock is taken before the state lock, and the state lock is not held
 * during predictions, so appendAudio and the getters need not wait for a model.
 */
#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"

#include "ASR/Parakeet/Streaming/EncoderCacheManager.h"
#include "Concurrency/Task.h"
#include "Foundation/Directories.h"
#include "Foundation/FileManager.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/ModelHub.h"

namespace sonarelle {

namespace {

platform::MLModelConfiguration defaultConfiguration() {
  platform::MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

// Leaves out metadata.json and decoder_joint.mlmodelc, which the folder load treats as optional.
const std::set<std::string>& requiredFiles() {
  static const std::set<std::string> files{"encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                                           "joint.mlmodelc", "tokenizer.json"};
  return files;
}

}  // namespace

StreamingNemotronAsrManager::StreamingNemotronAsrManager(
    std::optional<platform::MLModelConfiguration> configuration,
    std::optional<NemotronChunkSize> requestedChunkSize)
    : audioConverter_(16000),
      requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration ? *configuration : defaultConfiguration()) {}

// Until a metadata file has been read, this shows the chunk length of the default configuration.
std::string StreamingNemotronAsrManager::displayName() const {
  Lock state(stateMutex_);
  return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
  Lock state(stateMutex_);
  return config_;
}

platform::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
  Lock state(stateMutex_);
  return mlConfiguration_;
}

void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingNemotronAsrManager::loadModels(const std::optional<std::filesystem::path>& baseFolder,
                                             const std::optional<platform::MLModelConfiguration>& configuration,
                                             const DownloadProgressHandler& progressHandler) {
  // A given configuration replaces the stored one and so also applies to later loads. The state
  // lock is released before the hub runs, because the folder load started from there takes it
  // again and std::mutex is not recursive.
  if (configuration) {
    Lock state(stateMutex_);
    mlConfiguration_ = *configuration;
  }
  const std::filesystem::path base =
      baseFolder ? *baseFolder : platform::applicationSupportDirectory() / "Sonarelle" / "Models";
  const Repo repo = requestedChunkSize_ ? requestedChunkSize_->repo() : Repo(Repo::nemotronStreaming2240);
  ModelHub::loadWithRecovery(repo, base, requiredFiles(), std::nullopt, DownloadConfig::default_(),
                             progressHandler,
                             [&] { loadModels(base / std::string(repo.folderName())); });
}

void StreamingNemotronAsrManager::loadModels(const std::filesystem::path& folder) {
  Lock processing(processingMutex_);
  logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
  const std::filesystem::path metadata = folder / "metadata.json";
  // Without metadata.json the configuration held so far stays in force.
  if (platform::FileManager::fileExists(metadata)) {
    const NemotronStreamingConfig read = NemotronStreamingConfig::fromMetadataFile(metadata);
    {
      Lock state(stateMutex_);
      config_ = read;
    }
    logger_.info("Loaded config: " + std::to_string(read.chunkMs) + "ms chunks, " +
                 std::to_string(read.chunkMelFrames) + " mel frames");
  }
  const NemotronStreamingConfig current = config();
  melExtractor_ = NemotronMelExtractor::make(current.melFeatures);
  const platform::MLModelConfiguration modelConfiguration = mlConfiguration();
  // The model is loaded outside the state lock, which is taken only to swap the slot, so getters
  // and appendAudio do not wait for a slow load.
  const auto loadInto = [&](const std::filesystem::path& file, std::shared_ptr<platform::MLModel>& slot) {
    auto model = platform::MLModel::load(folder / file, modelConfiguration);
    Lock state(stateMutex_);
    slot = std::move(model);
  };
  loadInto(std::filesystem::path("encoder") / "encoder_int8.mlmodelc", encoder_);
  loadInto("decoder.mlmodelc", decoder_);
  loadInto("joint.mlmodelc", joint_);
  if (platform::FileManager::fileExists(folder / "decoder_joint.mlmodelc")) {
    loadInto("decoder_joint.mlmodelc", decoderJoint_);
    logger_.info("Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled");
  } else {
    // Models of two folders must never decode together.
    Lock state(stateMutex_);
    decoderJoint_.reset();
  }
  auto tokenizer = std::make_shared<const Tokenizer>(folder / "tokenizer.json");
  {
    Lock state(stateMutex_);
    tokenizer_ = std::move(tokenizer);
    // Has to come before the probe, which feeds these caches to the encoder and throws
    // notInitialized when they are missing.
    resetStates();
  }
  if (!encoderProducesNonZeroOutput()) {
    throw ASRError::encoderInstantiationFailed(
        "Nemotron int8 encoder returned all-zero output on a load-time probe \u2014 the ANE program "
        "did not instantiate (see CoreML ANEProgramProcessRequestDirect status=0x12). This is the "
        "iPadOS cold-start failure in issue #739; re-download or update the encoder model.");
  }
  Lock state(stateMutex_);
  // Makes new arrays once more, so the first chunk does not start from those that were handed to
  // the probe's prediction.
  resetStates();
  logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

// Rebuilds only what the networks carry from chunk to chunk. Buffered audio, token ids, timings
// and the frame base are left alone; reset() clears those as well. If an allocation throws
// halfway, the members assigned before it keep their new values.
void StreamingNemotronAsrManager::resetStates() {
  EncoderCacheManager::Caches caches = EncoderCacheManager::createInitialCaches(
      EncoderCacheManager::CacheConfig(config_.cacheChannelShape, config_.cacheTimeShape, {1}));
  cacheChannel_ = std::move(caches.channel);
  cacheTime_ = std::move(caches.time);
  cacheLen_ = std::move(caches.len);
  static_cast<std::int32_t*>(cacheLen_->dataPointer())[0] = 1;
  // With no mel cache, the next chunk is preceded by zero frames.
  melCache_.reset();
  const std::vector<int> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
  hState_ = EncoderCacheManager::createZeroArray(stateShape, platform::MLMultiArrayDataType::float32);
  cState_ = EncoderCacheManager::createZeroArray(stateShape, platform::MLMultiArrayDataType::float32);
  // No token comes before the first one, so the prediction network is started with the blank
  // index.
  lastToken_ = config_.blankIdx;
}

void StreamingNemotronAsrManager::appendAudio(const platform::AVAudioPCMBuffer& buffer) {
  // Resampling runs before the state lock is taken, so the lock covers only the append.
  std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  Lock state(stateMutex_);
  audio_.append(samples);
}

// The returned string is always empty; text arrives through the partial callback,
// getPartialTranscript or finish. The models are checked before the audio is appended, so a call
// made before loading throws without buffering anything.
std::string StreamingNemotronAsrManager::process(const platform::AVAudioPCMBuffer& buffer) {
  Lock processing(processingMutex_);
  {
    Lock state(stateMutex_);
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError(ASRError::Kind::notInitialized);
  }
  appendAudio(buffer);
  processWholeChunks();
  return {};
}

void StreamingNemotronAsrManager::processBufferedAudio() {
  Lock processing(processingMutex_);
  processWholeChunks();
}

// Decodes from the front of the buffer until less than one chunk is left. With 17920 samples a
// chunk and 40000 buffered, two chunks are decoded and 4160 samples wait for more audio or for
// finish.
void StreamingNemotronAsrManager::processWholeChunks() {
  std::size_t chunkSamples = 0;
  {
    Lock state(stateMutex_);
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError(ASRError::Kind::notInitialized);
    chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
  }
  while (true) {
    {
      Lock state(stateMutex_);
      if (audio_.size() < chunkSamples) return;
    }
    // Cancellation is looked at between chunks, while the audio not yet decoded is still in the
    // buffer.
    platform::Task::checkCancellation();
    std::optional<std::vector<float>> chunk;
    {
      // Only a reset shortens the buffer, and it waits for the processing lock held here.
      Lock state(stateMutex_);
      chunk = audio_.firstChunk(chunkSamples);
    }
    processChunk(chunk.value());
    Lock state(stateMutex_);
    // Dropping comes after decoding, so a chunk whose processing throws is still there for the
    // next call. Audio appended meanwhile sits behind the chunk and is not touched.
    audio_.drop(chunkSamples);
  }
}

void StreamingNemotronAsrManager::finishLocked() {
  platform::Task::checkCancellation();
  std::size_t chunkSamples = 0;
  {
    Lock state(stateMutex_);
    // Unlike processWholeChunks this also asks for the tokenizer, because finishWithTokenTimings
    // dereferences it right afterwards.
    if (!tokenizer_ || !melExtractor_ || !encoder_ || !decoder_ || !joint_) {
      throw ASRError(ASRError::Kind::notInitialized);
    }
    chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
  }
  processWholeChunks();
  std::optional<std::vector<float>> rest;
  {
    Lock state(stateMutex_);
    rest = audio_.paddedChunk(chunkSamples);
    // Nothing was left after the whole chunks, so there is no tail to pad and decode.
    if (!rest) return;
  }
  processChunk(*rest);
  Lock state(stateMutex_);
  audio_.clear();
}

std::string StreamingNemotronAsrManager::finish() { return finishWithTokenTimings().first; }

// Takes the ids and timings out for the caller and keeps a copy of the timings. Caches, last token
// and frame base are not reset, so audio sent afterwards continues the same timeline; call reset()
// to start again at time zero.
std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronAsrManager::finishWithTokenTimings() {
  Lock processing(processingMutex_);
  finishLocked();
  Lock state(stateMutex_);
  std::string text = tokenizer_->decode(accumulatedTokenIds_);
  lastFinishTokenTimings_ = accumulatedTokenTimings_;
  accumulatedTokenIds_.clear();
  accumulatedTokenTimings_.clear();
  return {std::move(text), lastFinishTokenTimings_};
}

void StreamingNemotronAsrManager::reset() {
  Lock processing(processingMutex_);
  Lock state(stateMutex_);
  audio_.clear();
  accumulatedTokenIds_.clear();
  processedChunks_ = 0;
  accumulatedTokenTimings_.clear();
  absoluteFrameBase_ = 0;
  lastFinishTokenTimings_.clear();
  // A failure here is logged and not thrown, which also lets the noexcept cleanup() call this
  // method.
  try {
    resetStates();
  } catch (const std::exception& error) {
    logger_.error("Failed to reset states: " + localizedDescriptionOf(error));
  }
}

void StreamingNemotronAsrManager::cleanup() noexcept {
  // Runs to its end before the locks are taken below, since it takes both itself and neither can
  // be locked twice by one thread.
  reset();
  {
    Lock processing(processingMutex_);
    // The extractor is guarded by the processing lock, under which processChunk uses it without
    // the state lock.
    melExtractor_.reset();
    Lock state(stateMutex_);
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    tokenizer_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
  }
  logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

void StreamingNemotronAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
  Lock state(stateMutex_);
  partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  setPartialCallback(std::move(callback));
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
  Lock state(stateMutex_);
  // Empty until a tokenizer has been loaded, and again after cleanup.
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
  Lock state(stateMutex_);
  return accumulatedTokenTimings_;
}

}  // namespace sonarelle
