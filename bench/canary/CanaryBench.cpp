// canary-bench: the Canary recogniser on builder models of realistic size, and the keyword
// booster against the CTC spotter it runs.
//
//   Preprocessor  "audio_signal" [1, 240000] → "processed" [1, 128, 1501]: centred frames (200
//                 zeros each side) through the Hann-windowed DFT basis (window 400, hop 160) as
//                 a strided convolution, power, 128 mel bands, log
//   Encoder       8× convolutional subsampling (three stride-2 convolutions) to 1,024 and 12
//                 pre-norm transformer layers of 1,024 (16 heads, feed-forward 4,096): about
//                 150 M parameters → "encoder" [1, 1024, 188]
//   Decoder       token and position embeddings, 2 pre-norm layers of 1,024 with causal,
//                 masked self-attention over L = 128 and cross-attention over the 188 frames,
//                 run on the whole sequence at every step → "decoder" [1, 128, 1024]
//   Projection    1,024 → 16,384; the end token's bias keeps random weights from ever choosing
//                 it, so every window runs all 118 steps (the worst case)
//
// For each length (in a child process of its own, so the peak is that run's): the real-time
// factor; per token the decoder call, the projection call and the loop's own work between them
// (hidden-state copy, argmax, input writes); the time outside all predictions over the run (input
// fills, context transpose, merging, text); the peak resident memory. Then the booster's work
// outside the spotter (100 terms, a 1,500-word transcript, every term detected) against the
// spotter on 10 minutes of audio (a CTC pair of 6 layers of 512 behind the same front end).
//
//   canary-bench <work directory> [--reuse-models] [--minutes M,…] [--skip-booster]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ASR/Canary/CanaryConfig.h"
#include "ASR/Canary/CanaryKeywordBooster.h"
#include "ASR/Canary/CanaryManager.h"
#include "ASR/Canary/CanaryModels.h"
#include "BenchmarkNetworks.h"
#include "MelFilterMatrix.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "SyntheticSpeech.h"
#include "TimedModel.h"

namespace fs = std::filesystem;
using namespace platform::mil;
using benchmark_support::join;
using benchmark_support::TimedModel;
using Clock = std::chrono::steady_clock;

