// The front end of the stacked-frame recognisers' benchmarks, written with the model builder:
// "waveform" [1, N] (samples × 32768) → "features" [1, F', 560]. 25 ms frames at a 10 ms hop go
// through a fixed DFT matrix product (a strided convolution whose kernels are the Hann-windowed
// cosine and sine rows of 201 bins), the power spectrum, 80 triangular mel bands and their log;
// frames are then stacked 7 at hop 6 by a fixed one-hot convolution (560 values).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <numbers>
#include <vector>

#include "ModelRuntime/Builder/ModelBuilder.h"

namespace benchmark_support {

inline void writeStackedLogMelFrontEnd(const std::filesystem::path& path) {
  using namespace platform::mil;
  constexpr int kBins = 201;  // a 400-point frame's DFT bins up to 8 kHz
  constexpr int kMels = 80;
  constexpr int kFeatures = 560;
  ModelBuilder builder;
  auto& f = builder.function();
  BuilderInputOptions ranged;
  ranged.ranges = {{1, 1}, {400, -1}};
  auto waveform = f.input("waveform", DataType::fp32, {1, 16000}, ranged);
  auto signal = f.op("expand_dims", {{"x", waveform}, {"axes", f.ints({1})}});  // [1, 1, N]
  // Hann-windowed DFT rows: cosines then sines, [402, 1, 400].
  std::vector<float> dft(2 * kBins * 400);
  for (int k = 0; k < kBins; ++k) {
    for (int n = 0; n < 400; ++n) {
      const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 400);
      const double angle = 2 * std::numbers::pi * k * n / 400;
      dft[static_cast<std::size_t>(k) * 400 + n] = static_cast<float>(window * std::cos(angle) / 32768);
      dft[static_cast<std::size_t>(kBins + k) * 400 + n] = static_cast<float>(-window * std::sin(angle) / 32768);
    }
  }
  auto spectrum = f.op("conv", {{"x", signal},
                                {"weight", f.floats(DataType::fp32, {2 * kBins, 1, 400}, dft, "dft")},
                                {"strides", f.ints({160})},
                                {"pad_type", f.text("valid")}});  // [1, 402, F]
  auto power = f.op("mul", {{"x", spectrum}, {"y", spectrum}});
  // Mel weights over both halves fold re² + im² into each band: [80, 402, 1].
  std::vector<float> mel(static_cast<std::size_t>(kMels) * 2 * kBins, 0.0f);
  for (int m = 0; m < kMels; ++m) {
    const double centre = (m + 1) * (kBins - 1.0) / (kMels + 1), halfWidth = (kBins - 1.0) / (kMels + 1);
    for (int k = 0; k < kBins; ++k) {
      const double w = std::max(0.0, 1.0 - std::abs(k - centre) / halfWidth);
      mel[(static_cast<std::size_t>(m) * 2 * kBins) + k] = static_cast<float>(w);
      mel[(static_cast<std::size_t>(m) * 2 * kBins) + kBins + k] = static_cast<float>(w);
    }
  }
  auto bands = f.op("conv", {{"x", power}, {"weight", f.floats(DataType::fp32, {kMels, 2 * kBins, 1}, mel, "mel")}});
  auto logMel = f.op("log", {{"x", f.op("add", {{"x", bands}, {"y", f.scalar(1e-6f)}})}});  // [1, 80, F]
  // Stack 7 frames at hop 6: output channel 80·j + b takes band b of frame j.
  std::vector<float> stack(static_cast<std::size_t>(kFeatures) * kMels * 7, 0.0f);
  for (int j = 0; j < 7; ++j) {
    for (int b = 0; b < kMels; ++b) stack[((static_cast<std::size_t>(j) * kMels + b) * kMels + b) * 7 + j] = 1.0f;
  }
  auto stacked = f.op("conv", {{"x", logMel},
                               {"weight", f.floats(DataType::fp32, {kFeatures, kMels, 7}, stack, "stack")},
                               {"strides", f.ints({6})},
                               {"pad_type", f.text("valid")}});  // [1, 560, F']
  f.output(f.op("transpose", {{"x", stacked}, {"perm", f.ints({0, 2, 1})}}), "features");
  builder.write(path.string());
}

}  // namespace benchmark_support
