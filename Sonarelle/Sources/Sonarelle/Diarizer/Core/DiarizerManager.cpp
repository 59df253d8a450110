/*
 * Splits audio into fixed-length chunks and turns each into labelled speaker turns. For a chunk,
 * segmentation gives per-frame activities of a few local speakers, those activities become masks
 * for the embedding extractor, and the speaker manager maps each embedding to an id that holds
 * across chunks. Local speaker indices mean nothing outside their chunk, so the id alone links
 * turns of one voice. The speaker manager is never reset here, so ids carry over from one call to
 * the next. initialize() must run before any audio is processed, and cleanup() makes processing
 * throw notInitialized again.
 */
#include "Diarizer/Core/DiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

#include "Diarizer/Core/DiarizerError.h"
#include "Foundation/NumberFormatting.h"
#include "Numerics/VDSP.h"

namespace sonarelle {
namespace {

using Clock = std::chrono::steady_clock;

// A frame whose activities sum to this or more is overlapped speech.
constexpr float kOverlapLimit = 2.0f;
// A frame is active for a speaker above this, or above the overlap threshold while another
// speaker is above this.
constexpr float kSpeakerActivityThreshold = 0.3f;
constexpr float kOverlapActivityThreshold = 0.15f;
// Takes the place of minActiveFramesCount when extractSpeakerEmbedding calls the extractor, so
// that path does not depend on the configuration.
constexpr float kSingleEmbeddingActivityThreshold = 10.0f;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The chunk step in samples. Throws when the chunk size is not the models' input length or the
// step is 0; a negative step (no chunk at all) comes back as -1.
std::int64_t chunkStep(const DiarizerConfig& config, int sampleRate) {
  // Durations are rounded before the check, so 9.6 s counts as 10 s and at 16000 Hz gives the
  // required 160000 samples. A NaN duration also fails here, because NaN differs from every
  // number.
  const double chunkSize = static_cast<double>(sampleRate) * std::round(config.chunkDuration);
  if (sampleRate <= 0 || chunkSize != DiarizerManager::segmentationInputLength) {
    throw DiarizerError::processingFailed(
        "Chunk size of " + platform::NumberFormatting::formatFixed(chunkSize, 0) +
        " samples (sample rate × chunk duration) differs from the segmentation input length "
        "of 160000 samples");
  }
  // At 16000 Hz with 10 s chunks, an overlap of 2 s gives 160000 − 32000 = 128000, while one of 12
  // s gives −32000 and so returns -1.
  const double step = chunkSize - static_cast<double>(sampleRate) * std::round(config.chunkOverlap);
  // NaN must be caught before the cast below: it passes both comparisons with 0, and converting it
  // to an integer is undefined.
  if (std::isnan(step)) throw DiarizerError::processingFailed("Chunk overlap is not a number");
  if (step == 0) {
    throw DiarizerError::processingFailed(
        "Chunk step is 0 samples: the chunk overlap equals the chunk duration");
  }
  if (step < 0) return -1;
  // Any step past the largest sample count ends the loop after the first chunk.
  return static_cast<std::int64_t>(std::min(step, 1e18));
}

float sum(const std::vector<float>& values) {
  return platform::vDSP_sve(values.data(), 1, values.size());
}

float norm(const std::vector<float>& values) {
  return std::sqrt(platform::vDSP_svesq(values.data(), 1, values.size()));
}

}  // namespace

// The default clusteringThreshold of 0.7 yields 0.84 for matching a speaker and 0.56 for refining
// one.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : logger_("Diarizer"),
      config_(config),
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f,
                      config.minSpeechDuration, config.minEmbeddingUpdateDuration) {}

// Null until initialize() has run, and again after cleanup().
std::shared_ptr<platform::MLModel> DiarizerManager::segmentationModel() const {
  return models_ ? models_->segmentationModel : nullptr;
}

void DiarizerManager::initialize(DiarizerModels models) {
  logger_.info("Initializing diarization system");
  // The extractor takes its model before models is moved from in the last statement; the two steps
  // cannot be swapped.
  embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = std::move(models);
}

