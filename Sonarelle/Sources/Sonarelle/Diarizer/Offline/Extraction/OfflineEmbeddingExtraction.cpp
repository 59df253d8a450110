// The streaming loop of OfflineEmbeddingExtractor: segmentation windows in, masked embeddings
// with PLDA features out.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "Concurrency/Task.h"
#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "Diarizer/Offline/Extraction/WeightInterpolation.h"
#include "Diarizer/Offline/Utils/CosineSimilarity.h"
#include "Foundation/NumberFormatting.h"
#include "Shared/ArrayAudioSampleSource.h"
#include "Shared/AudioSampleSource.h"

namespace sonarelle {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = OfflineDiarizationError::Kind;

constexpr float kActivityThreshold = 0.001f;  // a weight above it is active in its frame
constexpr int kOverlapCount = 2;              // active speakers that make a frame overlapped
constexpr float kCleanShare = 0.2f;           // of the window's frames a mask must cover

// A window waiting in the FBank batch.
struct OfflineChunkBatchInfo {
  int chunkIndex = 0;
  double chunkOffsetSeconds = 0;  // effective offset
  double frameDuration = 0;       // effective frame duration
  std::vector<std::vector<float>> speakerWeights;
};

// An embedding waiting for its PLDA features.
struct OfflineEmbeddingPending {
  int chunkIndex = 0;
  int speakerIndex = 0;
  int startFrame = 0;
  int endFrame = 0;
  // The chosen mask at the segmentation's frame count, before resampling for the model.
  std::vector<float> frameWeights;
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
};

// The last mask computed for one local speaker, and which of the FBank batch's model entries
// computes its embedding.
struct CachedSpeakerEmbedding {
  std::vector<float> mask;
  // An index into ExtractionRun::computed, valid until that list is cleared at the end of the
  // FBank batch.
  int source = 0;
};

// An accepted mask whose embedding comes from model entry `source` of its FBank batch.
struct PlannedEmbedding {
  OfflineEmbeddingPending pending;
  int source = 0;
};

float sumOf(const std::vector<float>& values) {
  float sum = 0;
  for (float value : values) sum += value;
  return sum;
}

// Masks of different lengths, or without frames, cannot be compared; 0 marks them as not similar.
float maskCosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  return cosineSimilarity<float>(a, b);
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

std::string fixed(double value, int decimals) {
  return platform::NumberFormatting::formatFixed(value, decimals);
}

// A divisor of 0, as when no mask was valid, gives 0 instead of a division by zero in the log
// line.
double average(double total, long divisor) { return divisor < 1 ? 0 : total / divisor; }

}  // namespace

// The state of one pass over a stream.
struct OfflineEmbeddingExtractor::ExtractionRun {
  // A reference, so the run must not outlive the extractor that started it.
  const OfflineEmbeddingExtractor& extractor;
  const int fbankBatchSize;
  // At least 1 and at most the model's limit: a configured 0 becomes 1, and 64 with a limit of 32
  // becomes 32.
  const int pldaBatchSize;
  // Without a value, embeddings are not reused and the cache stays unused.
  const std::optional<float> similarityThreshold;

  // fbankInputs and fbankInfos run in parallel: index i is the same window in both, so they are
  // filled and cleared together.
  std::vector<Array> fbankInputs;
  std::vector<OfflineChunkBatchInfo> fbankInfos;
  // pldaEmbeddings and pldaPending are parallel in the same way. They may carry over from one
  // FBank batch to the next, since they hold their own copies of the embeddings.
  std::vector<std::vector<float>> pldaEmbeddings;
  std::vector<OfflineEmbeddingPending> pldaPending;
  // Keyed by the local speaker index within a window.
  std::map<int, CachedSpeakerEmbedding> cache;
  // Embedding predictions go out as one batch per stretch of masks between two PLDA flushes, so
  // the runtime can run them side by side while flushes, results and errors keep stream order.
  std::vector<OfflineEmbeddingExtractor::EmbeddingInput> entries;  // not yet run
  std::vector<PlannedEmbedding> planned;                          // waiting for their entries
  // Entries are appended here in the order they were queued, which is what makes a `source` number
  // a valid index.
  std::vector<std::vector<float>> computed;                       // this FBank batch's, by entry
  // Resampling coefficients for the last window length seen.
  std::optional<WeightInterpolation::InterpolationCoefficients> coefficients;
  // The window length the coefficients were built for; a stream of equally long windows builds
  // them once.
  int coefficientsInput = 0;
  std::vector<TimedEmbedding> results;

