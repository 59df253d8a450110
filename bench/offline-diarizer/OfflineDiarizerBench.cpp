// offline-diarizer-bench: runs the offline diarizer over synthetic recordings of three
// alternating test tones and prints the real-time factor (processing seconds per second of
// audio) and the peak resident memory. The audio is computed on the fly, so neither a file nor
// the samples take memory; what grows with the input is the pipeline's own state.
//
// Models: "fixture" (the small deterministic test models) or "realistic" (models of realistic
// size written with the model builder: a segmentation network of about 1.5 M parameters with a
// learned-filter conv front end, four bidirectional LSTM layers of 128 and a linear head; an
// 80-band filter bank; a ResNet34-style embedding network of about 6.6 M parameters with
// mask-weighted statistics pooling; a 256→128 PLDA projection).
//
//   offline-diarizer-bench <work directory> --models fixture|realistic --minutes M
//
// Run one configuration per process (`taskset -c 0-7` runs it on 8 processors, all the runtime
// then uses): the peak is the process's high-water mark. It also prints the share of the
// processors the run kept busy (CPU time over wall time × processors) and the minor page faults
// of the run, per audio minute, which stay flat in steady state when working memory is reused
// rather than returned to the system and faulted in again (the second half of the windows shows
// the steady state), and a digest of the segments and embeddings, which a change of speed must
// leave as it is.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <random>
#include <set>
#include <string>

#include "BenchmarkNetworks.h"
#include "Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/Program/ThreadPool.h"
#include "OfflineFixtureModels.h"
#include "Shared/AudioSampleSource.h"
#include "ToneAudio.h"

namespace fs = std::filesystem;
using namespace platform::mil;
using Arg = ModelFunctionBuilder::Argument;

namespace {

constexpr int kSampleRate = 16000;
constexpr int kWindowSamples = 160000;
constexpr double kTurnSeconds = 7.0;

// Three tones taking turns of kTurnSeconds, computed per sample.
class SyntheticTurns : public sonarelle::AudioSampleSource {
 public:
  explicit SyntheticTurns(double seconds) : count_(static_cast<std::int64_t>(seconds * kSampleRate)) {}
  std::int64_t sampleCount() const override { return count_; }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    const sonarelle::SampleSpan range = sonarelle::clampedSampleSpan(count_, offset, count);
    for (std::int64_t i = 0; i < range.count; ++i) {
      const std::int64_t n = range.start + i;
      const int speaker = static_cast<int>(n / static_cast<std::int64_t>(kTurnSeconds * kSampleRate)) % 3;
      const double phase = 2 * std::numbers::pi * sonarelle::testing::kToneFrequencies[speaker] *
                           static_cast<double>(n % kSampleRate) / kSampleRate;
      destination[i] = sonarelle::testing::kToneAmplitude * static_cast<float>(std::sin(phase));
    }
  }

 private:
  std::int64_t count_;
};

using benchmark_support::join;
using benchmark_support::statusKilobytes;

// Random weights for one network, with the layer helpers the realistic models share.
struct Net : benchmark_support::RandomWeights {
  explicit Net(ModelFunctionBuilder& function) : RandomWeights(function, 7) {}

  BuilderValue conv(BuilderValue x, const std::string& name, int64_t cin, int64_t cout,
                    std::vector<int64_t> kernel, int32_t stride, int32_t pad, bool bias) {
    Shape w = {cout, cin};
    w.insert(w.end(), kernel.begin(), kernel.end());
    float fan = static_cast<float>(cin);
    for (int64_t k : kernel) fan *= static_cast<float>(k);
    const size_t s = kernel.size();
    std::vector<Arg> args = {{"x", x}, {"weight", weight(join(name, ".w"), w, 1.0f / std::sqrt(fan))},
                             {"strides", f.ints(std::vector<int32_t>(s, stride))},
                             {"pad_type", f.text("custom")}, {"pad", f.ints(std::vector<int32_t>(2 * s, pad))}};
    if (bias) args.emplace_back("bias", weight(join(name, ".b"), {cout}, 0.1f));
    return f.op("conv", args);
  }
  BuilderValue norm(BuilderValue x, const std::string& name, int64_t c, const char* type) {
    std::vector<Arg> args = {{"x", x}, {"gamma", weight(join(name, ".g"), {c}, 0.2f, 1.0f)},
                             {"beta", weight(join(name, ".beta"), {c}, 0.1f)},
                             {"epsilon", f.scalar(1e-5f)}};
    if (std::string(type) == "batch_norm") {
      args.emplace_back("mean", weight(join(name, ".m"), {c}, 0.1f));
      args.emplace_back("variance", weight(join(name, ".v"), {c}, 0.2f, 1.0f));
    }
    return f.op(type, args);
  }
  BuilderValue linear(BuilderValue x, const std::string& name, int64_t in, int64_t out) {
    return f.op("linear", {{"x", x}, {"weight", weight(join(name, ".w"), {out, in}, 1.0f / std::sqrt(static_cast<float>(in)))},
                           {"bias", weight(join(name, ".b"), {out}, 0.1f)}});
  }
  BuilderValue leaky(BuilderValue x) { return f.op("leaky_relu", {{"x", x}, {"alpha", f.scalar(0.01f)}}); }
  BuilderValue maxPool(BuilderValue x) {
    return f.op("max_pool", {{"x", x}, {"kernel_sizes", f.ints({3})}, {"strides", f.ints({3})}, {"pad_type", f.text("valid")}});
  }
};

