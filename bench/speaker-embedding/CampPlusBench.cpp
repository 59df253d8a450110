// campplus-bench: the CAM++ speaker embedder with a builder-made pair of realistic size (about
// 7 M parameters): an 80-band filterbank preprocessor (a windowed DFT as a convolution, then a
// fixed mel matrix product and a logarithm) and an embedding network (a convolution front end
// of 32 channels, three dense TDNN blocks of width 512, statistics pooling, linear to 192).
//
//   campplus-bench <work dir> [--seconds S] [--threads T]
//
// Prints embeddings per second for 3 s and 30 s utterances over S seconds of work each (default
// 20), and the share of wall time spent outside the two predictions (scaling, mean subtraction,
// normalisation, copies). T caps the runtime's threads (default: the models as
// CampPlusModels::load loads them).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "BenchmarkNetworks.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "Shared/AppLogger.h"
#include "Speaker/CampPlusEmbedder.h"
#include "TimedModel.h"

namespace fs = std::filesystem;
using benchmark_support::RandomWeights;
using platform::mil::BuilderInputOptions;
using platform::mil::BuilderValue;
using platform::mil::DataType;
using Clock = std::chrono::steady_clock;

namespace {

// 400 samples are 25 ms at the 16 kHz used below, and a real DFT of that length has 400 / 2 + 1 =
// 201 distinct bins, so kBins follows kWindow.
constexpr int kWindow = 400;
constexpr int kBins = 201;
constexpr int kBands = 80;
constexpr int kWidth = 512;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Builds the filterbank from graph operations with fixed weights: 2 × 201 × 400 DFT values and 80
// × 201 mel values, 176,880 in all, which is the count returned.
long writePreprocessor(const fs::path& path) {
  platform::mil::ModelBuilder builder;
  auto& f = builder.function();
  BuilderInputOptions ranged;
  ranged.ranges = {{1, 1}, {kWindow, -1}};
  auto waveform = f.input("waveform", DataType::fp32, {1, 48000}, ranged);
  // The loop order is the weight layout [402, 1, 400]: channels 0 to 200 are the windowed cosines
  // and 201 to 401 the sines, which the two slices below rely on.
  std::vector<float> dft;
  for (int part = 0; part < 2; ++part) {
    for (int k = 0; k < kBins; ++k) {
      for (int n = 0; n < kWindow; ++n) {
        const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kWindow);
        const double phase = 2 * std::numbers::pi * k * n / 400.0;
        dft.push_back(static_cast<float>(window * (part == 0 ? std::cos(phase) : std::sin(phase))));
      }
    }
  }
  std::vector<float> mel(static_cast<std::size_t>(kBands * kBins));
  for (int b = 0; b < kBands; ++b) {
    // Triangles centred every 2.5 bins that reach zero 3 bins away: band 10 has 1 at bin 25, 2/3
    // at 24 and 26, and 1/3 at 23 and 27.
    for (int k = 0; k < kBins; ++k) mel[static_cast<std::size_t>(b * kBins + k)] = std::max(0.0f, 1.0f - std::abs(k - 2.5f * b) / 3.0f);
  }
  auto signal = f.op("expand_dims", {{"x", waveform}, {"axes", f.ints({1})}});
  // A hop of 160 without padding gives floor((samples - 400) / 160) + 1 frames, so 48,000 samples
  // give 298 and a partial last window is dropped.
  auto spectrum = f.op("conv", {{"x", signal},
                                {"weight", f.floats(DataType::fp32, {2 * kBins, 1, kWindow}, dft, "dft")},
                                {"strides", f.ints({160})},
                                {"pad_type", f.text("valid")}});  // [1, 402, T]
  // The end mask makes the 0 on the time axis mean "to the end", as the number of frames is
  // unknown when the graph is built.
  const auto part = [&](int begin, int end) {
    return f.op("slice_by_index", {{"x", spectrum}, {"begin", f.ints({0, begin, 0})}, {"end", f.ints({1, end, 0})},
                                   {"end_mask", f.bools({false, false, true})}});
  };
  auto power = f.op("add", {{"x", f.op("square", {{"x", part(0, kBins)}})}, {"y", f.op("square", {{"x", part(kBins, 2 * kBins)}})}});
  auto frames = f.op("transpose", {{"x", power}, {"perm", f.ints({0, 2, 1})}});  // [1, T, 201]
  auto bands = f.op("linear", {{"x", frames}, {"weight", f.floats(DataType::fp32, {kBands, kBins}, mel, "mel")}});
  // The small offset keeps digital silence from reaching log(0); the floor is about -13.8.
  f.output(f.op("log", {{"x", f.op("add", {{"x", bands}, {"y", f.scalar(1e-6f)}})}}), "features");  // [1, T, 80]
  builder.write(path.string());
  return static_cast<long>(dft.size() + mel.size());
}