  Clock::duration fbankTime{}, maskPrepTime{}, resampleTime{}, embeddingTime{}, pldaTime{};
  // These counters feed the debug lines and do not affect the results.
  long windows = 0, fbankBatches = 0, pldaBatches = 0, maskEvaluations = 0, validMasks = 0,
       emptyMasks = 0, fallbackMasks = 0, skippedEmbeddings = 0;
  // Adds up mask weights, not whole frames, so a weight of 0.5 counts as half a frame.
  double activeFrameSum = 0;

  explicit ExtractionRun(const OfflineEmbeddingExtractor& owner)
      : extractor(owner),
        fbankBatchSize(std::min(owner.modelBatchLimit, 32)),
        pldaBatchSize(std::max(1, std::min(owner.config.embedding.batchSize, owner.modelBatchLimit))),
        similarityThreshold(owner.config.embedding.skipStrategy.maskSimilarityThreshold()) {
    fbankInputs.reserve(static_cast<size_t>(fbankBatchSize));
    fbankInfos.reserve(static_cast<size_t>(fbankBatchSize));
    pldaEmbeddings.reserve(static_cast<size_t>(pldaBatchSize));
    pldaPending.reserve(static_cast<size_t>(pldaBatchSize));
  }

  // Takes the collected windows through the feature model, plans the masks of each window in
  // stream order and runs the embeddings still outstanding. Afterwards the lists of this batch are
  // empty and the next one can be collected.
  void processFbankBatch() {
    const auto start = Clock::now();
    const std::vector<Array> features = extractor.runFbankBatch(fbankInputs);
    fbankTime += Clock::now() - start;
    ++fbankBatches;
    // Features are matched to windows by position alone, so a different count would pair a window
    // with another window's features.
    if (features.size() != fbankInfos.size()) {
      throw OfflineDiarizationError(Kind::processingFailed,
                                    "FBANK batch produced mismatched output count (" +
                                        std::to_string(features.size()) + " vs " +
                                        std::to_string(fbankInfos.size()) + ")");
    }
    for (size_t i = 0; i < fbankInfos.size(); ++i) processChunk(fbankInfos[i], features[i]);
    // The masks still planned refer to this batch's entries by number, so they have to be finished
    // before computed is cleared.
    runPlanned();
    // Reuse never crosses an FBank batch.
    if (similarityThreshold) cache.clear();
    // Source numbers start at 0 again for the next batch. The cache had to go as well, because its
    // sources point into this list.
    computed.clear();
    fbankInputs.clear();
    fbankInfos.clear();
  }