namespace {

// Writes model files with random weights into the work directory and then runs each measurement on
// them in a forked child. The writers describe their graphs through ModelBuilder, most of them
// with the layers of Net, and the input and output names of one model have to fit the code that
// loads and feeds it. runLength wraps each Canary model twice, in a TimedModel for time and calls
// and in a MarkedModel for the gaps between calls; the four wrappers share one Timeline.
// runBooster times the spotter and the booster apart from each other.
constexpr int kSamples = 240000;
constexpr int kFft = 400;
constexpr int kHop = 160;
// The spectrum of a real signal is symmetric, so 400 samples give 400 / 2 + 1 = 201 distinct bins.
constexpr int kBins = kFft / 2 + 1;
constexpr int kBands = 128;
// With 200 zeros on each side the window fits (240,400 - 400) / 160 + 1 = 1,501 times.
constexpr int kMelFrames = kSamples / kHop + 1;  // 1,501
constexpr int kWidth = 1024;
constexpr int kHeads = 16;
constexpr int kFeedForward = 4096;
constexpr int kEncoderLayers = 12;
constexpr int kDecoderLayers = 2;
// Must equal what the encoder's three stride-2 convolutions leave of the mel frames: 1,501 → 751 →
// 376 → 188. A change of kSamples or kHop changes this number too.
constexpr int kFrames = 188;
constexpr int kPositions = 128;
constexpr int kVocabulary = 16384;
// Added to attention scores before the softmax, where it pushes a weight to practically zero. It
// is finite because additiveMask() multiplies it by 0 for valid positions, and infinity times 0
// would be NaN.
constexpr float kMasked = -1e4f;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<float> melMatrix() { return benchmark_support::melFilterMatrix(kBands, kBins); }

// The Canary and the CTC pair use the same front end but call its inputs and outputs differently.
struct FeatureNames {
  const char* audio;
  const char* length;
  const char* features;
  const char* featureLength;
};

// The 128-band log-mel front end of one window, under the names a model pair expects.
void writeLogMel(const fs::path& path, const FeatureNames& names) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto audio = f.input(names.audio, DataType::fp32, {1, kSamples});
  auto length = f.input(names.length, DataType::int32, {1});
  auto x = f.op("reshape", {{"x", audio}, {"shape", f.ints({1, 1, kSamples})}});
  // The pad list holds a before and after pair per dimension, so only the samples get the 200
  // zeros on each side.
  x = f.op("pad", {{"x", x}, {"pad", f.ints({0, 0, 0, 0, kFft / 2, kFft / 2})}});
  // One row of 400 weights per output channel: rows 0 to 200 hold the windowed cosines, rows 201
  // to 401 the negated sines.
  std::vector<float> basis(static_cast<std::size_t>(2 * kBins) * kFft);
  for (int n = 0; n < kFft; ++n) {
    // The periodic Hann window, divided by 400 and not 399: it is 0 at n = 0 and reaches 1 at n =
    // 200.
    const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kFft);
    for (int k = 0; k < kBins; ++k) {
      const double angle = 2 * std::numbers::pi * k * n / kFft;
      basis[static_cast<std::size_t>(k) * kFft + n] = static_cast<float>(window * std::cos(angle));
      basis[static_cast<std::size_t>(kBins + k) * kFft + n] = static_cast<float>(-window * std::sin(angle));
    }
  }
  // Each channel is the dot product of one basis row with a frame of 400 samples, and the stride
  // moves the frame on by 160, so one convolution computes the DFT of all frames.
  auto spectrum = f.op("conv", {{"x", x}, {"weight", f.floats(DataType::fp32, {2 * kBins, 1, kFft}, basis, "dft")},
                                {"strides", f.ints({kHop})}, {"pad_type", f.text("valid")}});
  // Splits the channels back into the real part (0 to 200) and the imaginary part (201 to 401), in
  // the order in which the basis was filled.
  auto real = f.op("slice_by_index", {{"x", spectrum}, {"begin", f.ints({0, 0, 0})}, {"end", f.ints({1, kBins, kMelFrames})}});
  auto imag = f.op("slice_by_index",
                   {{"x", spectrum}, {"begin", f.ints({0, kBins, 0})}, {"end", f.ints({1, 2 * kBins, kMelFrames})}});
  auto power = f.op("add", {{"x", f.op("square", {{"x", real}})}, {"y", f.op("square", {{"x", imag}})}});
  auto bands = f.op("matmul", {{"x", f.floats(DataType::fp32, {1, kBands, kBins}, melMatrix(), "mel")}, {"y", power}});
  // The small constant keeps the logarithm finite for silence, where a band's power is 0:
  // log(1e-6) is about -13.8.
  f.output(f.op("log", {{"x", f.op("add", {{"x", bands}, {"y", f.scalar(1e-6f)}})}}), names.features);
  // Gives the frame count for the real length of the audio by the same rule as kMelFrames: 16,000
  // samples give 100 + 1 = 101 frames.
  f.output(f.op("add", {{"x", f.op("floor_div", {{"x", length}, {"y", f.scalar(kHop)}})}, {"y", f.scalar(1)}}),
           names.featureLength);
  builder.write(path.string());
}

// Adds the convolutional subsampling and the masked attention that these models need to the shared
// transformer layers. Each writer makes its own Net with its own seed and returns its parameter
// count for the printout.
struct Net : benchmark_support::TransformerLayers {
  Net(ModelFunctionBuilder& function, unsigned seed) : TransformerLayers(function, seed) {}