// Nine convolutions of width 512 hold 9 × (512 × 512 × 3 + 512) = 7,082,496 values, nearly the
// whole network, so kWidth and the two loop counts set its size.
long writeEmbeddingModel(const fs::path& path) {
  platform::mil::ModelBuilder builder;
  auto& f = builder.function();
  RandomWeights w(f, 11);
  BuilderInputOptions ranged;
  ranged.ranges = {{1, 1}, {1, -1}, {kBands, kBands}};
  auto feats = f.input("feats", DataType::fp32, {1, 300, kBands}, ranged);
  int serial = 0;
  // `serial` gives each layer's weights distinct names, and "same" padding keeps the time length,
  // without which the outputs could not be added to their inputs.
  const auto conv = [&](BuilderValue x, int in, int out) {
    const std::string name = benchmark_support::join("c", std::to_string(serial++));
    auto y = f.op("conv", {{"x", x},
                           {"weight", w.weight(benchmark_support::join(name, "w"), {out, in, 3}, 1.0f / std::sqrt(3.0f * in))},
                           {"bias", w.weight(benchmark_support::join(name, "b"), {out}, 0.01f)},
                           {"pad_type", f.text("same")}});
    return f.op("relu", {{"x", y}});
  };
  auto x = f.op("transpose", {{"x", feats}, {"perm", f.ints({0, 2, 1})}});  // [1, 80, T]
  x = conv(x, kBands, 32);
  x = conv(x, 32, kWidth);
  for (int block = 0; block < 3; ++block) {
    // Outputs are added, not concatenated, so the width stays 512 however many layers a block has.
    BuilderValue sum = x;
    for (int layer = 0; layer < 3; ++layer) {
      sum = f.op("add", {{"x", sum}, {"y", conv(sum, kWidth, kWidth)}});  // dense: each layer sees all before it
    }
    x = sum;
  }
  // Averaging over time turns any number of frames into 512 means and 512 deviations, so the final
  // linear map has 1,024 inputs for every utterance length.
  auto mean = f.op("reduce_mean", {{"x", x}, {"axes", f.ints({2})}, {"keep_dims", f.boolean(false)}});  // [1, 512]
  auto meanSquare = f.op("reduce_mean", {{"x", f.op("square", {{"x", x}})}, {"axes", f.ints({2})}, {"keep_dims", f.boolean(false)}});
  // Rounding can push the mean of squares just below the squared mean; relu cuts that to 0 before
  // the root, and the offset makes the smallest deviation 0.001.
  auto variance = f.op("relu", {{"x", f.op("sub", {{"x", meanSquare}, {"y", f.op("square", {{"x", mean}})}})}});
  auto deviation = f.op("sqrt", {{"x", f.op("add", {{"x", variance}, {"y", f.scalar(1e-6f)}})}});
  auto pooled = f.op("concat", {{"values", std::vector<BuilderValue>{mean, deviation}}, {"axis", f.scalar(1)}});
  f.output(f.op("linear", {{"x", pooled}, {"weight", w.weight("out", {192, 2 * kWidth}, 0.03f)}}), "embedding");
  builder.write(path.string());
  return w.parameters;
}

// Repeatable for a given seed: a tone of about 178 Hz at 16 kHz under a slow envelope, plus noise.
// The unsigned state wraps around; its top 24 bits divided by 2^24 lie in [0, 1), so the noise
// stays within ±0.025.
std::vector<float> speechLike(std::size_t count, unsigned seed) {
  std::vector<float> samples(count);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    samples[i] = 0.2f * std::sin(0.07f * static_cast<float>(i)) * std::sin(0.0005f * static_cast<float>(i)) +
                 (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.05f;
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::fprintf(stderr, "usage: campplus-bench <work dir> [--seconds S] [--threads T]\n");
    return 2;
  }
  const fs::path work = argv[1];
  double budget = 20;
  int threads = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") budget = std::atof(argv[i + 1]);
    if (flag == "--threads") threads = std::atoi(argv[i + 1]);
  }
  sonarelle::AppLogger::setMirrorsToConsole(false);
  fs::create_directories(work);
  const long fixed = writePreprocessor(work / "CamPlusPreprocessor_v2.mlmodelc");
  const long parameters = writeEmbeddingModel(work / "CamPlusPlus_v2.mlmodelc");
  std::printf("embedding network: %.2f M parameters (preprocessor: %.2f M fixed values)\n", parameters / 1e6, fixed / 1e6);
  std::shared_ptr<platform::MLModel> loadedPreprocessor, loadedModel;
  // A thread cap needs a configuration of its own, so the models are then loaded directly, on the
  // CPU only. Without a positive T, CampPlusModels::load chooses the settings.
  if (threads > 0) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
    configuration.maximumThreads = threads;
    loadedPreprocessor = platform::MLModel::load(work / "CamPlusPreprocessor_v2.mlmodelc", configuration);
    loadedModel = platform::MLModel::load(work / "CamPlusPlus_v2.mlmodelc", configuration);
  } else {
    const sonarelle::CampPlusModels loaded = sonarelle::CampPlusModels::load(work);
    loadedPreprocessor = loaded.preprocessor();
    loadedModel = loaded.model();
  }
  const auto preprocessor = std::make_shared<benchmark_support::TimedModel>(loadedPreprocessor);
  const auto model = std::make_shared<benchmark_support::TimedModel>(loadedModel);
  sonarelle::CampPlusEmbedder embedder(sonarelle::CampPlusModels(preprocessor, model));
  for (double utterance : {3.0, 30.0}) {
    const std::vector<float> audio = speechLike(static_cast<std::size_t>(utterance * 16000), 3);
    embedder.embed(audio);  // warm the runtime's caches
    // The resets have to follow the warm-up call, or its time and the totals of the previous
    // utterance length would count as prediction time.
    preprocessor->reset();
    model->reset();
    int count = 0;
    const Clock::time_point start = Clock::now();
    double wall = 0;
    // Only whole calls are counted, so the loop can run past the budget, and even a call longer
    // than the budget is repeated three times.
    while (wall < budget || count < 3) {
      embedder.embed(audio);
      ++count;
      wall = secondsSince(start);
    }
    // The embedder calls these same two wrappers, so their totals cover the loop above: 19.8 s
    // inside them out of 20 s of wall time prints 1 % outside.
    const double predictions = preprocessor->seconds() + model->seconds();
    std::printf("%4.0f s utterances: %.2f embeddings/s (%d in %.2f s) outside=%.2f %%\n", utterance, count / wall, count,
                wall, 100 * (wall - predictions) / wall);
  }
  return 0;
}