  // Turns one window's weights into at most one planned embedding per local speaker. A mask is
  // checked, chosen with or without overlapped frames, resampled to the model's length and then
  // given a new model entry or an earlier one. The embedding model itself runs from here when the
  // PLDA batch is about to fill.
  void processChunk(const OfflineChunkBatchInfo& info, const Array& fbankFeatures) {
    const int frames = static_cast<int>(info.speakerWeights.size());
    const int speakers = frames ? static_cast<int>(info.speakerWeights.front().size()) : 0;
    if (frames == 0 || speakers == 0) return;
    const OfflineDiarizerConfig::Embedding& settings = extractor.config.embedding;
    // The shortest duration in whole frames, rounded up: 1.0 s at 0.017 s per frame is 58.8, so
    // 59. It is at least 1, also when the frame duration is unknown.
    const int minFrames =
        info.frameDuration > 0
            ? std::max(1, static_cast<int>(std::ceil(settings.minSegmentDurationSeconds / info.frameDuration)))
            : 1;
    // Overlap is judged per frame across the speakers: weights {1, 1, 0} reach kOverlapCount, so
    // the frame is marked for the third speaker as well. With excludeOverlap off no frame is
    // marked.
    std::vector<bool> overlapped(static_cast<size_t>(frames), false);
    if (settings.excludeOverlap) {
      for (int f = 0; f < frames; ++f) {
        const auto& row = info.speakerWeights[static_cast<size_t>(f)];
        overlapped[static_cast<size_t>(f)] =
            std::count_if(row.begin(), row.end(), [](float w) { return w > kActivityThreshold; }) >= kOverlapCount;
      }
    }

    // The shape is part of the pool key, so a window with another frame count asks for another
    // buffer. Pooled memory may hold old values; the loops below write each cell before it is
    // read.
    const Array rowMajor = extractor.memoryOptimizer->getPooledBuffer(
        "offline_embedding_row_major_" + std::to_string(frames) + "_" + std::to_string(speakers),
        {frames, speakers}, platform::MLMultiArrayDataType::float32);
    const Array transposed = extractor.memoryOptimizer->getPooledBuffer(
        "offline_embedding_transposed_" + std::to_string(speakers) + "_" + std::to_string(frames),
        {speakers, frames}, platform::MLMultiArrayDataType::float32);
    float* source = static_cast<float*>(rowMajor->dataPointer());
    // The distance between rows is taken from the array and not from the speaker count, because
    // aligned rows may be padded at the end.
    const std::ptrdiff_t rowStride = rowMajor->strides()[0];
    for (int f = 0; f < frames; ++f) {
      const auto& row = info.speakerWeights[static_cast<size_t>(f)];
      float* destination = source + f * rowStride;
      // Rows shorter than the first are read as silent for the missing speakers.
      for (int s = 0; s < speakers; ++s) destination[s] = s < static_cast<int>(row.size()) ? row[static_cast<size_t>(s)] : 0.0f;
    }
    float* speakerRows = static_cast<float*>(transposed->dataPointer());
    const std::ptrdiff_t speakerStride = transposed->strides()[0];
    // Transposed, the frames of one speaker lie next to each other, so a mask below is a plain
    // copy of one row.
    for (int s = 0; s < speakers; ++s) {
      for (int f = 0; f < frames; ++f) speakerRows[s * speakerStride + f] = source[f * rowStride + s];
    }

    for (int j = 0; j < speakers; ++j) {
      const auto prepStart = Clock::now();
      const float* row = speakerRows + j * speakerStride;
      const std::vector<float> mask(row, row + frames);
      auto reject = [this] { ++emptyMasks; };
      const float fullSum = sumOf(mask);
      // Written as a negated comparison so that a NaN sum is rejected together with zero and
      // negative ones.
      if (!(fullSum > 0)) {
        maskPrepTime += Clock::now() - prepStart;
        reject();
        continue;
      }
      std::vector<float> clean = mask;
      if (settings.excludeOverlap) {
        for (int f = 0; f < frames; ++f) {
          if (overlapped[static_cast<size_t>(f)]) clean[static_cast<size_t>(f)] = 0;
        }
      }
      // The share is measured on the mask without overlap, whatever the full mask holds: in a
      // window of 100 frames, a clean sum of 19 misses the 20 required and the speaker is dropped,
      // even if the full mask sums to 60.
      const float cleanSum = sumOf(clean);
      if (cleanSum < kCleanShare * static_cast<float>(frames)) {
        maskPrepTime += Clock::now() - prepStart;
        reject();
        continue;
      }
      // A clean mask shorter than the minimum gives way to the full one, overlap included. With
      // 100 frames and a minimum of 30, a clean sum of 25 passes the share above, but the full
      // mask is used and counted as a fallback.
      const bool useClean = cleanSum >= static_cast<float>(minFrames);
      const std::vector<float>& chosen = useClean ? clean : mask;
      const float activeFrames = useClean ? cleanSum : fullSum;
      if (!useClean) ++fallbackMasks;
      maskPrepTime += Clock::now() - prepStart;
      if (!(activeFrames > 0)) {
        reject();
        continue;
      }

      const auto resampleStart = Clock::now();
      std::vector<float> resampled;
      // A mask that already has the model's length is used as it is.
      if (static_cast<int>(chosen.size()) == extractor.weightFrameCount) {
        resampled = chosen;
      } else {
        // Coefficients depend on the input length, so a window of another length needs new ones.
        if (!coefficients || coefficientsInput != frames) {
          coefficients.emplace(frames, extractor.weightFrameCount);
          coefficientsInput = frames;
        }
        resampled = coefficients->interpolate(chosen);
      }
      const auto resampleEnd = Clock::now();
      resampleTime += resampleEnd - resampleStart;
      // Checked again because the model gets the resampled weights, not the chosen mask.
      if (!(sumOf(resampled) > 0)) {
        reject();
        continue;
      }

      int source = 0;
      auto cached = similarityThreshold ? cache.find(j) : cache.end();
      // The comparison is with the mask that last got its own model entry, since a reuse leaves
      // the cache unchanged. Small changes over several windows therefore add up until the
      // similarity falls below the threshold and a new entry is made.
      if (cached != cache.end() && maskCosineSimilarity(chosen, cached->second.mask) >= *similarityThreshold) {
        source = cached->second.source;
        // The reused mask still becomes a result with its own window, frames and times; just the
        // embedding is shared.
        ++skippedEmbeddings;
      } else {
        entries.push_back({fbankFeatures, extractor.prepareWeightsInput(resampled)});
        embeddingTime += Clock::now() - resampleEnd;
        // The index the new entry will have in computed once it has run: with 5 embeddings
        // computed and 3 entries waiting, this one included, it is 5 + 3 - 1 = 7.
        source = static_cast<int>(computed.size() + entries.size()) - 1;
        if (similarityThreshold) cache[j] = {chosen, source};
      }

      // Both ends are inclusive, and -1 means no active frame was found yet. Gaps between the
      // first and the last active frame stay inside the span.
      int startFrame = -1, endFrame = -1;
      for (int f = 0; f < frames; ++f) {
        if (chosen[static_cast<size_t>(f)] > kActivityThreshold) {
          if (startFrame < 0) startFrame = f;
          endFrame = f;
        }
      }
      if (startFrame < 0) startFrame = 0;
      if (endFrame < 0) endFrame = startFrame;
      ++validMasks;
      activeFrameSum += activeFrames;
      // endFrame is inclusive, so the end time uses the frame after it: at offset 10 s with 0.02 s
      // frames, frames 50 to 99 give 11 s to 12 s. The embedding stays empty until runPlanned
      // fills it in.
      planned.push_back({{info.chunkIndex, j, startFrame, endFrame, chosen,
                          info.chunkOffsetSeconds + info.frameDuration * startFrame,
                          info.chunkOffsetSeconds + info.frameDuration * (endFrame + 1), {}},
                         source});
      // Counts the embeddings waiting for PLDA together with the masks waiting for the model: with
      // a batch of 32, 20 pending and 12 planned start the run. Checking after each mask is what
      // keeps the planned ones from overfilling a PLDA batch.
      if (static_cast<int>(pldaPending.size() + planned.size()) >= pldaBatchSize) runPlanned();
    }
    // Rejected masks are included, as they took preparation time too.
    maskEvaluations += speakers;
  }