  Value conv(Value x, const std::string& name, int64_t in, int64_t out) {
    // Scales the weights by the square root of the fan-in, 3 taps times the input channels, so
    // that the signal does not grow from layer to layer: 128 channels give 1 / √384, about 0.051.
    const float s = 1.0f / std::sqrt(static_cast<float>(3 * in));
    // With kernel 3, stride 2 and one zero on each side, a length n becomes n / 2 rounded up, so
    // 1,501 becomes 751.
    return f.op("relu", {{"x", f.op("conv", {{"x", x}, {"weight", weight(join(name, ".w"), {out, in, 3}, s)},
                                             {"bias", weight(join(name, ".b"), {out}, s)}, {"strides", f.ints({2})},
                                             {"pad_type", f.text("custom")}, {"pad", f.ints({1, 1})}})}});
  }
  // [1, 128, 1501] features → [1, 188, width] through three stride-2 convolutions.
  Value subsample(Value features, int64_t width) {
    // The last convolution widens the channels to the transformer's width, and the transpose then
    // puts time before width, the layout the attention layers work on.
    auto x = conv(conv(conv(features, "sub1", kBands, 256), "sub2", 256, 256), "sub3", 256, width);
    return transpose(x, {0, 2, 1});
  }
  // Pre-norm attention with an additive mask, to `memory` or to itself, with a residual.
  Value maskedAttention(Value x, std::optional<Value> memory, Value mask, const std::string& name, int32_t width,
                        int32_t heads) {
    // Only the query side is normalised here. In self-attention the keys and values come from the
    // same normalised h; a given memory is taken as it is, since the encoder already ends in a
    // norm.
    auto h = norm(x, join(name, ".ln"), width);
    auto source = memory ? *memory : h;
    auto q = splitHeads(linear(h, join(name, ".q"), width, width), heads, width / heads);
    auto k = splitHeads(linear(source, join(name, ".k"), width, width), heads, width / heads);
    auto v = splitHeads(linear(source, join(name, ".v"), width, width), heads, width / heads);
    // The residual adds the unnormalised x, as pre-norm layers do. The mask reaches the scores
    // inside attention().
    return add(x, linear(mergeHeads(attention(q, k, v, mask), width), join(name, ".o"), width, width));
  }
  // 0 where `valid` is 1, kMasked where it is 0, shaped [1, 1, 1, n].
  Value additiveMask(Value valid, int32_t n) {
    // A valid entry gives (1 - 1) × -10,000 = 0 and a padded one (1 - 0) × -10,000. The shape [1,
    // 1, 1, n] broadcasts over all heads and query positions.
    auto off = f.op("sub", {{"x", f.scalar(1.0f)}, {"y", valid}});
    return reshape(f.op("mul", {{"x", off}, {"y", f.scalar(kMasked)}}), {1, 1, 1, n});
  }
};

long writeEncoder(const fs::path& path) {
  ModelBuilder builder;
  Net n(builder.function(), 21);
  auto& f = n.f;
  auto features = f.input("features", DataType::fp32, {1, kBands, kMelFrames});
  auto length = f.input("features_length", DataType::int32, {1});
  auto x = n.subsample(features, kWidth);
  // Each layer needs names of its own, such as "layer3.self" and "layer3.ff", to keep its weights
  // apart from those of the others.
  for (int layer = 0; layer < kEncoderLayers; ++layer) {
    const std::string p = join("layer", std::to_string(layer));
    x = n.attentionBlock(x, std::nullopt, join(p, ".self"), kWidth, kHeads);
    x = n.feedForward(x, join(p, ".ff"), kWidth, kFeedForward);
  }
  // Turns the result back to [1, 1024, 188], with width before time. The decoder takes [1, 188,
  // 1024], so the caller has to transpose in between.
  f.output(n.transpose(n.norm(x, "final", kWidth), {0, 2, 1}), "encoder");
  // Length divided by 8 and rounded up, which matches three halvings that each round up: (1,501 +
  // 7) / 8 gives 188.
  f.output(f.op("floor_div", {{"x", f.op("add", {{"x", length}, {"y", f.scalar(7)}})}, {"y", f.scalar(8)}}),
           "encoder_length");
  builder.write(path.string());
  return n.parameters;
}

