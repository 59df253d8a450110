// OfflineSegmentationProcessor is the first stage of the offline pipeline. It slides a window of
// windowDurationSeconds over the whole recording every samplesPerStep samples, runs the
// segmentation model on batches of windows and decodes each frame's powerset scores into the
// hard activity of three local speakers. Each decoded window goes to an optional handler as it
// is ready (the pipeline streams it to the embedding stage); the whole file comes back as one
// SegmentationOutput.
//
// Model contract: input "audio" Float32 [n, 1, window samples], n ≤ batchSize; output "segments",
// else "log_probs", else the first multi-array output, Float32 [frames, classes] (one window) or
// [n, frames, classes], one logit or log-probability per powerset class.
//
// Holds no per-run state; copies share the memory optimizer, so one processor (and its copies)
// runs one process() at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/ANEMemoryOptimizer.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

class AudioSampleSource;

// The chunk handler's answer after each window. `stop` only ends the handler's calls: the
// remaining windows are still decoded and returned.
enum class SegmentationChunkContinuation { proceed, stop };

struct OfflineSegmentationProcessor {
  // Called on the processing thread once per decoded window, in window order, before the next
  // window is decoded; it must be quick.
  using ChunkHandler = std::function<SegmentationChunkContinuation(SegmentationChunk&&)>;

  static constexpr int localSpeakerCount = 3;

  OfflineSegmentationProcessor();

  // process segments the whole source (mono, at config.segmentation.sampleRate). Reads the
  // window duration, sample rate, batch size, speech onset threshold and samplesPerStep of
  // `config`. Throws OfflineDiarizationError: noSpeechDetected for an empty source,
  // processingFailed for no analysis windows (batch size 0), a missing multi-array output, an
  // output rank other than 2 or 3, an empty frame or class dimension, an output that holds
  // fewer windows than its batch, or a batch whose frame or class count differs from the first.
  // Source, allocation and prediction errors propagate, and a cancelled task throws
  // platform::CancellationError before each batch, before each prediction and after each batch.
  SegmentationOutput process(const AudioSampleSource& audioSource,
                             platform::MLModel& segmentationModel,
                             const OfflineDiarizerConfig& config,
                             const ChunkHandler& chunkHandler = {}) const;

  AppLogger logger{"OfflineSegmentation"};
  // When false, the returned output holds no log-probabilities (the chunks still carry them):
  // the offline manager keeps only what reconstruction reads of a whole recording.
  bool keepsLogProbs = true;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;  // a fresh pool per processor
  // Active local speakers of each model class; class 7 (all three) exists for eight-class
  // models and higher classes are clamped to it.
  std::vector<std::vector<int>> powerset;

 private:
  static void emitProfileLog(const std::string& message);
};

}  // namespace sonarelle
