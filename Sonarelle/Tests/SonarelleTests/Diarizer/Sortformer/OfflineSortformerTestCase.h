// Shared pieces of the offline Sortformer tests: the fixture model loaded once per process,
// models over any model, and the mel frames the diarizer computes.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Diarizer/Sortformer/OfflineSortformerConfig.h"
#include "Diarizer/Sortformer/OfflineSortformerModels.h"
#include "OfflineSortformerFixtureModel.h"
#include "Shared/AudioMelSpectrogram.h"
#include "SortformerTestCase.h"

namespace sonarelle::testing {

// The offline fixture model, written and loaded once per process.
inline std::shared_ptr<platform::MLModel> offlineFixtureModel() {
  static std::once_flag once;
  static std::shared_ptr<platform::MLModel> model;
  std::call_once(once, [] {
    model = loadOfflineSortformerFixtureModels(processDirectory() / "offline").mainModel();
  });
  return model;
}

inline OfflineSortformerModels offlineModelsOver(
    std::shared_ptr<platform::MLModel> model,
    const OfflineSortformerConfig& config = OfflineSortformerConfig::offlineV2_1()) {
  return OfflineSortformerModels(config, std::move(model), 0);
}

// The whole recording's log-mel frames as the diarizer computes them, frame-major.
inline AudioMelSpectrogram::FlatResult offlineMel(std::span<const float> samples) {
  AudioMelSpectrogram mel;
  return mel.computeFlatTransposed(samples, 0, AudioMelSpectrogram::PaddingMode::center);
}

}  // namespace sonarelle::testing
