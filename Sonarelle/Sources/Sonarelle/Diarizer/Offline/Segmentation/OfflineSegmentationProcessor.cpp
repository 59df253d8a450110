/*
 * Slides a fixed-length window over the recording, sends the windows to the segmentation model in
 * batches and turns the class scores of each frame into a 0-or-1 mask per local speaker. For each
 * frame the highest-scoring class is looked up in powerset, which names the speakers active in it.
 * Finished windows are appended to the output in time order and, while the handler wants them,
 * handed on as chunks before the next batch is run. The window buffer carries the overlap from one
 * window to the next, so windows have to be filled in order of their start. The statistics feed
 * only the log lines.
 */
#include "Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include "Concurrency/Task.h"
#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Diarizer/Offline/Utils/ProfilingLog.h"
#include "Diarizer/Offline/Utils/VDSPOperations.h"
#include "Foundation/NumberFormatting.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/AudioSampleSource.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"
#include "Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr std::array<double, 9> kWinningThresholds = {0.5,  0.7,  0.8,   0.9,  0.95,
                                                      0.98, 0.99, 0.995, 0.999};

std::string fixed(double value, int decimals) {
  return platform::NumberFormatting::formatFixed(value, decimals);
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Splits a dense row-major buffer into owned rows; `values` must hold at least rows × columns
// elements. With 3 columns, row 1 is copied from elements 3 to 5.
std::vector<std::vector<float>> nestedRows(const std::vector<float>& values, int rows, int columns) {
  std::vector<std::vector<float>> nested(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(r) * columns;
    nested[static_cast<size_t>(r)].assign(begin, begin + columns);
  }
  return nested;
}

OfflineDiarizationError processingFailed(std::string message) {
  return {OfflineDiarizationError::Kind::processingFailed, std::move(message)};
}

// The output the model contract names: "segments", else "log_probs", else the first multi-array
// in the provider's name order.
std::shared_ptr<MLMultiArray> segmentationArray(const platform::MLFeatureProvider& output) {
  // A name that exists but carries no multi-array is passed over like a missing one, so the search
  // moves on to the next candidate.
  for (const char* name : {"segments", "log_probs"}) {
    if (auto value = output.featureValue(name)) {
      if (auto array = value->multiArrayValue()) return array;
    }
  }
  const std::set<std::string> names = output.featureNames();
  for (const std::string& name : names) {
    if (auto value = output.featureValue(name)) {
      if (auto array = value->multiArrayValue()) return array;
    }
  }
  std::string available = "[";
  bool first = true;
  for (const std::string& name : names) {
    available += (first ? "\"" : ", \"") + name + "\"";
    first = false;
  }
  throw processingFailed("Segmentation model missing expected multiarray output. Available: " +
                         available + "]");
}

// Running statistics of one run, logged at its end.
struct Statistics {
  std::array<double, 8> classProbabilitySums{};
  std::array<long, 8> classHistogram{};
  long maskSpeechFrames = 0;
  long speechFrames = 0;
  double winningSum = 0;
  // Minimum and maximum start at the opposite ends of the probability range, so the first speech
  // frame replaces them; they are logged only if there was such a frame.
  double winningMin = 1.0;
  double winningMax = 0.0;
  std::array<long, kWinningThresholds.size()> winningAtLeast{};
  double emptyClassOnSpeech = 0;
  Clock::duration prepare{};
  Clock::duration prediction{};
  long windows = 0;
};

}  // namespace

// The position in powerset is the model's class number and the entry lists the active local
// speakers: class 0 is nobody, class 2 is speaker 1, class 4 is speakers 0 and 1. Reordering the
// entries would assign the model's columns to other speakers.
OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()),
      powerset{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}} {}

