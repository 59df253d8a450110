#include "DiarizerDemoModels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "Foundation/Base64.h"
#include "Foundation/FileManager.h"
#include "Foundation/FileWriting.h"
#include "ModelRuntime/Builder/ModelBuilder.h"

namespace sablewick::demo {

namespace {

using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;
using platform::mil::Shape;
using platform::mil::Tensor;

constexpr int64_t kSampleRate = 16000;
constexpr int64_t kWindowSamples = 160000;  // 10 s
constexpr int64_t kFrames = 500;            // one every 20 ms
constexpr int64_t kHop = kWindowSamples / kFrames;
constexpr int64_t kKernel = 1024;  // 64 ms: fine enough to keep 150 Hz apart from 180 Hz
// Frame f is centred on the middle of its 20 ms, which also gives exactly kFrames frames.
constexpr int32_t kPad = static_cast<int32_t>(kKernel / 2 - kHop / 2);
constexpr int32_t kSpeechSmoothingFrames = 11;  // 220 ms: bridges short pauses in a turn
constexpr int32_t kShareSmoothingFrames = 25;   // 500 ms: steadies the voice across vowels
constexpr int64_t kBatchLimit = 32;
constexpr int64_t kEmbeddingSize = 256;
constexpr int64_t kRhoSize = 128;

// Natural-log energy thresholds of the decision, on the front end's scale (a sine of amplitude
// A gives an energy of about A² at its frequency).
constexpr float kSpeechLogEnergy = -15.0f;  // below: silence
constexpr float kLowShareLog = -3.45f;      // low band / middle band, -15 dB

std::vector<double> lowFrequencies() {
  std::vector<double> values;
  for (int hertz = 60; hertz <= 150; hertz += 10) values.push_back(hertz);
  return values;
}

std::vector<double> middleFrequencies() {
  std::vector<double> values;
  for (int hertz = 180; hertz <= 350; hertz += 10) values.push_back(hertz);
  return values;
}

Tensor tensor(const Shape& shape, const std::vector<float>& values) {
  Tensor result = Tensor::zeros(DataType::fp32, shape);
  std::memcpy(result.f32(), values.data(), values.size() * sizeof(float));
  return result;
}

// [n, 1, 160000] audio → [n, 6, 500] log energies of the low band, the middle band and both,
// smoothed over 500 ms and then over 220 ms.
BuilderValue bandLogEnergies(ModelFunctionBuilder& f, const BuilderValue& audio) {
  std::vector<double> frequencies = lowFrequencies();
  const size_t lowCount = frequencies.size();
  for (double hertz : middleFrequencies()) frequencies.push_back(hertz);
  const int64_t filters = static_cast<int64_t>(frequencies.size()) * 2;

  // A cosine and a sine row per frequency, scaled so that a sine's energy reads as A².
  std::vector<float> kernels(static_cast<size_t>(filters * kKernel));
  for (size_t index = 0; index < frequencies.size(); ++index) {
    for (int64_t k = 0; k < kKernel; ++k) {
      const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * k / kKernel);
      const double phase = 2 * std::numbers::pi * frequencies[index] * k / kSampleRate;
      const double scale = hann / (kKernel / 4.0);
      kernels[(2 * index) * kKernel + k] = static_cast<float>(scale * std::cos(phase));
      kernels[(2 * index + 1) * kKernel + k] = static_cast<float>(scale * std::sin(phase));
    }
  }
  BuilderValue responses = f.op(
      "conv", {{"x", audio}, {"weight", f.constant(tensor({filters, 1, kKernel}, kernels))},
               {"strides", f.ints({static_cast<int32_t>(kHop)})}, {"pad_type", f.text("custom")},
               {"pad", f.ints({kPad, kPad})}});
  BuilderValue energies = f.op("square", {{"x", responses}});

