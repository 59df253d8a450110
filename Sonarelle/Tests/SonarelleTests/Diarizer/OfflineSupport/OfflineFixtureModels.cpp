/*
 * Builds four small networks operation by operation and saves them with a parameter file as a
 * loadable model folder. Segmentation and filter-bank models share one front end, which turns
 * audio into log energy per tone. The embedding model undoes the filter bank's sign flips,
 * averages under a mask and maps the winning tone to its own axis; the last model then folds
 * neighbouring axis pairs together. Window length is baked into the first three models, so the
 * audio windows fed to them must have the length used when writing.
 */
#include "OfflineFixtureModels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>

#include "Foundation/Base64.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "Shared/Download/RevisionMarker.h"
#include "ToneAudio.h"

namespace sonarelle::testing {

namespace {

using platform::mil::BuilderInputOptions;
using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;

// Keeps the logarithm finite on exact silence: ln(1e-8) is about -18.4, well below the presence
// level, so a silent frame scores about -9.2 for each tone.
constexpr float kEnergyFloor = 1e-8f;
// Log energy of a tone of amplitude 0.01: frames above it hold that tone.
constexpr float kPresenceLogEnergy = -9.2103404f;  // ln(1e-4)
// A constant score for classes without a tone. Class 0 stays at 0, so -50 can never be the
// maximum.
constexpr float kNeverWins = -50.0f;
constexpr float kOffAxisShare = 0.02f;

// Cosine and sine matched filters of each tone over one frame, [2 × bands, 1, length], scaled
// so that a tone of amplitude a gives cos² + sin² = a².
BuilderValue toneFilters(ModelFunctionBuilder& f, int length, const std::string& name) {
  // Rows go cosine then sine for each band, so band b owns channels 2b and 2b + 1. Over whole
  // cycles a squared sine sums to length / 2, which the factor 2 / length turns back into the
  // amplitude.
  std::vector<float> values;
  for (int band = 0; band < kFixtureBands; ++band) {
    const double omega = 2 * std::numbers::pi * kToneFrequencies[band] / kFixtureSampleRate;
    for (bool sine : {false, true}) {
      for (int n = 0; n < length; ++n) {
        const double phase = omega * n;
        values.push_back(static_cast<float>(2.0 / length * (sine ? std::sin(phase) : std::cos(phase))));
      }
    }
  }
  return f.floats(DataType::fp32, {2 * kFixtureBands, 1, length}, values, name);
}

// Log energy per band, [batch, bands, frames], of audio [batch, 1, samples].
BuilderValue bandLogEnergies(ModelFunctionBuilder& f, BuilderValue audio, int length, int step,
                             const std::string& name) {
  // Valid padding drops a partial last frame, giving (samples - length) / step + 1 frames. The
  // frame count functions below use the same formula and must change together with this.
  auto filtered = f.op("conv", {{"x", audio}, {"weight", toneFilters(f, length, name + "_filters")},
                                {"strides", f.ints({step})}, {"pad_type", f.text("valid")}});
  auto squared = f.op("square", {{"x", filtered}});
  // A width-1 convolution that adds each band's squared cosine and sine, making the energy
  // independent of the tone's phase. Band 1, for example, reads channels 2 and 3.
  std::vector<float> pairs(static_cast<size_t>(kFixtureBands * 2 * kFixtureBands), 0.0f);
  for (int band = 0; band < kFixtureBands; ++band) {
    pairs[static_cast<size_t>(band * 2 * kFixtureBands + 2 * band)] = 1;
    pairs[static_cast<size_t>(band * 2 * kFixtureBands + 2 * band + 1)] = 1;
  }
  auto energy = f.op("conv", {{"x", squared},
                              {"weight", f.floats(DataType::fp32, {kFixtureBands, 2 * kFixtureBands, 1}, pairs, name + "_pairs")}});
  return f.op("log", {{"x", f.op("add", {{"x", energy}, {"y", f.scalar(kEnergyFloor)}})}});
}

// +1 for even frames, −1 for odd ones.
BuilderValue alternatingSigns(ModelFunctionBuilder& f, int frames, const std::string& name) {
  // Multiplying by these signs twice restores the input, so the filter-bank and embedding models
  // must both start with +1 at frame 0.
  std::vector<float> signs(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) signs[static_cast<size_t>(i)] = i % 2 ? -1.0f : 1.0f;
  return f.floats(DataType::fp32, {frames}, signs, name);
}

void writeSegmentation(const std::filesystem::path& path, int windowSamples) {
  ModelBuilder builder;
  auto& f = builder.function();
  BuilderInputOptions batch;
  // Batches of 1 to 32 windows are accepted, while channel count and window length stay fixed.
  batch.ranges = {{1, 32}, {1, 1}, {windowSamples, windowSamples}};
  auto audio = f.input("audio", DataType::fp32, {1, 1, windowSamples}, batch);
  auto logEnergy = bandLogEnergies(f, audio, kSegmentationFrameLength, kSegmentationFrameStep, "seg");
  auto presence = f.op("sub", {{"x", logEnergy}, {"y", f.scalar(kPresenceLogEnergy)}});
  // The linear layer works on the last axis, so bands have to move there; the result is then
  // [batch, frames, 7].
  auto frameMajor = f.op("transpose", {{"x", presence}, {"perm", f.ints({0, 2, 1})}});
  // Class 0 scores 0, class t + 1 the presence of tone t; classes 4–6 never win.
  std::vector<float> head(7 * kFixtureBands, 0.0f);
  std::vector<float> bias(7, 0.0f);
  // Row t + 1 copies tone t, so tone 2 sets index 3 * 3 + 2 = 11. A tone of amplitude 0.5 scores
  // ln(0.25) + 9.21, about 7.8, and beats class 0.
  for (int t = 0; t < kFixtureBands; ++t) head[static_cast<size_t>((t + 1) * kFixtureBands + t)] = 1;
  for (int c = 4; c < 7; ++c) bias[static_cast<size_t>(c)] = kNeverWins;
  auto scores = f.op("linear", {{"x", frameMajor},
                                {"weight", f.floats(DataType::fp32, {7, kFixtureBands}, head, "head")},
                                {"bias", f.floats(DataType::fp32, {7}, bias, "head_bias")}});
  f.output(scores, "segments");
  builder.write(path.string());
}

void writeFbank(const std::filesystem::path& path, int windowSamples) {
  ModelBuilder builder;
  auto& f = builder.function();
  const int frames = fbankFrames(windowSamples);
  auto audio = f.input("audio", DataType::fp32, {1, 1, windowSamples});
  auto logEnergy = bandLogEnergies(f, audio, kFbankFrameLength, kFbankFrameStep, "fbank");
  // The signs have one value per frame and broadcast along the last axis, flipping the three bands
  // of a frame together.
  auto signed_ = f.op("mul", {{"x", logEnergy}, {"y", alternatingSigns(f, frames, "signs")}});
  f.output(f.op("expand_dims", {{"x", signed_}, {"axes", f.ints({1})}}), "fbank_features");
  builder.write(path.string());
}

// Embedding column of tone t: along its axis, with a small fixed part elsewhere.
std::vector<float> embeddingColumns() {
  std::vector<float> weight(static_cast<size_t>(kEmbeddingDimension * kFixtureBands), 0.0f);
  for (int k = 0; k < kEmbeddingDimension; ++k) {
    for (int t = 0; t < kFixtureBands; ++t) {
      // A fixed sine pattern gives each tone its own reproducible off-axis part, at most 0.02 of
      // the gain, or 0.16 against a main component of about 8.
      const float offAxis = kOffAxisShare * static_cast<float>(std::sin(0.37 * k * (t + 1) + t));
      weight[static_cast<size_t>(k * kFixtureBands + t)] =
          kEmbeddingGain * ((k == toneAxis(t) ? 1.0f : 0.0f) + offAxis);
    }
  }
  return weight;
}

void writeEmbedding(const std::filesystem::path& path, int windowSamples) {
  ModelBuilder builder;
  auto& f = builder.function();
  const int frames = fbankFrames(windowSamples);
  auto features = f.input("fbank_features", DataType::fp32, {1, 1, kFixtureBands, frames});
  auto weights = f.input("weights", DataType::fp32, {1, frames});
  auto restored = f.op("mul", {{"x", features}, {"y", alternatingSigns(f, frames, "signs")}});
  // Reshaped so that one weight per frame applies to every band.
  auto frameWeights = f.op("reshape", {{"x", weights}, {"shape", f.ints({1, 1, 1, frames})}});
  auto weighted = f.op("mul", {{"x", restored}, {"y", frameWeights}});
  auto total = f.op("reduce_sum", {{"x", weighted}, {"axes", f.ints({3})}, {"keep_dims", f.boolean(false)}});
  auto mass = f.op("reduce_sum", {{"x", weights}, {"axes", f.ints({1})}, {"keep_dims", f.boolean(true)}});
  // An empty mask would divide zero by zero. With this term the mean is 0, the softmax gives each
  // tone a third, and the embedding stays finite.
  mass = f.op("add", {{"x", mass}, {"y", f.scalar(1e-6f)}});
  auto mean = f.op("real_div", {{"x", total}, {"y", f.op("reshape", {{"x", mass}, {"shape", f.ints({1, 1, 1})}})}});
  auto pattern = f.op("reshape", {{"x", mean}, {"shape", f.ints({1, kFixtureBands})}});
  // With one tone of amplitude 0.5 the bands differ by about 17 in log energy, so the softmax is
  // almost one-hot and the output is nearly that tone's column.
  auto sharpened = f.op("softmax", {{"x", pattern}, {"axis", f.scalar(-1)}});
  auto embedding = f.op("linear", {{"x", sharpened},
                                   {"weight", f.floats(DataType::fp32, {kEmbeddingDimension, kFixtureBands},
                                                       embeddingColumns(), "columns")}});
  f.output(embedding, "embedding");
  builder.write(path.string());
}

void writePldaRho(const std::filesystem::path& path) {
  ModelBuilder builder;
  auto& f = builder.function();
  BuilderInputOptions batch;
  batch.ranges = {{1, 32}, {kEmbeddingDimension, kEmbeddingDimension}};
  auto embeddings = f.input("embeddings", DataType::fp32, {1, kEmbeddingDimension}, batch);
  std::vector<float> pairs(static_cast<size_t>(kRhoDimension * kEmbeddingDimension), 0.0f);
  // Row i adds inputs 2i and 2i + 1, from 0 and 1 up to 254 and 255. Tone axes 0, 2 and 4
  // therefore land in separate outputs 0, 1 and 2.
  for (int i = 0; i < kRhoDimension; ++i) {
    pairs[static_cast<size_t>(i * kEmbeddingDimension + 2 * i)] = 1;
    pairs[static_cast<size_t>(i * kEmbeddingDimension + 2 * i + 1)] = 1;
  }
  f.output(f.op("linear", {{"x", embeddings},
                           {"weight", f.floats(DataType::fp32, {kRhoDimension, kEmbeddingDimension}, pairs, "pairs")}}),
           "rho");
  builder.write(path.string());
}

}  // namespace

// Integer division discards the incomplete tail: 160000 samples give 159600 / 270 + 1 = 592
// frames. The window must hold at least one full frame.
int segmentationFrames(int windowSamples) {
  return (windowSamples - kSegmentationFrameLength) / kSegmentationFrameStep + 1;
}

int fbankFrames(int windowSamples) {
  return (windowSamples - kFbankFrameLength) / kFbankFrameStep + 1;
}

int toneAxis(int toneIndex) { return 2 * toneIndex; }

std::vector<float> fixturePsi() {
  std::vector<float> psi(kRhoDimension);
  // Large across-speaker variance where the tones differ (rho 0 to 2), little elsewhere.
  for (int i = 0; i < kRhoDimension; ++i) psi[static_cast<size_t>(i)] = i < 4 ? 64.0f : 0.01f;
  return psi;
}

std::string pldaParametersJSON(const std::vector<float>& psi) {
  std::vector<std::uint8_t> bytes(psi.size() * 4);
  for (size_t i = 0; i < psi.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &psi[i], 4);
    // Shifting out the low byte first stores little-endian floats on any host; 1.0f becomes 00 00
    // 80 3F.
    for (int b = 0; b < 4; ++b) bytes[4 * i + static_cast<size_t>(b)] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return "{\"tensors\": {\"psi\": {\"dtype\": \"float32\", \"shape\": [" + std::to_string(psi.size()) +
         "], \"data_base64\": \"" + platform::Base64::encoded(bytes) + "\"}}}";
}

std::filesystem::path writeOfflineModelsDirectory(const std::filesystem::path& folder,
                                                  const OfflineFixtureOptions& options) {
  std::filesystem::create_directories(folder);
  writeSegmentation(folder / "Segmentation.mlmodelc", options.windowSamples);
  writeFbank(folder / "FBank.mlmodelc", options.windowSamples);
  writeEmbedding(folder / "Embedding.mlmodelc", options.windowSamples);
  writePldaRho(folder / "PldaRho.mlmodelc");
  // The temporary stream closes at the end of this statement, so the parameters are on disk before
  // the marker is written.
  std::ofstream(folder / "plda-parameters.json") << pldaParametersJSON(fixturePsi());
  // The model cache accepts the folder as the pinned revision of the diarizer repository.
  RevisionMarker::write(folder, Repo(Repo::diarizer).revision());
  return folder;
}

OfflineDiarizerModels loadOfflineFixtureModels(const std::filesystem::path& folder) {
  platform::MLModelConfiguration cpu;
  cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
  return OfflineDiarizerModels{platform::MLModel::load(folder / "Segmentation.mlmodelc", cpu),
                               platform::MLModel::load(folder / "FBank.mlmodelc", cpu),
                               platform::MLModel::load(folder / "Embedding.mlmodelc", cpu),
                               platform::MLModel::load(folder / "PldaRho.mlmodelc", cpu),
                               OfflineDiarizerModels::loadPLDAPsi(folder), 0};
}

}  // namespace sonarelle::testing