BuilderInputOptions batchRange(Shape rest) {
  BuilderInputOptions options;
  options.ranges.push_back({1, 32});
  for (int64_t d : rest) options.ranges.push_back({d, d});
  return options;
}

// "audio" [n, 1, 160000] → "segments" [n, 589, 7].
long writeSegmentation(const fs::path& path) {
  ModelBuilder builder;
  Net n{builder.function()};
  auto& f = n.f;
  auto x = f.input("audio", DataType::fp32, {1, 1, kWindowSamples}, batchRange({1, kWindowSamples}));
  x = n.norm(x, "wav_norm", 1, "instance_norm");
  x = f.op("abs", {{"x", n.conv(x, "conv1", 1, 80, {251}, 10, 0, true)}});
  x = n.leaky(n.norm(n.maxPool(x), "norm1", 80, "instance_norm"));
  x = n.leaky(n.norm(n.maxPool(n.conv(x, "conv2", 80, 60, {5}, 1, 0, true)), "norm2", 60, "instance_norm"));
  x = n.leaky(n.norm(n.maxPool(n.conv(x, "conv3", 60, 60, {5}, 1, 0, true)), "norm3", 60, "instance_norm"));
  x = f.op("transpose", {{"x", x}, {"perm", f.ints({2, 0, 1})}});  // [frames, n, 60]
  int64_t in = 60;
  for (int layer = 0; layer < 4; ++layer) {
    const std::string p = join("lstm", std::to_string(layer));
    const float s = 1.0f / std::sqrt(128.0f);
    x = f.operation("lstm", {{"x", x},
                             {"weight_ih", n.weight(join(p, ".w_ih"), {512, in}, s)},
                             {"weight_hh", n.weight(join(p, ".w_hh"), {512, 128}, s)},
                             {"bias", n.weight(join(p, ".b"), {512}, s)},
                             {"weight_ih_back", n.weight(join(p, ".w_ih_back"), {512, in}, s)},
                             {"weight_hh_back", n.weight(join(p, ".w_hh_back"), {512, 128}, s)},
                             {"bias_back", n.weight(join(p, ".b_back"), {512}, s)},
                             {"direction", f.text("bidirectional")},
                             {"output_sequence", f.boolean(true)}})[0];
    in = 256;
  }
  x = f.op("transpose", {{"x", x}, {"perm", f.ints({1, 0, 2})}});  // [n, frames, 256]
  x = n.leaky(n.linear(x, "linear1", 256, 128));
  x = n.leaky(n.linear(x, "linear2", 128, 128));
  // Random weights alone would rarely leave class 0; this bias makes most frames speech of local
  // speaker 0 or 1, so embedding extraction sees one or two speakers per window as in meetings.
  auto classifier = f.op("linear", {{"x", x}, {"weight", n.weight("classifier.w", {7, 128}, 0.05f)},
                                    {"bias", f.floats(DataType::fp32, {7}, {-3, 2, 2, -3, -3, -3, -3})}});
  f.output(classifier, "segments");
  builder.write(path.string());
  return n.parameters;
}

// "audio" [1, 1, 160000] → "fbank_features" [1, 1, 80, 998]: log energies of 80 learned filters
// over 400-sample frames every 160.
long writeFbank(const fs::path& path) {
  ModelBuilder builder;
  Net n{builder.function()};
  auto& f = n.f;
  auto x = f.input("audio", DataType::fp32, {1, 1, kWindowSamples});
  auto filtered = n.conv(x, "filters", 1, 80, {400}, 160, 0, false);
  auto energy = f.op("add", {{"x", f.op("square", {{"x", filtered}})}, {"y", f.scalar(1e-6f)}});
  auto logEnergy = f.op("log", {{"x", energy}});
  f.output(f.op("expand_dims", {{"x", logEnergy}, {"axes", f.ints({1})}}), "fbank_features");
  builder.write(path.string());
  return n.parameters;
}

