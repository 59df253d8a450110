/*
 * Shares one loaded set of speech models among recognisers and keeps at most one sliding window
 * recogniser and one streaming engine per audio source. Creating either returns the one already
 * registered for the source; otherwise it is built and registered once ready. The mutex guards the
 * models and both maps, and it is released around slow work such as downloading, model loading and
 * cancelling. Cleanup stops what is registered and then empties everything, after which models are
 * loaded again on demand.
 */
#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.h"

#include <string>
#include <utility>

#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"

namespace sonarelle {

namespace {

std::string sourceName(AudioSource source) { return audioSourceName(source); }

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() { logger_.info("Created new SlidingWindowAsrSession"); }

void SlidingWindowAsrSession::loadModels() {
  {
    Lock lock(mutex_);
    if (loadedModels_) {
      logger_.info("Models already loaded, skipping initialization");
      return;
    }
    logger_.info("Loading ASR models for session...");
  }
  AsrModels models = AsrModels::downloadAndLoad();
  Lock lock(mutex_);
  // Stored only after a complete load, so a load that throws leaves the session without models and
  // a later call tries again.
  loadedModels_ = std::move(models);
  logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
  Lock lock(mutex_);
  if (const auto found = streams_.find(source); found != streams_.end()) {
    logger_.warning("Stream already exists for source: " + sourceName(source) + ". Returning existing stream.");
    return found->second;
  }
  if (!loadedModels_) {
    // loadModels takes the same lock itself, so it has to be released around the call.
    lock.unlock();
    loadModels();
    lock.lock();
  }
  // The lock was free for a moment, and a cleanup in that time may have cleared the models again.
  if (!loadedModels_) throw SlidingWindowAsrError::modelsNotLoaded();
  const AsrModels models = *loadedModels_;
  logger_.info("Creating new stream for source: " + sourceName(source));
  lock.unlock();
  auto manager = SlidingWindowAsrManager::make(config);
  manager->loadModels(models);
  manager->startStreaming(source);
  lock.lock();
  // Registered only after loading and starting succeeded; if either throws, the source stays free
  // for another attempt.
  streams_[source] = manager;
  return manager;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
  Lock lock(mutex_);
  const auto found = streams_.find(source);
  return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
  Lock lock(mutex_);
  // Erasing drops just the session's reference. The recogniser is not cancelled here and lives on
  // while a caller holds it.
  if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + sourceName(source));
}

SlidingWindowAsrSession::StreamMap SlidingWindowAsrSession::activeStreams() const {
  Lock lock(mutex_);
  return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
  Lock lock(mutex_);
  // The lookup is by source alone, so an existing engine is returned even when a different variant
  // is requested.
  if (const auto found = engines_.find(source); found != engines_.end()) {
    logger_.warning("Engine already exists for source: " + sourceName(source) + ". Returning existing engine.");
    return found->second;
  }
  std::string message = "Creating ";
  message += variant.displayName();
  message += " engine for source: ";
  message += sourceName(source);
  logger_.info(message);
  lock.unlock();
  std::shared_ptr<StreamingAsrManager> engine = variant.createManager();
  engine->loadModels();
  lock.lock();
  engines_[source] = engine;
  return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
  Lock lock(mutex_);
  const auto found = engines_.find(source);
  return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
  Lock lock(mutex_);
  if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + sourceName(source));
}

void SlidingWindowAsrSession::cleanup() noexcept {
  Lock lock(mutex_);
  logger_.info("Cleaning up SlidingWindowAsrSession...");
  // Works from a copy because cancel() waits for the recognition task to end, and the lock should
  // not be held that long.
  const StreamMap streams = streams_;
  lock.unlock();
  for (const auto& [source, manager] : streams) {
    manager->cancel();
    logger_.info("Cancelled stream for source: " + sourceName(source));
  }
  lock.lock();
  const EngineMap engines = engines_;
  lock.unlock();
  for (const auto& [source, engine] : engines) {
    try {
      engine->reset();
    } catch (...) {
      // A reset that fails still ends the engine's part in this session.
    }
    logger_.info("Reset engine for source: " + sourceName(source));
  }
  lock.lock();
  // The maps are emptied last, so getStream and getEngine still find their entries while the
  // cancelling and resetting above goes on.
  streams_.clear();
  engines_.clear();
  loadedModels_.reset();
  logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace sonarelle
