/*
 * Runs offline diarization from audio to result: every process() overload goes through prepare()
 * and hands what it returns to cluster(). Preparation runs segmentation and embedding extraction
 * side by side, joined by a bounded stream of window chunks, and collects both results once the
 * two workers have ended. The loaded models and the span embedder are the state guarded by the
 * mutex; runs take their own copy or shared pointer and work without holding it. Models are
 * prepared on first use if initialize() has not supplied them.
 */
#include "Diarizer/Offline/Core/OfflineDiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "Concurrency/AsyncStream.h"
#include "Concurrency/ThrowingTaskGroup.h"
#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Diarizer/Offline/Extraction/PLDATransform.h"
#include "Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "Foundation/NumberFormatting.h"
#include "Foundation/ProcessInfo.h"
#include "Shared/ArrayAudioSampleSource.h"
#include "Shared/AudioSourceFactory.h"

namespace sonarelle {

namespace {

using Clock = std::chrono::steady_clock;

// Decoded windows waiting for the embedding stage: two segmentation batches of the default size.
constexpr std::size_t kChunkStreamCapacity = 64;

// Uses the steady clock, so a change of the system time during a run cannot distort the durations.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The address of the tracker issue about the crash of macOS 14's CPU inference path.
constexpr const char* kMacOS14CrashIssueURL = "https://github.com/sonarelle/sonarelle/issues/878";

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : config_(std::move(config)) {}

// On macOS 14 this only warns; initialization goes on as usual.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  if (platform::ProcessInfo::processInfo().operatingSystemVersion().majorVersion == 14) {
    logger_.warning(
        std::string("macOS 14 has a known Apple BNNS bug that can crash offline diarization "
                    "(EXC_BAD_ACCESS in libBNNS) when predictions run on the BNNS CPU path. "
                    "Reproduced 1200/1200 with .cpuAndNeuralEngine on hosts without an ANE; "
                    "serialization does not help. GPU-enabled routing (.all) is reported to stop "
                    "reproduction but is unverified. Fixed in macOS 15. See ") +
        kMacOS14CrashIssueURL);
  }
  // Built before the lock is taken and before models is moved from. If the construction throws,
  // the previous models and embedder stay in place, and the lock covers only the two assignments
  // that must be seen together.
  auto embedder = std::make_shared<OfflineSpanEmbedder>(models, config_);
  {
    std::lock_guard lock(stateMutex_);
    models_ = std::move(models);
    spanEmbedder_ = std::move(embedder);
  }
  logger_.info("Offline diarizer models initialized");
}

// Returns a copy made under the lock, so a later initialize() does not change what the caller
// holds.
std::optional<OfflineDiarizerModels> OfflineDiarizerManager::models() const {
  std::lock_guard lock(stateMutex_);
  return models_;
}

// The shared pointer keeps the embedder alive for a caller still using it when initialize()
// installs another one.
std::shared_ptr<OfflineSpanEmbedder> OfflineDiarizerManager::spanEmbedder() const {
  std::lock_guard lock(stateMutex_);
  return spanEmbedder_;
}

std::vector<std::vector<float>> OfflineDiarizerManager::embedSpans(
    const AudioSampleSource& audioSource, const std::vector<SpanRange>& spans) {
  config_.validate();
  if (!models()) prepareModels();
  std::shared_ptr<OfflineSpanEmbedder> embedder = spanEmbedder();
  // Checked again after the preparation, because the pointer is dereferenced below.
  if (!embedder) {
    throw OfflineDiarizationError(OfflineDiarizationError::Kind::modelNotLoaded,
                                  "offline-diarizer");
  }
  return embedder->embedSpans(audioSource, spans);
}

DiarizationResult OfflineDiarizerManager::process(const platform::URL& fileURL,
                                                  const ProgressCallback& progressCallback) {
  const AudioSourceFactory factory;
  AudioSourceFactory::DiskBackedSource made =
      factory.makeDiskBackedSource(fileURL, config_.segmentation.sampleRate);
  auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(made.source));
  // Whatever the outcome, the converted copy goes when the run ends; cleanup() never throws.
  struct TemporaryFileRemoval {
    const DiskBackedAudioSampleSource& source;
    ~TemporaryFileRemoval() { source.cleanup(); }
  } removal{*source};
  // The result is complete before the local objects are destroyed, so the converted copy remains
  // available through both preparation and clustering. The guard is declared after source and
  // therefore runs while the object it refers to still exists.
  return cluster(prepare(source, made.loadDuration, progressCallback));
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio,
                                                  const ProgressCallback& progressCallback) {
  return cluster(prepare(std::move(audio), progressCallback));
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback) {
  return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progressCallback));
}

PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio,
                                                    const ProgressCallback& progressCallback) {
  // Samples already in memory cost no loading time, hence the 0.
  return prepare(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), 0, progressCallback);
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds,
                                                    const ProgressCallback& progressCallback) {
  config_.validate();
  if (!models()) prepareModels();
  // One copy of the models serves the whole run, so both workers use the same set even if
  // initialize() is called meanwhile.
  const std::optional<OfflineDiarizerModels> models = this->models();
  if (!models) {
    throw OfflineDiarizationError(OfflineDiarizationError::Kind::modelNotLoaded,
                                  "offline-diarizer");
  }
  // The clock starts after validation and model preparation, so neither counts towards
  // prepareWallSeconds.
  const Clock::time_point start = Clock::now();
  const OfflineDiarizerConfig config = config_;

  const std::int64_t sampleCount = audioSource->sampleCount();
  const std::int64_t step = config.samplesPerStep();
  // Rounds the division up, with at least one window, as the total for progress reports. At a hop
  // of 32000 samples, 480000 samples give 15 and 480001 give 16; empty audio gives 1.
  const int windowEstimate =
      static_cast<int>(std::max<std::int64_t>(1, (sampleCount + step - 1) / step));

  using ChunkStream = platform::AsyncThrowingStream<SegmentationChunk>;
  // Bounded, so that segmentation running ahead of the slower embedding stage does not hold
  // the decoded windows of the whole recording twice.
  const std::pair<ChunkStream, ChunkStream::Continuation> channel =
      ChunkStream::makeStream(kChunkStreamCapacity);
  const ChunkStream::Continuation& continuation = channel.second;

  // Each result is written by one worker and read only after the group has ended, so no lock is
  // needed. The workers capture these and other locals by reference and must not outlive this
  // call.
  std::optional<SegmentationWorkerResult> segmentation;
  std::optional<EmbeddingWorkerResult> embeddings;

  auto segmentationWorker = [&] {
    OfflineSegmentationProcessor processor;
    processor.keepsLogProbs = false;
    const Clock::time_point workerStart = Clock::now();
    // Progress counts windows that have been segmented, not embedded, and is reported from the
    // segmentation worker. The index is read before the chunk is moved into the stream. A
    // terminated stream takes no more chunks, so segmentation is told to stop.
    auto handler = [&](SegmentationChunk&& chunk) {
      if (progressCallback) progressCallback(chunk.chunkIndex + 1, windowEstimate);
      return continuation.yield(std::move(chunk)) == platform::StreamYieldResult::terminated
                 ? SegmentationChunkContinuation::stop
                 : SegmentationChunkContinuation::proceed;
    };
    try {
      SegmentationOutput output =
          processor.process(*audioSource, *models->segmentationModel, config, handler);
      // Ends the stream so that the embedding worker stops waiting for further chunks.
      continuation.finish();
      segmentation = SegmentationWorkerResult{std::move(output), secondsSince(workerStart)};
    } catch (...) {
      // The error goes two ways: through the stream to wake the embedding worker, and by
      // rethrowing to the task group.
      continuation.finish(std::current_exception());
      throw;
    }
  };

  auto embeddingWorker = [&] {
    const PLDATransform transform(models->pldaRhoModel, models->pldaPsi);
    const OfflineEmbeddingExtractor extractor(models->fbankModel, models->embeddingModel, transform,
                                              config);
    // This time includes waiting for chunks, so it overlaps the segmentation time; the two
    // durations do not add up to the wall time.
    const Clock::time_point workerStart = Clock::now();
    std::vector<TimedEmbedding> result = extractor.extractEmbeddings(*audioSource, channel.first);
    embeddings = EmbeddingWorkerResult{std::move(result), secondsSince(workerStart)};
  };

  // Each worker stores its own result; the group only collects their ends and errors.
  platform::withThrowingTaskGroup<void>([&](auto& group) {
    group.addTask(segmentationWorker, platform::TaskPriority::userInitiated);
    group.addTask(embeddingWorker, platform::TaskPriority::userInitiated);
    try {
      // The empty body is intended: next() waits for a worker to end and rethrows its error, so a
      // normal exit from the loop means that both finished without one.
      while (group.next()) {
      }
    } catch (...) {
      // Stop the other worker; the embedding worker sees the error at the end of the stream.
      group.cancelAll();
      continuation.finish(std::current_exception());
      throw;
    }
  });
  // Both optionals are dereferenced from here on, so a missing result has to end the run first.
  if (!segmentation || !embeddings) {
    throw OfflineDiarizationError(OfflineDiarizationError::Kind::processingFailed,
                                  "Offline preparation workers ended without complete results");
  }

  logger_.debug("Segmentation completed in " +
                platform::NumberFormatting::description(segmentation->seconds) + "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(embeddings->embeddings.size()) +
                " vectors in " + platform::NumberFormatting::description(embeddings->seconds) +
                "s (async)");

  PreparedDiarization prepared;
  // The source can be moved only now, because both workers read it through this pointer while they
  // ran.
  prepared.audioSource = std::move(audioSource);
  prepared.segmentation = std::move(segmentation->output);
  prepared.timedEmbeddings = std::move(embeddings->embeddings);
  prepared.audioLoadingSeconds = audioLoadingSeconds;
  prepared.segmentationSeconds = segmentation->seconds;
  prepared.embeddingExtractionSeconds = embeddings->seconds;
  prepared.prepareWallSeconds = secondsSince(start);
  return prepared;
}

}  // namespace sonarelle
