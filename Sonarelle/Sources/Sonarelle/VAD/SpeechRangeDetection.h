// SpeechRangeDetection turns per-chunk speech probabilities (one per 4,096 samples at 16 kHz)
// into padded speech ranges: speech is entered at one threshold and left below a lower one, a
// segment needs a minimum silence to end and a minimum length to be kept, a segment longer than
// the maximum is split at the best silence recorded inside it, and neighbouring ranges share a
// narrow gap between them. Pure and allocation-light; VadManager's segmentation runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "VAD/VadSegmentationConfig.h"

namespace sonarelle::SpeechRangeDetection {

inline constexpr std::int64_t kChunkSamples = 4096;
inline constexpr double kSampleRate = 16000;

// A range of sample indices, end exclusive.
struct SampleRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

// A silence inside speech recorded as a possible split point.
struct CandidateSilence {
  std::int64_t start = 0;     // sample where it began
  std::int64_t duration = 0;  // samples
  float minProbability = 1;   // lowest speech probability seen during it
};

// The configuration's durations in samples at 16 kHz, each truncated toward zero and saturated.
struct SampleCounts {
  std::int64_t minSpeech = 0;
  std::int64_t padding = 0;
  // None when the maximum speech duration is infinite; else max(M − 4096 − 2 × padding, 0).
  std::optional<std::int64_t> maxSpeech;
  std::int64_t minSilence = 0;
  std::int64_t minSilenceAtMaxSpeech = 0;

  static SampleCounts of(const VadSegmentationConfig& config);
};

// The padded speech ranges of `probabilities` (chunk i begins at i × 4096) over audio of
// `audioLengthSamples` samples, speech at or above `threshold` and silence below
// config.effectiveNegativeThreshold(threshold). Every range lies inside [0, audio length] and is
// not empty. No probabilities give no ranges.
std::vector<SampleRange> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                  std::int64_t audioLengthSamples, float threshold,
                                                  const VadSegmentationConfig& config);

}  // namespace sonarelle::SpeechRangeDetection
