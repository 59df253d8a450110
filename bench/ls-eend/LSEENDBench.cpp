// ls-eend-bench: measures the streaming LS-EEND diarizer on long synthetic recordings of two
// voices taking turns (computed piece by piece, so the audio itself takes no memory).
//
//   ls-eend-bench <work directory> --model fixture|realistic --minutes M
//
// Feeds 0.5 s pieces, finalizes, and prints the real-time factor, the time inside predictions
// (through a timing wrapper around the model), the time outside them (resampling, mel, running
// mean, queues, timeline) as a share of the model time, and the resident memory: the process's
// high-water mark and the growth of resident memory between the first and the last tenth of
// the stream (flat when the queues compact and the timeline keeps only its own frames).
//
// Models: "fixture" (the tests' step model) or "realistic", written with the model builder at
// the size of a published step model (about 5 M parameters): 8 kHz, hop 80, 23 bands, steps of
// 1 s (chunkSize 10, subsampling 10, contextSize 7); the window's mel frames spliced to 460 and
// mapped to 256; four encoder blocks of 256 with 4 heads whose retention state is "enc_kv"
// (S ← γ·S + kᵀv, read through q·S plus the causal chunk), a depthwise convolution module of
// kernel 15 over "enc_conv_cache" and a feed-forward of 1024; two decoder blocks over 4
// attractor slots whose retention state is "dec_kv"; a sigmoid head per slot.
//
// Run one configuration per process: the peak is the process's high-water mark.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchmarkNetworks.h"
#include "Diarizer/LS-EEND/LSEENDDiarizer.h"
#include "Diarizer/LS-EEND/LSEENDModel.h"
#include "LSEENDFixtureModel.h"
#include "LSEENDTestAudio.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"

namespace fs = std::filesystem;
using namespace platform::mil;
using benchmark_support::RandomWeights;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 256;
constexpr int kHeads = 4;
constexpr int kHeadDim = kWidth / kHeads;
constexpr int kEncoderLayers = 4;
constexpr int kDecoderLayers = 2;
constexpr int kSlots = 4;
constexpr int kKernel = 15;
constexpr int kChunk = 10;
constexpr int kFeed = 1024;
constexpr float kGamma = 0.96875f;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

sonarelle::LSEENDMetadata realisticMetadata() {
  sonarelle::LSEENDMetadata m;
  m.chunkSize = kChunk;
  m.frameDurationSeconds = 0.1f;
  m.maxSpeakers = kSlots;
  m.sampleRate = 8000;
  m.maxNspks = kSlots;
  m.hopLength = 80;
  m.winLength = 200;
  m.nMels = 23;
  m.contextSize = 7;
  m.subsampling = 10;
  m.convDelay = 3;
  m.nUnits = kWidth;
  m.nHeads = kHeads;
  m.encNLayers = kEncoderLayers;
  m.decNLayers = kDecoderLayers;
  m.convKernelSize = kKernel;
  return m;
}

struct Net {
  ModelFunctionBuilder& f;
  RandomWeights w;
  int counter = 0;

  std::string name() { return "w" + std::to_string(counter++); }
  BuilderValue linear(BuilderValue x, int in, int out) {
    return f.op("linear", {{"x", x},
                           {"weight", w.weight(name(), {out, in}, 1.0f / std::sqrt(float(in)))},
                           {"bias", w.weight(name(), {out}, 0.02f)}});
  }
  BuilderValue norm(BuilderValue x) {
    return f.op("layer_norm", {{"x", x},
                               {"axes", f.ints({-1})},
                               {"gamma", w.weight(name(), {kWidth}, 0.1f, 1.0f)},
                               {"beta", w.weight(name(), {kWidth}, 0.02f)},
                               {"epsilon", f.scalar(1e-5f)}});
  }
  BuilderValue slice(BuilderValue x, std::vector<int32_t> begin, std::vector<int32_t> end) {
    return f.op("slice_by_index", {{"x", x}, {"begin", f.ints(begin)}, {"end", f.ints(end)}});
  }
  BuilderValue reshape(BuilderValue x, std::vector<int32_t> shape) {
    return f.op("reshape", {{"x", x}, {"shape", f.ints(shape)}});
  }
  BuilderValue transpose(BuilderValue x, std::vector<int32_t> perm) {
    return f.op("transpose", {{"x", x}, {"perm", f.ints(perm)}});
  }
  BuilderValue add(BuilderValue x, BuilderValue y) { return f.op("add", {{"x", x}, {"y", y}}); }
  BuilderValue concat(std::vector<BuilderValue> values, int axis) {
    return f.op("concat",
                {{"values", values}, {"axis", f.scalar(axis)}, {"interleave", f.boolean(false)}});
  }

