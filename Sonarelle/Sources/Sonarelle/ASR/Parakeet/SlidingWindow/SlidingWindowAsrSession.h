// SlidingWindowAsrSession transcribes an application's audio sources side by side over one
// shared TDT model set: one sliding-window recogniser per source on that set, and a second
// registry of catalogue engines, one per source, which load their own models. cleanup() ends
// them all together; removing one only forgets it.
//
// Threading: an actor. Every operation takes the session's lock and releases it while it waits
// for a model load, a recogniser's start or cancel, or an engine's load or reset. A registry
// is checked before such a wait and written after it, so two overlapping creations for one
// source both create, and the one registered last stays.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "ASR/Parakeet/Streaming/StreamingModelVariant.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioSource.h"

namespace sonarelle {

class SlidingWindowAsrSession {
 public:
  using StreamMap = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;
  using EngineMap = std::map<AudioSource, std::shared_ptr<StreamingAsrManager>>;

  SlidingWindowAsrSession();

  // Downloads where needed and loads the v3 int8 set into the default models folder, once.
  void loadModels();
  // The source's recogniser: the registered one (the configuration is then not used), or a new
  // one on the shared set, started for `source`. Throws what loading or starting throws, and
  // SlidingWindowAsrError::modelsNotLoaded when loading left no models; nothing is registered.
  std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
  std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
  void removeStream(AudioSource source);
  StreamMap activeStreams() const;

  // The source's engine: the registered one, whatever variant is asked for, or a new one of
  // `variant` with its models loaded. Throws the engine's load error; nothing is registered.
  std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
  std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
  void removeEngine(AudioSource source);

  // Cancels every recogniser, resets every engine (ignoring its error), empties both registries
  // and drops the models. The session can be used again afterwards.
  void cleanup() noexcept;

 private:
  using Lock = std::unique_lock<std::mutex>;

  const AppLogger logger_{"SlidingWindowSession"};
  mutable std::mutex mutex_;
  std::optional<AsrModels> loadedModels_;
  StreamMap streams_;
  EngineMap engines_;
};

}  // namespace sonarelle
