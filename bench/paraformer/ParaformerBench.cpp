// paraformer-bench: the Paraformer recogniser on builder models of realistic size.
//
// Front end: 80 log-mel bands by a fixed DFT matrix product, frames stacked 7 at hop 6
// (StackedLogMelFrontEnd.h). Encoder: a 560 → 512 input layer and 12 pre-norm transformer
// layers of 512 (8 heads of 64, feed-forward 2,048) for every bucket of 128 … 1800 frames. Weight
// model: a 1-D convolution of 512 (kernel 3), a linear layer to one weight and a sigmoid.
// Decoder: 6 pre-norm layers of 512 over the 128 token slots (self-attention, cross-attention
// to the 512 encoder rows, feed-forward 2,048) and a head of 8,404 logits.
//
// Reported for clips of 5, 15 and 30 s: the real-time factor of transcribe; the time outside
// the four predictions (feature copy, row extraction, integrate-and-fire, decoder inputs, argmax,
// text) against the time inside them; and the extra cost of transcribeWithTimestamps over
// transcribe measured in the same run: the ratio of their times, and of their times outside the
// models (the placement itself: envelope, smoothing, fire positions, runs, word joining).
//
//   paraformer-bench <work directory> [--reuse-models] [--clips N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ASR/Paraformer/ParaformerManager.h"
#include "ASR/Paraformer/ParaformerModels.h"
#include "BenchmarkNetworks.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "StackedLogMelFrontEnd.h"
#include "SyntheticSpeech.h"
#include "TimedModel.h"

namespace fs = std::filesystem;
using namespace platform::mil;
using benchmark_support::join;
using benchmark_support::TimedModel;