// Dropping models_ is enough to make both processing entry points throw, as each tests it. The
// extractor and the known speakers stay, so speaker ids survive a cleanup followed by a new
// initialize().
void DiarizerManager::cleanup() {
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
  speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip,
                                          /*preserveIfPermanent=*/true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
  if (!embeddingExtractor_ || !models_) throw DiarizerError(DiarizerError::Kind::notInitialized);
  const platform::MLModelDescription& description =
      models_->segmentationModel->modelDescription();
  auto output = description.outputDescriptionsByName.find("segments");
  // The checks run in order, so shape[1] is read only once the output, its constraint and at least
  // two dimensions are known to exist.
  const bool hasShape = output != description.outputDescriptionsByName.end() &&
                        output->second.multiArrayConstraint &&
                        output->second.multiArrayConstraint->shape.size() >= 2;
  // A size below 1 marks a flexible dimension, which names no frame count.
  if (!hasShape || output->second.multiArrayConstraint->shape[1] < 1) {
    throw DiarizerError::processingFailed(
        "Cannot determine segmentation frame count from model output shape");
  }
  const int frames = output->second.multiArrayConstraint->shape[1];
  // A single mask of ones marks the whole input as one speaker, which is why only the first
  // returned embedding is used. Its length has to match the model's frame count, read above.
  const std::vector<std::vector<float>> masks{std::vector<float>(frames, 1.0f)};
  std::vector<std::vector<float>> embeddings =
      embeddingExtractor_->getEmbeddings(samples, masks, kSingleEmbeddingActivityThreshold);
  if (embeddings.empty()) throw DiarizerError(DiarizerError::Kind::embeddingExtractionFailed);
  return std::move(embeddings.front());
}

DiarizationResult DiarizerManager::performCompleteDiarization(
    std::span<const float> samples, int sampleRate, double atTime,
    const ProgressHandler& progressHandler) {
  if (!models_) throw DiarizerError(DiarizerError::Kind::notInitialized);
  // Runs before the samples are looked at, so bad chunk settings throw even for empty audio.
  const std::int64_t step = chunkStep(config_, sampleRate);
  // The local copy keeps the models usable until the return, even if the progress handler calls
  // cleanup().
  const DiarizerModels models = *models_;

  std::vector<float> buffer(segmentationInputLength, 0.0f);
  std::vector<TimedSpeakerSegment> segments;
  std::vector<ChunkEmbedding> chunkEmbeddings;
  ChunkTimings totals;
  const auto total = static_cast<std::int64_t>(samples.size());
  int chunkIndex = 0;
  // For 400000 samples and a step of 160000, chunks start at 0, 160000 and 320000, the last
  // holding 80000 samples. A step of -1 skips the loop and gives a result without segments.
  for (std::int64_t start = 0; step > 0 && start < total; start += step, ++chunkIndex) {
    const std::int64_t length = std::min<std::int64_t>(total - start, segmentationInputLength);
    // Shifts times onto the caller's timeline: with atTime 5, the chunk starting at sample 160000
    // at 16000 Hz begins at 15 s.
    const double offset = atTime + static_cast<double>(start) / sampleRate;
    ChunkResult chunk =
        processChunk(samples.subspan(start, length), chunkIndex, offset, models, buffer);
    std::move(chunk.segments.begin(), chunk.segments.end(), std::back_inserter(segments));
    std::move(chunk.chunkEmbeddings.begin(), chunk.chunkEmbeddings.end(),
              std::back_inserter(chunkEmbeddings));
    if (progressHandler) {
      // The end is capped at total because the last step usually runs past it; the example of
      // 400000 samples reports 0.4, 0.8 and 1.0.
      progressHandler(static_cast<double>(std::min(total, start + step)) /
                      static_cast<double>(total));
    }
    totals.segmentationSeconds += chunk.timings.segmentationSeconds;
    totals.embeddingExtractionSeconds += chunk.timings.embeddingExtractionSeconds;
    totals.speakerAssignmentSeconds += chunk.timings.speakerAssignmentSeconds;
  }
  // Reported once more after the loop, so a handler sees 1.0 even when there was no chunk.
  if (progressHandler) progressHandler(1.0);
  const auto postProcessingStart = Clock::now();
  const double postProcessingSeconds = secondsSince(postProcessingStart);

  DiarizationResult result;
  result.segments = std::move(segments);
  if (config_.exposeChunkEmbeddings) result.chunkEmbeddings = std::move(chunkEmbeddings);
  if (config_.debugMode) {
    std::map<std::string, std::vector<float>> database;
    // Copies the embeddings of all speakers the manager returns, which may include known speakers
    // or ones from earlier calls that do not talk in this audio.
    for (const auto& [id, speaker] : speakerManager_.getAllSpeakers()) {
      database[id] = speaker.currentEmbedding;
    }
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models.compilationDuration, 0, totals.segmentationSeconds,
                                     totals.embeddingExtractionSeconds,
                                     totals.speakerAssignmentSeconds, postProcessingSeconds);
  }
  return result;
}

