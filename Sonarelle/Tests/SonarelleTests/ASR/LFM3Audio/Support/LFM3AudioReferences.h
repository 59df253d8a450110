// Straightforward references for the LFM3-Audio signal code, written apart from it in double
// precision and without shortcuts, for tests and benchmarks to measure the real code against.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace sonarelle::testing {

// The 130 edges of the 128 mel bands in Hz: evenly spaced on the Slaney mel scale from 0 Hz to
// 8 kHz.
std::vector<double> melBandEdges();

// The triangular, area-normalised filter bank over those edges: 128 rows of 201 weights, one per
// 40 Hz frequency bin.
std::vector<double> melFilterBank();

// The 128 log-mel values of one 400-sample frame by a direct DFT with a periodic Hann window:
// max(log10(mel power), −12) × 0.25 + 1.
std::vector<double> directLogMelFrame(const float* frame, const std::vector<double>& filters);

// Where the quiet-point split cuts `samples`, with every candidate window's energy summed
// afresh; all counts in samples.
std::vector<std::size_t> resummedSplitCuts(std::span<const float> samples, std::size_t maxSamples,
                                           std::size_t window, std::size_t search);

}  // namespace sonarelle::testing
