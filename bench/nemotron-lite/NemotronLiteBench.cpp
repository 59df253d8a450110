// nemotron-lite-bench: the Nemotron 3.5 Transcribe Lite recogniser on builder models of
// realistic size over synthetic speech of 10 minutes and 1 hour.
//
// Encoder (≈ 150 M parameters): three stride-2 convolutions (8× subsampling, [1, 128, 4800] →
// 600 frames of 1,024), 12 pre-norm transformer layers of 1,024 (16 heads of 64, feed-forward
// 4,096) and a projection to 1,280 channels, returned as "states" [1, 1280, 600]. CTC head
// (≈ 61 M parameters): two linear steps 1,280 → 23,863 per frame, each with its argmax inside
// the model, interleaved into "token_ids" [1, 1200].
//
// Reported per length: the real-time factor; the time outside the two models' predictions (mel
// over the whole recording, normalisation, window fills, strided gathers, greedy words) against
// the time inside them; the peak resident memory of the call above the memory before it (after a
// warm-up, with the peak reset before the call), next to what the recording-long mel frames,
// their normalised copy and the states take by design. Then the speaker labelling of an hour's diarizer output.
//
//   nemotron-lite-bench <work directory> [--reuse-models] [--minutes M ...]
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.h"
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteSpeakers.h"
#include "BenchmarkNetworks.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/AudioMelSpectrogram.h"
#include "NemotronLiteFixtures.h"
#include "SyntheticSpeech.h"
#include "TimedModel.h"

namespace fs = std::filesystem;
using namespace platform::mil;
using benchmark_support::join;
using benchmark_support::statusKilobytes;
using benchmark_support::TimedModel;
namespace Config = sonarelle::NemotronTranscribeLiteConfig;
namespace Names = sonarelle::ModelNames::NemotronTranscribeLite;

