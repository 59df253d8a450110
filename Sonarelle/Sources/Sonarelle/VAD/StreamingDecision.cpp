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
  // Powers of ten to 10^22 are exact doubles, the values std::pow gives, without its cost.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double seconds = static_cast<double>(sampleIndex) / kSampleRate;
  const double scale = resolution >= 0 && resolution <= 22 ? kPowers[resolution] : std::pow(10.0, resolution);
  const double scaled = seconds * scale;
  if (!std::isfinite(scaled) || scale == 0) return seconds;
  return std::round(scaled) / scale;
}

// Out of line: events are rare, and the chunk's path stays short without them.
[[gnu::noinline, gnu::cold]] std::optional<VadStreamEvent> event(VadStreamEvent::Kind kind, std::int64_t sampleIndex,
                                                                 bool returnSeconds, int timeResolution) {
  std::optional<VadStreamEvent> result(std::in_place);
  result->kind = kind;
  result->sampleIndex = sampleIndex;
  if (returnSeconds) result->time = rounded(sampleIndex, timeResolution);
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

std::optional<VadStreamEvent> advance(VadStreamState& state, float probability, std::int64_t chunkLength,
                                      float defaultThreshold, const VadSegmentationConfig& config,
                                      bool returnSeconds, int timeResolution) {
  const std::int64_t end = add(state.processedSamples, chunkLength);
  state.processedSamples = end;
  const Thresholds limits = thresholdsOf(defaultThreshold, config);
  if (probability >= limits.speech) {
    state.tempEndSample = std::nullopt;
    if (state.triggered) return std::nullopt;
    state.triggered = true;
    const std::int64_t padding = VadSampleMath::samples(config.speechPadding, kSampleRate);
    const std::int64_t start = std::max<std::int64_t>(subtract(subtract(end, padding), chunkLength), 0);
    return event(VadStreamEvent::Kind::speechStart, start, returnSeconds, timeResolution);
  }
  if (!state.triggered || !(probability < limits.negative)) return std::nullopt;
  // A silence run is dated from the end of its first silent chunk.
  const std::int64_t silenceFrom = state.tempEndSample.value_or(end);
  const std::int64_t minSilence = VadSampleMath::samples(config.minSilenceDuration, kSampleRate);
  if (subtract(end, silenceFrom) < minSilence) {
    state.tempEndSample = silenceFrom;
    return std::nullopt;
  }
  state.triggered = false;
  state.tempEndSample = std::nullopt;
  const std::int64_t padding = VadSampleMath::samples(config.speechPadding, kSampleRate);
  const std::int64_t boundary = std::max<std::int64_t>(subtract(add(silenceFrom, padding), chunkLength), 0);
  return event(VadStreamEvent::Kind::speechEnd, boundary, returnSeconds, timeResolution);
}

}  // namespace sonarelle::StreamingDecision
