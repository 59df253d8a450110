// The realistic CTC spotting pair the CTC benchmarks run, written with the model builder.
//
//   MelSpectrogram  "audio" [1, 240000], "audio_length" → "melspectrogram_features" [1, 80, 1501],
//                   "mel_length": centred frames (200 zeros each side) through a fixed convolution
//                   with the Hann-windowed DFT basis (window 400, hop 160), power, an 80-band mel
//                   matrix and log
//   AudioEncoder    "melspectrogram_features", "mel_length", "input_1" → "ctc_head_raw_output"
//                   [1, 188, 1025]: three stride-2 convolutions (8× subsampling) to the width, pre-
//                   norm transformer layers (8 heads, feed-forward 4 × width) and a 1,025-class head.
//                   "large": 16 layers of 512 (about 50 M parameters); "small": 8 layers of 256.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchmarkNetworks.h"
#include "MelFilterMatrix.h"
#include "ModelRuntime/Builder/ModelBuilder.h"

namespace ctc_bench {

namespace fs = std::filesystem;
using namespace platform::mil;
using benchmark_support::join;
using benchmark_support::RandomWeights;

// Samples in one fixed input window, 15 seconds at the 16,000 samples a second the benchmarks
// generate. Both model shapes rest on it, but the encoder's 188 output frames are written as a
// literal, so a change here or to kHop needs that number worked out again.
inline constexpr int kWindow = 240000;
inline constexpr int kFft = 400;
inline constexpr int kHop = 160;
// The signal is real, so the upper half of the 400-point spectrum mirrors the lower: bins 0 to 200
// are enough.
inline constexpr int kBins = kFft / 2 + 1;
inline constexpr int kBands = 80;
inline constexpr int kMelFrames = kWindow / kHop + 1;  // 1,501
inline constexpr int kClasses = 1025;
// Last of the classes, one past the vocabulary's ids; it must stay kClasses - 1.
inline constexpr int kBlank = 1024;

struct Size {
  int layers;
  int width;
};

inline BuilderValue reshape(ModelFunctionBuilder& f, const BuilderValue& x, std::vector<int32_t> shape) {
  return f.op("reshape", {{"x", x}, {"shape", f.ints(shape)}});
}

inline std::vector<float> melMatrix() { return benchmark_support::melFilterMatrix(kBands, kBins); }

inline void writeMel(const fs::path& path) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto audio = f.input("audio", DataType::fp32, {1, kWindow});
  auto length = f.input("audio_length", DataType::int32, {1});
  auto x = reshape(f, audio, {1, 1, kWindow});
  // The pad list holds a begin and end pair for each axis, so only the samples grow, to 240,400.
  // The unpadded convolution then gives (240400 - 400) / 160 + 1 = 1,501 frames, which is
  // kMelFrames.
  x = f.op("pad", {{"x", x}, {"pad", f.ints({0, 0, 0, 0, kFft / 2, kFft / 2})}});
  std::vector<float> basis(static_cast<std::size_t>(2 * kBins) * kFft);
  for (int n = 0; n < kFft; ++n) {
    // Dividing by kFft, not kFft - 1, makes the window periodic: 0 at n = 0, 1 at n = 200, and no
    // closing zero.
    const double window = 0.5 - 0.5 * std::cos(2 * M_PI * n / kFft);
    for (int k = 0; k < kBins; ++k) {
      const double angle = 2 * M_PI * k * n / kFft;
      // One filter of 400 taps per row: cosine rows 0 to 200, then negated sine rows 201 to 401.
      // The two slices below rely on this order to separate real from imaginary parts.
      basis[static_cast<std::size_t>(k) * kFft + n] = static_cast<float>(window * std::cos(angle));
      basis[static_cast<std::size_t>(kBins + k) * kFft + n] = static_cast<float>(-window * std::sin(angle));
    }
  }
  auto spectrum = f.op("conv", {{"x", x}, {"weight", f.floats(DataType::fp32, {2 * kBins, 1, kFft}, basis, "dft")},
                                {"strides", f.ints({kHop})}, {"pad_type", f.text("valid")}});
  auto real = f.op("slice_by_index", {{"x", spectrum}, {"begin", f.ints({0, 0, 0})}, {"end", f.ints({1, kBins, kMelFrames})}});
  auto imag = f.op("slice_by_index", {{"x", spectrum}, {"begin", f.ints({0, kBins, 0})}, {"end", f.ints({1, 2 * kBins, kMelFrames})}});
  auto power = f.op("add", {{"x", f.op("square", {{"x", real}})}, {"y", f.op("square", {{"x", imag}})}});
  auto bands = f.op("matmul", {{"x", f.floats(DataType::fp32, {1, kBands, kBins}, melMatrix(), "mel")}, {"y", power}});
  // The small addend keeps the logarithm finite on silence: zero power gives about -13.8.
  f.output(f.op("log", {{"x", f.op("add", {{"x", bands}, {"y", f.scalar(1e-6f)}})}}), "melspectrogram_features");
  // The same frame formula as kMelFrames, on the real length: 16,000 samples give 101 frames,
  // 240,000 give 1,501.
  f.output(f.op("add", {{"x", f.op("floor_div", {{"x", length}, {"y", f.scalar(kHop)}})}, {"y", f.scalar(1)}}), "mel_length");
  builder.write(path.string());
}

// Layer helpers that share one weight source, so its parameter total covers every layer built
// through them. The function builder is held by reference and must outlive this object.
struct Net {
  ModelFunctionBuilder& f;
  RandomWeights w;

