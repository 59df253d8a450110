/*
 * Builds the pipeline's settings, derives window and hop lengths in samples from them, and checks
 * their ranges. The constructors and the withSpeakers copies accept whatever they are given;
 * validate() is the separate step that throws, so it has to run before the values are relied on.
 * The sample counts stay defined even for unchecked settings, because they pass through a
 * saturating conversion.
 */
#include "Diarizer/Offline/Core/OfflineDiarizerConfig.h"

#include <cmath>
#include <limits>
#include <utility>

#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Foundation/NumberFormatting.h"

namespace sonarelle {
namespace {

using platform::NumberFormatting::description;
using Kind = OfflineDiarizationError::Kind;

// Truncates toward zero; saturates outside the 64-bit range, NaN giving 0.
std::int64_t truncatedSampleCount(double value) {
  // Casting a double outside the target range to an integer is undefined behaviour, so the bounds
  // are tested first. The limit is 2^63 rather than the largest int64, 2^63 - 1, because a double
  // cannot hold that value exactly; hence the >= in the upper test.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // NaN compares false with everything, so it would slip past both range tests below and reach the
  // cast.
  if (std::isnan(value)) return 0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// The caller states the condition that must hold, not the failure. A comparison with NaN is false,
// so a NaN setting fails its check instead of passing unnoticed. The message is built before the
// call, even when the check passes.
void require(bool passes, Kind kind, const std::string& message) {
  if (!passes) throw OfflineDiarizationError(kind, message);
}

}  // namespace

std::optional<float> OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarityThreshold()
    const {
  // get_if gives a null pointer when the variant holds None, which leads to the empty result.
  if (const auto* similarity = std::get_if<MaskSimilarity>(&value_)) return similarity->threshold;
  return std::nullopt;
}

OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding,
                                             Clustering clustering, VBx vbx,
                                             PostProcessing postProcessing,
                                             ZeroVoteReembed zeroVoteReembed, Export export_,
                                             bool exposeChunkEmbeddings)
    : segmentation(segmentation),
      embedding(embedding),
      clustering(std::move(clustering)),
      vbx(vbx),
      postProcessing(postProcessing),
      zeroVoteReembed(zeroVoteReembed),
      export_(std::move(export_)),
      exposeChunkEmbeddings(exposeChunkEmbeddings) {}

// The nested records are filled by position, in the order their fields are declared and not in the
// order of these parameters: the step ratio arrives before the minimum durations but is stored
// after them. Many neighbours are plain doubles, so reordering a record's fields would still
// compile and silently swap settings.
OfflineDiarizerConfig::OfflineDiarizerConfig(
    double clusteringThreshold, double Fa, double Fb, double windowDuration, int sampleRate,
    double segmentationStepRatio, int embeddingBatchSize, bool embeddingExcludeOverlap,
    EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration, double minGapDuration,
    bool exclusiveSegments, float speechOnsetThreshold, float speechOffsetThreshold,
    double segmentationMinDurationOn, double segmentationMinDurationOff, int maxVBxIterations,
    double convergenceTolerance, std::optional<std::string> embeddingExportPath)
    : segmentation{windowDuration,        sampleRate,
                   segmentationMinDurationOn, segmentationMinDurationOff,
                   segmentationStepRatio, speechOnsetThreshold,
                   speechOffsetThreshold, /*batchSize=*/32},
      embedding{embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration,
                embeddingSkipStrategy},
      clustering{clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt,
                 /*constrainedAssignment=*/true},
      vbx{maxVBxIterations, convergenceTolerance},
      postProcessing{minGapDuration, exclusiveSegments},
      zeroVoteReembed(ZeroVoteReembed::disabled()),
      export_{std::move(embeddingExportPath)},
      exposeChunkEmbeddings(false) {}

OfflineDiarizerConfig OfflineDiarizerConfig::default_() {
  return OfflineDiarizerConfig(Segmentation::community(), Embedding::community(),
                               Clustering::community(), VBx::community(),
                               PostProcessing::community(), ZeroVoteReembed::disabled(),
                               Export::none(), /*exposeChunkEmbeddings=*/false);
}

// The multiplication is done in double, so a large rate or duration cannot overflow an integer
// before the conversion saturates it. The defaults give 10.0 × 16000 = 160000 samples.
std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  return truncatedSampleCount(segmentation.windowDurationSeconds *
                              static_cast<double>(segmentation.sampleRate));
}

