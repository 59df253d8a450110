// cohere-bench: the Cohere recogniser on models of realistic size written with the model
// builder, over synthetic audio of 70 s and 5 minutes.
//
// Encoder (≈ 160 M parameters): three stride-2 convolutions (8× subsampling, [1, 128, 3500] →
// 438 frames of 1,280), eight pre-norm transformer layers of 1,280 (10 heads, feed-forward
// 5,120) and a projection to the decoder's 1,024. Decoder (≈ 150 M parameters), one token per
// call: token and position embeddings, eight pre-norm layers of 1,024 (8 heads of 128) whose
// self-attention writes the step's key and value into the sixteen Float16 caches it returns
// and attends over them, cross-attention to the 438 encoder states, feed-forward 4,096, and a
// 16,384-way head. The logits get 100 added at script[position_id], so each window decodes 90
// ids and then the end-of-sequence id.
//
// Reported per run: the real-time factor; per token, the decoder call against the loop's own
// work (everything else decodeCacheExternal does: masks, penalty and n-gram ban, logits copy
// and argmax, cache hand-over); the front end against the encoder per window; and the peak
// resident memory after each run (one process, lengths in increasing order, so a flat peak
// means memory does not grow with the audio).
//
//   cohere-bench <work directory> [--reuse-models] [--skip-448]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "ASR/Cohere/CohereAsrConfig.h"
#include "BenchmarkNetworks.h"
#include "SyntheticSpeech.h"
#include "TimedModel.h"
#include "ASR/Cohere/CohereMelSpectrogram.h"
#include "ASR/Cohere/CoherePipeline.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"

namespace fs = std::filesystem;
using namespace platform::mil;
using Arg = ModelFunctionBuilder::Argument;
using sonarelle::CoherePipeline;

namespace {

// Equals the hops in the longest stretch medianFrontEndSeconds measures: 560,000 samples / 160 per
// hop = 3,500 frames, or 35 s at 16 kHz.
constexpr int kMelFrames = 3500;
// Has to equal what the three convolutions make of kMelFrames. With kernel 3, stride 2 and one
// frame of padding on both sides, 3,500 becomes 1,750, then 875, then 438; change one constant and
// the other must follow.
constexpr int kEncoderFrames = 438;
// Both widths must stay multiples of 128, the fixed head size in Layers::heads: 1,280 is 10 heads,
// 1,024 is 8.
constexpr int kEncoderWidth = 1280;
constexpr int kDecoderWidth = 1024;
constexpr int kVocabulary = 16384;
constexpr int kGeneratedPerWindow = 90;

// Takes the first three fields, the 1, 5 and 15 minute averages. If the file cannot be opened the
// strings stay empty and the result is just two spaces, so the benchmark carries on.
std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

using benchmark_support::join;
using benchmark_support::statusKilobytes;

// Random weights and the layers both networks are made of.
struct Layers : benchmark_support::TransformerLayers {
  explicit Layers(ModelFunctionBuilder& function) : TransformerLayers(function, 11) {}