  // Retention over one chunk of `frames` rows for `batch` streams: reads q·S plus the causal
  // chunk, returns the output and the new state γ·S + kᵀv. x [batch, frames, width],
  // state [batch, heads, headDim, headDim].
  std::pair<BuilderValue, BuilderValue> retention(BuilderValue x, BuilderValue state, int batch,
                                                  const BuilderValue& causal) {
    const auto heads = [&](BuilderValue v) {
      return transpose(reshape(v, {batch, kChunk, kHeads, kHeadDim}), {0, 2, 1, 3});
    };
    auto q = heads(linear(x, kWidth, kWidth));
    auto k = heads(linear(x, kWidth, kWidth));
    auto v = heads(linear(x, kWidth, kWidth));
    auto fromState = f.op("matmul", {{"x", q}, {"y", state}});
    auto scores = f.op("mul", {{"x", f.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", f.boolean(true)}})},
                               {"y", causal}});
    auto inChunk = f.op("matmul", {{"x", scores}, {"y", v}});
    auto out = add(fromState, inChunk);
    out = reshape(transpose(out, {0, 2, 1, 3}), {batch, kChunk, kWidth});
    auto update = f.op("matmul", {{"x", k}, {"y", v}, {"transpose_x", f.boolean(true)}});
    auto next = add(f.op("mul", {{"x", state}, {"y", f.scalar(kGamma)}}),
                    f.op("mul", {{"x", update}, {"y", f.scalar(1.0f / kChunk)}}));
    return {linear(out, kWidth, kWidth), next};
  }
  BuilderValue feedForward(BuilderValue x) {
    return linear(f.op("relu", {{"x", linear(x, kWidth, kFeed)}}), kFeed, kWidth);
  }
};

long writeRealisticModel(const fs::path& path) {
  const sonarelle::LSEENDMetadata m = realisticMetadata();
  const int frames = static_cast<int>(m.melFrames());  // 105
  ModelBuilder builder;
  platform::mil::ModelFunctionBuilder& f = builder.function();
  Net n{f, RandomWeights(f, 23)};
  builder.setUserDefined("config", sonarelle::testing::snakeCaseConfig(m));
  auto features = f.input("features", DataType::fp32, {1, frames, 23});
  auto encKv = f.input("enc_kv", DataType::fp32, {kEncoderLayers, 1, kHeads, kHeadDim, kHeadDim});
  auto encScale = f.input("enc_scale", DataType::fp32, {kEncoderLayers, 1});
  auto encConv = f.input("enc_conv_cache", DataType::fp32, {kEncoderLayers, 1, kKernel, kWidth});
  auto cnnWindow = f.input("cnn_window", DataType::fp32, {1, kWidth, 6});
  auto decKv = f.input("dec_kv", DataType::fp32, {kDecoderLayers, kSlots, kHeads, kHeadDim, kHeadDim});
  auto decScale = f.input("dec_scale", DataType::fp32, {kDecoderLayers, 1});
  auto mask = f.input("valid_mask", DataType::fp32, {kChunk});

  std::vector<float> lower(kChunk * kChunk, 0.0f);
  for (int i = 0; i < kChunk; ++i)
    for (int j = 0; j <= i; ++j) lower[static_cast<std::size_t>(i * kChunk + j)] = 1.0f / kChunk;
  auto causal = f.floats(DataType::fp32, {1, 1, kChunk, kChunk}, lower, "causal");

  // Two overlapping splices of the window's frames per output frame.
  auto early = n.reshape(n.slice(features, {0, 0, 0}, {1, 100, 23}), {1, kChunk, 230});
  auto late = n.reshape(n.slice(features, {0, 5, 0}, {1, 105, 23}), {1, kChunk, 230});
  auto h = n.linear(n.concat({early, late}, 2), 460, kWidth);

  std::vector<BuilderValue> encKvOut, encConvOut;
  for (int layer = 0; layer < kEncoderLayers; ++layer) {
    auto state = n.reshape(n.slice(encKv, {layer, 0, 0, 0, 0}, {layer + 1, 1, kHeads, kHeadDim, kHeadDim}),
                           {1, kHeads, kHeadDim, kHeadDim});
    auto [attended, next] = n.retention(n.norm(h), state, 1, causal);
    encKvOut.push_back(n.reshape(next, {1, 1, kHeads, kHeadDim, kHeadDim}));
    h = n.add(h, attended);
    // Depthwise convolution over the cached frames and this chunk's.
    auto cache = n.reshape(n.slice(encConv, {layer, 0, 0, 0}, {layer + 1, 1, kKernel, kWidth}),
                           {1, kKernel, kWidth});
    auto joined = n.concat({cache, n.norm(h)}, 1);  // [1, 25, 256]
    encConvOut.push_back(n.reshape(n.slice(joined, {0, kChunk, 0}, {1, kKernel + kChunk, kWidth}),
                                   {1, 1, kKernel, kWidth}));
    auto conv = f.op("conv", {{"x", n.transpose(joined, {0, 2, 1})},
                              {"weight", n.w.weight(n.name(), {kWidth, 1, kKernel}, 0.2f)},
                              {"groups", f.scalar(kWidth)},
                              {"strides", f.ints({1})},
                              {"pad_type", f.text("valid")}});  // [1, 256, 11]
    conv = n.transpose(n.slice(conv, {0, 0, 1}, {1, kWidth, kChunk + 1}), {0, 2, 1});
    h = n.add(h, n.linear(f.op("relu", {{"x", conv}}), kWidth, kWidth));
    h = n.add(h, n.feedForward(n.norm(h)));
  }
  auto cnnNext = n.transpose(n.slice(h, {0, 4, 0}, {1, kChunk, kWidth}), {0, 2, 1});

  // Decoder: every attractor slot reads the frames through retention of its own.
  auto attractors = n.w.weight(n.name(), {kSlots, 1, kWidth}, 0.5f);
  auto z = n.add(n.reshape(h, {1, kChunk, kWidth}), attractors);  // [4, 10, 256]
  std::vector<BuilderValue> decKvOut;
  for (int layer = 0; layer < kDecoderLayers; ++layer) {
    auto state = n.reshape(n.slice(decKv, {layer, 0, 0, 0, 0}, {layer + 1, kSlots, kHeads, kHeadDim, kHeadDim}),
                           {kSlots, kHeads, kHeadDim, kHeadDim});
    auto [attended, next] = n.retention(n.norm(z), state, kSlots, causal);
    decKvOut.push_back(n.reshape(next, {1, kSlots, kHeads, kHeadDim, kHeadDim}));
    z = n.add(z, attended);
    z = n.add(z, n.feedForward(n.norm(z)));
  }
  auto logits = n.linear(n.norm(z), kWidth, 1);  // [4, 10, 1]
  auto probs = f.op("sigmoid", {{"x", n.transpose(logits, {2, 1, 0})}});  // [1, 10, 4]
  probs = f.op("mul", {{"x", probs}, {"y", n.reshape(mask, {1, kChunk, 1})}});

  const auto scaled = [&](BuilderValue scale) {
    return f.op("add", {{"x", f.op("mul", {{"x", scale}, {"y", f.scalar(kGamma)}})}, {"y", f.scalar(1.0f)}});
  };
  f.output(probs, "probs");
  f.output(n.concat(encKvOut, 0), "enc_kv_new");
  f.output(scaled(encScale), "enc_scale_new");
  f.output(n.concat(encConvOut, 0), "enc_conv_cache_new");
  f.output(f.op("add", {{"x", f.op("mul", {{"x", cnnWindow}, {"y", f.scalar(0.0f)}})}, {"y", cnnNext}}),
           "cnn_window_new");
  f.output(n.concat(decKvOut, 0), "dec_kv_new");
  f.output(scaled(decScale), "dec_scale_new");
  builder.write(path.string());
  return n.w.parameters;
}

// TimingModel adds up the time its predictions take inside the model it wraps.
class TimingModel : public platform::MLModel {
 public:
  explicit TimingModel(std::shared_ptr<platform::MLModel> inner)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}
  double modelSeconds() const { return seconds(total_); }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState*,
      const platform::MLPredictionOptions& options) override {
    const auto start = Clock::now();
    auto output = inner_->prediction(input, options);
    total_ += Clock::now() - start;
    return output;
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
  Clock::duration total_{};
};

