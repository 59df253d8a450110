// DiarizerManager is the toolkit's chunked online diarizer. It cuts 16 kHz mono audio into
// 10-second chunks and, for each chunk, decodes three local speakers with the segmentation model,
// embeds each local speaker over the frames where it talks alone, maps it to a global speaker
// through its speaker database, and cuts timed turns from the frame grid.
//
// Life cycle: construct with a configuration, initialize(models:), then call
// performCompleteDiarization as often as needed; cleanup() drops the models. The speaker
// database persists across calls, so consecutive calls keep the labels "1", "2", … of the
// voices they have met.
//
// Threading: no lock. Every operation runs on the caller's thread (the progress handler too,
// between chunks); callers must not run two operations of one manager at once. Separate managers
// share only the model objects.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Diarizer/Clustering/SpeakerManager.h"
#include "Diarizer/Core/DiarizerConfig.h"
#include "Diarizer/Core/DiarizerModels.h"
#include "Diarizer/Core/DiarizerTypes.h"
#include "Diarizer/Core/SlidingWindow.h"
#include "Diarizer/Extraction/EmbeddingExtractor.h"
#include "Diarizer/Segmentation/AudioValidation.h"
#include "Diarizer/Segmentation/SegmentationProcessor.h"
#include "Shared/ANEMemoryOptimizer.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

class DiarizerManager {
 public:
  // Seconds one chunk spent in each stage.
  struct ChunkTimings {
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerAssignmentSeconds = 0;
  };
  // Receives the fraction of the samples done, in [0, 1].
  using ProgressHandler = std::function<void(double)>;

  // The segmentation and embedding models take exactly this many samples per chunk.
  static constexpr int segmentationInputLength = 160000;

  // The speaker database gets speakerThreshold 1.2 × and embeddingThreshold 0.8 × the
  // clustering threshold, and the configuration's two durations.
  explicit DiarizerManager(DiarizerConfig config = DiarizerConfig());
  DiarizerManager(const DiarizerManager&) = delete;
  DiarizerManager& operator=(const DiarizerManager&) = delete;

  const DiarizerConfig& config() const { return config_; }
  bool isAvailable() const { return models_.has_value(); }
  // The present models' segmentation model, or null.
  std::shared_ptr<platform::MLModel> segmentationModel() const;
  const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
  const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const {
    return embeddingExtractor_;
  }
  void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
    embeddingExtractor_ = std::move(extractor);
  }
  // The speaker database, readable and replaceable.
  SpeakerManager& speakerManager() { return speakerManager_; }
  const SpeakerManager& speakerManager() const { return speakerManager_; }

  // initialize takes the models and makes a new embedding extractor for them; the speaker
  // database stays as it is.
  void initialize(DiarizerModels models);
  // cleanup drops the models; the extractor and the speaker database stay.
  void cleanup();

  bool validateEmbedding(std::span<const float> embedding) const {
    return audioValidation_.validateEmbedding(embedding);
  }
  AudioValidationResult validateAudio(std::span<const float> samples) const {
    return audioValidation_.validateAudio(samples);
  }
  // initializeKnownSpeakers adds the speakers whose ids the database does not hold yet; a known
  // id keeps the database's own record.
  void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

  // extractSpeakerEmbedding returns one raw (neither normalised nor validated) embedding of the
  // whole clip, over an all-ones mask as long as the segmentation model's declared frame count.
  // Throws DiarizerError: notInitialized without models or extractor, processingFailed when the
  // segmentation model declares no usable "segments" shape, embeddingExtractionFailed when no
  // embedding comes back; or the model's error.
  std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

  // performCompleteDiarization diarizes 16 kHz mono samples chunk by chunk (`sampleRate` sets the
  // chunk size and the time offsets only; nothing is resampled) whose first sample lies at
  // `atTime` seconds. Each chunk's turns come sorted by start, chunks in order; turns of
  // overlapping chunks are not merged. The handler receives the fraction done after each chunk
  // and 1.0 at the end. Throws DiarizerError: notInitialized without models or extractor;
  // processingFailed before any work when sample rate × rounded chunk duration is not 160,000
  // samples or the chunk step is 0, and for a segmentation grid without frames; or the model's
  // error. An overlap longer than the chunk processes nothing.
  DiarizationResult performCompleteDiarization(std::span<const float> samples,
                                               int sampleRate = 16000, double atTime = 0,
                                               const ProgressHandler& progressHandler = {});

 private:
  struct ChunkResult {
    std::vector<TimedSpeakerSegment> segments;
    std::vector<ChunkEmbedding> chunkEmbeddings;
    ChunkTimings timings;
  };
  using Grid = std::vector<std::vector<float>>;  // [frame][local speaker]

  ChunkResult processChunk(std::span<const float> chunk, int chunkIndex, double chunkOffset,
                           const DiarizerModels& models, std::vector<float>& buffer);
  std::vector<TimedSpeakerSegment> createTimedSegments(
      const Grid& grid, const SlidingWindow& window,
      const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& labels,
      const std::vector<float>& activities) const;

  AppLogger logger_;
  DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  SegmentationProcessor segmentationProcessor_;
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
  AudioValidation audioValidation_;
  ANEMemoryOptimizer memoryOptimizer_;
  SpeakerManager speakerManager_;
};

}  // namespace sonarelle