  // [1, T, heads · 128] → [1, heads, T, 128] and back.
  BuilderValue heads(BuilderValue x, int32_t frames, int32_t count) {
    return transpose(reshape(x, {1, frames, count, 128}), {0, 2, 1, 3});
  }
  // Swapping axes 1 and 2 is its own inverse, so this undoes heads(). It has to come before the
  // reshape, otherwise values of different frames would be joined into one row.
  BuilderValue merged(BuilderValue x, int32_t frames, int32_t width) {
    return reshape(transpose(x, {0, 2, 1, 3}), {1, frames, width});
  }
};

long writeEncoder(const fs::path& path) {
  ModelBuilder builder;
  Layers n{builder.function()};
  auto& f = n.f;
  auto x = f.input("input_features", DataType::fp32, {1, 128, kMelFrames});
  f.input("feature_length", DataType::int32, {1});
  // Input and output channels of each stage. A stage's input must match the output before it, and
  // the last output must be kEncoderWidth because the layers below are built for it.
  const std::vector<std::pair<int64_t, int64_t>> convs = {{128, 512}, {512, 512}, {512, kEncoderWidth}};
  for (std::size_t i = 0; i < convs.size(); ++i) {
    const auto [cin, cout] = convs[i];
    const std::string name = join("subsample", std::to_string(i));
    // The weight scale is one over the root of the fan-in (kernel 3 times input channels), about
    // 0.051 for 128 channels, which keeps random activations from growing stage by stage. Without
    // the padding of 1 the lengths would run 1,749, 874, 436 and no longer fit kEncoderFrames.
    x = f.op("conv", {{"x", x}, {"weight", n.weight(join(name, ".w"), {cout, cin, 3}, 1.0f / std::sqrt(3.0f * cin))},
                      {"bias", n.weight(join(name, ".b"), {cout}, 0.02f)}, {"strides", f.ints({2})},
                      {"pad_type", f.text("custom")}, {"pad", f.ints({1, 1})}});
    x = f.op("relu", {{"x", x}});
  }
  // Convolutions want channels before time, while the linear layers and heads() want the width
  // last.
  x = n.transpose(x, {0, 2, 1});  // [1, 438, 1280]
  for (int layer = 0; layer < 8; ++layer) {
    const std::string p = join("layer", std::to_string(layer));
    // Query, key and value all come from the normalised h, but the result is added to the
    // unnormalised x. No mask is passed, so every frame attends to all 438.
    auto h = n.norm(x, join(p, ".ln1"), kEncoderWidth);
    auto q = n.heads(n.linear(h, join(p, ".q"), kEncoderWidth, kEncoderWidth), kEncoderFrames, 10);
    auto k = n.heads(n.linear(h, join(p, ".k"), kEncoderWidth, kEncoderWidth), kEncoderFrames, 10);
    auto v = n.heads(n.linear(h, join(p, ".v"), kEncoderWidth, kEncoderWidth), kEncoderFrames, 10);
    auto a = n.merged(n.attention(q, k, v, std::nullopt), kEncoderFrames, kEncoderWidth);
    x = n.add(x, n.linear(a, join(p, ".o"), kEncoderWidth, kEncoderWidth));
    x = n.feedForward(x, join(p, ".ff"), kEncoderWidth, 5120);
  }
  // Projecting to the decoder's width here lets the decoder split the states into heads directly.
  x = n.linear(n.norm(x, "final.ln", kEncoderWidth), "projection", kEncoderWidth, kDecoderWidth);
  f.output(x, "hidden_states");
  builder.write(path.string());
  return n.parameters;
}

// cacheLength is baked into the shapes of the caches, the self-attention mask, the position table
// and the script, so each length needs its own model file. A position_id must be below it.
long writeDecoder(const fs::path& path, int cacheLength) {
  ModelBuilder builder;
  Layers n{builder.function()};
  auto& f = n.f;
  auto inputId = f.input("input_id", DataType::int32, {1, 1});
  auto position = f.input("position_id", DataType::int32, {1, 1});
  auto states = f.input("encoder_hidden_states", DataType::fp32, {1, kEncoderFrames, kDecoderWidth});
  auto crossMask = f.input("cross_attention_mask", DataType::fp16, {1, 1, 1, kEncoderFrames});
  auto selfMask = f.input("attention_mask", DataType::fp16, {1, 1, 1, cacheLength});
  std::vector<BuilderValue> keys, values;
  for (int layer = 0; layer < 8; ++layer) {
    // One cache holds 8 · L · 128 halves: 221,184 bytes at L = 108 and 917,504 at L = 448. Over
    // sixteen caches that is about 3.5 MB against 14.7 MB passed in and out per token, which is
    // the cost the two lengths compare.
    keys.push_back(f.input(join("k_cache_", std::to_string(layer)), DataType::fp16, {1, 8, cacheLength, 128}));
    values.push_back(f.input(join("v_cache_", std::to_string(layer)), DataType::fp16, {1, 8, cacheLength, 128}));
  }
  // Caches and masks cross the model boundary as Float16 while the layers compute in Float32, so
  // values are widened on entry and the caches narrowed again on the way out.
  auto toFloat = [&](BuilderValue v) { return f.op("cast", {{"x", v}, {"dtype", f.text("fp32")}}); };
  auto toHalf = [&](BuilderValue v) { return f.op("cast", {{"x", v}, {"dtype", f.text("fp16")}}); };

  auto tokens = n.weight("embed.tokens", {kVocabulary, kDecoderWidth}, 0.1f);
  auto positions = n.weight("embed.positions", {cacheLength, kDecoderWidth}, 0.1f);
  auto x = n.add(f.op("gather", {{"x", tokens}, {"indices", inputId}, {"axis", f.scalar(0)}}),
                 f.op("gather", {{"x", positions}, {"indices", position}, {"axis", f.scalar(0)}}));  // [1, 1, 1024]
  // 1 at the step's slot of every cache, as [1, 1, L, 1].
  auto slot = n.reshape(f.op("one_hot", {{"indices", position}, {"one_hot_vector_size", f.scalar(cacheLength)},
                                         {"axis", f.scalar(-1)}, {"on_value", f.scalar(1.0f)},
                                         {"off_value", f.scalar(0.0f)}}),
                        {1, 1, cacheLength, 1});
  // Split once outside the loop and used by all eight layers as both key and value, so
  // cross-attention has a query projection per layer but none for the encoder states.
  auto memory = n.heads(states, kEncoderFrames, 8);  // [1, 8, 438, 128]
  auto self = toFloat(selfMask);
  auto cross = toFloat(crossMask);
  for (int layer = 0; layer < 8; ++layer) {
    const std::string p = join("layer", std::to_string(layer));
    auto h = n.norm(x, join(p, ".ln1"), kDecoderWidth);
    auto q = n.heads(n.linear(h, join(p, ".q"), kDecoderWidth, kDecoderWidth), 1, 8);
    auto k = n.heads(n.linear(h, join(p, ".k"), kDecoderWidth, kDecoderWidth), 1, 8);
    auto v = n.heads(n.linear(h, join(p, ".v"), kDecoderWidth, kDecoderWidth), 1, 8);
    // The step's key and value go into their slot; the slot is empty before.
    auto kAll = n.add(toFloat(keys[static_cast<std::size_t>(layer)]), f.op("mul", {{"x", slot}, {"y", k}}));
    // Broadcasting does the write: slot [1, 1, L, 1] times v [1, 8, 1, 128] gives [1, 8, L, 128],
    // which at position 12 is v in row 12 and zero elsewhere. Because it is a sum, running the
    // same position again on the returned caches would add a second value to the first.
    auto vAll = n.add(toFloat(values[static_cast<std::size_t>(layer)]), f.op("mul", {{"x", slot}, {"y", v}}));
    // The output is the whole updated cache, with the input's shape and type, so a caller can feed
    // it straight back as the next step's input.
    f.output(toHalf(kAll), join(join("k_cache_", std::to_string(layer)), "_out"));
    f.output(toHalf(vAll), join(join("v_cache_", std::to_string(layer)), "_out"));
    // A single query runs over all L slots, including the one just filled. Unfilled slots hold
    // zeros, which still score 0 and would take softmax weight, so the mask has to exclude them.
    auto a = n.merged(n.attention(q, kAll, vAll, self), 1, kDecoderWidth);
    x = n.add(x, n.linear(a, join(p, ".o"), kDecoderWidth, kDecoderWidth));
    h = n.norm(x, join(p, ".ln2"), kDecoderWidth);
    auto cq = n.heads(n.linear(h, join(p, ".cq"), kDecoderWidth, kDecoderWidth), 1, 8);
    auto c = n.merged(n.attention(cq, memory, memory, cross), 1, kDecoderWidth);
    x = n.add(x, n.linear(c, join(p, ".co"), kDecoderWidth, kDecoderWidth));
    x = n.feedForward(x, join(p, ".ff"), kDecoderWidth, 4096);
  }
  auto logits = n.linear(n.norm(x, "final.ln", kDecoderWidth), "head", kDecoderWidth, kVocabulary);
  // The script: distinct ids from position 9 on, then the end-of-sequence id.
  std::vector<int32_t> script(static_cast<std::size_t>(cacheLength), 3);
  // Positions 0 to 98 get ids 1000 to 1098 and the rest keep 3. Position 9 therefore yields 1009,
  // position 98 yields 1098, and position 99 ends the window, which still fits in the shorter
  // cache of 108.
  for (int s = 0; s < 9 + kGeneratedPerWindow && s < cacheLength; ++s) script[static_cast<std::size_t>(s)] = 1000 + s;
  // The lookup depends on the position alone, not on input_id or the random weights, so the number
  // of steps is repeatable. Distinct ids also give an n-gram ban nothing to catch.
  auto scripted = f.op("gather", {{"x", f.ints(script)}, {"indices", position}, {"axis", f.scalar(0)}});
  auto boost = f.op("one_hot", {{"indices", scripted}, {"one_hot_vector_size", f.scalar(kVocabulary)},
                                {"axis", f.scalar(-1)}, {"on_value", f.scalar(100.0f)},
                                {"off_value", f.scalar(0.0f)}});
  // Added to the real logits rather than replacing them, so the output still depends on the full
  // network and its head.
  f.output(n.add(logits, boost), "logits");
  builder.write(path.string());
  return n.parameters;
}

void writeVocabulary(const fs::path& directory) {
  std::ofstream out(directory / "vocab.json");
  out << "{";
  for (int id = 0; id < kVocabulary; ++id) out << (id ? ", " : "") << '"' << id << "\": \"\\u2581w" << id << '"';
  out << "}";
}

using benchmark_support::TimedModel;

std::vector<float> syntheticAudio(double seconds) { return benchmark_support::syntheticSpeech(seconds, 5); }

// A window of 400 samples is 25 ms and a hop of 160 is 10 ms at 16 kHz. nMels must stay 128 to
// match the encoder's input_features.
sonarelle::CohereMelSpectrogram::Config melConfig() {
  return {.sampleRate = 16000, .winLength = 400, .hopLength = 160, .nMels = 128, .fMin = 0, .fMax = 8000,
          .preemph = 0.97f, .magPower = 2, .logZeroGuard = std::ldexp(1.0f, -24), .cmvnEpsilon = 1e-5f};
}

// Times at most the first 560,000 samples, one full window, so 70 s and 300 s of audio give
// comparable figures. After sorting five times, index 2 is the median, which one slow first pass
// cannot shift.
double medianFrontEndSeconds(const sonarelle::CohereMelSpectrogram& mel, const std::vector<float>& audio) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto output = mel.compute(std::span<const float>(audio.data(), std::min<std::size_t>(audio.size(), 560000)));
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// models is taken by value, so the timing wrappers replace only this copy and each run starts with
// fresh counters. The audio must yield at least one window and one step, since both counts are
// divisors.
void run(CoherePipeline& pipeline, CoherePipeline::LoadedModels models, double seconds, const char* label) {
  auto encoder = std::make_shared<TimedModel>(models.encoder);
  auto decoder = std::make_shared<TimedModel>(models.decoder);
  models.encoder = encoder;
  models.decoder = decoder;
  const std::vector<float> audio = syntheticAudio(seconds);
  const double frontEnd = medianFrontEndSeconds(pipeline.melExtractor(), audio);
  // Read after the audio exists and the front end has run, so the figure already includes them.
  const long before = statusKilobytes("VmRSS:");
  const auto result = pipeline.transcribeLong(audio, models, sonarelle::CohereAsrConfig::Language::english,
                                              std::nullopt, 1.1f, 3);
  // The wrapper's call count stands for the number of windows, one encoder call each.
  const long windows = encoder->calls();
  const long steps = decoder->calls();
  const double call = decoder->seconds() / static_cast<double>(steps);
  // What is left of the pipeline's decoder time once the time inside the model is taken out. With
  // 2.0 s in total, 1.9 s in calls and 200 steps, the call is 9.5 ms and the loop 0.5 ms, or 5.3 %
  // of the call.
  const double loop = (result.decoderSeconds - decoder->seconds()) / static_cast<double>(steps);
  std::printf("%s, %.0f s of audio: %ld windows, %zu ids, %d capped, wall %.2f s, RTF %.4f\n", label, seconds,
              windows, result.tokenIds.size(), result.cappedWindows, result.totalSeconds,
              result.totalSeconds / seconds);
  std::printf("  per token: decoder call %.2f ms, loop's own work %.3f ms (%.2f %% of the call), %ld steps\n",
              call * 1e3, loop * 1e3, 100.0 * loop / call, steps);
  std::printf("  per window: front end %.3f s (median of 5), encoder %.3f s (front end %.1f %% of it)\n", frontEnd,
              result.encoderSeconds / static_cast<double>(windows),
              100.0 * frontEnd / (result.encoderSeconds / static_cast<double>(windows)));
  // VmHWM is the high-water mark of the whole process and does not fall between runs. It also
  // covers building the models when this process wrote them, so --reuse-models gives the cleaner
  // peak.
  std::printf("  memory: RSS before %.0f MB, peak so far %.0f MB\n", before / 1024.0,
              statusKilobytes("VmHWM:") / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::fprintf(stderr, "usage: cohere-bench <work directory> [--reuse-models] [--skip-448]\n");
    return 64;
  }
  const fs::path work = argv[1];
  bool reuse = false, skip448 = false;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--reuse-models") reuse = true;
    else if (flag == "--skip-448") skip448 = true;
  }
  // Both decoders have the same file name and are told apart only by the directory given to
  // loadModels.
  const fs::path short108 = work / "cache108";
  const fs::path long448 = work / "cache448";
  fs::create_directories(short108);
  fs::create_directories(long448);
  // The encoder alone stands for the whole set: reuse relies on an earlier run having written both
  // decoders and the vocabulary too. After changing a size or layer above, run without
  // --reuse-models.
  if (!reuse || !fs::exists(work / "cohere_encoder.mlmodelc")) {
    const long encoder = writeEncoder(work / "cohere_encoder.mlmodelc");
    const long decoder = writeDecoder(short108 / "cohere_decoder_cache_external_v3.mlmodelc", 108);
    // Its count is not printed; it differs from the first only by the longer position table, 340 ·
    // 1,024 = 348,160 parameters.
    writeDecoder(long448 / "cohere_decoder_cache_external_v3.mlmodelc", 448);
    writeVocabulary(work);
    std::printf("models: encoder %.1f M parameters, decoder %.1f M parameters\n", encoder / 1e6, decoder / 1e6);
  }
  std::printf("load average at start: %s\n", loadAverage().c_str());

  CoherePipeline pipeline(std::make_unique<sonarelle::CohereMelSpectrogram>(melConfig()));
  {
    // The block ends this object's hold on the L = 108 models before the L = 448 ones load. work
    // appears twice because the encoder and the vocabulary both live there.
    const auto models = CoherePipeline::loadModels(work, short108, work, CoherePipeline::DecoderVariant::v3);
    run(pipeline, models, 70, "L = 108");
    run(pipeline, models, 300, "L = 108");
  }
  if (!skip448) {
    // Same audio length as the first run, so the difference between the two shows what the longer
    // cache costs per token.
    const auto models = CoherePipeline::loadModels(work, long448, work, CoherePipeline::DecoderVariant::v3);
    run(pipeline, models, 70, "L = 448");
  }
  std::printf("load average at end: %s\n", loadAverage().c_str());
  return 0;
}