// Two voices taking turns of 6 s with 1 s pauses, samples [first, first + count) at 8 kHz.
std::vector<float> turns(std::int64_t first, std::size_t count) {
  constexpr std::int64_t turn = 7 * 8000;
  std::vector<float> out;
  out.reserve(count);
  std::int64_t at = first;
  while (out.size() < count) {
    const std::int64_t index = at / turn;
    const std::int64_t offset = at - index * turn;
    const std::size_t take = std::min<std::size_t>(count - out.size(), static_cast<std::size_t>(turn - offset));
    const std::vector<float> piece = sonarelle::testing::lseendVoiceAudio(
        7.0, {{static_cast<int>(index % 2), 0.0, 6.0}});
    out.insert(out.end(), piece.begin() + offset, piece.begin() + offset + static_cast<std::ptrdiff_t>(take));
    at += static_cast<std::int64_t>(take);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::fprintf(stderr, "usage: ls-eend-bench <work directory> --model fixture|realistic --minutes M\n");
    return 2;
  }
  const fs::path work = argv[1];
  std::string model = "realistic";
  double minutes = 10;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--model") model = argv[i + 1];
    if (option == "--minutes") minutes = std::atof(argv[i + 1]);
  }
  fs::create_directories(work);
  const fs::path path = work / (model + ".mlmodelc");
  if (model == "realistic") {
    const long parameters = writeRealisticModel(path);
    std::printf("realistic model: %.2f M parameters\n", static_cast<double>(parameters) / 1e6);
  } else {
    sonarelle::testing::writeLSEENDFixtureModel(path);
  }
  platform::MLModelConfiguration cpu;
  cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
  auto timing = std::make_shared<TimingModel>(platform::MLModel::load(path, cpu));
  sonarelle::LSEENDDiarizer diarizer(std::make_shared<sonarelle::LSEENDModel>(timing));

  const auto total = static_cast<std::int64_t>(minutes * 60 * 8000);
  constexpr std::size_t piece = 4000;
  Clock::duration elapsed{};
  long earlyRSS = -1;
  for (std::int64_t at = 0; at < total; at += piece) {
    const std::vector<float> samples =
        turns(at, static_cast<std::size_t>(std::min<std::int64_t>(piece, total - at)));
    const auto start = Clock::now();
    diarizer.process(samples, std::nullopt);
    elapsed += Clock::now() - start;
    if (earlyRSS < 0 && at >= total / 10) earlyRSS = benchmark_support::statusKilobytes("VmRSS:");
  }
  const auto start = Clock::now();
  diarizer.finalizeSession();
  elapsed += Clock::now() - start;
  const long lateRSS = benchmark_support::statusKilobytes("VmRSS:");

  const double wall = seconds(elapsed);
  const double inside = timing->modelSeconds();
  std::size_t segments = 0;
  for (const auto& [slot, speaker] : diarizer.timeline()->speakers())
    segments += speaker->finalizedSegments().size();
  std::printf("%s %.0f min: %lld frames, %zu segments\n", model.c_str(), minutes,
              static_cast<long long>(diarizer.numFramesProcessed()), segments);
  std::printf("  real-time factor %.5f (%.2f s for %.0f s of audio)\n", wall / (total / 8000.0),
              wall, total / 8000.0);
  std::printf("  model %.3f s, outside the model %.3f s = %.2f %% of model time\n", inside,
              wall - inside, 100.0 * (wall - inside) / inside);
  std::printf("  peak resident %ld kB; resident %ld kB at 10 %%, %ld kB at the end\n",
              benchmark_support::statusKilobytes("VmHWM:"), earlyRSS, lateRSS);
  return 0;
}