// The ratio applies to the already truncated window, so both lengths rest on the same whole number
// of samples. With the defaults, 160000 × 0.2 gives a hop of 32000 samples, or 2 seconds.
std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
  const std::int64_t step =
      truncatedSampleCount(static_cast<double>(samplesPerWindow()) * segmentation.stepRatio);
  // A tiny window can truncate to a zero hop: 4 samples × 0.2 = 0.8 becomes 0. The floor of 1
  // keeps the hop usable as a divisor, as prepare() does when it estimates the number of windows.
  return step < 1 ? 1 : step;
}

// The checks run from top to bottom and the first failure throws, so their order decides which
// error a caller sees when several settings are wrong.
void OfflineDiarizerConfig::validate() const {
  const Segmentation& s = segmentation;
  const double threshold = clustering.threshold;
  require(threshold > 0 && threshold <= 2, Kind::invalidConfiguration,
          "clustering.threshold must be within (0, 2], got " + description(threshold));
  require(clustering.warmStartFa > 0 && clustering.warmStartFb > 0, Kind::invalidConfiguration,
          "clustering warm-start Fa/Fb must be positive (Fa=" +
              description(clustering.warmStartFa) + ", Fb=" +
              description(clustering.warmStartFb) + ")");
  require(s.windowDurationSeconds > 0, Kind::invalidConfiguration,
          "segmentation.windowDurationSeconds must be positive, got " +
              description(s.windowDurationSeconds));
  require(s.sampleRate >= 1, Kind::invalidConfiguration, "sampleRate must be positive");
  require(s.stepRatio > 0 && s.stepRatio <= 1, Kind::invalidConfiguration,
          "segmentation.stepRatio must be within (0, 1], got " + description(s.stepRatio));
  require(s.batchSize >= 1 && s.batchSize <= 32, Kind::invalidBatchSize,
          "segmentation.batchSize must be within 1...32 (the segmentation model's batch range), "
          "got " + std::to_string(s.batchSize));
  // The two batch bounds are tested separately so that each failure gets its own message; together
  // they admit 1 to 32.
  require(embedding.batchSize >= 1, Kind::invalidBatchSize, "embeddingBatchSize must be > 0");
  require(embedding.batchSize <= 32, Kind::invalidBatchSize,
          "embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  require(vbx.maxIterations >= 1, Kind::invalidConfiguration,
          "maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  require(vbx.convergenceTolerance > 0, Kind::invalidConfiguration,
          "convergenceTolerance must be positive");
  require(embedding.minSegmentDurationSeconds >= 0, Kind::invalidConfiguration,
          "embedding.minSegmentDuration must be >= 0");
  require(postProcessing.minGapDurationSeconds >= 0, Kind::invalidConfiguration,
          "minGapDuration must be >= 0");
  require(zeroVoteReembed.minDurationSeconds >= 0, Kind::invalidConfiguration,
          "zeroVoteReembed.minDurationSeconds must be >= 0, got " +
              description(zeroVoteReembed.minDurationSeconds));
  require(s.minDurationOn >= 0, Kind::invalidConfiguration,
          "segmentation.minDurationOn must be >= 0");
  require(s.minDurationOff >= 0, Kind::invalidConfiguration,
          "segmentation.minDurationOff must be >= 0");
  require(s.speechOnsetThreshold >= 0 && s.speechOnsetThreshold <= 1, Kind::invalidConfiguration,
          "speechOnsetThreshold must be within [0, 1], got " +
              description(s.speechOnsetThreshold));
  // The onset has just been confined to [0, 1], so using it as the upper bound also keeps the
  // offset at or below 1. An onset of 0.5 with an offset of 0.6 fails here, although 0.6 would be
  // a valid onset.
  require(s.speechOffsetThreshold >= 0 && s.speechOffsetThreshold <= s.speechOnsetThreshold,
          Kind::invalidConfiguration,
          "speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
              description(s.speechOffsetThreshold));
}

// Both bounds are replaced, so passing an empty value clears an earlier bound instead of keeping
// it. An exact count and bounds are kept from coexisting: withSpeakers(4) followed by
// withSpeakers(2, 6) leaves the bounds 2 and 6 and no exact count.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int> min,
                                                          std::optional<int> max) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers = std::nullopt;
  return copy;
}

// The mirror case: withSpeakers(2, 6) followed by withSpeakers(3) leaves only the exact count 3.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int exactly) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.numSpeakers = exactly;
  copy.clustering.minSpeakers = std::nullopt;
  copy.clustering.maxSpeakers = std::nullopt;
  return copy;
}

}  // namespace sonarelle