  // Runs the entries not yet run as one batch, then hands the planned embeddings on in order,
  // flushing the PLDA batch when it fills (which can only be at the last of them).
  void runPlanned() {
    // There may be nothing to run although masks are planned, when they all reuse entries already
    // computed.
    if (!entries.empty()) {
      const auto start = Clock::now();
      std::vector<std::vector<float>> embeddings = extractor.runEmbeddingBatch(entries);
      embeddingTime += Clock::now() - start;
      for (std::vector<float>& embedding : embeddings) computed.push_back(std::move(embedding));
      entries.clear();
    }
    for (PlannedEmbedding& p : planned) {
      // Copied and not moved, because several planned masks, and later ones through the cache, may
      // refer to the same source.
      p.pending.embedding256 = computed[static_cast<size_t>(p.source)];
      // A second copy: the transform takes a plain list of embeddings, while the pending record
      // keeps its own for the result.
      pldaEmbeddings.push_back(p.pending.embedding256);
      pldaPending.push_back(std::move(p.pending));
      if (static_cast<int>(pldaPending.size()) >= pldaBatchSize) flushPlda();
    }
    planned.clear();
  }

  // Computes the PLDA features of the waiting embeddings in one call and turns both into results,
  // in the order they were queued. A missing transform is noticed here and not earlier, so a
  // stream without a valid mask passes without one.
  void flushPlda() {
    if (!extractor.pldaTransform) {
      throw OfflineDiarizationError(Kind::modelNotLoaded, "PLDA transform");
    }
    const auto start = Clock::now();
    std::vector<std::vector<double>> rows = extractor.pldaTransform->transform(pldaEmbeddings);
    pldaTime += Clock::now() - start;
    ++pldaBatches;
    // Rows are joined to embeddings by position, so a different count would give features to the
    // wrong speaker.
    if (rows.size() != pldaPending.size()) {
      throw OfflineDiarizationError(Kind::processingFailed,
                                    "PldaRho batch size mismatch (expected " +
                                        std::to_string(pldaPending.size()) + ", got " +
                                        std::to_string(rows.size()) + ")");
    }
    for (size_t i = 0; i < pldaPending.size(); ++i) {
      OfflineEmbeddingPending& pending = pldaPending[i];
      results.push_back({pending.chunkIndex, pending.speakerIndex, pending.startFrame,
                         pending.endFrame, std::move(pending.frameWeights), pending.startTime,
                         pending.endTime, std::move(pending.embedding256), std::move(rows[i])});
    }
    pldaEmbeddings.clear();
    pldaPending.clear();
  }

