// nemotron3-diarizer-bench: runs the Nemotron 3 diarizer with a builder-made model of realistic
// size over synthetic audio (two tones taking 7-second turns) and prints the real-time factor
// (processing seconds per second of audio), the time spent outside predictions against the
// predictions' time, and the peak resident memory.
//
// The model (random weights, ≈ 22 M parameters): a pre-encoder of three 3×3 stride-2
// convolutions of 256 channels over the chunk's mel frames and a linear map to 512; the speaker
// cache, the FIFO and the chunk's embeddings concatenated; 6 pre-norm transformer layers of 512
// (8 heads, feed-forward 2048); a head of 8 slots and one of 8 × 8 10-ms frames. Its split form
// takes the packed sequence with the attention bias and output mask and runs the transformer
// and the heads; the runner projects the chunk on the CPU (1,024 × 512).
//
//   nemotron3-diarizer-bench <work directory> --preset offline|fast --form monolithic|split
//                            --mode complete|stream --minutes M
//
// Run one configuration per process: the peak is the process's high-water mark.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "Numerics/BLAS.h"

namespace fs = std::filesystem;
using namespace platform::mil;
using sonarelle::Nemotron3Config;
using sonarelle::Nemotron3Diarizer;
using sonarelle::Nemotron3Models;

namespace {

constexpr int kSampleRate = 16000;
constexpr double kTurnSeconds = 7.0;
// speaker alternates between these two entries, so a change in their number needs the modulus in
// audio() changed as well.
constexpr double kToneFrequencies[] = {593.75, 3031.25};  // Hz
constexpr int kLayers = 6;
constexpr int kDims = 512;

// kB of the process's resident-memory high-water mark, or of its current resident memory.
long statusKilobytes(const char* field) {
  // Scans for the line that starts with field. Callers pass the colon too ("VmRSS:"), so the match
  // covers the whole name; atol then skips the blanks and stops at the unit. The result is -1 when
  // no line matches or the file can't be read.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// Samples first … first + count of the synthetic recording.
std::vector<float> audio(std::int64_t first, std::int64_t count) {
  std::vector<float> samples(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t n = first + i;
    // A turn is 7 × 16,000 = 112,000 samples: sample 111,999 belongs to tone 0, 112,000 to tone 1
    // and 224,000 to tone 0 again. Since n counts from the start of the recording, pieces fetched
    // by separate calls join into the same samples as one long call.
    const int speaker = static_cast<int>(n / static_cast<std::int64_t>(kTurnSeconds * kSampleRate)) % 2;
    const double phase = 2 * std::numbers::pi * kToneFrequencies[speaker] * static_cast<double>(n % kSampleRate) / kSampleRate;
    samples[static_cast<std::size_t>(i)] = 0.3f * static_cast<float>(std::sin(phase));
  }
  return samples;
}

// Adds layers to the function that f refers to, so the builder must outlive it. Weights come from
// one engine with a fixed seed, in the order the layers are added: reordering or inserting a layer
// changes the weights drawn after it.
struct Net {
  ModelFunctionBuilder& f;
  std::mt19937 engine{7};
  long parameters = 0;

  BuilderValue weight(const Shape& shape, float scale, float offset = 0) {
    Tensor t = Tensor::zeros(DataType::fp32, shape);
    std::uniform_real_distribution<float> u(-scale, scale);
    // Values are uniform in offset ± scale; an offset of 1 gives gains near one instead of near
    // zero.
    for (int64_t i = 0; i < t.count(); ++i) t.f32()[i] = offset + u(engine);
    parameters += t.count();
    return f.constant(t);
  }
  BuilderValue linear(BuilderValue x, int64_t in, int64_t out) {
    // With weights within ±1/√in, the variance of the sum over the inputs doesn't grow with their
    // number, so activations stay moderate through the stacked layers.
    return f.op("linear", {{"x", x}, {"weight", weight({out, in}, 1.0f / std::sqrt(static_cast<float>(in)))},
                           {"bias", weight({out}, 0.02f)}});
  }
  BuilderValue conv(BuilderValue x, int64_t in) {
    // Each output sums in × 9 products. For 256 channels that is 2,304, giving a scale of 1/48.
    const float scale = 1.0f / std::sqrt(static_cast<float>(in * 9));
    // Kernel 3, stride 2 and one row of padding on each side halve a dimension, rounding up: 128
    // bands become 64, then 32, then 16.
    auto y = f.op("conv", {{"x", x}, {"weight", weight({256, in, 3, 3}, scale)}, {"bias", weight({256}, 0.02f)},
                           {"strides", f.ints({2, 2})}, {"pad_type", f.text("custom")}, {"pad", f.ints({1, 1, 1, 1})}});
    return f.op("relu", {{"x", y}});
  }
  BuilderValue layerNorm(BuilderValue x) {
    return f.op("layer_norm", {{"x", x}, {"axes", f.ints({-1})}, {"gamma", weight({kDims}, 0.1f, 1.0f)},
                               {"beta", weight({kDims}, 0.02f)}, {"epsilon", f.scalar(1e-5f)}});
  }
  // Pre-norm layer over [1, tokens, 512]; `bias` ([1, 1, 1, tokens]) masks keys when given.
  BuilderValue transformer(BuilderValue x, int32_t tokens, const BuilderValue* bias) {
    auto h = layerNorm(x);
    auto heads = [&](BuilderValue v) {
      // Splits the 512 values of each token into 8 × 64, then moves the heads ahead of the tokens
      // so attention runs over tokens within each head.
      v = f.op("reshape", {{"x", v}, {"shape", f.ints({1, tokens, 8, 64})}});
      return f.op("transpose", {{"x", v}, {"perm", f.ints({0, 2, 1, 3})}});
    };
    auto q = heads(linear(h, kDims, kDims)), k = heads(linear(h, kDims, kDims)), v = heads(linear(h, kDims, kDims));
    std::vector<ModelFunctionBuilder::Argument> args = {{"query", q}, {"key", k}, {"value", v}};
    // The bias has size 1 on the head and query axes, so the same value per key is broadcast to
    // every head and query.
    if (bias) args.emplace_back("attn_mask", *bias);
    auto a = f.op("scaled_dot_product_attention", args);
    // The transpose must come before the reshape: it puts a token's 8 heads side by side again, so
    // that flattening joins values of one token and not of several.
    a = f.op("reshape", {{"x", f.op("transpose", {{"x", a}, {"perm", f.ints({0, 2, 1, 3})}})}, {"shape", f.ints({1, tokens, kDims})}});
    // The sum uses the input as it was before normalisation; only the branch sees normalised
    // values. The feed-forward half below follows the same pattern.
    x = f.op("add", {{"x", x}, {"y", linear(a, kDims, kDims)}});
    h = f.op("gelu", {{"x", linear(layerNorm(x), kDims, 2048)}, {"mode", f.text("EXACT")}});
    return f.op("add", {{"x", x}, {"y", linear(h, 2048, kDims)}});
  }
  // The encoder and both heads over the packed sequence; `mask` ([1, tokens, 1]) zeroes rows.
  void encoderAndHeads(BuilderValue x, int32_t tokens, const BuilderValue* bias, const BuilderValue* mask) {
    for (int layer = 0; layer < kLayers; ++layer) x = transformer(x, tokens, bias);
    x = layerNorm(x);
    auto preds = f.op("sigmoid", {{"x", linear(x, kDims, 8)}});
    auto hires = f.op("sigmoid", {{"x", linear(x, kDims, 64)}});
    if (mask) {
      // Masking follows the sigmoid, so a row with mask 0 gives exactly 0. Zeroing the logits
      // instead would give 0.5.
      preds = f.op("mul", {{"x", preds}, {"y", *mask}});
      hires = f.op("mul", {{"x", hires}, {"y", *mask}});
    }
    f.output(preds, "speaker_preds");
    // Each token's 64 values become 8 consecutive frames of 8 slots: token t fills rows 8t to 8t +
    // 7.
    f.output(f.op("reshape", {{"x", hires}, {"shape", f.ints({1, tokens * 8, 8})}}), "speaker_preds_10ms");
  }
};

long writeMonolithic(const fs::path& path, const Nemotron3Config& config) {
  ModelBuilder builder;
  Net n{builder.function()};
  auto& f = n.f;
  // encoderFrames must equal melFrames halved three times, rounding up each time, or the reshape
  // after the convolutions doesn't fit.
  const int32_t melFrames = config.chunkMelFrames(), encoderFrames = config.chunkEncFrames();
  auto chunk = f.input("chunk", DataType::fp32, {1, melFrames, 128});
  f.input("chunk_lengths", DataType::int32, {1});
  auto cache = f.input("spkcache", DataType::fp32, {1, config.spkcacheLen, kDims});
  f.input("spkcache_lengths", DataType::int32, {1});
  auto fifo = f.input("fifo", DataType::fp32, {1, config.fifoLen, kDims});
  f.input("fifo_lengths", DataType::int32, {1});
  auto x = f.op("reshape", {{"x", chunk}, {"shape", f.ints({1, 1, melFrames, 128})}});
  x = n.conv(n.conv(n.conv(x, 1), 256), 256);  // [1, 256, encoderFrames, 16]
  // Time moves ahead of the channels so that the reshape gathers the 256 × 16 = 4,096 values of
  // one frame into one row.
  x = f.op("transpose", {{"x", x}, {"perm", f.ints({0, 2, 1, 3})}});
  x = f.op("reshape", {{"x", x}, {"shape", f.ints({1, encoderFrames, 256 * 16})}});
  auto embeddings = n.linear(x, 256 * 16, kDims);
  f.output(embeddings, "chunk_pre_encode_embs");
  // Joined along time in the order cache, FIFO, chunk. The total must equal config.packedFrames(),
  // which the reshapes in the transformer layers rely on.
  auto packed = f.op("concat", {{"values", std::vector<BuilderValue>{cache, fifo, embeddings}}, {"axis", f.scalar(1)},
                                {"interleave", f.boolean(false)}});
  n.encoderAndHeads(packed, config.packedFrames(), nullptr, nullptr);
  builder.write(path.string());
  return n.parameters;
}

// Has no convolutions or input projection, so its parameter count is lower. Its transformer
// weights also differ from the monolithic ones despite the equal seed, because there the front end
// draws first.
long writeSplit(const fs::path& path, const Nemotron3Config& config) {
  ModelBuilder builder;
  Net n{builder.function()};
  auto& f = n.f;
  const int32_t tokens = config.packedFrames();
  auto packed = f.input("packed", DataType::fp32, {1, tokens, kDims});
  auto bias = f.input("attn_bias", DataType::fp32, {1, 1, 1, tokens});
  auto mask = f.input("output_mask", DataType::fp32, {1, tokens, 1});
  n.encoderAndHeads(packed, tokens, &bias, &mask);
  builder.write(path.string());
  return n.parameters;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::cerr << "usage: nemotron3-diarizer-bench <work directory> --preset offline|fast "
                 "--form monolithic|split --mode complete|stream --minutes M\n";
    return 2;
  }
  const fs::path work = argv[1];
  std::string preset = "offline", form = "monolithic", mode = "complete";
  double minutes = 10;
  // Arguments are read as flag and value pairs; a last flag without a value is not read, and the
  // default stays.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--preset") preset = argv[i + 1];
    else if (flag == "--form") form = argv[i + 1];
    else if (flag == "--mode") mode = argv[i + 1];
    else if (flag == "--minutes") minutes = std::atof(argv[i + 1]);
  }
  std::optional<Nemotron3Config> found = Nemotron3Config::preset(preset);
  if (!found) return 2;
  Nemotron3Config config = *found;
  config.splitGraph = form == "split";

