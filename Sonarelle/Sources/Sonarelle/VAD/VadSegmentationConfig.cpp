/*
 * Checks segmentation settings as they are constructed and derives the threshold below which
 * speech may end. The first setting out of range throws an error that carries its name and value
 * as text, so an object that finishes construction had every checked number in range at that
 * moment.
 */
#include "VAD/VadSegmentationConfig.h"

#include <utility>

#include "Foundation/NumberFormatting.h"

namespace sonarelle {

namespace {

// NaN compares false, so each check refuses it.
template <class Number>
void requireAtLeastZero(const char* field, Number value) {
  if (!(value >= 0)) throw VadSegmentationConfigError(field, platform::NumberFormatting::description(value));
}

void requireProbability(const char* field, float value) {
  // Both ends are allowed, so 0 and 1 are valid thresholds.
  if (!(value >= 0 && value <= 1)) {
    throw VadSegmentationConfigError(field, platform::NumberFormatting::description(value));
  }
}

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit,
                                             std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset,
                                             double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
  // The checks run in parameter order and stop at the first failure, so only one bad setting is
  // reported at a time.
  requireAtLeastZero("minSpeechDuration", minSpeechDuration);
  requireAtLeastZero("minSilenceDuration", minSilenceDuration);
  // Zero is refused here, unlike for the other durations, but infinity passes and sets no limit.
  if (!(maxSpeechDuration > 0)) {
    throw VadSegmentationConfigError("maxSpeechDuration",
                                     platform::NumberFormatting::description(maxSpeechDuration));
  }
  requireAtLeastZero("speechPadding", speechPadding);
  requireProbability("silenceThresholdForSplit", silenceThresholdForSplit);
  // An absent value is valid and leaves the threshold to effectiveNegativeThreshold.
  if (negativeThreshold) requireProbability("negativeThreshold", *negativeThreshold);
  requireAtLeastZero("negativeThresholdOffset", negativeThresholdOffset);
  requireAtLeastZero("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech);
}

// A configured value is returned unchanged, even 0. Otherwise a base of 0.85 with an offset of
// 0.15 gives 0.70, while a base of 0.1 would give -0.05 and is raised to 0.01, since no
// probability could fall below a negative threshold.
float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  const float derived = baseThreshold - negativeThresholdOffset;
  return derived <= 0.01f ? 0.01f : derived;
}

VadSegmentationConfigError::VadSegmentationConfigError(std::string field, std::string value)
    : platform::Error("Sonarelle.VadSegmentationConfigError", 0),
      field_(std::move(field)),
      value_(std::move(value)) {}

std::string VadSegmentationConfigError::errorDescription() const {
  return "Invalid VAD segmentation setting " + field_ + ": " + value_;
}

// Copies the full derived object, so the field and value survive when the error is held through
// its base type.
std::shared_ptr<const platform::Error> VadSegmentationConfigError::clone() const {
  return std::make_shared<VadSegmentationConfigError>(*this);
}

}  // namespace sonarelle
