#include "VAD/SpeechRangeDetection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VAD/VadSampleMath.h"

namespace sonarelle::SpeechRangeDetection {

namespace {

using VadSampleMath::add;
using VadSampleMath::subtract;

// The split point of an over-long segment: the longest good silence, else the last or the
// longest of all; the earliest wins among equal durations.
std::optional<CandidateSilence> splitPoint(const std::vector<CandidateSilence>& candidates,
                                           float goodSilence, bool useLongest) {
  const CandidateSilence* best = nullptr;
  for (const CandidateSilence& candidate : candidates) {
    if (candidate.minProbability > goodSilence) continue;
    if (best == nullptr || candidate.duration > best->duration) best = &candidate;
  }
  if (best != nullptr) return *best;
  if (candidates.empty()) return std::nullopt;
  if (!useLongest) return candidates.back();
  for (const CandidateSilence& candidate : candidates) {
    if (best == nullptr || candidate.duration > best->duration) best = &candidate;
  }
  return *best;
}

// The scan over the chunks. Positions and their differences stay within the audio's chunk
// positions, so they are plain sums; only what comes from the settings (the sample counts and the
// padding) is saturated.
class Scan {
 public:
  Scan(std::int64_t audioLength, float threshold, const VadSegmentationConfig& config)
      : audioLength_(audioLength),
        threshold_(threshold),
        negativeThreshold_(config.effectiveNegativeThreshold(threshold)),
        goodSilence_(config.silenceThresholdForSplit),
        useLongest_(config.useMaxPossibleSilenceAtMaxSpeech),
        counts_(SampleCounts::of(config)),
        maxSpeech_(counts_.maxSpeech.value_or(VadSampleMath::kMax)) {}

  void step(float p, std::int64_t cur) {
    if (p >= threshold_) {
      if (silenceStart_ != kNoSilence && cur - silenceStart_ > counts_.minSilenceAtMaxSpeech) {
        const float lowest = lowestSilence_ == kNoLowest ? 1.0f : lowestSilence_;
        candidates_.push_back({silenceStart_, cur - silenceStart_, lowest});
      }
      clearSilence();
      if (!triggered_) {
        triggered_ = true;
        speechStart_ = cur;
        return;
      }
    }
    if (!triggered_) return;
    if (cur - speechStart_ > maxSpeech_) {
      split(p, cur);
      return;
    }
    if (!(p < negativeThreshold_)) return;
    if (silenceStart_ == kNoSilence) silenceStart_ = cur;
    const std::int64_t silenceStart = silenceStart_;
    lowestSilence_ = std::min(lowestSilence_, p);
    if (cur - silenceStart < counts_.minSilence) return;
    appendIfLongEnough(speechStart_, silenceStart);
    reset();
  }

  std::vector<SampleRange> finish() {
    if (triggered_) appendIfLongEnough(speechStart_, audioLength_);
    pad();
    std::vector<SampleRange> kept;
    kept.reserve(ranges_.size());
    for (SampleRange range : ranges_) {
      range.start = std::clamp<std::int64_t>(range.start, 0, std::max<std::int64_t>(audioLength_, 0));
      range.end = std::clamp<std::int64_t>(range.end, range.start, std::max(audioLength_, range.start));
      if (range.start < range.end) kept.push_back(range);
    }
    return kept;
  }

 private:
  // Keeps [start, min(end, audio length)) when it is at least the minimum speech long.
  void appendIfLongEnough(std::int64_t start, std::int64_t end) {
    if (start < end && end - start >= counts_.minSpeech) {
      ranges_.push_back({start, std::min(end, audioLength_)});
    }
  }

  void split(float p, std::int64_t cur) {
    const std::optional<CandidateSilence> point = splitPoint(candidates_, goodSilence_, useLongest_);
    appendIfLongEnough(speechStart_, point ? point->start : cur);
    candidates_.clear();
    if (!point || !(point->start + point->duration < cur)) {
      reset();
      return;
    }
    speechStart_ = point->start + point->duration;
    if (!(p < negativeThreshold_)) {
      clearSilence();
      return;
    }
    // The resumed speech meets a silence at once; only without a minimum silence does it end here.
    silenceStart_ = cur;
    lowestSilence_ = p;
    if (counts_.minSilence > 0) return;
    appendIfLongEnough(speechStart_, cur);
    reset();
  }

  void clearSilence() {
    silenceStart_ = kNoSilence;
    lowestSilence_ = kNoLowest;
  }

  void reset() {
    triggered_ = false;
    clearSilence();
    candidates_.clear();
  }

  void pad() {
    const std::int64_t padding = counts_.padding;
    if (ranges_.empty()) return;
    ranges_.front().start = std::max<std::int64_t>(subtract(ranges_.front().start, padding), 0);
    for (std::size_t i = 0; i + 1 < ranges_.size(); ++i) {
      SampleRange& current = ranges_[i];
      SampleRange& next = ranges_[i + 1];
      const std::int64_t gap = subtract(next.start, current.end);
      const std::int64_t share = gap < add(padding, padding) ? gap / 2 : padding;
      current.end = std::min(add(current.end, share), audioLength_);
      next.start = std::max<std::int64_t>(subtract(next.start, share), 0);
    }
    ranges_.back().end = std::min(add(ranges_.back().end, padding), audioLength_);
  }

  const std::int64_t audioLength_;
  const float threshold_;
  const float negativeThreshold_;
  const float goodSilence_;
  const bool useLongest_;
  const SampleCounts counts_;
  // No limit is the largest count: no difference of positions exceeds it.
  const std::int64_t maxSpeech_;

  // Plain values with markers for "none" keep the per-chunk path free of presence flags: chunk
  // positions are never negative, and a probability below a threshold is never +infinity.
  static constexpr std::int64_t kNoSilence = -1;
  static constexpr float kNoLowest = std::numeric_limits<float>::infinity();

  bool triggered_ = false;
  std::int64_t speechStart_ = 0;
  std::int64_t silenceStart_ = kNoSilence;
  float lowestSilence_ = kNoLowest;
  std::vector<CandidateSilence> candidates_;
  std::vector<SampleRange> ranges_;
};

}  // namespace

SampleCounts SampleCounts::of(const VadSegmentationConfig& config) {
  SampleCounts counts;
  counts.minSpeech = VadSampleMath::samples(config.minSpeechDuration, kSampleRate);
  counts.padding = VadSampleMath::samples(config.speechPadding, kSampleRate);
  counts.minSilence = VadSampleMath::samples(config.minSilenceDuration, kSampleRate);
  counts.minSilenceAtMaxSpeech = VadSampleMath::samples(config.minSilenceAtMaxSpeech, kSampleRate);
  if (!std::isinf(config.maxSpeechDuration) || config.maxSpeechDuration < 0) {
    const std::int64_t limit = VadSampleMath::samples(config.maxSpeechDuration, kSampleRate);
    const std::int64_t reserved = add(kChunkSamples, add(counts.padding, counts.padding));
    counts.maxSpeech = std::max<std::int64_t>(subtract(limit, reserved), 0);
  }
  return counts;
}

std::vector<SampleRange> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                  std::int64_t audioLengthSamples, float threshold,
                                                  const VadSegmentationConfig& config) {
  if (probabilities.empty()) return {};
  Scan scan(audioLengthSamples, threshold, config);
  // No array holds enough chunks for i × 4,096 to overflow.
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    scan.step(probabilities[i], static_cast<std::int64_t>(i) * kChunkSamples);
  }
  return scan.finish();
}

}  // namespace sonarelle::SpeechRangeDetection