// Builds a decoder without a cache: it takes all 128 positions on each call and returns a hidden
// state for each of them, so a call costs the same at the first token as at the last.
long writeDecoder(const fs::path& path) {
  ModelBuilder builder;
  Net n(builder.function(), 22);
  auto& f = n.f;
  auto ids = f.input("input_ids", DataType::int32, {1, kPositions});
  auto valid = f.input("decoder_mask", DataType::fp32, {1, kPositions});
  auto memory = f.input("encoder_embeddings", DataType::fp32, {1, kFrames, kWidth});
  auto memoryValid = f.input("encoder_mask", DataType::fp32, {1, kFrames});
  // Looks up one embedding row per token id, so ids must lie between 0 and 16,383.
  auto x = f.op("gather", {{"x", n.weight("embedding", {kVocabulary, kWidth}, 0.5f)}, {"indices", ids},
                           {"axis", f.scalar(0)}});  // [1, L, 1024]
  x = n.add(x, n.weight("positions", {1, kPositions, kWidth}, 0.5f));
  std::vector<float> causal(static_cast<std::size_t>(kPositions) * kPositions, 0.0f);
  for (int i = 0; i < kPositions; ++i) {
    // Row i is the querying position and column j the one looked at; the later ones are masked.
    // Row 0 sees only itself, row 127 sees everything.
    for (int j = i + 1; j < kPositions; ++j) causal[static_cast<std::size_t>(i) * kPositions + j] = kMasked;
  }
  // Adding the masks blocks a position if either of them does. One blocked by both gets -20,000,
  // which has the same effect.
  auto selfMask = n.add(f.floats(DataType::fp32, {1, 1, kPositions, kPositions}, causal, "causal"),
                        n.additiveMask(valid, kPositions));
  auto crossMask = n.additiveMask(memoryValid, kFrames);
  for (int layer = 0; layer < kDecoderLayers; ++layer) {
    const std::string p = join("layer", std::to_string(layer));
    // Self-attention takes the mask over the 128 token positions, and the cross-attention after it
    // the one over the 188 encoder frames. Swapping them would not fit the shapes.
    x = n.maskedAttention(x, std::nullopt, selfMask, join(p, ".self"), kWidth, kHeads);
    x = n.maskedAttention(x, memory, crossMask, join(p, ".cross"), kWidth, kHeads);
    x = n.feedForward(x, join(p, ".ff"), kWidth, kFeedForward);
  }
  f.output(n.norm(x, "final", kWidth), "decoder");
  builder.write(path.string());
  return n.parameters;
}

// Takes the hidden state of a single position, not of the whole sequence, so the caller first
// copies one row out of the decoder's output.
long writeProjection(const fs::path& path) {
  ModelBuilder builder;
  Net n(builder.function(), 23);
  auto& f = n.f;
  auto hidden = f.input("hidden", DataType::fp32, {1, kWidth});
  std::vector<float> bias(kVocabulary, 0.0f);
  bias[sonarelle::CanaryConfig::eosId] = -1e4f;  // never the end: every window runs all its steps
  auto logits = f.op("linear", {{"x", hidden},
                                {"weight", n.weight("w", {kVocabulary, kWidth}, 1.0f / std::sqrt(static_cast<float>(kWidth)))},
                                {"bias", f.floats(DataType::fp32, {kVocabulary}, bias, "bias")}});
  f.output(logits, "logits");
  builder.write(path.string());
  return n.parameters;
}

// Writes a text for each of the 16,384 ids, so whatever token the random weights favour can be
// turned into text. From id 5 on, each entry starts with U+2581, the SentencePiece mark for the
// start of a word.
void writeVocabulary(const fs::path& path) {
  std::ofstream out(path);
  out << R"({"0": "<unk>", "1": "<|nospeech|>", "2": "<pad>", "3": "<|endoftext|>", "4": "<|startoftranscript|>")";
  for (int id = 5; id < kVocabulary; ++id) out << ", \"" << id << "\": \"\u2581w" << id << '"';
  out << "}";
}

// Marks when each prediction starts and ends, so the gaps between a decoder call and the
// projection after it, and between a projection and the next decoder call, are the loop's own
// work. A preprocessor or encoder call in between ends the chain.
struct Timeline {
  // The preprocessor and the encoder share the role `front`, since neither belongs to the token
  // loop.
  enum Role { front, decoder, projection };
  // Empty until the first prediction, so nothing is counted before it.
  std::optional<Role> last;
  Clock::time_point lastEnd;
  double loopSeconds = 0;
};

// Passes each prediction on to the inner model and notes its start and end in the shared Timeline.
// It takes over the inner model's description and configuration, so the manager can use it like
// the original. The Timeline is held by reference and must outlive the wrapper.
class MarkedModel : public platform::MLModel {
 public:
  MarkedModel(std::shared_ptr<TimedModel> inner, Timeline::Role role, Timeline& timeline)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)), role_(role),
        timeline_(timeline) {}

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input, platform::MLState*,
                                                       const platform::MLPredictionOptions& options) override {
    const auto start = Clock::now();
    // Counts a gap only between a decoder and a projection call, in either order. The sequence
    // encoder, decoder, projection, decoder adds two gaps; the one after the encoder is left out
    // because it holds the set-up of the window.
    if (timeline_.last && role_ != Timeline::front && *timeline_.last != Timeline::front && *timeline_.last != role_) {
      timeline_.loopSeconds += std::chrono::duration<double>(start - timeline_.lastEnd).count();
    }
    auto output = inner_->prediction(input, options);
    timeline_.last = role_;
    // Taken after the inner prediction returns, so the model's own time falls outside the next
    // gap.
    timeline_.lastEnd = Clock::now();
    return output;
  }

 private:
  std::shared_ptr<TimedModel> inner_;
  Timeline::Role role_;
  Timeline& timeline_;
};

