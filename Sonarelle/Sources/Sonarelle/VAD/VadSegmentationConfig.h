// VadSegmentationConfig holds the settings of VadManager's offline speech segmentation and of
// its streaming speech events: hysteresis thresholds, minimum lengths, padding and how over-long
// speech is split. Durations are seconds, probabilities lie in [0, 1].
//
// The nine-value initialiser checks every value against its limits and throws
// VadSegmentationConfigError for the first one outside them. The fields stay settable; what is
// set directly is not checked, and the segmentation saturates whatever it is given.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Foundation/Error.h"

namespace sonarelle {

struct VadSegmentationConfig {
  double minSpeechDuration = 0.15;  // seconds; shortest segment kept (offline only)
  double minSilenceDuration = 0.75;  // seconds of silence that end a segment
  // Seconds before a segment is split; infinity means no limit (offline only).
  double maxSpeechDuration = 14.0;
  double speechPadding = 0.1;  // seconds added around each segment
  // A recorded silence is a good split point only when its lowest probability is at or below it.
  float silenceThresholdForSplit = 0.3f;
  // Probability below which a chunk is silence; when set it also fixes the speech threshold.
  std::optional<float> negativeThreshold;
  // Distance between the speech threshold and the derived negative threshold.
  float negativeThresholdOffset = 0.15f;
  // Seconds a silence inside speech must exceed to be recorded as a possible split point.
  double minSilenceAtMaxSpeech = 0.098;
  // Without a good split point: split at the longest recorded silence (true) or the last (false).
  bool useMaxPossibleSilenceAtMaxSpeech = true;

  // The defaults above.
  VadSegmentationConfig() = default;
  // The nine values in field order. Throws VadSegmentationConfigError when a duration or the
  // offset is below 0 (the maximum speech at or below 0), a probability lies outside [0, 1], or
  // any value is NaN.
  VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                        double maxSpeechDuration, double speechPadding,
                        float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                        float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                        bool useMaxPossibleSilenceAtMaxSpeech);

  static VadSegmentationConfig default_() { return {}; }

  // The probability below which a chunk is silence: the negative threshold when set, else
  // baseThreshold − negativeThresholdOffset raised to 0.01 when it is at or below 0.01.
  float effectiveNegativeThreshold(float baseThreshold) const;

  friend bool operator==(const VadSegmentationConfig&, const VadSegmentationConfig&) = default;
};

// The initialiser's refusal: "Invalid VAD segmentation setting <field>: <value>".
class VadSegmentationConfigError : public platform::Error {
 public:
  VadSegmentationConfigError(std::string field, std::string value);

  const std::string& field() const { return field_; }
  const std::string& value() const { return value_; }

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  std::string field_;
  std::string value_;
};

}  // namespace sonarelle