// An empty source is refused before the model is touched. An error or a cancellation later on
// discards the whole output, although chunks already given to the handler stay delivered.
SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         platform::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler) const {
  const std::int64_t totalSamples = audioSource.sampleCount();
  if (totalSamples < 1) throw OfflineDiarizationError::noSpeechDetected();
  const std::int64_t chunkSize = config.samplesPerWindow();
  const std::int64_t step = config.samplesPerStep();
  const int batchSize = config.segmentation.batchSize;
  const int sampleRate = config.segmentation.sampleRate;
  const float onset = config.segmentation.speechOnsetThreshold;
  const int chunkLength = static_cast<int>(chunkSize);

  Statistics stats;
  std::vector<float> window(static_cast<size_t>(chunkSize), 0.0f);
  std::vector<std::int64_t> batchStarts;
  batchStarts.reserve(static_cast<size_t>(std::max(batchSize, 0)));
  logger.debug("Offline segmentation: chunkSize=" + std::to_string(chunkSize) +
               ", stepSize=" + std::to_string(step) + ", totalSamples=" +
               std::to_string(totalSamples));

  // The warm-up result is thrown away. Its own try block turns a failed allocation or prediction
  // into a debug line, and the real batches still run.
  try {
    auto warmup = memoryOptimizer->getPooledBuffer(
        "offline_segmentation_warmup_" + std::to_string(chunkSize), {1, 1, chunkLength},
        MLMultiArrayDataType::float32);
    resetData(*warmup, 0);
    const ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::MLFeatureValue(warmup)}});
    prefetchToNeuralEngine(*warmup);
    segmentationModel.predictionAsync(provider);
  } catch (const std::exception& error) {
    logger.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
  }

  SegmentationOutput output;
  output.numSpeakers = localSpeakerCount;
  std::vector<float> scratch;
  std::vector<float> windowLogProbs;
  std::vector<float> windowWeights;
  int firstClasses = 0;
  // This rounds the division up: 100,000 samples at a step of 16,000 give 7 windows, starting at 0
  // to 96,000. The count only sizes the reservations; the loop below decides how many windows are
  // run.
  const int windowCount = static_cast<int>(
      std::min<std::int64_t>((totalSamples + step - 1) / step, std::numeric_limits<int>::max()));
  std::optional<std::int64_t> previousStart;
  std::int64_t nextStart = 0;
  int runningIndex = 0;
  bool handlerEnabled = static_cast<bool>(chunkHandler);

  // Fills the window buffer with [start, start + chunkSize), zero-padded past the end. A window
  // one step after the previous one keeps the overlap and reads only the new samples.
  auto populateWindow = [&](std::int64_t start) {
    const std::int64_t overlap = chunkSize - step;
    // The shortcut needs a previous window, a real overlap and a start exactly one step later;
    // otherwise the buffer does not hold the right samples to shift.
    if (previousStart && step < chunkSize && start == *previousStart + step) {
      // memmove is required because source and target overlap whenever the step is less than half
      // the window. With a window of 160,000 and a step of 16,000, 144,000 samples move to the
      // front and the new ones are read from start + 144,000.
      std::memmove(window.data(), window.data() + step, static_cast<size_t>(overlap) * sizeof(float));
      const std::int64_t readFrom = start + overlap;
      // Near the end of the recording readFrom can lie past totalSamples; the clamp turns that
      // negative length into 0, and the whole tail is filled with zeros.
      const std::int64_t available = std::clamp<std::int64_t>(totalSamples - readFrom, 0, step);
      float* tail = window.data() + overlap;
      if (available > 0) audioSource.copySamples(tail, readFrom, available);
      std::fill(tail + available, window.data() + chunkSize, 0.0f);
    } else {
      // The batch loop only queues starts below totalSamples, so at least one sample is available
      // here.
      const std::int64_t available = std::min(totalSamples - start, chunkSize);
      audioSource.copySamples(window.data(), start, available);
      std::fill(window.data() + available, window.data() + chunkSize, 0.0f);
    }
    previousStart = start;
  };

  bool firstBatch = true;
  while (true) {
    platform::Task::checkCancellation();
    batchStarts.clear();
    // A window is queued as long as its start lies inside the audio, even if most of it will be
    // padding. Seven windows with a batch size of 4 make batches of 4 and 3, and the empty third
    // round ends the outer loop.
    while (static_cast<int>(batchStarts.size()) < batchSize && nextStart < totalSamples) {
      batchStarts.push_back(nextStart);
      nextStart += step;
    }
    if (batchStarts.empty()) {
      // The audio has at least one sample at this point, so an empty first batch means a batch
      // size below 1; it is reported rather than returned as an empty segmentation.
      if (firstBatch) throw processingFailed("Segmentation produced no analysis windows");
      break;
    }
    firstBatch = false;
    const int n = static_cast<int>(batchStarts.size());

    const auto prepareStart = Clock::now();
    // The key includes the batch length, so a shorter last batch uses an array of its own shape.
    // Each row is overwritten in full below, so whatever a reused buffer held does not matter.
    auto input = memoryOptimizer->getPooledBuffer(
        "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(chunkSize),
        {n, 1, chunkLength}, MLMultiArrayDataType::float32);
    float* rows = static_cast<float*>(input->dataPointer());
    for (int i = 0; i < n; ++i) {
      populateWindow(batchStarts[static_cast<size_t>(i)]);
      std::memcpy(rows + static_cast<std::ptrdiff_t>(i) * input->strides()[0], window.data(),
                  static_cast<size_t>(chunkSize) * sizeof(float));
    }
    stats.prepare += Clock::now() - prepareStart;

    const ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::MLFeatureValue(input)}});
    prefetchToNeuralEngine(*input);
    platform::Task::checkCancellation();
    const auto predictionStart = Clock::now();
    std::shared_ptr<platform::MLFeatureProvider> result = segmentationModel.predictionAsync(provider);
    stats.prediction += Clock::now() - predictionStart;

    const std::shared_ptr<MLMultiArray> scores = segmentationArray(*result);
    const std::vector<int>& shape = scores->shape();
    int windowsInOutput = 0, frames = 0, classes = 0;
    // A rank-2 output is taken as frames by classes of a single window. Any other rank but 3
    // leaves the sizes at 0 and is refused by the next check.
    if (shape.size() == 2) {
      windowsInOutput = 1;
      frames = shape[0];
      classes = shape[1];
    } else if (shape.size() == 3) {
      windowsInOutput = shape[0];
      frames = shape[1];
      classes = shape[2];
    }
    if (windowsInOutput < 1 || frames < 1 || classes < 1) {
      throw processingFailed("Unexpected segmentation output shape " + bracketedShape(shape));
    }
    const ModelOutputReader reader(*scores, 2, 3);
    if (!reader.readable()) throw processingFailed(reader.refusal("Segmentation output"));
    // Fewer output windows than inputs would silently drop audio from the diarization.
    if (windowsInOutput < n) {
      throw processingFailed("Segmentation output holds " + std::to_string(windowsInOutput) +
                             " windows for a batch of " + std::to_string(n));
    }
    // Surplus classes are only logged here; a frame won by one of them is mapped to the last
    // powerset entry further down.
    if (static_cast<int>(powerset.size()) < classes) {
      logger.error("Segmentation model returned " + std::to_string(classes) +
                   " classes but only " + std::to_string(powerset.size()) +
                   " powerset entries available");
    }
    // Zero rows mark the first batch, as the frame count is known only from the model's output.
    // From then on that shape is binding for the run.
    if (output.speakerWeights.rows() == 0) {
      output.speakerWeights = WindowMatrices(frames, localSpeakerCount);
      output.speakerWeights.reserve(windowCount);
      if (keepsLogProbs) {
        output.logProbs = WindowMatrices(frames, classes);
        output.logProbs.reserve(windowCount);
      }
      // The class count is kept separately because logProbs is sized only when keepsLogProbs is
      // set.
      firstClasses = classes;
    } else if (frames != output.speakerWeights.rows() || classes != firstClasses) {
      // Windows of different shapes cannot be laid on one timeline.
      throw processingFailed("Segmentation output changed shape to " + bracketedShape(shape));
    }
    const double frameDuration = config.segmentation.windowDurationSeconds / frames;
    output.numFrames = frames;
    output.frameDuration = frameDuration;
    const float* values = reader.all(scratch);
    const int lastClass = static_cast<int>(powerset.size()) - 1;
    const int countedClasses = std::min(classes, static_cast<int>(stats.classHistogram.size()));
    // Both buffers are reused for all windows of the batch. The log probabilities are overwritten
    // completely, but the weights are written only for active speakers and therefore have to be
    // cleared per window.
    windowLogProbs.resize(static_cast<size_t>(frames) * classes);
    windowWeights.resize(static_cast<size_t>(frames) * localSpeakerCount);

    for (int w = 0; w < n; ++w) {
      // A window starting at sample 32,000 of 16 kHz audio gets the offset 2.0 seconds.
      const double offset = static_cast<double>(batchStarts[static_cast<size_t>(w)]) / sampleRate;
      output.chunkOffsets.push_back(offset);
      std::fill(windowWeights.begin(), windowWeights.end(), 0.0f);
      for (int f = 0; f < frames; ++f) {
        // Scores lie by window, then frame, then class. With 589 frames and 7 classes, frame 2 of
        // window 1 starts at (589 + 2) × 7 = 4137.
        const float* row = values + (static_cast<std::ptrdiff_t>(w) * frames + f) * classes;
        float* logp = windowLogProbs.data() + static_cast<std::ptrdiff_t>(f) * classes;
        float* weights = windowWeights.data() + static_cast<std::ptrdiff_t>(f) * localSpeakerCount;
        int best = 0;
        bool found = false;
        // The found flag lets the first score that is a number become the best even when class 0
        // is NaN, since comparisons with NaN are false. Ties keep the lower class, and a frame of
        // NaN alone stays at class 0, which activates nobody.
        for (int k = 0; k < classes; ++k) {
          if (std::isnan(row[k])) continue;
          if (!found || row[k] > row[best]) {
            best = k;
            found = true;
          }
        }
        // Subtracting the log of the summed exponentials makes the probabilities of a frame add up
        // to 1. Scores of 2 and 0 give about 2.127, hence -0.127 and -2.127, or 0.88 and 0.12. The
        // same amount is taken from each class, so the winner stays the same.
        const float lse = VDSPOperations::logSumExp(std::span<const float>(row, static_cast<size_t>(classes)));
        for (int k = 0; k < classes; ++k) logp[k] = row[k] - lse;
        for (int k = 0; k < countedClasses; ++k) {
          stats.classProbabilitySums[static_cast<size_t>(k)] += std::exp(logp[k]);
        }
        if (best < static_cast<int>(stats.classHistogram.size())) ++stats.classHistogram[static_cast<size_t>(best)];

        // Winners beyond the table use its last entry: with 8 entries, class 9 becomes class 7.
        // The result never exceeds `best`, so logp[cls] below stays within the row.
        const int cls = std::min(best, lastClass);
        bool anyActive = false;
        for (int speaker : powerset[static_cast<size_t>(cls)]) {
          // A speaker number outside the mask's columns would write into the next frame's weights,
          // so it is skipped.
          if (speaker >= localSpeakerCount) continue;
          weights[speaker] = 1.0f;
          anyActive = true;
        }
        const double emptyProbability = std::exp(logp[0]);
        if (anyActive) {
          const double winning = std::exp(logp[cls]);
          ++stats.speechFrames;
          stats.winningSum += winning;
          stats.winningMin = std::min(stats.winningMin, winning);
          stats.winningMax = std::max(stats.winningMax, winning);
          // The counts are cumulative: a winning probability of 0.96 raises the first five, from
          // 0.5 to 0.95.
          for (size_t t = 0; t < kWinningThresholds.size(); ++t) {
            if (winning >= kWinningThresholds[t]) ++stats.winningAtLeast[t];
          }
          stats.emptyClassOnSpeech += emptyProbability;
        }
        // This test differs from the mask itself. With class 0 at 0.4 and two others at 0.3, class
        // 0 wins and no speaker is marked, yet 1 - 0.4 = 0.6 counts as speech for an onset of 0.5.
        // Only the log uses this number.
        if (std::clamp(1.0 - emptyProbability, 0.0, 1.0) >= onset) ++stats.maskSpeechFrames;
      }

      output.speakerWeights.append(windowWeights);
      if (keepsLogProbs) output.logProbs.append(windowLogProbs);
      const int window = output.speakerWeights.count() - 1;
      if (runningIndex == 0) {
        std::string counts = "[";
        for (int s = 0; s < localSpeakerCount; ++s) {
          long active = 0;
          for (int f = 0; f < frames; ++f) active += output.speakerWeights.at(window, f, s) >= onset;
          counts += (s ? ", " : "") + std::to_string(active);
        }
        logger.debug("Chunk 0 speaker frame counts: " + counts + "]");
      }
      // A stop ends the callbacks, not the segmentation: later windows are still computed and
      // appended. The chunk is moved into the handler with its own log-probability rows, because
      // windowLogProbs is overwritten by the next window.
      if (handlerEnabled) {
        SegmentationChunk chunk{runningIndex, offset, frameDuration,
                                nestedRows(windowLogProbs, frames, classes),
                                output.speakerWeights.nestedWindow(window)};
        if (chunkHandler(std::move(chunk)) == SegmentationChunkContinuation::stop) {
          handlerEnabled = false;
        }
      }
      ++runningIndex;
      ++stats.windows;
    }
    platform::Task::checkCancellation();
  }
  output.numChunks = output.speakerWeights.count();

  // Frames won by a class outside the eight histogram slots are missing from this total, so the
  // ratios refer to the counted frames only.
  long totalFrames = 0;
  for (long count : stats.classHistogram) totalFrames += count;
  if (totalFrames >= 1) {
    const long speech = totalFrames - stats.classHistogram[0];
    logger.debug("Segmentation histogram: speechFrames=" + std::to_string(speech) +
                 " totalFrames=" + std::to_string(totalFrames) + " speechRatio=" +
                 fixed(static_cast<double>(speech) / totalFrames, 3) + " avgNonSpeechProb=" +
                 fixed(stats.classProbabilitySums[0] / totalFrames, 3));
  }
  const long maskFrames = static_cast<long>(output.numFrames) * output.numChunks;
  if (maskFrames >= 1) {
    // Overlapping windows count the same moment more than once, so the logged seconds can exceed
    // the real speech time. Windows of 10 s at a step of 1 s count most moments up to ten times.
    logger.debug("Segmentation mask speech frames = " + std::to_string(stats.maskSpeechFrames) +
                 " / " + std::to_string(maskFrames) + " (ratio=" +
                 fixed(static_cast<double>(stats.maskSpeechFrames) / maskFrames, 3) +
                 ", speechSeconds\u2248" +
                 fixed(static_cast<double>(stats.maskSpeechFrames) * output.frameDuration, 1) +
                 "s)");
  }
  // Without speech frames the averages would divide by zero and the minimum and maximum would
  // still show their starting values.
  if (stats.speechFrames >= 1) {
    const double count = static_cast<double>(stats.speechFrames);
    logger.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) +
                 ", avg=" + fixed(stats.winningSum / count, 3) + ", min=" +
                 fixed(stats.winningMin, 3) + ", max=" + fixed(stats.winningMax, 3));
    std::string distribution;
    for (size_t t = 0; t < kWinningThresholds.size(); ++t) {
      distribution += (t ? ", " : "") + std::string("\u2265") + fixed(kWinningThresholds[t], 3) +
                      ":" + std::to_string(stats.winningAtLeast[t]);
    }
    logger.debug("Winning probability distribution " + distribution);
    logger.debug("Empty-class probability on speech frames: avg=" +
                 fixed(stats.emptyClassOnSpeech / count, 3));
  }
  if (stats.windows >= 1) {
    const double prepare = milliseconds(stats.prepare);
    const double prediction = milliseconds(stats.prediction);
    const double windows = static_cast<double>(stats.windows);
    const std::string line = "Segmentation timings: windows=" + std::to_string(stats.windows) +
                             " prepareTotal=" + fixed(prepare, 2) + "ms (perWindow=" +
                             fixed(prepare / windows, 4) + "ms) predictionTotal=" +
                             fixed(prediction, 2) + "ms (perWindow=" +
                             fixed(prediction / windows, 4) + "ms)";
    logger.debug(line);
    emitProfileLog(line);
  }
  return output;
}

// The logger is a function-local static, built at the first call and shared by all processors
// afterwards.
void OfflineSegmentationProcessor::emitProfileLog(const std::string& message) {
  static const AppLogger profilingLogger("OfflineSegmentation");
  writeProfilingLine(message, profilingLogger);
}

}  // namespace sonarelle