  // Each average has the divisor that fits its step: windows for FBank, evaluated masks for the
  // preparation, valid masks for the rest.
  std::string timingLine() const {
    const double fbank = milliseconds(fbankTime), maskPrep = milliseconds(maskPrepTime),
                 resample = milliseconds(resampleTime), embedding = milliseconds(embeddingTime),
                 plda = milliseconds(pldaTime);
    std::string line = "Embedding timings: fbankTotal=" + fixed(fbank, 2) + "ms (perWindow=" +
                       fixed(average(fbank, windows), 3) + "ms), maskPrepTotal=" +
                       fixed(maskPrep, 2) + "ms (perEval=" +
                       fixed(average(maskPrep, maskEvaluations), 3) + "ms), resampleTotal=" +
                       fixed(resample, 2) + "ms (perValid=" +
                       fixed(average(resample, validMasks), 3) + "ms), embeddingTotal=" +
                       fixed(embedding, 2) + "ms (perValid=" +
                       fixed(average(embedding, validMasks), 3) + "ms), pldaTotal=" +
                       fixed(plda, 2) + "ms (perValid=" + fixed(average(plda, validMasks), 3) +
                       "ms), batches(fbank=" + std::to_string(fbankBatches) +
                       ", plda=" + std::to_string(pldaBatches) + ")";
    if (skippedEmbeddings > 0) {
      line += ", skipped=" + std::to_string(skippedEmbeddings) + "/" + std::to_string(validMasks);
    }
    return line;
  }
};