DiarizerManager::ChunkResult DiarizerManager::processChunk(std::span<const float> chunk,
                                                           int chunkIndex, double chunkOffset,
                                                           const DiarizerModels& models,
                                                           std::vector<float>& buffer) {
  ChunkResult result;
  const auto segmentationStart = Clock::now();
  // The buffer is shared by all chunks, so it is zeroed first; otherwise a short last chunk would
  // be followed by samples of the chunk before it.
  buffer.assign(segmentationInputLength, 0.0f);
  std::copy_n(chunk.begin(), std::min<std::size_t>(chunk.size(), buffer.size()), buffer.begin());
  SegmentationProcessor::Segments output = segmentationProcessor_.getSegments(
      buffer, *models.segmentationModel, segmentationInputLength);
  if (output.segments.empty() || output.segments.front().empty()) {
    throw DiarizerError::processingFailed("Segmentation output has no frames");
  }
  const Grid& grid = output.segments.front();
  const int frames = static_cast<int>(grid.size());
  const int speakers = SegmentationProcessor::localSpeakerCount;
  result.timings.segmentationSeconds = secondsSince(segmentationStart);

  const auto embeddingStart = Clock::now();
  if (!embeddingExtractor_) throw DiarizerError(DiarizerError::Kind::notInitialized);
  // Transposes the grid from frame-by-speaker to speaker-by-frame. Frames left out below keep 0 in
  // every mask.
  std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames, 0.0f));
  for (int f = 0; f < frames; ++f) {
    // Overlapped frames would mix voices into an embedding: activities 1, 1 and 0 sum to 2 and are
    // skipped, while 0.9, 0.6 and 0 sum to 1.5 and are kept. The negated test also skips a frame
    // whose sum is NaN.
    if (!(sum(grid[f]) < kOverlapLimit)) continue;
    for (int s = 0; s < speakers; ++s) masks[s][f] = grid[f][s];
  }
  const std::vector<std::vector<float>> embeddings =
      embeddingExtractor_->getEmbeddings(buffer, masks, config_.minActiveFramesCount);
  result.timings.embeddingExtractionSeconds = secondsSince(embeddingStart);

  const auto assignmentStart = Clock::now();
  // These sums include the overlapped frames that the masks leave out, so they measure all of a
  // speaker's activity, not just the time alone.
  std::vector<float> activities(speakers, 0.0f);
  for (const std::vector<float>& row : grid) {
    for (int s = 0; s < speakers; ++s) activities[s] += row[s];
  }
  std::vector<std::string> labels(speakers);
  for (int s = 0; s < speakers; ++s) {
    // Embeddings are indexed by local speaker, which relies on the extractor returning one per
    // mask in mask order. A speaker skipped here, or refused by assignSpeaker, keeps an empty
    // label and so yields neither turns nor a chunk embedding.
    if (!(activities[s] > config_.minActiveFramesCount) ||
        !audioValidation_.validateEmbedding(embeddings[s])) {
      continue;
    }
    const float speech = activities[s] * static_cast<float>(SlidingWindow::segmentationFrameStep);
    if (auto speaker = speakerManager_.assignSpeaker(embeddings[s], speech)) labels[s] = speaker->id;
  }
  result.timings.speakerAssignmentSeconds = secondsSince(assignmentStart);

  const SlidingWindow window{chunkOffset};
  result.segments = createTimedSegments(grid, window, embeddings, labels, activities);

  if (!config_.exposeChunkEmbeddings) return result;
  for (int s = 0; s < speakers; ++s) {
    if (labels[s].empty()) continue;
    int first = -1;
    int last = -1;
    // Finds the span from the first to the last frame with any activity, pauses included. Activity
    // in frames 4, 5 and 9 gives first 4 and last 9, and the end time is the start of frame 10.
    for (int f = 0; f < frames; ++f) {
      if (!(grid[f][s] > 0)) continue;
      if (first < 0) first = f;
      last = f;
    }
    if (first < 0) continue;
    result.chunkEmbeddings.push_back(ChunkEmbedding{labels[s], chunkIndex, s,
                                                    window.frameStart(first),
                                                    window.frameStart(last + 1), embeddings[s],
                                                    {}});
  }
  return result;
}

