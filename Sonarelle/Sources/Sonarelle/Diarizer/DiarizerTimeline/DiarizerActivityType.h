// DiarizerActivityType says how the activity score of a timeline segment is expressed: as the
// mean of its frames' probabilities, or as the mean of their log-odds.
#pragma once

namespace sonarelle {

enum class DiarizerActivityType {
  sigmoids,  // a frame's activity is its probability
  logits,    // a frame's activity is ln(c / (1 - c)), c the probability clamped to [1e-6, 0.999999]
};

using DiarizerActivityFunction = float (*)(float probability);

// evaluationFunction returns the per-frame activity of `type`, computed in single precision.
DiarizerActivityFunction evaluationFunction(DiarizerActivityType type);

}  // namespace sonarelle
