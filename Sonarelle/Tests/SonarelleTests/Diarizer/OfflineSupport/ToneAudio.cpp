/*
 * Renders tone stretches by adding sines into a zeroed buffer, with stretch edges rounded to
 * samples and cut to the clip.
 */
#include "ToneAudio.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sonarelle::testing {

std::vector<float> toneAudio(double seconds, const std::vector<ToneStretch>& stretches,
                             int sampleRate) {
  std::vector<float> samples(static_cast<size_t>(std::llround(seconds * sampleRate)), 0.0f);
  for (const ToneStretch& stretch : stretches) {
    const double frequency = kToneFrequencies[static_cast<int>(stretch.tone)];
    const auto begin = static_cast<size_t>(std::max<long long>(0, std::llround(stretch.start * sampleRate)));
    const auto end = std::min(samples.size(), static_cast<size_t>(std::llround(stretch.end * sampleRate)));
    // Phase follows the absolute sample index, so separate stretches of one tone stay in phase. A
    // start at or after the end adds nothing.
    for (size_t i = begin; i < end; ++i) {
      samples[i] += kToneAmplitude *
                    static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
    }
  }
  return samples;
}

}  // namespace sonarelle::testing
