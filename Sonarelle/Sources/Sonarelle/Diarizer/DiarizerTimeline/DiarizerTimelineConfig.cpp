/*
 * Builds the segment detector's settings from frame counts, stored as given, or from durations in
 * seconds, which become whole frames through the frame duration. Only frame counts are kept, so
 * the accessors in seconds recompute their value on each call from the count and the current
 * frameDurationSeconds. Changing frameDurationSeconds later therefore changes the durations that
 * are read back, while the stored counts stay as they are.
 */
#include "Diarizer/DiarizerTimeline/DiarizerTimelineConfig.h"

#include "Diarizer/DiarizerTimeline/DiarizerPreconditions.h"

namespace sonarelle {

namespace {

constexpr std::int64_t kDefaultNumSpeakers = 1;
// Shared by the constructor and withSeconds, so both resolve an absent frame duration to the same
// value.
constexpr float kDefaultFrameDurationSeconds = 0.08f;

}  // namespace

// Stores without range checks; a negative count is rejected only when a DiarizerTimeline is
// constructed with it. Inside the initializers' parentheses the names mean the parameters, which
// is why value_or works on numSpeakers there.
DiarizerTimelineConfig::DiarizerTimelineConfig(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
    float onsetThreshold, float offsetThreshold, std::int64_t onsetPadFrames,
    std::int64_t offsetPadFrames, std::int64_t minFramesOn, std::int64_t minFramesOff,
    DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames,
    bool storeSegments)
    : numSpeakers(numSpeakers.value_or(kDefaultNumSpeakers)),
      frameDurationSeconds(frameDurationSeconds.value_or(kDefaultFrameDurationSeconds)),
      onsetThreshold(onsetThreshold),
      offsetThreshold(offsetThreshold),
      onsetPadFrames(onsetPadFrames),
      offsetPadFrames(offsetPadFrames),
      minFramesOn(minFramesOn),
      minFramesOff(minFramesOff),
      maxStoredFrames(maxStoredFrames),
      activityType(activityType),
      storeSegments(storeSegments) {}

DiarizerTimelineConfig DiarizerTimelineConfig::withSeconds(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
    float onsetThreshold, float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
    float minDurationOn, float minDurationOff, DiarizerActivityType activityType,
    std::optional<std::int64_t> maxStoredFrames, bool storeSegments) {
  // Resolved before the conversions because each of them divides by it, and passed on so the
  // stored duration is the one the counts were made with.
  const float frameDuration = frameDurationSeconds.value_or(kDefaultFrameDurationSeconds);
  // With 0.08 s frames, 0.25 s is 3.125 frames and becomes 3, which reads back as about 0.24 s.
  return DiarizerTimelineConfig(numSpeakers, frameDuration, onsetThreshold, offsetThreshold,
                                roundedFrameCount(onsetPadSeconds, frameDuration),
                                roundedFrameCount(offsetPadSeconds, frameDuration),
                                roundedFrameCount(minDurationOn, frameDuration),
                                roundedFrameCount(minDurationOff, frameDuration), activityType,
                                maxStoredFrames, storeSegments);
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(std::int64_t numSpeakers,
                                                             float frameDurationSeconds) {
  return DiarizerTimelineConfig(numSpeakers, frameDurationSeconds);
}

const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
  // Initialised once, even when several threads make the first call together; the returned
  // reference stays valid until the program ends.
  static const DiarizerTimelineConfig config = defaultConfig(4, 0.08f);
  return config;
}

float DiarizerTimelineConfig::onsetPadSeconds() const {
  return frameDurationSeconds * static_cast<float>(onsetPadFrames);
}

void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) {
  onsetPadFrames = roundedFrameCount(seconds, frameDurationSeconds);
}

float DiarizerTimelineConfig::offsetPadSeconds() const {
  return frameDurationSeconds * static_cast<float>(offsetPadFrames);
}

void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) {
  offsetPadFrames = roundedFrameCount(seconds, frameDurationSeconds);
}

float DiarizerTimelineConfig::minDurationOn() const {
  return frameDurationSeconds * static_cast<float>(minFramesOn);
}

// A duration is not kept exactly: 0.5 s at 0.08 s per frame is 6.25 frames, stored as 6, so
// minDurationOn() then returns about 0.48.
void DiarizerTimelineConfig::setMinDurationOn(float seconds) {
  minFramesOn = roundedFrameCount(seconds, frameDurationSeconds);
}

float DiarizerTimelineConfig::minDurationOff() const {
  return frameDurationSeconds * static_cast<float>(minFramesOff);
}

void DiarizerTimelineConfig::setMinDurationOff(float seconds) {
  minFramesOff = roundedFrameCount(seconds, frameDurationSeconds);
}

}  // namespace sonarelle
