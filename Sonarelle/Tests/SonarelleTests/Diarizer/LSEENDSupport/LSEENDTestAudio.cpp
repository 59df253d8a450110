/*
 * Builds repeatable test signals: pseudo-random noise from a fixed start value fills the whole
 * buffer, then each requested stretch adds a chord of sines on top. The sine frequencies are read
 * from a mel filterbank set up with the fixture's geometry, computed once on first use and shared
 * by later calls. Stretches are summed, so overlapping ones sound together.
 */
#include "LSEENDTestAudio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "LSEENDFixtureModel.h"
#include "Shared/AudioMelSpectrogram.h"

namespace sonarelle::testing {

namespace {

constexpr float kNoiseAmplitude = 1e-3f;
constexpr float kChordAmplitude = 0.04f;

// The centre frequency of every band of the fixture's mel filterbank.
const std::vector<double>& bandCentres() {
  static const std::vector<double> centres = [] {
    const LSEENDMetadata m = fixtureMetadata();
    AudioMelSpectrogram mel(static_cast<int>(m.sampleRate), static_cast<int>(m.nMels),
                            static_cast<int>(m.nFFT()), static_cast<int>(m.hopLength),
                            static_cast<int>(m.winLength), 0.0f, 1, 1e-10f,
                            AudioMelSpectrogram::LogFloorMode::clamped, true);
    std::vector<double> out;
    for (const std::vector<float>& band : mel.getFilterbank()) {
      // The bin with the filter's largest weight stands for its centre; bin b lies at b ·
      // sampleRate / nFFT Hz.
      const auto peak = std::max_element(band.begin(), band.end()) - band.begin();
      out.push_back(static_cast<double>(peak) * static_cast<double>(m.sampleRate) /
                    static_cast<double>(m.nFFT()));
    }
    return out;
  }();
  return centres;
}

}  // namespace

std::vector<float> lseendVoiceAudio(double seconds, const std::vector<LSEENDVoiceStretch>& stretches,
                                    double sampleRate) {
  const auto count = static_cast<std::size_t>(std::llround(seconds * sampleRate));
  std::vector<float> samples(count);
  std::uint32_t noise = 12345;
  for (float& sample : samples) {
    // The generator relies on unsigned wrap-around. Its top 24 bits fit a float exactly, and
    // dividing by 2^23 and subtracting 1 maps them to [-1, 1).
    noise = noise * 1664525u + 1013904223u;
    sample = kNoiseAmplitude * (static_cast<float>(noise >> 8) / 8388608.0f - 1.0f);
  }
  for (const LSEENDVoiceStretch& stretch : stretches) {
    const auto first = static_cast<std::size_t>(std::max(0.0, stretch.start * sampleRate));
    const auto last = std::min(count, static_cast<std::size_t>(stretch.end * sampleRate));
    for (int band = 0; band < kFixtureBandGroupWidth; ++band) {
      const double frequency = bandCentres()[static_cast<std::size_t>(
          stretch.voice * kFixtureBandGroupWidth + band)];
      // A sine at or above half the sample rate would alias to a lower frequency, possibly into
      // the other voice's bands.
      if (frequency <= 0 || frequency >= sampleRate / 2) continue;
      const double step = 2 * std::numbers::pi * frequency / sampleRate;
      for (std::size_t i = first; i < last; ++i) {
        samples[i] += kChordAmplitude * static_cast<float>(std::sin(step * static_cast<double>(i) +
                                                                    band * 0.7));
      }
    }
  }
  return samples;
}

}  // namespace sonarelle::testing
