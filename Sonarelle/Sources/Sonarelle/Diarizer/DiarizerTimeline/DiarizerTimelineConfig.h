// DiarizerTimelineConfig holds the settings of a diarizer timeline's segment detector: slot
// count, frame duration, hysteresis thresholds, pads, minimum run and gap lengths, how many
// finalized frames of predictions to keep, and whether segments go to speaker tracks.
#pragma once

#include <cstdint>
#include <optional>

#include "Diarizer/DiarizerTimeline/DiarizerActivityType.h"

namespace sonarelle {

struct DiarizerTimelineConfig {
  // The settings in frames, stored unchanged; an absent slot count becomes 1 and an absent frame
  // duration 0.08 s.
  explicit DiarizerTimelineConfig(std::optional<std::int64_t> numSpeakers = std::nullopt,
                                  std::optional<float> frameDurationSeconds = std::nullopt,
                                  float onsetThreshold = 0.5f, float offsetThreshold = 0.5f,
                                  std::int64_t onsetPadFrames = 0, std::int64_t offsetPadFrames = 0,
                                  std::int64_t minFramesOn = 0, std::int64_t minFramesOff = 0,
                                  DiarizerActivityType activityType =
                                      DiarizerActivityType::sigmoids,
                                  std::optional<std::int64_t> maxStoredFrames = std::nullopt,
                                  bool storeSegments = true);

  // withSeconds resolves the two optionals as above, then turns the four durations (seconds)
  // into frames, rounding halves away from zero. A duration without a frame count is a
  // precondition failure.
  static DiarizerTimelineConfig withSeconds(std::optional<std::int64_t> numSpeakers,
                                            std::optional<float> frameDurationSeconds,
                                            float onsetThreshold, float offsetThreshold,
                                            float onsetPadSeconds, float offsetPadSeconds,
                                            float minDurationOn, float minDurationOff,
                                            DiarizerActivityType activityType,
                                            std::optional<std::int64_t> maxStoredFrames,
                                            bool storeSegments);

  // defaultConfig: thresholds 0.5, no pads or minimums, everything stored, sigmoid activity.
  static DiarizerTimelineConfig defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds);
  // sortformerDefault: defaultConfig(4, 0.08), built once on first use.
  static const DiarizerTimelineConfig& sortformerDefault();

  // The pads and minimums in seconds: frameDurationSeconds × frames. The setters divide by
  // frameDurationSeconds and round halves away from zero.
  float onsetPadSeconds() const;
  void setOnsetPadSeconds(float seconds);
  float offsetPadSeconds() const;
  void setOffsetPadSeconds(float seconds);
  float minDurationOn() const;
  void setMinDurationOn(float seconds);
  float minDurationOff() const;
  void setMinDurationOff(float seconds);

  bool operator==(const DiarizerTimelineConfig&) const = default;

  std::int64_t numSpeakers;    // speaker slots, the width of every prediction frame; at least 1
  float frameDurationSeconds;  // seconds per model frame
  float onsetThreshold;        // a silent slot starts in a frame strictly above this
  float offsetThreshold;       // a speaking slot stays on while at or above this
  std::int64_t onsetPadFrames;   // frames added before a run's first active frame
  std::int64_t offsetPadFrames;  // frames added after a run's first inactive frame
  std::int64_t minFramesOn;      // minimum unpadded run length, frames
  std::int64_t minFramesOff;     // gaps of at most this many frames are bridged
  std::optional<std::int64_t> maxStoredFrames;  // finalized frames kept; absent keeps all, 0 none
  DiarizerActivityType activityType;
  bool storeSegments;  // detected segments also go to the timeline's speaker tracks
};

}  // namespace sonarelle