BuilderValue basicBlock(Net& n, BuilderValue x, const std::string& name, int64_t cin, int64_t cout,
                        int32_t stride) {
  auto& f = n.f;
  auto h = f.op("relu", {{"x", n.norm(n.conv(x, join(name, ".c1"), cin, cout, {3, 3}, stride, 1, false), join(name, ".n1"), cout, "batch_norm")}});
  h = n.norm(n.conv(h, join(name, ".c2"), cout, cout, {3, 3}, 1, 1, false), join(name, ".n2"), cout, "batch_norm");
  auto shortcut = x;
  if (stride != 1 || cin != cout) {
    shortcut = n.norm(n.conv(x, join(name, ".down"), cin, cout, {1, 1}, stride, 0, false), join(name, ".nd"), cout, "batch_norm");
  }
  return f.op("relu", {{"x", f.op("add", {{"x", h}, {"y", shortcut}})}});
}

// "fbank_features" [1, 1, 80, 998] + "weights" [1, 125] → "embedding" [1, 256]: ResNet34 layout
// (3, 4, 6, 3 blocks of 32 to 256 channels) and statistics pooling weighted by the mask.
long writeEmbedding(const fs::path& path) {
  ModelBuilder builder;
  Net n{builder.function()};
  auto& f = n.f;
  auto x = f.input("fbank_features", DataType::fp32, {1, 1, 80, 998});
  auto weights = f.input("weights", DataType::fp32, {1, 125});
  x = f.op("relu", {{"x", n.norm(n.conv(x, "stem", 1, 32, {3, 3}, 1, 1, false), "stem_n", 32, "batch_norm")}});
  const int blocks[4] = {3, 4, 6, 3};
  int64_t channels = 32;
  for (int stage = 0; stage < 4; ++stage) {
    const int64_t out = 32 << stage;
    for (int b = 0; b < blocks[stage]; ++b) {
      x = basicBlock(n, x, join(join("layer", std::to_string(stage)), std::to_string(b)), channels, out,
                     stage > 0 && b == 0 ? 2 : 1);
      channels = out;
    }
  }
  x = f.op("reshape", {{"x", x}, {"shape", f.ints({1, 2560, 125})}});
  auto w = f.op("reshape", {{"x", weights}, {"shape", f.ints({1, 1, 125})}});
  auto total = f.op("add", {{"x", f.op("reduce_sum", {{"x", weights}, {"axes", f.ints({-1})}, {"keep_dims", f.boolean(true)}})},
                            {"y", f.scalar(1e-6f)}});  // [1, 1]
  auto weightedSum = [&](BuilderValue v) {
    return f.op("reduce_sum", {{"x", f.op("mul", {{"x", v}, {"y", w}})}, {"axes", f.ints({-1})}});
  };
  auto mean = f.op("real_div", {{"x", weightedSum(x)}, {"y", total}});  // [1, 2560]
  auto centred = f.op("sub", {{"x", x}, {"y", f.op("expand_dims", {{"x", mean}, {"axes", f.ints({-1})}})}});
  auto variance = f.op("real_div", {{"x", weightedSum(f.op("mul", {{"x", centred}, {"y", centred}}))}, {"y", total}});
  auto deviation = f.op("sqrt", {{"x", f.op("add", {{"x", variance}, {"y", f.scalar(1e-5f)}})}});
  auto pooled = f.op("concat", {{"values", std::vector<BuilderValue>{mean, deviation}}, {"axis", f.scalar(1)}});
  f.output(n.linear(pooled, "embedding", 5120, 256), "embedding");
  builder.write(path.string());
  return n.parameters;
}

// "embeddings" [n, 256] → "rho" [n, 128].
long writePlda(const fs::path& path) {
  ModelBuilder builder;
  Net n{builder.function()};
  auto& f = n.f;
  auto x = f.input("embeddings", DataType::fp32, {1, 256}, batchRange({256}));
  f.output(n.linear(x, "plda", 256, 128), "rho");
  builder.write(path.string());
  return n.parameters;
}

