// OfflineDiarizerManager is the offline diarizer: it turns one whole recording into timed speaker
// turns. Create it with a configuration, hand it loaded models with initialize() (or let it load
// them, prepareModels()), then process a file, samples in memory or any sample source.
//
// One run has two stages. Preparation runs two workers at once: segmentation slides the analysis
// window over the audio and streams each decoded window to embedding extraction, which turns
// every window's local speakers into embeddings and PLDA features. Clustering then assigns the
// local speakers to global speakers and reconstruction builds the turns ("S1", "S2", …).
//
//   OfflineDiarizerManager manager(OfflineDiarizerConfig::default_());
//   manager.initialize(models);
//   DiarizationResult result = manager.process(fileURL);
//
// Threading: every operation blocks the calling task; cancelling that task cancels both workers
// and the run throws platform::CancellationError. Runs may overlap: each copies the models it
// starts with, and initialize() during a run changes only later runs and stages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Diarizer/Core/DiarizerTypes.h"
#include "Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "Diarizer/Offline/Core/OfflineSpanEmbedder.h"
#include "Diarizer/Offline/Core/VBxOutput.h"
#include "Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "Foundation/URL.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

class AudioSampleSource;

class OfflineDiarizerManager {
 public:
  // Called with (windows analysed, window estimate) once per window, from the segmentation
  // worker's thread; it delays segmentation while it runs.
  using ProgressCallback = std::function<void(int, int)>;
  using SpanRange = OfflineEmbeddingExtractor::SecondsRange;

  // Neither validates the configuration nor loads anything.
  explicit OfflineDiarizerManager(OfflineDiarizerConfig config);

  // Installs `models` (replacing any earlier ones) and a new span embedder over them.
  void initialize(OfflineDiarizerModels models);

  // Loads the offline models from `directory` (the models root; the default one when absent)
  // unless models are present and no reload is forced, installs them and warms them up. A
  // forced reload first deletes <root>/speaker-diarization. When the first load fails for a
  // reason inside the cache (not cancelled, not a transient network error, not a failure the
  // cache cannot cause, not in offline mode), the repository folder is deleted and the load
  // tried once more; otherwise, and after a second failure, the error is thrown and the manager
  // keeps what it had. A forced reload in offline mode throws DownloadError networkDisabled and
  // deletes nothing. Warm-up failures are logged and ignored.
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const std::optional<platform::MLModelConfiguration>& configuration =
                         std::nullopt,
                     bool forceRedownload = false);

  // Embeds spans of `audioSource` (at the configured rate) with the span embedder, one raw
  // embedding per span; loads the models first when there are none. Throws the configuration's
  // validation error, the loading error, OfflineDiarizationError modelNotLoaded
  // ("offline-diarizer") and the extractor's span and model errors.
  std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                             const std::vector<SpanRange>& spans);

  // Diarizes an audio file of any format the platform reads; it is converted to the configured
  // rate (a temporary file, removed when the run ends, unless it already is 16-bit mono WAV at
  // that rate). Throws the sample-source factory's error before anything else, then what
  // prepare() and cluster() throw.
  DiarizationResult process(const platform::URL& fileURL,
                            const ProgressCallback& progressCallback = {});
  // Diarizes mono samples at config.segmentation.sampleRate.
  DiarizationResult process(std::vector<float> audio, const ProgressCallback& progressCallback = {});
  // Diarizes a source at the configured rate; `audioLoadingSeconds` goes into the timings.
  DiarizationResult process(std::shared_ptr<AudioSampleSource> audioSource,
                            double audioLoadingSeconds,
                            const ProgressCallback& progressCallback = {});

  // The preparation stage alone: validates the configuration (throwing its error), loads models
  // when there are none, and runs segmentation and embedding extraction side by side. Throws
  // OfflineDiarizationError noSpeechDetected for a source without samples, the first worker
  // error (the other worker is cancelled), processingFailed when a worker ended without result.
  PreparedDiarization prepare(std::shared_ptr<AudioSampleSource> audioSource,
                              double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = {});
  PreparedDiarization prepare(std::vector<float> audio, const ProgressCallback& progressCallback = {});

  // The clustering stage: agglomerative clustering, VBx and the speaker-count bounds over the
  // finite embeddings, one centroid per speaker, the (per window one-to-one) assignment of every
  // embedding, reconstruction, the optional export and chunk embeddings, and the timings. Throws
  // OfflineDiarizationError modelNotLoaded ("offline-diarizer") without models, noSpeechDetected
  // without embeddings, and the export's encoding or file error.
  DiarizationResult cluster(const PreparedDiarization& prepared);

  // One ChunkEmbedding per timed embedding, named "S" + (assignment + 1). When the counts differ
  // it logs a warning on `logger` and returns none.
  static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(
      const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<int>& assignments,
      const AppLogger& logger);

  const OfflineDiarizerConfig& config() const { return config_; }
  // A copy of the models the manager holds now.
  std::optional<OfflineDiarizerModels> models() const;

 private:
  struct SegmentationWorkerResult {
    SegmentationOutput output;
    double seconds;
  };
  struct EmbeddingWorkerResult {
    std::vector<TimedEmbedding> embeddings;
    double seconds;
  };

  struct CentroidSet {
    std::vector<std::vector<double>> centroids;
    std::map<int, int> mapping;  // cluster label → centroid index
  };

  std::shared_ptr<OfflineSpanEmbedder> spanEmbedder() const;

  // Model preparation.
  void installPreparedModels(OfflineDiarizerModels models);
  void purgeDiarizerRepo(const std::filesystem::path& root) const;
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
  void prewarmSegmentationModel(platform::MLModel& segmentationModel) const;
  void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;

  // Clustering stage.
  static std::vector<int> selectTrainingEmbeddings(
      const std::vector<TimedEmbedding>& timedEmbeddings);
  static CentroidSet computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                      const VBxOutput& vbxOutput,
                                      const std::vector<int>& initialClusters);
  static CentroidSet computeCentroidsFromClusters(
      const std::vector<std::vector<double>>& embeddings, const std::vector<int>& clusters);
  static std::vector<std::vector<double>> computeFallbackCentroids(
      const std::vector<std::vector<double>>& embeddings);
  static std::vector<std::vector<double>> centroidScores(
      const std::vector<std::vector<double>>& embeddingFeatures,
      const std::vector<std::vector<double>>& centroids);
  static std::vector<int> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                           const std::vector<std::vector<double>>& centroids);
  static std::vector<std::vector<int>> buildChunkAssignments(
      const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
      const std::vector<int>& assignments, int clusterCount);

  // Writes every timed embedding with its cluster (−1 past the assignments) as one JSON array
  // to `path`, replacing a file there. Throws platform::EncodingError for a non-finite number
  // and the file error.
  void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                        const std::vector<int>& assignments, const std::string& path) const;

  AppLogger logger_{"OfflineDiarizer"};
  OfflineDiarizerConfig config_;
  // Guards only the two fields below, which initialize() replaces while runs read them.
  mutable std::mutex stateMutex_;
  std::optional<OfflineDiarizerModels> models_;
  std::shared_ptr<OfflineSpanEmbedder> spanEmbedder_;
};

}  // namespace sonarelle