namespace {

constexpr int kWidth = 1024;
constexpr int kHeads = 16;
constexpr int kFeedForward = 4096;
constexpr int kLayers = 12;
constexpr int kClasses = Config::blankId + 1;

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Resets the resident high-water mark, so VmHWM reports the peak from here on.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

long writeEncoder(const fs::path& path) {
  ModelBuilder builder;
  benchmark_support::TransformerLayers n(builder.function(), 23);
  auto& f = n.f;
  auto x = f.input("mel", DataType::fp32, {1, Config::nMels, Config::windowMelFrames});
  f.input("enc_len", DataType::int32, {1});
  const std::vector<std::pair<int64_t, int64_t>> convs = {{128, 512}, {512, 512}, {512, kWidth}};
  for (std::size_t i = 0; i < convs.size(); ++i) {
    const auto [cin, cout] = convs[i];
    const std::string name = join("subsample", std::to_string(i));
    x = f.op("conv", {{"x", x}, {"weight", n.weight(join(name, ".w"), {cout, cin, 3}, 1.0f / std::sqrt(3.0f * cin))},
                      {"bias", n.weight(join(name, ".b"), {cout}, 0.02f)}, {"strides", f.ints({2})},
                      {"pad_type", f.text("custom")}, {"pad", f.ints({1, 1})}});
    x = f.op("relu", {{"x", x}});
  }
  x = n.transpose(x, {0, 2, 1});  // [1, 600, 1024]
  for (int layer = 0; layer < kLayers; ++layer) {
    const std::string p = join("layer", std::to_string(layer));
    x = n.attentionBlock(x, std::nullopt, join(p, ".self"), kWidth, kHeads);
    x = n.feedForward(x, join(p, ".ff"), kWidth, kFeedForward);
  }
  x = n.linear(n.norm(x, "final.ln", kWidth), "projection", kWidth, Config::encoderChannels);
  f.output(n.transpose(x, {0, 2, 1}), "states");  // [1, 1280, 600]
  fs::create_directories(path.parent_path());
  builder.write(path.string());
  return n.parameters;
}

long writeHead(const fs::path& path) {
  ModelBuilder builder;
  benchmark_support::TransformerLayers n(builder.function(), 29);
  auto& f = n.f;
  auto states = f.input("states", DataType::fp32, {1, Config::encoderChannels, Config::windowEncoderFrames});
  f.input("enc_len", DataType::int32, {1});
  auto rows = n.transpose(states, {0, 2, 1});  // [1, 600, 1280]
  std::vector<BuilderValue> steps;
  for (int step = 0; step < 2; ++step) {
    auto logits = n.linear(rows, join("step", std::to_string(step)), Config::encoderChannels, kClasses);
    steps.push_back(f.op("reduce_argmax", {{"x", logits}, {"axis", f.scalar(-1)}}));  // [1, 600]
  }
  auto ids = f.op("stack", {{"values", steps}, {"axis", f.scalar(2)}});  // [1, 600, 2]
  f.output(n.reshape(ids, {1, 2 * Config::windowEncoderFrames}), "token_ids");
  fs::create_directories(path.parent_path());
  builder.write(path.string());
  return n.parameters;
}

// Bytes the recording-long arrays take by design: the mel frames (c + 1 frames of 128), their
// normalised copy, and 1,280 × T states; the first two live together, then the last two.
double designBytes(std::size_t samples) {
  const double c = static_cast<double>(samples / Config::hopLength);
  const double mel = (c + 1) * Config::nMels * 4;
  const double states = std::floor((c + 7) / 8) * Config::encoderChannels * 4;
  return std::max(2 * mel, mel + states);
}

void run(const sonarelle::NemotronTranscribeLiteModels& loaded, double minutes) {
  auto encoder = std::make_shared<TimedModel>(loaded.encoder);
  auto head = std::make_shared<TimedModel>(loaded.ctcHead);
  auto models = loaded;
  models.encoder = encoder;
  models.ctcHead = head;
  sonarelle::NemotronTranscribeLiteManager manager(models);
  const std::vector<float> audio = benchmark_support::syntheticSpeech(minutes * 60, 7);
  // Weight packing and the runtime's working memory are set up by the first predictions.
  manager.warmup();
  encoder->reset();
  head->reset();

  // Freed heap of earlier runs goes back first, so the call's own memory shows above `before`.
  malloc_trim(0);
  const long before = statusKilobytes("VmRSS:");
  resetPeak();
  const auto result = manager.transcribe(audio);
  const long peak = statusKilobytes("VmHWM:");

  const double inside = encoder->seconds() + head->seconds();
  const double encoderOutside = result.timings.encoderSeconds - encoder->seconds();
  const double ctcOutside = result.timings.ctcSeconds - head->seconds();
  const double outside = result.timings.totalSeconds - inside;
  const double hours = minutes / 60;
  std::printf("%.0f min of audio: %ld encoder windows, %ld CTC windows, %zu words, wall %.1f s, RTF %.4f (%.1fx real time)\n",
              minutes, encoder->calls(), head->calls(), result.words.size(), result.timings.totalSeconds,
              result.timings.totalSeconds / result.durationSeconds, result.rtfx());
  std::printf("  models %.2f s (encoder %.2f, head %.2f); outside %.3f s = %.2f %% of model time "
              "(mel, normalisation, fills, gathers %.3f s; head fills, greedy words %.3f s)\n",
              inside, encoder->seconds(), head->seconds(), outside, 100 * outside / inside, encoderOutside, ctcOutside);
  const double growth = static_cast<double>(peak - before) * 1024;
  std::printf("  memory: RSS before %.0f MB, peak %.0f MB, %.0f MB above it; by design %.0f MB (%.0f MB per hour), "
              "the rest %.0f MB\n",
              before / 1024.0, peak / 1024.0, growth / 1e6, designBytes(audio.size()) / 1e6, designBytes(audio.size()) / hours / 1e6,
              (growth - designBytes(audio.size())) / 1e6);

  // The front end alone, on the same audio: how much of the time outside is the mel frames.
  sonarelle::AudioMelSpectrogram front(Config::sampleRate, Config::nMels, Config::nFFT, Config::hopLength,
                                       Config::winLength, 0.97f, 1, std::ldexp(1.0f, -24),
                                       sonarelle::AudioMelSpectrogram::LogFloorMode::additive, false,
                                       loaded.melWindow, loaded.melFilterbank);
  auto start = Clock::now();
  const auto mel = front.computeFlatTransposedInBlocks(audio, 4000);
  const double melSeconds = secondsSince(start);
  const int c = static_cast<int>(audio.size() / Config::hopLength);
  start = Clock::now();
  const auto normalized = sonarelle::NemotronTranscribeLiteManager::normalizePerFeature(mel.mel, c + 1, c, Config::nMels);
  std::printf("  of the time outside: mel frames alone %.3f s, normalisation alone %.3f s\n", melSeconds,
              secondsSince(start));
  std::fflush(stdout);
}

// Speaker labelling of an hour: 360,000 diarizer frames of 8 speakers, two speakers taking
// 7-second turns, and a word every 0.36 s.
void labelling() {
  const int diarizerFrames = 360000;
  const int encoderFrames = 45000;
  std::vector<float> probabilities(static_cast<std::size_t>(diarizerFrames) * 8, 0.05f);
  for (int f = 0; f < diarizerFrames; ++f) probabilities[static_cast<std::size_t>(f) * 8 + (f / 700) % 2] = 0.9f;
  std::vector<sonarelle::NemotronTranscribeLiteWord> words;
  for (int i = 0; i < 10000; ++i) words.push_back({"w", i * 0.36, std::nullopt});
  double best = 1e9;
  std::vector<int> labels;
  for (int r = 0; r < 5; ++r) {
    const auto start = Clock::now();
    labels = sonarelle::NemotronTranscribeLiteSpeakers::speakers(words, probabilities, diarizerFrames, encoderFrames, 8);
    best = std::min(best, secondsSince(start));
  }
  std::printf("labelling 1 h (360,000 diarizer frames, 10,000 words): %.2f ms (best of 5), first labels %d %d\n",
              best * 1e3, labels[0], labels[25]);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::fprintf(stderr, "usage: nemotron-lite-bench <work directory> [--reuse-models] [--minutes M ...]\n");
    return 64;
  }
  const fs::path work = argv[1];
  bool reuse = false;
  std::vector<double> lengths;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--reuse-models") reuse = true;
    if (flag == "--minutes" && i + 1 < argc) lengths.push_back(std::stod(argv[++i]));
  }
  if (lengths.empty()) lengths = {10, 60};
  if (!reuse || !fs::exists(work / std::string(Names::ctcHeadFile))) {
    const long encoder = writeEncoder(work / std::string(Names::encoderFile));
    const long head = writeHead(work / std::string(Names::ctcHeadFile));
    sonarelle::testing::writeNemotronLiteAssets(work);
    std::printf("models: encoder %.1f M parameters, CTC head %.1f M parameters\n", encoder / 1e6, head / 1e6);
  }
  std::printf("load average at start: %s\n", loadAverage().c_str());
  labelling();
  const auto models = sonarelle::NemotronTranscribeLiteModels::load(work, platform::MLComputeUnits::cpuOnly);
  for (double minutes : lengths) run(models, minutes);
  std::printf("load average at end: %s\n", loadAverage().c_str());
  return 0;
}
