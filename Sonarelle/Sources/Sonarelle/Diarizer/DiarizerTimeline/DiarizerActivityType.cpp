/*
 * Maps a frame's probability to the activity score that segments average, either unchanged or as
 * log-odds.
 */
#include "Diarizer/DiarizerTimeline/DiarizerActivityType.h"

#include <algorithm>
#include <cmath>

namespace sonarelle {

namespace {

float sigmoidActivity(float probability) { return probability; }

float logitActivity(float probability) {
  // Without the clamp, 0 and 1 would give infinite log-odds and spoil a segment's mean.
  const float c = probability <= 1e-6f ? 1e-6f : std::min(probability, 0.999999f);
  return std::log(c / (1.0f - c));
}

}  // namespace

DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) {
  return type == DiarizerActivityType::logits ? logitActivity : sigmoidActivity;
}

}  // namespace sonarelle
