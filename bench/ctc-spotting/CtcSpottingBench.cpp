// ctc-spotting-bench: the CTC keyword spotter on a builder-made model pair of realistic size.
//
//   MelSpectrogram  "audio" [1, 240000], "audio_length" → "melspectrogram_features" [1, 80, 1501],
//                   "mel_length": centred frames (200 zeros each side) through a fixed convolution
//                   with the Hann-windowed DFT basis (window 400, hop 160), power, an 80-band mel
//                   matrix and log
//   AudioEncoder    "melspectrogram_features", "mel_length", "input_1" → "ctc_head_raw_output"
//                   [1, 188, 1025]: three stride-2 convolutions (8× subsampling) to the width, pre-
//                   norm transformer layers (8 heads, feed-forward 4 × width) and a 1,025-class head.
//                   "large": 16 layers of 512 (about 50 M parameters); "small": 8 layers of 256.
//
//   ctc-spotting-bench <work directory> [--size large|small] [--minutes M,…] [--threads T]
//
// For each length (in a child process of its own, so the peak is that run's) it prints the
// real-time factor, the share of time outside the model predictions (input arrays, strided reads,
// log-softmax, trimming, merging, the search over 100 terms) against the model time, and the peak
// resident memory beyond the returned matrix. Then terminalStates against a full T × S table
// reference on the same matrix: equal results and the speed ratio.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcDPAlgorithm.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcModels.h"
#include "BenchmarkNetworks.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/AppLogger.h"
#include "TdtBenchNetworks.h"

namespace fs = std::filesystem;
using namespace platform::mil;
using benchmark_support::join;
using benchmark_support::RandomWeights;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWindow = 240000;
constexpr int kFft = 400;
constexpr int kHop = 160;
constexpr int kBins = kFft / 2 + 1;
constexpr int kBands = 80;
constexpr int kMelFrames = kWindow / kHop + 1;  // 1,501
constexpr int kClasses = 1025;
constexpr int kBlank = 1024;

struct Size {
  int layers;
  int width;
};

BuilderValue reshape(ModelFunctionBuilder& f, const BuilderValue& x, std::vector<int32_t> shape) {
  return f.op("reshape", {{"x", x}, {"shape", f.ints(shape)}});
}

std::vector<float> melMatrix() {
  const auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  std::vector<double> edges(kBands + 2);
  for (int i = 0; i < kBands + 2; ++i) edges[i] = hz(mel(8000.0) * i / (kBands + 1));
  std::vector<float> matrix(static_cast<std::size_t>(kBands) * kBins, 0.0f);
  for (int m = 0; m < kBands; ++m) {
    for (int k = 0; k < kBins; ++k) {
      const double f = 8000.0 * k / (kBins - 1);
      const double rise = (f - edges[m]) / (edges[m + 1] - edges[m]);
      const double fall = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
      matrix[static_cast<std::size_t>(m) * kBins + k] = static_cast<float>(std::max(0.0, std::min(rise, fall)));
    }
  }
  return matrix;
}

void writeMel(const fs::path& path) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto audio = f.input("audio", DataType::fp32, {1, kWindow});
  auto length = f.input("audio_length", DataType::int32, {1});
  auto x = reshape(f, audio, {1, 1, kWindow});
  x = f.op("pad", {{"x", x}, {"pad", f.ints({0, 0, 0, 0, kFft / 2, kFft / 2})}});
  std::vector<float> basis(static_cast<std::size_t>(2 * kBins) * kFft);
  for (int n = 0; n < kFft; ++n) {
    const double window = 0.5 - 0.5 * std::cos(2 * M_PI * n / kFft);
    for (int k = 0; k < kBins; ++k) {
      const double angle = 2 * M_PI * k * n / kFft;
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
  f.output(f.op("log", {{"x", f.op("add", {{"x", bands}, {"y", f.scalar(1e-6f)}})}}), "melspectrogram_features");
  f.output(f.op("add", {{"x", f.op("floor_div", {{"x", length}, {"y", f.scalar(kHop)}})}, {"y", f.scalar(1)}}), "mel_length");
  builder.write(path.string());
}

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
    const float s = 1.0f / std::sqrt(static_cast<float>(3 * in));
    return f.op("relu", {{"x", f.op("conv", {{"x", x}, {"weight", w.weight(join(name, ".w"), {out, in, 3}, s)},
                                             {"bias", w.weight(join(name, ".b"), {out}, s)}, {"strides", f.ints({2})},
                                             {"pad_type", f.text("custom")}, {"pad", f.ints({1, 1})}})}});
  }
};