// One prediction on zero inputs of the declared shapes, so kernels are packed before timing.
void warmUp(platform::MLModel& model) {
  std::vector<std::pair<std::string, platform::MLFeatureValue>> inputs;
  for (const auto& [name, description] : model.modelDescription().inputDescriptionsByName) {
    // Relies on every input being a multi-array, as all inputs written by this benchmark are.
    const auto& constraint = *description.multiArrayConstraint;
    auto array = platform::MLMultiArray::make(constraint.shape, constraint.dataType);
    // Zeros are valid for every input, including the token ids, which index the embedding table.
    std::memset(array->dataPointer(), 0, array->byteCount());
    inputs.emplace_back(name, platform::MLFeatureValue(array));
  }
  model.prediction(platform::MLDictionaryFeatureProvider(
      std::map<std::string, platform::MLFeatureValue>(inputs.begin(), inputs.end())));
}

void runLength(const fs::path& folder, double minutes) {
  const sonarelle::CanaryModels loaded = sonarelle::CanaryModels::load(folder, sonarelle::CanaryPrecision::fp16);
  // Warms up the bare models before they are wrapped, so these calls count neither in the
  // TimedModels nor in the Timeline.
  for (const auto& model : {loaded.preprocessor, loaded.encoder, loaded.decoder, loaded.projection}) warmUp(*model);
  Timeline timeline;
  auto preprocessor = std::make_shared<TimedModel>(loaded.preprocessor);
  auto encoder = std::make_shared<TimedModel>(loaded.encoder);
  auto decoder = std::make_shared<TimedModel>(loaded.decoder);
  auto projection = std::make_shared<TimedModel>(loaded.projection);
  // Copies the loaded set and swaps only the four models, so the manager gets everything else as
  // it was loaded.
  sonarelle::CanaryModels models = loaded;
  models.preprocessor = std::make_shared<MarkedModel>(preprocessor, Timeline::front, timeline);
  models.encoder = std::make_shared<MarkedModel>(encoder, Timeline::front, timeline);
  models.decoder = std::make_shared<MarkedModel>(decoder, Timeline::decoder, timeline);
  models.projection = std::make_shared<MarkedModel>(projection, Timeline::projection, timeline);
  const auto& prompt = sonarelle::CanaryConfig::promptEnTranscribePnc;
  sonarelle::CanaryManager manager(models, std::vector<std::int32_t>(prompt.begin(), prompt.end()));

  const double seconds = minutes * 60;
  const std::vector<float> audio = benchmark_support::syntheticSpeech(seconds, 5);
  // VmHWM is the peak so far and does not fall when memory is freed. This reading already includes
  // loading and warm-up; the later one shows how far the transcription raised it.
  const long before = benchmark_support::statusKilobytes("VmHWM:");
  const auto start = Clock::now();
  const std::string text = manager.transcribe(audio);
  const double wall = secondsSince(start);
  // The sum of all time spent in the four models. What is left of the wall time is the manager's
  // own work.
  const double inside = preprocessor->seconds() + encoder->seconds() + decoder->seconds() + projection->seconds();
  // The decoder runs once per token, so its call count is the number of tokens.
  const long steps = decoder->calls();
  const double calls = decoder->seconds() + projection->seconds();
  std::printf("%.0f min: %ld windows, %ld tokens decoded, wall %.1f s, RTF %.3f, %zu characters\n", minutes,
              preprocessor->calls(), steps, wall, wall / seconds, text.size());
  std::printf("  per window: preprocessor %.1f ms, encoder %.0f ms\n", 1e3 * preprocessor->seconds() / preprocessor->calls(),
              1e3 * encoder->seconds() / encoder->calls());
  // The loop's share is measured against the decoder and projection calls only: 20 us of loop work
  // on 10 ms of calls prints 0.200 %.
  std::printf("  per token: decoder %.2f ms, projection %.3f ms, loop %.2f us (%.3f %% of the two calls)\n",
              1e3 * decoder->seconds() / steps, 1e3 * projection->seconds() / steps, 1e6 * timeline.loopSeconds / steps,
              100.0 * timeline.loopSeconds / calls);
  std::printf("  outside predictions: %.3f s of %.1f s (%.3f %%)\n", wall - inside, wall, 100.0 * (wall - inside) / wall);
  std::printf("  peak resident memory: %.0f MB (%.0f MB before the run)\n",
              benchmark_support::statusKilobytes("VmHWM:") / 1024.0, before / 1024.0);
  std::fflush(stdout);
}