// Scans each local speaker's frames for runs above the threshold and emits one turn per run. It
// sees a single chunk, so speech crossing a chunk border comes out as separate turns, each of
// which must reach minSpeechDuration by itself.
std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const Grid& grid, const SlidingWindow& window,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& labels,
    const std::vector<float>& activities) const {
  const int frames = static_cast<int>(grid.size());
  const int speakers = static_cast<int>(activities.size());
  std::vector<TimedSpeakerSegment> segments;

  // Turns the frames [begin, end) of speaker s into a turn when it qualifies.
  auto emit = [&](int s, int begin, int end) {
    // The label is tested first, so embeddings[s] is read only for speakers that were assigned.
    if (labels[s].empty() || embeddings[s].empty()) return;
    const double start = window.frameStart(begin);
    const double stop = window.frameStart(end);
    if (!(static_cast<float>(stop - start) >= config_.minSpeechDuration)) return;
    // The embedding's norm scales the quality down when it is below 10: a norm of 5 gives a factor
    // of 0.5, and 10 or more gives 1.
    const float quality = (activities[s] / static_cast<float>(end - begin)) *
                          std::min(norm(embeddings[s]) / 10.0f, 1.0f);
    segments.emplace_back(labels[s], embeddings[s], static_cast<float>(start),
                          static_cast<float>(stop), quality);
  };

  for (int s = 0; s < speakers; ++s) {
    if (activities[s] < config_.minActiveFramesCount) continue;
    std::optional<int> openedAt;
    for (int f = 0; f < frames; ++f) {
      const float value = grid[f][s];
      // A NaN frame neither opens nor closes a turn, so a turn already open continues across it.
      if (std::isnan(value)) continue;
      bool otherSpeaking = false;
      for (int other = 0; other < speakers; ++other) {
        if (other != s && grid[f][other] > kSpeakerActivityThreshold) otherSpeaking = true;
      }
      // The lower bar keeps a quieter voice during overlap: 0.2 is active while another speaker is
      // at 0.5, but inactive when the others stay at 0.3 or below.
      const float threshold = otherSpeaking ? kOverlapActivityThreshold : kSpeakerActivityThreshold;
      const bool active = value > threshold;
      if (active && !openedAt) {
        openedAt = f;
      } else if (!active && openedAt) {
        // The end is exclusive: activity in frames 3 to 7 closes at frame 8 and emits [3, 8).
        emit(s, *openedAt, f);
        openedAt.reset();
      }
    }
    // A turn still open runs to the window's end.
    if (openedAt) emit(s, *openedAt, frames);
  }
  // Turns were gathered speaker by speaker, so they are put in time order here; the stable sort
  // keeps equal start times in local speaker order.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                     return a.startTimeSeconds < b.startTimeSeconds;
                   });
  return segments;
}

}  // namespace sonarelle