long writeEncoder(const fs::path& path, Size size) {
  ModelBuilder builder;
  auto& f = builder.function();
  Net n{f, RandomWeights(f, 11)};
  const int d = size.width, heads = 8, head = d / heads;
  auto mel = f.input("melspectrogram_features", DataType::fp32, {1, kBands, kMelFrames});
  f.input("mel_length", DataType::int32, {1});
  auto scale = f.input("input_1", DataType::fp16, {1, 1, 1, 1});
  auto x = n.conv(n.conv(n.conv(mel, "sub1", kBands, d), "sub2", d, d), "sub3", d, d);  // [1, d, 188]
  x = f.op("transpose", {{"x", x}, {"perm", f.ints({0, 2, 1})}});
  constexpr int frames = 188;
  for (int layer = 0; layer < size.layers; ++layer) {
    const std::string p = join("layer", std::to_string(layer));
    auto h = n.norm(x, join(p, ".norm1"), d);
    auto split = [&](BuilderValue v) {
      return f.op("transpose", {{"x", reshape(f, v, {1, frames, heads, head})}, {"perm", f.ints({0, 2, 1, 3})}});
    };
    auto a = f.op("scaled_dot_product_attention", {{"query", split(n.linear(h, join(p, ".q"), d, d))},
                                                   {"key", split(n.linear(h, join(p, ".k"), d, d))},
                                                   {"value", split(n.linear(h, join(p, ".v"), d, d))}});
    a = reshape(f, f.op("transpose", {{"x", a}, {"perm", f.ints({0, 2, 1, 3})}}), {1, frames, d});
    x = f.op("add", {{"x", x}, {"y", n.linear(a, join(p, ".out"), d, d)}});
    h = f.op("gelu", {{"x", n.linear(n.norm(x, join(p, ".norm2"), d), join(p, ".ff1"), d, 4 * d)}, {"mode", f.text("EXACT")}});
    x = f.op("add", {{"x", x}, {"y", n.linear(h, join(p, ".ff2"), 4 * d, d)}});
  }
  auto logits = n.linear(n.norm(x, "final", d), "head", d, kClasses);
  logits = f.op("mul", {{"x", logits}, {"y", reshape(f, f.op("cast", {{"x", scale}, {"dtype", f.text("fp32")}}), {1, 1, 1})}});
  f.output(logits, "ctc_head_raw_output");
  builder.write(path.string());
  return n.w.parameters;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

sonarelle::CustomVocabularyContext hundredTerms() {
  std::mt19937 engine(5);
  std::vector<sonarelle::CustomVocabularyTerm> terms;
  for (int i = 0; i < 100; ++i) {
    std::vector<int> ids(2 + engine() % 4);
    for (int& id : ids) id = static_cast<int>(engine() % kBlank);
    terms.emplace_back("term " + std::to_string(i), std::nullopt, std::nullopt, std::nullopt, ids, std::nullopt);
  }
  return {terms, 0.5f, -12.0f, 0.52f, 0.54f, 3};
}

void runLength(const fs::path& folder, double minutes, int threads) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
  configuration.maximumThreads = threads;
  sonarelle::CtcModels models = sonarelle::CtcModels::loadDirect(folder, sonarelle::CtcModelVariant::ctc110m);
  auto mel = std::make_shared<tdtbench::TimedModel>(platform::MLModel::load(folder / "MelSpectrogram.mlmodelc", configuration));
  auto encoder = std::make_shared<tdtbench::TimedModel>(platform::MLModel::load(folder / "AudioEncoder.mlmodelc", configuration));
  models.melSpectrogram = mel;
  models.encoder = encoder;
  const sonarelle::CtcKeywordSpotter spotter(models, kBlank);

  std::mt19937 engine(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> audio(static_cast<std::size_t>(minutes * 60 * 16000));
  for (float& sample : audio) sample = noise(engine);
  const sonarelle::CustomVocabularyContext terms = hundredTerms();
  // One short call first, so the models' weights and working memory are in before the peak is
  // taken: what remains is the spotter's own.
  spotter.spotKeywordsWithLogProbs(std::vector<float>(16000, 0.0f), terms, std::nullopt);
  mel->reset();
  encoder->reset();
  // Writing 5 resets the resident high-water mark to the current resident size.
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
  const long before = benchmark_support::statusKilobytes("VmRSS:");

  const auto start = Clock::now();
  const auto result = spotter.spotKeywordsWithLogProbs(audio, terms, std::nullopt);
  const double total = secondsSince(start);
  const double model = mel->seconds + encoder->seconds;
  const double matrixBytes = static_cast<double>(result.logProbs.size()) * kClasses * sizeof(float);
  const long peak = benchmark_support::statusKilobytes("VmHWM:");
  std::printf("%5.0f min: %d frames, %zu detections; RTF %.4f (%.1f s); model %.1f s in %d + %d calls; "
              "outside the models %.2f %% of model time; peak beyond the matrix %.1f MB "
              "(matrix %.1f MB, %.0f MB per hour)\n",
              minutes, result.totalFrames, result.detections.size(), total / (minutes * 60), total, model,
              mel->calls, encoder->calls, 100.0 * (total - model) / model,
              ((peak - before) * 1024.0 - matrixBytes) / 1e6, matrixBytes / 1e6,
              matrixBytes / 1e6 * 60.0 / minutes);
  std::fflush(stdout);

  // terminalStates against a reference that keeps the whole T × S table.
  const auto& rows = result.logProbs;
  const auto reference = [&](const std::vector<int>& keyword) {
    const std::size_t states = 2 * keyword.size() + 1;
    const std::size_t frames = rows.size();
    std::vector<std::vector<float>> score(frames + 1, std::vector<float>(states, sonarelle::CtcDPAlgorithm::kMinusInfinity));
    std::vector<std::vector<int>> startOf(frames + 1, std::vector<int>(states, 0)), endOf(frames + 1, std::vector<int>(states, 0));
    score[0][0] = 0;
    sonarelle::CtcDPAlgorithm::TerminalStates out{std::vector<float>(frames + 1, sonarelle::CtcDPAlgorithm::kMinusInfinity),
                                                 std::vector<int>(frames + 1), std::vector<int>(frames + 1)};
    const auto symbol = [&](std::size_t s) { return s % 2 ? keyword[s / 2] : kBlank; };
    for (std::size_t e = 1; e <= frames; ++e) {
      score[e][0] = 0;
      for (std::size_t s = 1; s < states; ++s) {
        const float stay = score[e - 1][s], advance = score[e - 1][s - 1];
        const bool skips = s % 2 == 1 && s >= 2 && (symbol(s - 2) == -1 || symbol(s - 2) != symbol(s));
        const float skip = skips ? score[e - 1][s - 2] : sonarelle::CtcDPAlgorithm::kMinusInfinity;
        std::size_t from = stay < advance ? (advance < skip ? s - 2 : s - 1) : (stay < skip ? s - 2 : s);
        if (score[e - 1][from] <= -1.7014117e38f) continue;
        const int id = symbol(s);
        const float emit = id == -1 ? 0.0f : rows[e - 1][static_cast<std::size_t>(id)];
        score[e][s] = emit + score[e - 1][from];
        startOf[e][s] = (s == 1 && from == 0) ? static_cast<int>(e) - 1 : startOf[e - 1][from];
        endOf[e][s] = s % 2 ? static_cast<int>(e) : endOf[e - 1][from];
      }
      const std::size_t last = score[e][states - 1] <= score[e][states - 2] ? states - 2 : states - 1;
      out.scores[e] = score[e][last];
      out.starts[e] = startOf[e][last];
      out.ends[e] = endOf[e][last];
    }
    return out;
  };
  double fast = 0, slow = 0;
  bool equal = true;
  for (const auto& term : terms.terms) {
    auto t0 = Clock::now();
    const auto a = sonarelle::CtcDPAlgorithm::terminalStates(rows, *term.ctcTokenIds(), kBlank);
    fast += secondsSince(t0);
    t0 = Clock::now();
    const auto b = reference(*term.ctcTokenIds());
    slow += secondsSince(t0);
    equal = equal && a.scores == b.scores && a.starts == b.starts && a.ends == b.ends;
  }
  std::printf("         terminalStates over 100 terms: %.3f s, full-table reference %.3f s (%.1f× faster), results %s\n",
              fast, slow, slow / fast, equal ? "equal" : "DIFFERENT");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ctc-spotting-bench <work directory> [--size large|small] [--minutes M,...] [--threads T]\n");
    return 2;
  }
  sonarelle::AppLogger::setMinimumLevel(sonarelle::AppLogger::Level::warning);
  const fs::path work = argv[1];
  std::string sizeName = "large", minutesList = "10,60";
  int threads = 4;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size") sizeName = argv[i + 1];
    else if (flag == "--minutes") minutesList = argv[i + 1];
    else if (flag == "--threads") threads = std::atoi(argv[i + 1]);
  }
  const Size size = sizeName == "small" ? Size{8, 256} : Size{16, 512};
  const fs::path folder = work / ("ctc-" + sizeName);
  fs::create_directories(folder);
  writeMel(folder / "MelSpectrogram.mlmodelc");
  const long parameters = writeEncoder(folder / "AudioEncoder.mlmodelc", size);
  {
    std::string vocab = "{";
    for (int id = 0; id < kBlank; ++id) vocab += (id ? ", \"" : "\"") + std::to_string(id) + "\": \"p" + std::to_string(id) + "\"";
    std::FILE* file = std::fopen((folder / "vocab.json").c_str(), "w");
    std::fputs((vocab + "}").c_str(), file);
    std::fclose(file);
  }
  std::printf("encoder %s: %d layers of %d, %.1f M parameters, %d threads\n", sizeName.c_str(), size.layers,
              size.width, parameters / 1e6, threads);
  std::fflush(stdout);
  std::stringstream minutes(minutesList);
  for (std::string item; std::getline(minutes, item, ',');) {
    const pid_t child = fork();
    if (child == 0) {
      runLength(folder, std::atof(item.c_str()), threads);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  return 0;
}