// Runs both models once and drops the results. FBank goes first because the embedding model takes
// its features as input. This time is not part of the run's timings.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
  Array audio = memoryOptimizer->createAlignedArray(fbankInputShape, platform::MLMultiArrayDataType::float32);
  const Array features = runFbankModel(audio);
  const Array weights = prepareWeightsInput(std::vector<float>(static_cast<size_t>(weightFrameCount), 0.0f));
  runEmbeddingModel(features, weights);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource,
    platform::AsyncThrowingStream<SegmentationChunk> segmentationStream) const {
  ExtractionRun run(*this);
  const std::int64_t windowSamples = config.samplesPerWindow();
  const double windowDuration = config.segmentation.windowDurationSeconds;
  const int sampleRate = config.segmentation.sampleRate;
  // One buffer serves each window in turn. The lower bound of 0 keeps a negative sample count from
  // becoming a huge size.
  std::vector<float> window(static_cast<size_t>(std::max<std::int64_t>(windowSamples, 0)), 0.0f);
  const std::int64_t totalSamples = audioSource.sampleCount();
  // A failed warm-up is logged and the stream is still processed; a lasting fault will show again
  // in the first real batch.
  try {
    performEmbeddingWarmup();
  } catch (const std::exception& error) {
    logger.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
  }

  while (std::optional<SegmentationChunk> chunk = segmentationStream.next()) {
    platform::Task::checkCancellation();
    const int frames = static_cast<int>(chunk->speakerWeights.size());
    if (frames == 0) continue;
    // Without a usable frame duration the window is divided evenly: 10 s over 500 frames gives
    // 0.02 s.
    const double frameDuration = chunk->frameDuration > 0 ? chunk->frameDuration : windowDuration / frames;
    // A NaN or infinite offset is replaced by the window's place in a sequence laid end to end:
    // index 3 with 10 s windows starts at 30 s.
    const double offset = std::isfinite(chunk->chunkOffsetSeconds)
                              ? chunk->chunkOffsetSeconds
                              : windowDuration * chunk->chunkIndex;
    // Clamped while still a double, because converting a value outside the range of int64 is
    // undefined. An offset before the start becomes 0.
    const std::int64_t start = static_cast<std::int64_t>(
        std::clamp(std::round(offset * sampleRate), 0.0, static_cast<double>(totalSamples)));
    // The last window may be cut short: with 170000 samples in total, a start of 160000 and a
    // window of 160000 samples, 10000 samples are real audio.
    const std::int64_t end = std::min(totalSamples, start + windowSamples);
    // A window that starts at or after the end of the audio gives no embedding.
    if (end - start <= 0) continue;
    // Zeroed each time, so that no audio of the previous window remains behind the end of the
    // recording.
    std::fill(window.begin(), window.end(), 0.0f);
    audioSource.copySamples(window.data(), start, windowSamples);
    // The buffer is refilled for the next window while this input still waits in the batch, so the
    // input must hold its own copy of the samples.
    run.fbankInputs.push_back(prepareFbankInput(window.data(), end - start));
    ++run.windows;
    // Carries the corrected offset and frame duration, not the chunk's own values. The
    // log-probabilities are left behind, as the extraction does not use them.
    run.fbankInfos.push_back({chunk->chunkIndex, offset, frameDuration, std::move(chunk->speakerWeights)});
    if (static_cast<int>(run.fbankInputs.size()) >= run.fbankBatchSize) run.processFbankBatch();
  }
  // The incomplete FBank batch goes first, since it can still add embeddings to the PLDA list. In
  // the opposite order those would be left out of the results.
  if (!run.fbankInputs.empty()) run.processFbankBatch();
  if (!run.pldaPending.empty()) run.flushPlda();

  if (run.validMasks == 0) {
    logger.debug("Embedding extractor produced no valid speaker masks");
  } else {
    logger.debug("Embedding masks generated: " + std::to_string(run.results.size()) +
                 " (meanActiveFrames=" + fixed(run.activeFrameSum / run.validMasks, 2) +
                 ", fallbackMasks=" + std::to_string(run.fallbackMasks) +
                 ", emptyMasks=" + std::to_string(run.emptyMasks) + ")");
  }
  if (run.windows >= 1) {
    const std::string line = run.timingLine();
    logger.debug(line);
    emitProfileLog(line);
  }
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // list would be copied.
  return std::move(run.results);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, const SegmentationOutput& segmentation) const {
  // Replays a finished segmentation through the streaming version, so both follow the same path.
  // The windows are yielded before reading begins, so the stream has to hold them all at once.
  auto [stream, continuation] = platform::AsyncThrowingStream<SegmentationChunk>::makeStream();
  // The smaller of the two counts, so that a numChunks above the stored windows does not read past
  // them.
  const int windows = std::min(segmentation.numChunks, segmentation.speakerWeights.count());
  if (segmentation.speakerWeights.rows() > 0) {
    for (int a = 0; a < windows; ++a) {
      const size_t i = static_cast<size_t>(a);
      continuation.yield(SegmentationChunk{
          a,
          i < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[i]
                                               : config.segmentation.windowDurationSeconds * a,
          segmentation.frameDuration,
          a < segmentation.logProbs.count() ? segmentation.logProbs.nestedWindow(a)
                                            : std::vector<std::vector<float>>{},
          segmentation.speakerWeights.nestedWindow(a)});
    }
  }
  // Ends the stream; without it the loop that reads it would wait for another window.
  continuation.finish();
  return extractEmbeddings(audioSource, stream);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    std::vector<float> audio, const SegmentationOutput& segmentation) const {
  // Takes over the samples and lives until the call returns, which is as long as the extraction
  // reads them.
  const ArrayAudioSampleSource source(std::move(audio));
  return extractEmbeddings(source, segmentation);
}

}  // namespace sonarelle
