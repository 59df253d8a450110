/*
 * Synthesises deterministic multi-voice audio by summing fixed sine chords into a zeroed buffer.
 * Each stretch is converted to a sample range, clipped to the recording and handed to the adder
 * together with its absolute position, so audio built in pieces matches audio built in one go.
 */
#include "SortformerTestAudio.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace sonarelle::testing {

namespace {

constexpr int kSampleRate = 16000;
// Twelve sines of 0.05 peak at no more than 0.6, so a single voice stays inside ±1.
constexpr float kSineAmplitude = 0.05f;

// Near the centres of the bands 4, 6, … 26 of each group of 32 mel bands.
constexpr double kVoiceFrequencies[kVoiceCount][12] = {
    {153, 198, 275, 320, 396, 442, 518, 564, 640, 685, 762, 807},
    {1127, 1172, 1249, 1294, 1370, 1416, 1492, 1569, 1645, 1722, 1798, 1875},
    {2351, 2459, 2566, 2706, 2813, 2952, 3060, 3199, 3369, 3508, 3678, 3818},
    {4762, 4995, 5228, 5461, 5694, 5958, 6222, 6517, 6812, 7107, 7434, 7792},
};

}  // namespace

std::vector<float> voiceAudio(double seconds, const std::vector<VoiceStretch>& stretches) {
  std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * kSampleRate)), 0.0f);
  for (const VoiceStretch& stretch : stretches) {
    const auto begin =
        static_cast<std::size_t>(std::max<long long>(0, std::llround(stretch.start * kSampleRate)));
    const auto end =
        std::min(samples.size(), static_cast<std::size_t>(std::llround(stretch.end * kSampleRate)));
    // Skips empty stretches and those starting past the end, for which subspan would be undefined.
    if (begin >= end) continue;
    addVoice(std::span(samples).subspan(begin, end - begin), stretch.voice,
             static_cast<std::int64_t>(begin));
  }
  return samples;
}

void addVoice(std::span<float> samples, int voice, std::int64_t firstSample) {
  for (const double frequency : kVoiceFrequencies[voice]) {
    const double omega = 2 * std::numbers::pi * frequency / kSampleRate;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double n = static_cast<double>(firstSample) + static_cast<double>(i);
      // The frequency doubles as a phase offset in radians, so the twelve sines don't all start at
      // zero together.
      samples[i] += kSineAmplitude * static_cast<float>(std::sin(omega * n + frequency));
    }
  }
}

int frameAt(double seconds) {
  // For example, 0.1 s is 1.25 frames and gives 1, while 0.15 s is 1.875 and gives 2.
  return static_cast<int>(std::lround(seconds / 0.08));
}

}  // namespace sonarelle::testing