sonarelle::OfflineDiarizerModels realisticModels(const fs::path& folder) {
  fs::create_directories(folder);
  const long segmentation = writeSegmentation(folder / "Segmentation.mlmodelc");
  writeFbank(folder / "FBank.mlmodelc");
  const long embedding = writeEmbedding(folder / "Embedding.mlmodelc");
  writePlda(folder / "PldaRho.mlmodelc");
  std::printf("realistic models: segmentation %.2f M parameters, embedding %.2f M parameters\n",
              segmentation / 1e6, embedding / 1e6);
  platform::MLModelConfiguration cpu;
  cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
  auto load = [&](const char* name) { return platform::MLModel::load(folder / name, cpu); };
  const std::vector<float> psi = sonarelle::testing::fixturePsi();
  return {load("Segmentation.mlmodelc"), load("FBank.mlmodelc"), load("Embedding.mlmodelc"),
          load("PldaRho.mlmodelc"), std::vector<double>(psi.begin(), psi.end()), 0};
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::cerr << "usage: offline-diarizer-bench <work directory> --models fixture|realistic --minutes M\n";
    return 2;
  }
  const fs::path work = argv[1];
  std::string kind = "fixture";
  double minutes = 60;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--models") kind = argv[i + 1];
    else if (flag == "--minutes") minutes = std::atof(argv[i + 1]);
  }
  sonarelle::AppLogger::setMinimumLevel(sonarelle::AppLogger::Level::warning);

  try {
    const sonarelle::OfflineDiarizerModels models =
        kind == "realistic"
            ? realisticModels(work / "realistic")
            : sonarelle::testing::loadOfflineFixtureModels(
                  sonarelle::testing::writeOfflineModelsDirectory(work / "fixture"));
    sonarelle::OfflineDiarizerManager manager(sonarelle::OfflineDiarizerConfig::default_());
    manager.initialize(models);
    const long baseline = statusKilobytes("VmRSS:");

    const double seconds = minutes * 60;
    struct rusage before {}, after {}, halfway {};
    getrusage(RUSAGE_SELF, &before);
    halfway = before;
    // Faults of the second half of the windows, once every shape has run: steady state.
    int halfwayWindow = 0;
    auto progress = [&](int window, int windows) {
      if (halfwayWindow == 0 && window >= windows / 2) {
        halfwayWindow = window;
        getrusage(RUSAGE_SELF, &halfway);
      }
    };
    const auto start = std::chrono::steady_clock::now();
    const sonarelle::DiarizationResult result =
        manager.process(std::make_shared<SyntheticTurns>(seconds), 0, progress);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    auto cpuSeconds = [](const struct rusage& u) {
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double cpu = cpuSeconds(after) - cpuSeconds(before);
    const long faults = after.ru_minflt - before.ru_minflt;
    const int processors = platform::mil::ThreadPool::processors();

    std::set<std::string> speakers;
    for (const auto& segment : result.segments) speakers.insert(segment.speakerId);
    const long peak = statusKilobytes("VmHWM:");
    std::printf("models=%s audio=%.1f min wall=%.1f s RTF=%.4f segments=%zu speakers=%zu\n",
                kind.c_str(), minutes, elapsed, elapsed / seconds, result.segments.size(),
                speakers.size());
    std::printf("  rss before run=%.1f MB peak=%.1f MB growth=%.1f MB (%.2f MB per audio hour)\n",
                baseline / 1024.0, peak / 1024.0, (peak - baseline) / 1024.0,
                (peak - baseline) / 1024.0 / (minutes / 60));
    std::printf("  cpu=%.1f s busy=%.0f%% of %d processors, minor page faults=%ld (%.0f per audio minute)\n", cpu,
                100 * cpu / (elapsed * processors), processors, faults, faults / minutes);
    std::printf("  second half: minor page faults=%ld (%.0f per audio minute)\n", after.ru_minflt - halfway.ru_minflt,
                (after.ru_minflt - halfway.ru_minflt) / (minutes / 2));
    // What runs must not change: the segments and the speakers' embeddings, summed.
    double boundaries = 0, embeddings = 0;
    for (const auto& segment : result.segments) {
      boundaries += segment.startTimeSeconds + 2 * segment.endTimeSeconds;
      for (size_t i = 0; i < segment.embedding.size(); ++i) embeddings += segment.embedding[i] * static_cast<double>(i % 5 + 1);
    }
    if (result.speakerDatabase) {
      for (const auto& [speaker, embedding] : *result.speakerDatabase) {
        for (size_t i = 0; i < embedding.size(); ++i) embeddings += embedding[i] * static_cast<double>(i % 7 + 1);
      }
    }
    std::printf("  result digest: segment times %.6f, embeddings %.9g\n", boundaries, embeddings);
    const sonarelle::PipelineTimings& t = *result.timings;
    std::printf("  segmentation=%.1f s embedding=%.1f s clustering=%.1f s post=%.1f s\n",
                t.segmentationSeconds, t.embeddingExtractionSeconds, t.speakerClusteringSeconds,
                t.postProcessingSeconds);
  } catch (const std::exception& error) {
    std::cerr << "offline-diarizer-bench: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
