// What the recogniser's tests share: managers over the shared builder-made sets with readable
// pieces, padded windows and a wait for the array cache's warm-up.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "Shared/ASRConstants.h"
#include "Shared/MLArrayCache.h"
#include "TdtFixtureModels.h"
#include "TdtPlan.h"
#include "TdtSharedModelSets.h"

namespace sonarelle::testing {

// Ids below 1,024 serve every version's vocabulary.
enum Piece : int {
  kThe = 100,
  kCat = 101,
  kS = 102,
  kSat = 103,
  kPeriod = 104,
  kDog = 105,
  kRan = 106,
  kX = 107,
  kY = 108,
  kUnknown = 109,
};

inline const std::map<int, std::string>& readablePieces() {
  static const std::map<int, std::string> pieces{
      {kThe, "\u2581the"}, {kCat, "\u2581cat"}, {kS, "s"},   {kSat, "\u2581sat"},
      {kPeriod, "."},      {kDog, "\u2581dog"}, {kRan, "\u2581ran"}, {kX, "\u2581x"},
      {kY, "\u2581y"},     {kUnknown, "<unk>"}};
  return pieces;
}

// The shared set of `version` with the readable pieces at their ids.
inline AsrModels readableModelSet(AsrModelVersion version) {
  AsrModels models = sharedTdtModelSet(version);
  for (const auto& [id, piece] : readablePieces()) models.vocabulary[id] = piece;
  return models;
}

inline std::shared_ptr<AsrManager> readableManager(AsrModelVersion version = AsrModelVersion::v3,
                                                   const ASRConfig& config = ASRConfig::default_()) {
  return AsrManager::make(config, readableModelSet(version));
}

// `samples` zero-padded to one window.
inline std::vector<float> paddedWindow(std::vector<float> samples) {
  samples.resize(ASRConstants::maxModelSamples, 0.0f);
  return samples;
}

inline const MLArrayCache::CacheKey& signalKey() {
  static const MLArrayCache::CacheKey key{{1, ASRConstants::maxModelSamples},
                                          platform::MLMultiArrayDataType::float32};
  return key;
}

// A manager made on an empty array cache, returned once its warm-up task has stocked the five
// signal buffers, so a test can count what a transcription takes and gives back. The tasks that
// earlier managers started (warm-ups; the emptying of cleanup() and reset()) get a moment to end
// first; tests that count run before the tests that call cleanup() or reset().
inline std::shared_ptr<AsrManager> warmedManager(AsrModels models) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sharedMLArrayCache().clear();
  auto manager = AsrManager::make(ASRConfig::default_(), std::move(models));
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (sharedMLArrayCache().cachedCount(signalKey()) == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return manager;
}

}  // namespace sonarelle::testing
