// OfflineSortformerDiarizer diarizes a finished recording with the offline Sortformer model. It
// computes the log-mel frames of the whole recording once, runs the model over windows of 384
// output frames (30.72 s) that share overlapOutputFrames frames (8 s by default) with the next,
// renames each window's speaker slots after the running result's (SortformerSpeakerStitcher),
// averages the frames two windows cover, and returns the merged probabilities as a new, wholly
// finalized DiarizerTimeline. It has no streaming mode.
//
// Life cycle: construct, initialize (a model path, the hub or loaded models), then any number of
// processComplete calls, each independent of the others. Re-initialising replaces the models.
//
// Threading: one lock serialises processComplete (which also guards the model's shared input
// arrays) and guards the models; loading runs outside it and only the store takes it. The
// returned timeline belongs to the caller. A started call runs to its end or its first error;
// it does not look at task cancellation.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "Diarizer/DiarizerTimeline/DiarizerTimeline.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineConfig.h"
#include "Diarizer/Sortformer/OfflineSortformerConfig.h"
#include "Diarizer/Sortformer/OfflineSortformerModels.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioMelSpectrogram.h"
#include "Shared/Download/DownloadProgress.h"

namespace platform {
class URL;
}

namespace sonarelle {

class OfflineSortformerDiarizer {
 public:
  // `timelineConfig` is used as given, its slot count included; without one the timeline has
  // config.numSpeakers slots of config.frameDurationSeconds() with the default thresholds.
  explicit OfflineSortformerDiarizer(
      OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
      std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  OfflineSortformerDiarizer(const OfflineSortformerDiarizer&) = delete;
  OfflineSortformerDiarizer& operator=(const OfflineSortformerDiarizer&) = delete;

  bool isAvailable() const;
  const OfflineSortformerConfig& config() const { return config_; }

  // The initialisers load (OfflineSortformerModels::load, or loadFromHuggingFace into the
  // default models directory) and then store the models. A failed load throws what loading
  // throws and keeps the earlier models.
  void initialize(const std::filesystem::path& modelPath,
                  platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all);
  void initializeFromHuggingFace(
      platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all,
      const DownloadProgressHandler& progressHandler = {});
  void initialize(OfflineSortformerModels models);

  // processComplete diarizes `samples`, at `sourceSampleRate` (none: 16 kHz), converted to
  // 16 kHz first when the rate differs. Audio without a mel frame gives an empty timeline and
  // runs no prediction. Throws SortformerError::notInitialized without models; conversion,
  // model and timeline (slot count misaligned) errors pass through.
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate);
  // The same for an audio file, read and converted to 16 kHz mono; read errors pass through.
  std::shared_ptr<DiarizerTimeline> processComplete(const platform::URL& audioFileURL);

 private:
  std::shared_ptr<DiarizerTimeline> diarizeLocked(std::span<const float> samples);

  const AppLogger logger_;
  const OfflineSortformerConfig config_;
  const DiarizerTimelineConfig timelineConfig_;
  AudioMelSpectrogram melSpectrogram_;
  mutable std::mutex lock_;
  std::optional<OfflineSortformerModels> models_;
};

}  // namespace sonarelle