// ---- Keyword booster ----------------------------------------------------------------------

constexpr int kCtcClasses = 1025;
// The blank is the last class, after the 1,024 token ids 0 to 1,023.
constexpr int kCtcBlank = 1024;
constexpr int kCtcWidth = 512;

long writeCtcEncoder(const fs::path& path) {
  ModelBuilder builder;
  Net n(builder.function(), 31);
  auto& f = n.f;
  auto mel = f.input("melspectrogram_features", DataType::fp32, {1, kBands, kMelFrames});
  f.input("mel_length", DataType::int32, {1});
  auto scale = f.input("input_1", DataType::fp16, {1, 1, 1, 1});
  auto x = n.subsample(mel, kCtcWidth);
  for (int layer = 0; layer < 6; ++layer) {
    const std::string p = join("layer", std::to_string(layer));
    // Eight heads of 512 / 8 = 64 values each, the same size per head as the 1,024 / 16 of the
    // Canary encoder.
    x = n.attentionBlock(x, std::nullopt, join(p, ".self"), kCtcWidth, 8);
    x = n.feedForward(x, join(p, ".ff"), kCtcWidth, 4 * kCtcWidth);
  }
  auto logits = n.linear(n.norm(x, "final", kCtcWidth), "head", kCtcWidth, kCtcClasses);
  // The scale arrives as a half-precision [1, 1, 1, 1] array, so it is cast to the type of the
  // logits and reshaped to three dimensions, which broadcast over time and classes.
  logits = f.op("mul", {{"x", logits}, {"y", n.reshape(f.op("cast", {{"x", scale}, {"dtype", f.text("fp32")}}), {1, 1, 1})}});
  f.output(logits, "ctc_head_raw_output");
  builder.write(path.string());
  return n.parameters;
}

// Times the spotter on real-length audio but feeds the booster made-up detections, because what
// the spotter finds with random weights says nothing about the load on the booster.
void runBooster(const fs::path& folder) {
  const sonarelle::CtcModels models = sonarelle::CtcModels::loadDirect(folder, sonarelle::CtcModelVariant::ctc110m);
  const sonarelle::CtcKeywordSpotter spotter(models, kCtcBlank);
  const sonarelle::CanaryKeywordBooster booster(spotter, nullptr, -15.0f, 0.5f, 0.97f, true, -20.0f);

  std::mt19937 engine(9);
  const auto word = [&] {
    std::string w;
    const int letters = 3 + static_cast<int>(engine() % 6);
    for (int i = 0; i < letters; ++i) w += static_cast<char>('a' + engine() % 26);
    return w;
  };
  sonarelle::CustomVocabularyContext vocabulary;
  vocabulary.minTermLength = 3;
  for (int i = 0; i < 100; ++i) {
    std::string text = word();
    // Terms with an even index get up to two more words, the others stay single words. The draw
    // happens for every term, whether it is used or not.
    for (int extra = static_cast<int>(engine() % 3); i % 2 == 0 && extra > 0; --extra) {
      text += ' ';
      text += word();
    }
    std::vector<int> ids(2 + engine() % 4);
    // Taking the remainder by the blank's id keeps every token id below it, so a term never
    // contains the blank.
    for (int& id : ids) id = static_cast<int>(engine() % kCtcBlank);
    vocabulary.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, ids, std::nullopt);
  }
  std::string transcript;
  for (int i = 0; i < 1500; ++i) {
    if (i) transcript += ' ';
    transcript += word();
  }
  const double seconds = 600;  // 1,500 words at 150 a minute
  const std::vector<float> audio = benchmark_support::syntheticSpeech(seconds, 11);

  // A short run on silence, so that one-time costs of the first call stay out of the timing.
  spotter.spotKeywordsWithLogProbs(std::vector<float>(16000, 0.0f), vocabulary, -15.0f);  // warm-up
  auto start = Clock::now();
  const auto spotted = spotter.spotKeywordsWithLogProbs(audio, vocabulary, -15.0f);
  const double spotterSeconds = secondsSince(start);

  // The worst case for the booster: every term detected, at an even spread of times.
  std::vector<sonarelle::CtcKeywordSpotter::KeywordDetection> detections;
  for (std::size_t i = 0; i < vocabulary.terms.size(); ++i) {
    // Term i starts at 6 × i seconds, so the last of the 100 runs from 594 to 594.5 s and stays
    // inside the 600 s of audio.
    const double at = seconds * static_cast<double>(i) / 100.0;
    detections.push_back({vocabulary.terms[i], -1.0f - static_cast<float>(i % 7), 0, 0, 0, at, at + 0.5});
  }
  // Keeps the fastest of three runs, the one least disturbed by other load; the large start value
  // is replaced by the first of them.
  double boosterSeconds = 1e9;
  sonarelle::CanaryKeywordBooster::Result result;
  for (int repeat = 0; repeat < 3; ++repeat) {
    start = Clock::now();
    result = booster.boost(transcript, detections, audio.size());
    boosterSeconds = std::min(boosterSeconds, secondsSince(start));
  }
  std::printf("booster: spotter on %.0f min %.2f s (%zu detections); the booster's own work over %zu words and %zu "
              "terms %.1f ms (%.2f %% of the spotter), %zu applied\n",
              seconds / 60, spotterSeconds, spotted.detections.size(), static_cast<std::size_t>(1500),
              vocabulary.terms.size(), 1e3 * boosterSeconds, 100.0 * boosterSeconds / spotterSeconds,
              result.applied.size());
  std::fflush(stdout);
}