  // Mean energy per band, and their sum.
  std::vector<float> pooling(static_cast<size_t>(3 * filters), 0.0f);
  const size_t middleCount = frequencies.size() - lowCount;
  for (size_t index = 0; index < frequencies.size(); ++index) {
    const bool low = index < lowCount;
    const float share = 1.0f / static_cast<float>(low ? lowCount : middleCount);
    for (size_t part = 0; part < 2; ++part) {
      const size_t column = 2 * index + part;
      pooling[(low ? 0 : filters) + column] = share;
      pooling[2 * filters + column] = share;
    }
  }
  BuilderValue bands = f.op(
      "conv", {{"x", energies}, {"weight", f.constant(tensor({3, filters, 1}, pooling))}});
  auto smoothedLog = [&](int32_t frames) {
    BuilderValue smoothed = f.op(
        "avg_pool", {{"x", bands}, {"kernel_sizes", f.ints({frames})}, {"strides", f.ints({1})},
                     {"pad_type", f.text("same")}, {"exclude_padding_from_average", f.boolean(true)}});
    BuilderValue floored = f.op("add", {{"x", smoothed}, {"y", f.scalar(1e-9f)}});
    return f.op("log", {{"x", floored}});
  };
  return f.op("concat", {{"values", std::vector<BuilderValue>{smoothedLog(kShareSmoothingFrames),
                                                              smoothedLog(kSpeechSmoothingFrames)}},
                         {"axis", f.scalar(1)}});
}

// [n, 6, 500] log energies → [n, 500, 2]: speech evidence (both bands over 220 ms) and low-voice
// evidence (the low band's share over 500 ms), both clipped.
BuilderValue evidence(ModelFunctionBuilder& f, const BuilderValue& logEnergies) {
  BuilderValue frames = f.op("transpose", {{"x", logEnergies}, {"perm", f.ints({0, 2, 1})}});
  // speech = log(total) − threshold; low = log(low) − log(middle) − threshold.
  BuilderValue weight = f.constant(tensor({2, 6}, {0, 0, 0, 0, 0, 1, 1, -1, 0, 0, 0, 0}));
  BuilderValue bias = f.floats(DataType::fp32, {2}, {-kSpeechLogEnergy, -kLowShareLog});
  BuilderValue raw = f.op("linear", {{"x", frames}, {"weight", weight}, {"bias", bias}});
  return f.op("clip", {{"x", raw}, {"alpha", f.scalar(-4.0f)}, {"beta", f.scalar(4.0f)}});
}

BuilderValue audioInput(ModelFunctionBuilder& f, int64_t maxBatch) {
  platform::mil::BuilderInputOptions options;
  if (maxBatch > 1) options.ranges = {{1, maxBatch}, {1, 1}, {kWindowSamples, kWindowSamples}};
  return f.input("audio", DataType::fp32, {1, 1, kWindowSamples}, options);
}

void writeSegmentation(const std::filesystem::path& path) {
  ModelBuilder builder;
  ModelFunctionBuilder& f = builder.function();
  BuilderValue cues = evidence(f, bandLogEnergies(f, audioInput(f, kBatchLimit)));
  // Class 0 (nobody) scores 0; class 1 (speaker 0) 3·speech + low; class 2 (speaker 1)
  // 3·speech − low. Silence (speech below −4/3) always loses to class 0; the rest never win.
  BuilderValue weight = f.constant(tensor({7, 2}, {0, 0, 3, 1, 3, -1, 0, 0, 0, 0, 0, 0, 0, 0}));
  BuilderValue bias = f.constant(tensor({7}, {0, 0, 0, -30, -30, -30, -30}));
  f.output(f.op("linear", {{"x", cues}, {"weight", weight}, {"bias", bias}}), "segments");
  builder.write(path.string());
}

void writeFBank(const std::filesystem::path& path) {
  ModelBuilder builder;
  ModelFunctionBuilder& f = builder.function();
  BuilderValue cues = evidence(f, bandLogEnergies(f, audioInput(f, 1)));
  // [1, 500, 2] → sigmoid(2·low) and its complement, as [1, 2, 500].
  BuilderValue weight = f.constant(tensor({2, 2}, {0, 2, 0, -2}));
  BuilderValue bias = f.floats(DataType::fp32, {2}, {0, 0});
  BuilderValue scores = f.op("linear", {{"x", cues}, {"weight", weight}, {"bias", bias}});
  BuilderValue shares = f.op("sigmoid", {{"x", scores}});
  f.output(f.op("transpose", {{"x", shares}, {"perm", f.ints({0, 2, 1})}}), "fbank_features");
  builder.write(path.string());
}

void writeEmbedding(const std::filesystem::path& path) {
  ModelBuilder builder;
  ModelFunctionBuilder& f = builder.function();
  BuilderValue features = f.input("fbank_features", DataType::fp32, {1, 2, kFrames});
  BuilderValue weights = f.input("weights", DataType::fp32, {1, kFrames});
  BuilderValue perFrame = f.op("reshape", {{"x", weights}, {"shape", f.ints({1, 1, kFrames})}});
  BuilderValue weighted = f.op("mul", {{"x", features}, {"y", perFrame}});
  BuilderValue sums = f.op("reduce_sum", {{"x", weighted}, {"axes", f.ints({2})}});
  BuilderValue total = f.op("reduce_sum", {{"x", weights}, {"axes", f.ints({1})},
                                           {"keep_dims", f.boolean(true)}});
  BuilderValue floored = f.op("add", {{"x", total}, {"y", f.scalar(1e-6f)}});
  BuilderValue means = f.op("real_div", {{"x", sums}, {"y", floored}});  // [1, 2]
  std::vector<float> spread(static_cast<size_t>(kEmbeddingSize * 2), 0.0f);
  for (int64_t row = 0; row < kEmbeddingSize; ++row) spread[row * 2 + (row < kEmbeddingSize / 2 ? 0 : 1)] = 1;
  BuilderValue weight = f.constant(tensor({kEmbeddingSize, 2}, spread));
  BuilderValue bias = f.constant(Tensor::zeros(DataType::fp32, {kEmbeddingSize}));
  f.output(f.op("linear", {{"x", means}, {"weight", weight}, {"bias", bias}}), "embedding");
  builder.write(path.string());
}

void writePldaRho(const std::filesystem::path& path) {
  ModelBuilder builder;
  ModelFunctionBuilder& f = builder.function();
  platform::mil::BuilderInputOptions options;
  options.ranges = {{1, kBatchLimit}, {kEmbeddingSize, kEmbeddingSize}};
  BuilderValue embeddings =
      f.input("embeddings", DataType::fp32, {1, kEmbeddingSize}, options);
  // rho_i = e_2i + e_2i+1 − 1: twice the mean share minus one, in −1 … 1.
  std::vector<float> pairs(static_cast<size_t>(kRhoSize * kEmbeddingSize), 0.0f);
  for (int64_t row = 0; row < kRhoSize; ++row) {
    pairs[row * kEmbeddingSize + 2 * row] = 1;
    pairs[row * kEmbeddingSize + 2 * row + 1] = 1;
  }
  BuilderValue weight = f.constant(tensor({kRhoSize, kEmbeddingSize}, pairs));
  BuilderValue bias = f.constant(tensor({kRhoSize}, std::vector<float>(kRhoSize, -1.0f)));
  f.output(f.op("linear", {{"x", embeddings}, {"weight", weight}, {"bias", bias}}), "rho");
  builder.write(path.string());
}

std::string pldaParameters() {
  std::vector<std::uint8_t> bytes;
  const float one = 1.0f;
  std::uint32_t bits;
  std::memcpy(&bits, &one, sizeof bits);
  for (int64_t index = 0; index < kRhoSize; ++index) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return "{\"tensors\":{\"psi\":{\"data_base64\":\"" + platform::Base64::encoded(bytes) + "\"}}}";
}

}  // namespace

void writeDiarizerDemoModels(const std::filesystem::path& directory) {
  platform::FileManager::createDirectory(directory, true);
  writeSegmentation(directory / "Segmentation.mlmodelc");
  writeFBank(directory / "FBank.mlmodelc");
  writeEmbedding(directory / "Embedding.mlmodelc");
  writePldaRho(directory / "PldaRho.mlmodelc");
  platform::writeAtomically(directory / "plda-parameters.json", pldaParameters());
}

}  // namespace sablewick::demo
