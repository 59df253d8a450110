/*
 * Diarizes a whole recording by sliding a fixed window over its mel frames and folding each
 * window's predictions into one frame-by-slot array. Every processComplete call ends in
 * diarizeLocked, which needs the lock held and the models present. Each window is aligned to the
 * slots already merged before its values are blended in, so windows must run in ascending order.
 * The finished array is moved into a new timeline.
 */
#include "Diarizer/Sortformer/OfflineSortformerDiarizer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "Diarizer/Sortformer/SortformerError.h"
#include "Diarizer/Sortformer/SortformerSpeakerStitcher.h"
#include "Shared/AudioConverter.h"

namespace sonarelle {

namespace {

using Guard = std::lock_guard<std::mutex>;

constexpr int kWindow = OfflineSortformerConfig::windowOutputFrames;
constexpr int kSub = OfflineSortformerConfig::subsamplingFactor;
constexpr int kSlots = OfflineSortformerConfig::numSpeakers;
constexpr int kFeatures = OfflineSortformerConfig::melFeatures;

DiarizerTimelineConfig timelineConfigFor(const OfflineSortformerConfig& config,
                                         const std::optional<DiarizerTimelineConfig>& given) {
  if (given) return *given;
  return DiarizerTimelineConfig::defaultConfig(OfflineSortformerConfig::numSpeakers,
                                               config.frameDurationSeconds());
}

}  // namespace

OfflineSortformerDiarizer::OfflineSortformerDiarizer(
    OfflineSortformerConfig config, std::optional<DiarizerTimelineConfig> timelineConfig)
    : logger_("OfflineSortformerDiarizer"),
      config_(config),
      timelineConfig_(timelineConfigFor(config, timelineConfig)) {}

bool OfflineSortformerDiarizer::isAvailable() const {
  Guard guard(lock_);
  return models_.has_value();
}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath,
                                           platform::MLComputeUnits computeUnits) {
  // Loading finishes before the overload below takes the lock, so a load that throws never touches
  // models_.
  initialize(OfflineSortformerModels::load(config_, modelPath, computeUnits));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(
    platform::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
  initialize(OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits,
                                                          progressHandler));
}

void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
  // Waits for a running processComplete, so models are not replaced in the middle of a recording.
  Guard guard(lock_);
  models_ = std::move(models);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(
    const platform::URL& audioFileURL) {
  // Reading and resampling happen before the lock is taken. The samples are already at the model's
  // rate, so no source rate is passed on.
  const std::vector<float> samples =
      AudioConverter(OfflineSortformerConfig::sampleRate).resampleAudioFile(audioFileURL);
  return processComplete(samples, std::nullopt);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate) {
  // Held through conversion and every prediction. The mutex is not recursive, so nothing called
  // from here may lock it again.
  Guard guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  const auto modelRate = static_cast<double>(OfflineSortformerConfig::sampleRate);
  if (!sourceSampleRate || *sourceSampleRate == modelRate) return diarizeLocked(samples);
  const std::vector<float> converted = AudioConverter(modelRate).resample(
      std::vector<float>(samples.begin(), samples.end()), *sourceSampleRate);
  return diarizeLocked(converted);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::diarizeLocked(
    std::span<const float> samples) {
  if (samples.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);
  // In blocks: a padded copy of a long recording would double what the input already holds.
  const AudioMelSpectrogram::FlatResult mel =
      melSpectrogram_.computeFlatTransposedInBlocks(samples, config_.windowMelFrames());
  const std::int64_t melFrames = mel.melLength;
  if (melFrames < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);
  const std::span<const float> frames(mel.mel);

  const int windowMel = config_.windowMelFrames();
  // The cap of 383 leaves a step of at least one output frame, without which the loop would never
  // advance. A negative setting acts as no overlap. The default of 100 gives a step of (384 - 100)
  // × 8 = 2272 mel frames.
  const int overlapRaw = std::min(kWindow - 1, config_.overlapOutputFrames);
  const int overlap = std::max(overlapRaw, 0);
  const std::int64_t stepMel = static_cast<std::int64_t>(kWindow - overlap) * kSub;
  // Rounds up so that a partial last group of mel frames still gets an output frame: 3073 mel
  // frames give 385.
  const std::int64_t outputFrames = (melFrames + kSub - 1) / kSub;
  std::vector<float> merged(static_cast<std::size_t>(outputFrames) * kSlots, 0.0f);
  std::vector<bool> covered(static_cast<std::size_t>(outputFrames), false);

  int windows = 0;
  std::vector<int> mapping(kSlots);
  // For 5000 mel frames the first window takes 0 to 3071 and the second starts at 2272 with the
  // remaining 2728. The second fills output frames 284 to 624, the last of 625.
  for (std::int64_t start = 0;; start += stepMel) {
    const std::int64_t remaining = melFrames - start;
    const auto valid = static_cast<int>(std::min<std::int64_t>(remaining, windowMel));
    const std::vector<float> predictions = models_->runOffline(
        frames.subspan(static_cast<std::size_t>(start) * kFeatures,
                       static_cast<std::size_t>(valid) * kFeatures),
        valid);
    ++windows;
    const int validOutput = std::min((valid + kSub - 1) / kSub, kWindow);
    // Exact, because stepMel is a multiple of kSub.
    const std::int64_t base = start / kSub;

    // Each window starts from the identity mapping, which the first window and windows without
    // overlap keep.
    std::iota(mapping.begin(), mapping.end(), 0);
    if (windows > 1 && overlapRaw > 0) {
      // Limits the comparison to frames that both sides hold; a short last window can have fewer
      // than the configured overlap.
      const auto shared = static_cast<int>(
          std::min<std::int64_t>({outputFrames - base, validOutput, overlap}));
      if (shared > 0) {
        const std::size_t values = static_cast<std::size_t>(shared) * kSlots;
        mapping = SortformerSpeakerStitcher::alignment(
            std::span<const float>(merged).subspan(static_cast<std::size_t>(base) * kSlots,
                                                   values),
            std::span<const float>(predictions).first(values), shared, kSlots);
      }
    }

    for (int i = 0; i < validOutput && base + i < outputFrames; ++i) {
      const auto frame = static_cast<std::size_t>(base + i);
      float* target = merged.data() + frame * kSlots;
      const float* own = predictions.data() + static_cast<std::size_t>(i) * kSlots;
      for (int w = 0; w < kSlots; ++w) {
        // mapping[w] is the merged slot that receives the window's own slot w, so its entries must
        // lie in 0 to 3 and be distinct, or two speakers would land in one slot.
        float& value = target[mapping[static_cast<std::size_t>(w)]];
        // The first window to reach a frame writes its values, and a later one is averaged with
        // what is there: 0.2 then 0.6 gives 0.4. With an overlap above 192 a frame can meet a
        // third window, whose value then weighs one half.
        value = covered[frame] ? (value + own[w]) * 0.5f : own[w];
      }
      // Set only after all slots are written, since each slot's choice between writing and
      // averaging reads this flag.
      covered[frame] = true;
    }

    // Stops after a window cut short by the end of the recording, or when the next start would lie
    // past it. This keeps `remaining` positive on every pass.
    if (remaining < windowMel || start + stepMel >= melFrames) break;
  }
  logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " +
               std::to_string(outputFrames) + " frames");

  auto timeline = std::make_shared<DiarizerTimeline>(timelineConfig_);
  timeline->rebuild(std::move(merged), {}, false, true);
  return timeline;
}

}  // namespace sonarelle