// Runs the body in a forked child, waits for it and returns its exit code, or 1 if a signal ended
// it. Anything the body changes in memory is lost with the child, so results must be printed
// there.
template <class Body>
int inChild(Body body) {
  // Text still in the buffer at the fork would exist in both processes and be printed twice.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    body();
    std::fflush(stdout);
    // _exit skips the cleanup that belongs to the parent and also leaves stdio unflushed, hence
    // the explicit flush before it.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::fprintf(stderr, "usage: canary-bench <work directory> [--reuse-models] [--minutes M,...] [--skip-booster]\n");
    return 64;
  }
  const fs::path work = argv[1];
  bool reuse = false, booster = true;
  std::vector<double> lengths = {1, 5};
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--reuse-models") {
      reuse = true;
    } else if (flag == "--skip-booster") {
      booster = false;
    } else if (flag == "--minutes" && i + 1 < argc) {
      // A given list replaces the default lengths: "--minutes 1,30" runs 1 and 30 minutes, without
      // the 5.
      lengths.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) lengths.push_back(std::stod(item));
    }
  }
  const fs::path canary = work / "canary-1b-v2", ctc = work / "ctc";
  fs::create_directories(canary);
  fs::create_directories(ctc);
  // The vocabulary is written last, so its presence shows that the writers before it have
  // finished. Keep that order, also in the CTC folder below, or --reuse-models could pick up an
  // incomplete set.
  if (!reuse || !fs::exists(canary / "vocab.json")) {
    writeLogMel(canary / "Preprocessor.mlmodelc", {"audio_signal", "audio_length", "processed", "processed_length"});
    const long encoder = writeEncoder(canary / "Encoder.mlmodelc");
    const long decoder = writeDecoder(canary / "Decoder.mlmodelc");
    const long projection = writeProjection(canary / "Projection.mlmodelc");
    writeVocabulary(canary / "vocab.json");
    std::printf("parameters: encoder %.1f M, decoder %.1f M, projection %.1f M\n", encoder / 1e6, decoder / 1e6,
                projection / 1e6);
  }
  if (booster && (!reuse || !fs::exists(ctc / "vocab.json"))) {
    writeLogMel(ctc / "MelSpectrogram.mlmodelc", {"audio", "audio_length", "melspectrogram_features", "mel_length"});
    const long parameters = writeCtcEncoder(ctc / "AudioEncoder.mlmodelc");
    std::ofstream(ctc / "vocab.json") << R"({"0": "<unk>", "1": "a"})";
    std::printf("CTC encoder: %.1f M parameters\n", parameters / 1e6);
  }
  std::fflush(stdout);
  int failures = 0;
  // A length that fails is counted and the next one still runs, since each has its own process;
  // any failure makes the exit status 1.
  for (double minutes : lengths) failures += inChild([&] { runLength(canary, minutes); }) != 0;
  if (booster) failures += inChild([&] { runBooster(ctc); }) != 0;
  return failures == 0 ? 0 : 1;
}
