// VDSPOperations holds the two vector helpers of the diarizers: unit-length normalisation of
// embeddings and log-sum-exp of segmentation scores. Both compute in single precision.
#pragma once

#include <span>
#include <vector>

namespace sonarelle::VDSPOperations {

// l2Normalize returns the vector times 1 / max(‖x‖, 1e-12); an empty vector comes back empty and
// a zero vector as zeros.
std::vector<float> l2Normalize(std::span<const float> vector);

// logSumExp returns m + ln Σ e^(x − m) with m the largest element; −infinity for no elements.
float logSumExp(std::span<const float> values);

}  // namespace sonarelle::VDSPOperations