  fs::create_directories(work);
  const fs::path model = work / (preset + "-" + form + ".mlmodelc");
  // A model already in the work directory is reused by preset and form alone. After a change to
  // the network or the preset's sizes, use an empty directory, or the old model is measured.
  if (!fs::exists(model)) {
    const long parameters = config.splitGraph ? writeSplit(model, config) : writeMonolithic(model, config);
    std::printf("wrote %s: %.2f M parameters\n", model.filename().c_str(), parameters / 1e6);
  }
  std::vector<float> silence(kDims, -0.1f);
  // Stays empty for the monolithic form, whose graph contains its own projection.
  std::optional<std::vector<float>> projection;
  if (config.splitGraph) {
    std::mt19937 engine(3);
    std::uniform_real_distribution<float> u(-0.03f, 0.03f);
    projection.emplace(1024 * kDims);
    for (float& value : *projection) value = u(engine);
  }
  Nemotron3Diarizer diarizer(config, Nemotron3Models(config, platform::MLModel::load(model), silence, projection, 0));

  const auto samples = static_cast<std::int64_t>(minutes * 60 * kSampleRate);
  const double audioSeconds = static_cast<double>(samples) / kSampleRate;
  const long rssBefore = statusKilobytes("VmRSS:");
  // Taken before the tones are computed, so wall time and RTF include their synthesis in both
  // modes.
  const auto start = std::chrono::steady_clock::now();
  long frames = 0;
  if (mode == "complete") {
    const std::vector<float> recording = audio(0, samples);
    const auto result = diarizer.processComplete(recording);
    frames = result.frameCount;
    const double wall = seconds(start);
    const auto& p = diarizer.lastProfile();
    // The projection, timed apart: the same product per chunk on the same sizes.
    double projection = 0;
    // This local figure hides the weight matrix of the same name, which is why the product below
    // reads the weights through the diarizer. It stays 0 for the monolithic form, where the
    // projection is part of the prediction.
    if (config.splitGraph) {
      const int rows = config.chunkEncFrames();
      std::vector<float> chunk(static_cast<std::size_t>(rows) * 1024, 0.01f), out(static_cast<std::size_t>(rows) * kDims);
      const auto t = std::chrono::steady_clock::now();
      for (int i = 0; i < 5; ++i) {
        // Row-major product: rows × 1024 times 1024 × 512. The zero beta makes each pass overwrite
        // out, so the five passes do equal work.
        platform::sgemm(platform::Transpose::none, platform::Transpose::none, rows, kDims, 1024, 1.0f, chunk.data(), 1024,
                        diarizer.models().preEncodeProjection()->data(), kDims, 0.0f, out.data(), kDims);
      }
      // Mean time of one product times the number of chunks: 10 ms for the five and 100 chunks
      // give 0.2 s.
      projection = seconds(t) / 5 * p.chunkCount;
    }
    const double outside = p.totalSeconds - p.predictSeconds - projection;
    std::printf("preset=%s form=%s mode=complete audio=%.1f min chunks=%d wall=%.2f s RTF=%.5f\n", preset.c_str(),
                form.c_str(), minutes, p.chunkCount, wall, wall / audioSeconds);
    std::printf("  predict=%.2f s outside=%.3f s (%.2f %% of predict) projection=%.3f s (%.2f %%)\n", p.predictSeconds,
                outside, 100 * outside / p.predictSeconds, projection, 100 * projection / p.predictSeconds);
    // The estimated projection is taken out of the preparation time here, as it has its own figure
    // above.
    std::printf("  mel=%.3f slice=%.3f prep=%.3f readback=%.3f update=%.3f append=%.3f s\n", p.melSeconds,
                p.chunkSliceSeconds, p.inputPrepSeconds - projection, p.readbackSeconds, p.stateUpdateSeconds,
                p.outputAppendSeconds);
    // Four bytes per float. Ten minutes are 9,600,000 samples, or 38.4 MB; 60,000 frames would
    // hold 30.7 MB of mel and 1.9 MB of output.
    std::printf("  held by design: input %.1f MB, mel %.1f MB, output %.1f MB\n", samples * 4 / 1e6,
                static_cast<double>(frames) * 128 * 4 / 1e6, static_cast<double>(frames) * 8 * 4 / 1e6);
  } else {
    const std::int64_t piece = kSampleRate / 10;  // 100 ms
    for (std::int64_t at = 0; at < samples; at += piece) {
      // The minimum shortens the last piece when the length isn't a multiple of 1,600 samples.
      diarizer.appendAudio(audio(at, std::min(piece, samples - at)));
      for (const auto& r : diarizer.processBufferedAudio()) frames += r.frameCount;
    }
    // Must run before the clock is read, so that the frames it returns are both counted and timed.
    for (const auto& r : diarizer.finishStream()) frames += r.frameCount;
    const double wall = seconds(start);
    std::printf("preset=%s form=%s mode=stream audio=%.1f min frames=%ld wall=%.2f s RTF=%.5f\n", preset.c_str(),
                form.c_str(), minutes, frames, wall, wall / audioSeconds);
  }
  // The first figure was read after the model was loaded. The peak covers the whole process,
  // including the writing of the model if this run did that, so compare peaks between runs that
  // found the model in place.
  std::printf("  rss before=%.1f MB peak=%.1f MB\n", rssBefore / 1024.0, statusKilobytes("VmHWM:") / 1024.0);
  return 0;
}