  BuilderValue linear(const BuilderValue& x, const std::string& name, int in, int out) {
    const float s = 1.0f / std::sqrt(static_cast<float>(in));
    return f.op("linear", {{"x", x}, {"weight", w.weight(join(name, ".w"), {out, in}, s)}, {"bias", w.weight(join(name, ".b"), {out}, s)}});
  }
  BuilderValue norm(const BuilderValue& x, const std::string& name, int width) {
    return f.op("layer_norm", {{"x", x}, {"axes", f.ints({-1})}, {"gamma", w.weight(join(name, ".g"), {width}, 0.1f, 1.0f)},
                               {"beta", w.weight(join(name, ".b"), {width}, 0.1f)}, {"epsilon", f.scalar(1e-5f)}});
  }
  BuilderValue conv(const BuilderValue& x, const std::string& name, int in, int out) {
    // Each output sums three taps over all input channels, so the fan-in is 3 × in: for 80 bands
    // the scale is about 0.065.
    const float s = 1.0f / std::sqrt(static_cast<float>(3 * in));
    return f.op("relu", {{"x", f.op("conv", {{"x", x}, {"weight", w.weight(join(name, ".w"), {out, in, 3}, s)},
                                             {"bias", w.weight(join(name, ".b"), {out}, s)}, {"strides", f.ints({2})},
                                             {"pad_type", f.text("custom")}, {"pad", f.ints({1, 1})}})}});
  }
};

// Returns the number of weights made. A layer holds about 12 × width² (four attention projections
// and a feed-forward pair of 8 × width²), so 16 layers of 512 come to about 50 million.
inline long writeEncoder(const fs::path& path, Size size) {
  ModelBuilder builder;
  auto& f = builder.function();
  Net n{f, RandomWeights(f, 11)};
  // The width must be a multiple of 8, or splitting into heads would not keep the element count:
  // 512 gives heads of 64, 256 gives 32.
  const int d = size.width, heads = 8, head = d / heads;
  auto mel = f.input("melspectrogram_features", DataType::fp32, {1, kBands, kMelFrames});
  f.input("mel_length", DataType::int32, {1});
  auto scale = f.input("input_1", DataType::fp16, {1, 1, 1, 1});
  auto x = n.conv(n.conv(n.conv(mel, "sub1", kBands, d), "sub2", d, d), "sub3", d, d);  // [1, d, 188]
  // Puts the channels last, where the linear layers and norms work.
  x = f.op("transpose", {{"x", x}, {"perm", f.ints({0, 2, 1})}});
  // Each convolution turns n frames into (n - 1) / 2 + 1, rounding down: 1,501, 751, 376, 188.
  constexpr int frames = 188;
  for (int layer = 0; layer < size.layers; ++layer) {
    const std::string p = join("layer", std::to_string(layer));
    auto h = n.norm(x, join(p, ".norm1"), d);
    // Turns [1, 188, d] into [1, 8, 188, head], so that attention runs over frames within each
    // head.
    auto split = [&](BuilderValue v) {
      return f.op("transpose", {{"x", reshape(f, v, {1, frames, heads, head})}, {"perm", f.ints({0, 2, 1, 3})}});
    };
    auto a = f.op("scaled_dot_product_attention", {{"query", split(n.linear(h, join(p, ".q"), d, d))},
                                                   {"key", split(n.linear(h, join(p, ".k"), d, d))},
                                                   {"value", split(n.linear(h, join(p, ".v"), d, d))}});
    // The transpose must come before the reshape: it brings a frame's eight heads side by side
    // again, and without it values of different frames would be joined.
    a = reshape(f, f.op("transpose", {{"x", a}, {"perm", f.ints({0, 2, 1, 3})}}), {1, frames, d});
    x = f.op("add", {{"x", x}, {"y", n.linear(a, join(p, ".out"), d, d)}});
    // The norm feeds only this branch; x itself stays unnormalised and takes the result by
    // addition.
    h = f.op("gelu", {{"x", n.linear(n.norm(x, join(p, ".norm2"), d), join(p, ".ff1"), d, 4 * d)}, {"mode", f.text("EXACT")}});
    x = f.op("add", {{"x", x}, {"y", n.linear(h, join(p, ".ff2"), 4 * d, d)}});
  }
  auto logits = n.linear(n.norm(x, "final", d), "head", d, kClasses);
  // The scalar input multiplies every logit, so 1 leaves them unchanged. It is cast to match their
  // type and cut to three axes so that broadcasting keeps the output at [1, 188, 1025].
  logits = f.op("mul", {{"x", logits}, {"y", reshape(f, f.op("cast", {{"x", scale}, {"dtype", f.text("fp32")}}), {1, 1, 1})}});
  f.output(logits, "ctc_head_raw_output");
  builder.write(path.string());
  return n.w.parameters;
}

// "vocab.json" of the 1,024 pieces "p0" … "p1023" (the blank is class 1,024).
inline void writeVocabulary(const fs::path& folder) {
  std::string vocab = "{";
  // Ids are the quoted keys, as JSON requires, and every entry but the first brings its own comma:
  // {"0": "p0", "1": "p1", and so on.
  for (int id = 0; id < kBlank; ++id) vocab += (id ? ", \"" : "\"") + std::to_string(id) + "\": \"p" + std::to_string(id) + "\"";
  std::FILE* file = std::fopen((folder / "vocab.json").c_str(), "w");
  std::fputs((vocab + "}").c_str(), file);
  std::fclose(file);
}

// Any name other than "small" selects the large size.
inline Size sizeNamed(const std::string& name) { return name == "small" ? Size{8, 256} : Size{16, 512}; }

}  // namespace ctc_bench
