// The level of a run of samples, summed in double so long quiet runs lose nothing to rounding.
#pragma once

#include <span>

namespace sonarelle {

// √(Σx² / n) of the samples, summed in double; 0 for no samples.
double rootMeanSquare(std::span<const float> samples);

}  // namespace sonarelle