namespace {

constexpr int kWidth = 512;
constexpr int kHeads = 8;
constexpr int kFeedForward = 2048;
constexpr int kFeatures = 560;
constexpr int kSlots = 128;
constexpr int kRows = 512;
constexpr int kVocabulary = 8404;

struct Layers : benchmark_support::TransformerLayers {
  Layers(ModelFunctionBuilder& function, unsigned seed) : TransformerLayers(function, seed) {}
  BuilderValue attend(BuilderValue x, std::optional<BuilderValue> memory, const std::string& p) {
    return attentionBlock(x, memory, p, kWidth, kHeads);
  }
};

long writeEncoder(const fs::path& path) {
  ModelBuilder builder;
  Layers n(builder.function(), 21);
  auto& f = n.f;
  BuilderInputOptions buckets;
  for (int64_t b : {128, 256, 512, 1024, 1800}) buckets.enumeratedShapes.push_back({1, b, kFeatures});
  auto speech = f.input("speech", DataType::fp32, {1, 128, kFeatures}, buckets);
  f.input("speech_lengths", DataType::int32, {1});
  auto x = n.linear(speech, "input", kFeatures, kWidth);
  for (int layer = 0; layer < 12; ++layer) {
    const std::string p = join("layer", std::to_string(layer));
    x = n.feedForward(n.attend(x, std::nullopt, join(p, ".self")), join(p, ".ff"), kWidth, kFeedForward);
  }
  f.output(n.norm(x, "final.ln", kWidth), "enc_out");
  builder.write(path.string());
  return n.parameters;
}

void writeCifAlphas(const fs::path& path) {
  ModelBuilder builder;
  Layers n(builder.function(), 22);
  auto& f = n.f;
  BuilderInputOptions buckets;
  for (int64_t b : {128, 256, 512, 1024, 1800}) buckets.enumeratedShapes.push_back({1, b, kWidth});
  auto rows = f.input("enc_out", DataType::fp32, {1, 128, kWidth}, buckets);
  auto channels = n.transpose(rows, {0, 2, 1});  // [1, 512, B]
  channels = f.op("conv", {{"x", channels},
                           {"weight", n.weight("conv.w", {kWidth, kWidth, 3}, 1.0f / std::sqrt(3.0f * kWidth))},
                           {"bias", n.weight("conv.b", {kWidth}, 0.02f)},
                           {"pad_type", f.text("same")}});
  channels = f.op("relu", {{"x", channels}});
  auto weights = n.linear(n.transpose(channels, {0, 2, 1}), "out", kWidth, 1);  // [1, B, 1]
  weights = f.op("sigmoid", {{"x", weights}});
  f.output(n.reshape(weights, {1, -1}), "alphas");
  builder.write(path.string());
}

long writeDecoder(const fs::path& path) {
  ModelBuilder builder;
  Layers n(builder.function(), 23);
  auto& f = n.f;
  auto enc = f.input("enc", DataType::fp32, {1, kRows, kWidth});
  f.input("elen", DataType::int32, {1});
  auto x = f.input("ac", DataType::fp32, {1, kSlots, kWidth});
  f.input("tn", DataType::int32, {1});
  for (int layer = 0; layer < 6; ++layer) {
    const std::string p = join("layer", std::to_string(layer));
    x = n.attend(x, std::nullopt, join(p, ".self"));
    x = n.attend(x, enc, join(p, ".cross"));
    x = n.feedForward(x, join(p, ".ff"), kWidth, kFeedForward);
  }
  f.output(n.linear(n.norm(x, "final.ln", kWidth), "head", kWidth, kVocabulary), "logits");
  builder.write(path.string());
  return n.parameters;
}

void writeVocabulary(const fs::path& directory) {
  std::ofstream out(directory / "vocab.json");
  out << "[\"<blank>\", \"<s>\", \"</s>\"";
  for (int id = 3; id < kVocabulary; ++id) out << ", \"" << (id % 7 == 0 ? "\\u2581" : "") << "t" << id << (id % 5 == 0 ? "@@" : "") << '"';
  out << "]";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void runClips(const sonarelle::ParaformerModels& loaded, double seconds, int clips) {
  sonarelle::ParaformerModels models = loaded;
  std::vector<std::shared_ptr<TimedModel>> timed;
  for (auto* model : {&models.preprocessor, &models.encoder, &models.cifAlphas, &models.decoder}) {
    timed.push_back(std::make_shared<TimedModel>(*model));
    *model = timed.back();
  }
  auto modelSeconds = [&] {
    double total = 0;
    for (const auto& model : timed) total += model->seconds();
    return total;
  };
  sonarelle::ParaformerManager manager(models);
  const std::vector<float> audio = benchmark_support::syntheticSpeech(seconds, 9);
  manager.transcribeWithTimestamps(audio);  // warm-up: kernels packed, memory pooled
  for (const auto& model : timed) model->reset();

  std::size_t characters = 0, segments = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clips; ++i) characters += manager.transcribe(audio).size();
  const double plainWall = secondsSince(start);
  const double plainModels = modelSeconds();
  for (const auto& model : timed) model->reset();
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < clips; ++i) segments += manager.transcribeWithTimestamps(audio).size();
  const double timedWall = secondsSince(start);
  const double timedModels = modelSeconds();
  const double outside = plainWall - plainModels;
  const double timedOutside = timedWall - timedModels;
  std::printf("%d clips of %.0f s: transcribe %.3f s per clip, RTF %.4f, %zu characters\n", clips, seconds,
              plainWall / clips, plainWall / (clips * seconds), characters / clips);
  std::printf("  models %.1f ms per clip, outside them %.3f ms (%.2f %% of model time)\n", 1e3 * plainModels / clips,
              1e3 * outside / clips, 100.0 * outside / plainModels);
  std::printf("  transcribeWithTimestamps %.3f s per clip (%zu segments): %.4f× transcribe; outside the models "
              "%.3f ms against %.3f ms (%.2f×, the placement adding %.3f %% of model time)\n",
              timedWall / clips, segments / clips, timedWall / plainWall, 1e3 * timedOutside / clips,
              1e3 * outside / clips, timedOutside / outside, 100.0 * (timedOutside - outside) / timedModels);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::fprintf(stderr, "usage: paraformer-bench <work directory> [--reuse-models] [--clips N]\n");
    return 64;
  }
  const fs::path work = argv[1];
  bool reuse = false;
  int clips = 10;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--reuse-models") reuse = true;
    else if (flag == "--clips" && i + 1 < argc) clips = std::stoi(argv[++i]);
  }
  fs::create_directories(work);
  if (!reuse || !fs::exists(work / "ParaformerDecoder.mlmodelc")) {
    benchmark_support::writeStackedLogMelFrontEnd(work / "ParaformerPreprocessor.mlmodelc");
    const long encoder = writeEncoder(work / "ParaformerEncoder.mlmodelc");
    writeCifAlphas(work / "ParaformerCifAlphas.mlmodelc");
    const long decoder = writeDecoder(work / "ParaformerDecoder.mlmodelc");
    writeVocabulary(work);
    std::printf("models: encoder %.1f M parameters, decoder %.1f M parameters\n", encoder / 1e6, decoder / 1e6);
  }
  const auto models = sonarelle::ParaformerModels::load(work, sonarelle::ParaformerPrecision::fp16);
  for (double seconds : {5.0, 15.0, 30.0}) runClips(models, seconds, clips);
  return 0;
}
