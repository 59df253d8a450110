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

// Spreads the padding around the ranges; neighbours closer than twice the padding share the gap.
void pad(std::vector<SampleRange>& ranges, std::int64_t padding, std::int64_t audioLength) {
  if (ranges.empty()) return;
  ranges.front().start = std::max<std::int64_t>(subtract(ranges.front().start, padding), 0);
  for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
    SampleRange& current = ranges[i];
    SampleRange& next = ranges[i + 1];
    const std::int64_t gap = subtract(next.start, current.end);
    const std::int64_t share = gap < add(padding, padding) ? gap / 2 : padding;
    current.end = std::min(add(current.end, share), audioLength);
    next.start = std::max<std::int64_t>(subtract(next.start, share), 0);
  }
  ranges.back().end = std::min(add(ranges.back().end, padding), audioLength);
}

// Clamps every range into the audio and drops the empty ones, in place.
void clamp(std::vector<SampleRange>& ranges, std::int64_t audioLength) {
  for (SampleRange& range : ranges) {
    range.start = std::clamp<std::int64_t>(range.start, 0, std::max<std::int64_t>(audioLength, 0));
    range.end = std::clamp<std::int64_t>(range.end, range.start, std::max(audioLength, range.start));
  }
  std::erase_if(ranges, [](const SampleRange& range) { return !(range.start < range.end); });
}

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
  const float negativeThreshold = config.effectiveNegativeThreshold(threshold);
  const float goodSilence = config.silenceThresholdForSplit;
  const bool useLongest = config.useMaxPossibleSilenceAtMaxSpeech;
  const SampleCounts counts = SampleCounts::of(config);
  const std::int64_t minSpeech = counts.minSpeech;
  const std::int64_t minSilence = counts.minSilence;
  const std::int64_t minSilenceAtMaxSpeech = counts.minSilenceAtMaxSpeech;
  // No limit is the largest count: no difference of positions exceeds it.
  const std::int64_t maxSpeech = counts.maxSpeech.value_or(VadSampleMath::kMax);

  // The scan's state stays in local plain values, with markers for "none", so that it lives in
  // registers across chunks: chunk positions are never negative, and a probability below a
  // threshold is never +infinity. Positions and their differences stay within the audio's chunk
  // positions, so they are plain sums; only the settings' counts and the padding saturate.
  constexpr std::int64_t kNoSilence = -1;
  constexpr float kNoLowest = std::numeric_limits<float>::infinity();
  bool triggered = false;
  std::int64_t speechStart = 0;
  std::int64_t silenceStart = kNoSilence;
  float lowestSilence = kNoLowest;
  std::vector<CandidateSilence> candidates;
  std::vector<SampleRange> ranges;

  // Keeps [start, min(end, audio length)) when it is at least the minimum speech long.
  const auto keep = [&ranges, minSpeech, audioLengthSamples](std::int64_t start, std::int64_t end) {
    if (start < end && end - start >= minSpeech) ranges.push_back({start, std::min(end, audioLengthSamples)});
  };
  const auto reset = [&] {
    triggered = false;
    silenceStart = kNoSilence;
    lowestSilence = kNoLowest;
    candidates.clear();
  };

  // No array holds enough chunks for i × 4,096 to overflow.
  const auto position = [](std::size_t chunk) { return static_cast<std::int64_t>(chunk) * kChunkSamples; };
  const std::size_t count = probabilities.size();
  std::size_t i = 0;
  while (i < count) {
    // Most chunks change nothing, so they are passed over in tight loops: outside speech, those
    // below the speech threshold (no silence is recorded there); inside speech with no silence
    // open, speech that is not also silence and keeps the segment within the maximum.
    if (!triggered) {
      while (i < count && !(probabilities[i] >= threshold)) ++i;
    } else if (silenceStart == kNoSilence) {
      while (i < count && probabilities[i] >= threshold && !(probabilities[i] < negativeThreshold) &&
             position(i) - speechStart <= maxSpeech) {
        ++i;
      }
    }
    if (i == count) break;
    const float p = probabilities[i];
    const std::int64_t cur = position(i);
    ++i;
    if (p >= threshold) {
      if (silenceStart != kNoSilence && cur - silenceStart > minSilenceAtMaxSpeech) {
        candidates.push_back({silenceStart, cur - silenceStart, lowestSilence == kNoLowest ? 1.0f : lowestSilence});
      }
      silenceStart = kNoSilence;
      lowestSilence = kNoLowest;
      if (!triggered) {
        triggered = true;
        speechStart = cur;
        continue;
      }
    }
    if (!triggered) continue;
    if (cur - speechStart > maxSpeech) {
      const std::optional<CandidateSilence> point = splitPoint(candidates, goodSilence, useLongest);
      keep(speechStart, point ? point->start : cur);
      if (!point || !(point->start + point->duration < cur)) {
        reset();
        continue;
      }
      candidates.clear();
      speechStart = point->start + point->duration;
      if (!(p < negativeThreshold)) {
        silenceStart = kNoSilence;
        lowestSilence = kNoLowest;
        continue;
      }
      // The resumed speech meets a silence at once; only without a minimum silence does it end here.
      silenceStart = cur;
      lowestSilence = p;
      if (minSilence > 0) continue;
      keep(speechStart, cur);
      reset();
      continue;
    }
    if (!(p < negativeThreshold)) continue;
    if (silenceStart == kNoSilence) silenceStart = cur;
    lowestSilence = std::min(lowestSilence, p);
    if (cur - silenceStart < minSilence) continue;
    keep(speechStart, silenceStart);
    reset();
  }
  if (triggered) keep(speechStart, audioLengthSamples);
  pad(ranges, counts.padding, audioLengthSamples);
  clamp(ranges, audioLengthSamples);
  return ranges;
}

}  // namespace sonarelle::SpeechRangeDetection
