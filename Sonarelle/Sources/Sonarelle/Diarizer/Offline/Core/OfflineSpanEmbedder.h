// OfflineSpanEmbedder embeds arbitrary time spans of a recording with the offline models, for
// callers outside a diarization run. Calls are serialised: the embedding extractor it builds on
// first use (without a PLDA transform) is used by one call at a time and kept for later calls.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"

namespace sonarelle {

class AudioSampleSource;

class OfflineSpanEmbedder {
 public:
  OfflineSpanEmbedder(OfflineDiarizerModels models, OfflineDiarizerConfig config)
      : models_(std::move(models)), config_(std::move(config)) {}

  // One raw embedding per span, each the mean of its window-sized pieces. Throws the extractor's
  // construction and span errors unchanged.
  std::vector<std::vector<float>> embedSpans(
      const AudioSampleSource& audioSource,
      const std::vector<OfflineEmbeddingExtractor::SecondsRange>& spans);

 private:
  std::mutex mutex_;
  OfflineDiarizerModels models_;
  OfflineDiarizerConfig config_;
  std::optional<OfflineEmbeddingExtractor> extractor_;
};

}  // namespace sonarelle
