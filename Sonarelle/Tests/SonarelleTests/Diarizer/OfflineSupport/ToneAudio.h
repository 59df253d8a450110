// Test audio made of three sine tones that the fixture models tell apart. Each tone fits a whole
// number of cycles into the models' 400-sample frames, so the tones' matched filters do not leak
// into one another; outside every stretch the audio is exact silence (zeros).
#pragma once

#include <vector>

namespace sonarelle::testing {

enum class Tone { a, b, c };

inline constexpr double kToneFrequencies[] = {400.0, 1000.0, 1600.0};  // Hz
inline constexpr float kToneAmplitude = 0.5f;

// One tone sounding from `start` to `end` seconds.
struct ToneStretch {
  Tone tone;
  double start = 0;
  double end = 0;
};

// toneAudio returns `seconds` of 16 kHz samples (rounded to whole samples) holding the
// stretches; overlapping stretches add up.
std::vector<float> toneAudio(double seconds, const std::vector<ToneStretch>& stretches,
                             int sampleRate = 16000);

}  // namespace sonarelle::testing
