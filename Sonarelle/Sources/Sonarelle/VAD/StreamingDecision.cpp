#include "VAD/StreamingDecision.h"

#include <algorithm>
#include <cmath>

#include "VAD/VadSampleMath.h"

namespace sonarelle::StreamingDecision {

namespace {

using VadSampleMath::add;
using VadSampleMath::subtract;

constexpr double kSampleRate = 16000;

// Seconds rounded to `resolution` decimals; unrounded when the scale leaves the double range.
double rounded(std::int64_t sampleIndex, int resolution) {
  const double seconds = static_cast<double>(sampleIndex) / kSampleRate;
  const double scale = std::pow(10.0, resolution);
  const double scaled = seconds * scale;
  if (!std::isfinite(scaled) || scale == 0) return seconds;
  return std::round(scaled) / scale;
}

// Out of line: events are rare, and the chunk's path stays short without them.
[[gnu::noinline, gnu::cold]] VadStreamEvent event(VadStreamEvent::Kind kind, std::int64_t sampleIndex, bool returnSeconds,
                     int timeResolution) {
  VadStreamEvent result;
  result.kind = kind;
  result.sampleIndex = sampleIndex;
  if (returnSeconds) result.time = rounded(sampleIndex, timeResolution);
  return result;
}

struct Thresholds {
  float speech;    // at or above: speech
  float negative;  // below: silence
};

// Without a negative threshold: the manager's threshold, and it minus the offset (at least 0.01).
// With one: min(negative + offset, 1) and the negative threshold.
Thresholds thresholdsOf(float defaultThreshold, const VadSegmentationConfig& config) {
  if (!config.negativeThreshold) {
    return {defaultThreshold, std::max(defaultThreshold - config.negativeThresholdOffset, 0.01f)};
  }
  return {std::min(*config.negativeThreshold + config.negativeThresholdOffset, 1.0f),
          *config.negativeThreshold};
}

}  // namespace

Decision decide(const VadStreamState& state, float probability, std::int64_t chunkLength,
                float defaultThreshold, const VadSegmentationConfig& config, bool returnSeconds,
                int timeResolution) {
  const std::int64_t end = add(state.processedSamples, chunkLength);
  const Thresholds limits = thresholdsOf(defaultThreshold, config);
  const std::int64_t padding = VadSampleMath::samples(config.speechPadding, kSampleRate);

  Decision next{state.triggered, state.tempEndSample, end, std::nullopt};
  if (probability >= limits.speech) {
    if (!state.triggered) {
      const std::int64_t start = std::max<std::int64_t>(subtract(subtract(end, padding), chunkLength), 0);
      next.event = event(VadStreamEvent::Kind::speechStart, start, returnSeconds, timeResolution);
    }
    next.triggered = true;
    next.tempEndSample.reset();
    return next;
  }
  if (!(probability < limits.negative) || !state.triggered) return next;
  // A silence run is dated from the end of its first silent chunk.
  const std::int64_t silenceFrom = state.tempEndSample.value_or(end);
  next.tempEndSample = silenceFrom;
  const std::int64_t minSilence = VadSampleMath::samples(config.minSilenceDuration, kSampleRate);
  if (subtract(end, silenceFrom) < minSilence) return next;
  const std::int64_t boundary = std::max<std::int64_t>(subtract(add(silenceFrom, padding), chunkLength), 0);
  next.event = event(VadStreamEvent::Kind::speechEnd, boundary, returnSeconds, timeResolution);
  next.triggered = false;
  next.tempEndSample.reset();
  return next;
}

}  // namespace sonarelle::StreamingDecision
