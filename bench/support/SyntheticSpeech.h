// Speech-like synthetic audio for the recogniser benchmarks: a few harmonics of 140 Hz under a
// 3 Hz envelope, with noise, at 16 kHz.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace benchmark_support {

inline std::vector<float> syntheticSpeech(double seconds, unsigned seed) {
  const std::size_t count = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> audio(count);
  std::mt19937 engine(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16000;
    const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
    double s = 0;
    for (int h = 1; h <= 4; ++h) s += std::sin(2 * std::numbers::pi * 140 * h * t) / h;
    audio[i] = static_cast<float>(0.2 * envelope * s) + noise(engine);
  }
  return audio;
}

}  // namespace benchmark_support
