// lfm3-audio-manager-bench: the LFM3-Audio manager end to end on builder models of realistic
// size (LFM3AudioBenchNetworks.h, 2 attention layers per stage by default), loaded by the model
// set loader from a folder laid out as the hub's, every model wrapped so that the time inside
// its predictions is counted apart. The last stage follows the stop rule, so every prompt writes
// a fixed number of tokens and then 125014:
//   - offline, on 1 and 2 minutes of synthetic speech (segments of at most 30 s, 80 tokens
//     each): real-time factor; per-token latency in the manager's loop (between the head calls
//     of one segment) against the same backbone fed directly by a plain loop, in the same run;
//     the share of time outside predictions (mel, planner, copies, prompt, decoding); resident
//     memory after each recording and the peak;
//   - live, on 2 minutes pushed in 100 ms pieces (4 tokens per chunk): per-chunk latency
//     against the chunk's 0.96 s of audio, the share of time outside predictions, resident
//     memory each minute.
// The Core AI backbone has no runtime on this platform and is not measured.
// A token takes about 0.2 s on 8 cores, so the defaults finish in about 8 minutes;
// `--offline-minutes 2,10 --live-minutes 10` is the long run (about 25 minutes).
//
//   lfm3-audio-manager-bench <work directory> [--layers L] [--offline-minutes A,B] [--live-minutes M]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioConfig.h"
#include "ASR/LFM3Audio/LFM3AudioCoreMLBackbone.h"
#include "ASR/LFM3Audio/LFM3AudioManager.h"
#include "ASR/LFM3Audio/LFM3AudioModels.h"
#include "ASR/LFM3Audio/LFM3AudioTokenizer.h"
#include "BenchmarkNetworks.h"
#include "LFM3AudioBenchNetworks.h"
#include "LFM3AudioFixtures.h"
#include "LFM3AudioModelFixtures.h"
#include "ModelNames/Lfm3AudioModelNames.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "Shared/AppLogger.h"
#include "SyntheticSpeech.h"
#include "TimedModel.h"

namespace {

namespace fs = std::filesystem;
namespace Names = sonarelle::ModelNames::LFM3Audio;
using benchmark_support::join;
using benchmark_support::statusKilobytes;
using benchmark_support::TimedModel;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kStop = 125014;
constexpr int kOfflineTokens = 80;
constexpr int kLiveTokens = 4;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double megabytes(const char* field) { return statusKilobytes(field) / 1024.0; }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Every model the loader returns, wrapped, by kind.
class Models {
 public:
  std::shared_ptr<platform::MLModel> wrap(std::shared_ptr<platform::MLModel> model, const fs::path& path) {
    auto timed = std::make_shared<TimedModel>(std::move(model));
    const std::string name = path.filename().string();
    std::lock_guard lock(mutex_);
    if (name.find(Names::head) != std::string::npos) {
      heads_.push_back(timed);
      timed->setRecordsCallEnds(true);
    } else if (name.find(Names::encoder) != std::string::npos) {
      encoders_.push_back(timed);
    } else {
      stages_.push_back(timed);
    }
    return timed;
  }
  double inside() const { return sum(stages_) + sum(heads_) + sum(encoders_); }
  double encoder() const { return sum(encoders_); }
  std::vector<Clock::time_point> headCallEnds() const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> ends;
    for (const auto& head : heads_) {
      const auto more = head->callEnds();
      ends.insert(ends.end(), more.begin(), more.end());
    }
    std::sort(ends.begin(), ends.end());
    return ends;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    for (auto* group : {&stages_, &heads_, &encoders_}) {
      for (const auto& model : *group) model->reset();
    }
  }
  // Lets go of every model, so a model set can be freed.
  void clear() {
    std::lock_guard lock(mutex_);
    stages_.clear();
    heads_.clear();
    encoders_.clear();
  }

 private:
  double sum(const std::vector<std::shared_ptr<TimedModel>>& models) const {
    std::lock_guard lock(mutex_);
    double total = 0;
    for (const auto& model : models) total += model->seconds();
    return total;
  }
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TimedModel>> stages_, heads_, encoders_;
};

// A model folder whose last stage stops after `tokens`; the other models are links to `common`.
fs::path writeFolder(const fs::path& root, const fs::path& common, int layers, int tokens, const std::vector<int>& buckets,
                     const std::vector<std::string>& functions) {
  const fs::path folder = root / join("lfm3-audio-2b-", std::to_string(tokens) + "-L" + std::to_string(layers));
  const fs::path marker = folder / "complete";
  if (fs::exists(marker)) return folder;
  fs::create_directories(folder / "coreml");
  const std::string stageA = std::string(Names::backboneStages[0]) + ".mlmodelc";
  const std::string head = std::string(Names::head) + ".mlmodelc";
  const std::string encoder = std::string(Names::encoder) + ".mlmodelc";
  for (const std::string& name : {stageA, head, encoder}) {
    fs::remove_all(folder / "coreml" / name);
    fs::create_directory_symlink(common / name, folder / "coreml" / name);
  }
  lfm3_bench::writeStage(folder / "coreml" / (std::string(Names::backboneStages[1]) + ".mlmodelc"), 1, layers,
                         lfm3_bench::StopRule{tokens});
  const auto config = lfm3_bench::packConfig(std::string(Names::backboneStages[0]) + ".mlpackage",
                                             std::string(Names::backboneStages[1]) + ".mlpackage",
                                             std::string(Names::head) + ".mlpackage", buckets, functions);
  sonarelle::testing::writeTextFile(folder / "assets" / "config.json", sonarelle::testing::packConfigText(config));
  sonarelle::testing::writeTextFile(folder / "assets" / "tokenizer.json", sonarelle::testing::tokenizerText());
  std::vector<std::int32_t> written;
  for (std::int32_t id = 0; id < 304; ++id) written.push_back(id);
  sonarelle::testing::writeSparseEmbeddingTable(folder / "assets" / "embed_tokens.f16.bin", lfm3_bench::kVocab, written);
  std::ofstream(marker).put('\n');
  return folder;
}

fs::path writeCommon(const fs::path& root, int layers) {
  const fs::path common = root / join("common-L", std::to_string(layers));
  const fs::path marker = common / "complete";
  if (fs::exists(marker)) return common;
  fs::create_directories(common);
  const auto start = Clock::now();
  const long stage = lfm3_bench::writeStage(common / (std::string(Names::backboneStages[0]) + ".mlmodelc"), 0, layers);
  const long head = lfm3_bench::writeHead(common / (std::string(Names::head) + ".mlmodelc"), kStop);
  const long encoder = lfm3_bench::writeEncoder(common / (std::string(Names::encoder) + ".mlmodelc"));
  std::ofstream(marker).put('\n');
  std::printf("models written in %.1f s: %.1f M parameters per stage function, head %.1f M, encoder %.1f M per function\n",
              seconds(Clock::now() - start), stage / 1e6, head / 1e6, encoder / 1e6);
  return common;
}

// The samples whose padded log-mel frames make exactly `rows` audio rows.
std::size_t samplesForRows(std::size_t rows) { return 400 + 160 * (8 * rows - 1); }

// Runs a short recording through each padding class of the prompt (the 64-row calls, and the 13-
// and 16-row ones where the pack has them), so no measured call loads or packs a function.
void warmUp(sonarelle::LFM3AudioManager& manager, std::size_t promptTokens) {
  for (std::size_t rest : {10u, 15u, 40u}) {
    const std::size_t rows = 128 + rest - promptTokens % 64;
    manager.transcribe(benchmark_support::syntheticSpeech(static_cast<double>(samplesForRows(rows)) / 16000, 3));
  }
}

void offline(sonarelle::LFM3AudioManager& manager, sonarelle::LFM3AudioCoreMLBackbone& reference, Models& models,
             double minutes, std::size_t promptTokens) {
  const std::vector<float> audio = benchmark_support::syntheticSpeech(minutes * 60, 11);
  const auto segments = sonarelle::LFM3AudioConfig::splitLongAudio(audio, 30, 40, 5, 16000);
  models.reset();
  const auto start = Clock::now();
  const sonarelle::LFM3AudioTranscription result = manager.transcribe(audio);
  const double wall = seconds(Clock::now() - start);
  const double inside = models.inside();

  // Token latency in the manager's loop: between consecutive head calls of one segment.
  const auto ends = models.headCallEnds();
  std::vector<double> loop;
  const std::size_t perSegment = kOfflineTokens + 1;
  const bool grouped = ends.size() == segments.size() * perSegment;
  for (std::size_t i = 1; grouped && i < ends.size(); ++i) {
    if (i % perSegment != 0) loop.push_back(seconds(ends[i] - ends[i - 1]));
  }

  // The same feeds made directly: a prompt of a segment's size, then tokens one by one.
  std::vector<double> direct;
  const std::size_t promptRows = promptTokens + (segments.front().size() / 1280);
  std::vector<std::int32_t> prompt(promptRows, 1);
  for (int repeat = 0; repeat < 2; ++repeat) {
    reference.reset();
    std::int32_t token = reference.feed(sonarelle::LFM3AudioRows::tokens(prompt), sonarelle::LFM3AudioWant::token({})).token;
    for (int i = 0; i < kOfflineTokens; ++i) {
      const auto t0 = Clock::now();
      token = reference.feed(sonarelle::LFM3AudioRows::tokens({token}), sonarelle::LFM3AudioWant::token({})).token;
      direct.push_back(seconds(Clock::now() - t0));
    }
  }

  std::printf("\noffline, %.0f min (%zu segments, %d tokens%s):\n", minutes, segments.size(), result.tokenCount,
              result.tokenCount == static_cast<int>(segments.size()) * kOfflineTokens ? "" : ", NOT 80 per segment");
  std::printf("  wall %.1f s for %.0f s of audio: real-time factor %.3f (rtfx %.1f)\n", wall, result.audioDuration,
              wall / result.audioDuration, result.rtfx());
  std::printf("  predictions %.2f s (encoder %.2f s); outside predictions %.3f s = %.2f %%\n", inside, models.encoder(),
              wall - inside, 100.0 * (wall - inside) / wall);
  if (grouped) {
    std::printf("  per token: manager loop median %.2f ms (p90 %.2f), backbone fed directly median %.2f ms (p90 %.2f); "
                "ratio %.3f\n",
                percentile(loop, 0.5) * 1e3, percentile(loop, 0.9) * 1e3, percentile(direct, 0.5) * 1e3,
                percentile(direct, 0.9) * 1e3, percentile(loop, 0.5) / percentile(direct, 0.5));
  }
  std::printf("  VmRSS %.1f MB, VmHWM %.1f MB\n", megabytes("VmRSS:"), megabytes("VmHWM:"));
}

void live(sonarelle::LFM3AudioManager& manager, Models& models, double minutes) {
  const std::vector<float> audio = benchmark_support::syntheticSpeech(minutes * 60, 13);
  constexpr std::size_t kPiece = 1600;  // 100 ms
  // Warm-up: a restart's prompt and the long-span decode function, then a fresh session.
  manager.startLiveTranscription();
  for (std::size_t at = 0; at + kPiece <= 16000 * 40; at += kPiece) {
    manager.appendLiveAudio(std::span<const float>(audio.data() + at, kPiece));
  }
  manager.cancelLiveTranscription();

  models.reset();
  manager.startLiveTranscription();
  std::vector<double> chunkLatencies;
  std::int64_t frames = 0, chunks = 0;
  const auto start = Clock::now();
  double nextMinute = 60;
  for (std::size_t at = 0; at < audio.size(); at += kPiece) {
    const std::size_t count = std::min(kPiece, audio.size() - at);
    const auto t0 = Clock::now();
    manager.appendLiveAudio(std::span<const float>(audio.data() + at, count));
    const double latency = seconds(Clock::now() - t0);
    const auto total = static_cast<std::int64_t>(at + count);
    frames = total >= 400 ? (total - 400) / 160 + 1 : 0;
    if (frames / 96 > chunks) {
      chunks = frames / 96;
      chunkLatencies.push_back(latency);
    }
    if (static_cast<double>(total) / 16000 >= nextMinute) {
      std::printf("  live at %2.0f min: VmRSS %.1f MB (%.1f s)\n", nextMinute / 60, megabytes("VmRSS:"),
                  seconds(Clock::now() - start));
      nextMinute += 60;
    }
  }
  const std::string text = manager.finishLiveTranscription();
  const double wall = seconds(Clock::now() - start);
  const double inside = models.inside();
  std::printf("\nlive, %.0f min in 100 ms pieces (%lld chunks, %d tokens per chunk):\n", minutes,
              static_cast<long long>(chunks), kLiveTokens);
  std::printf("  per chunk: median %.3f s, p95 %.3f s, max %.3f s against 0.96 s of audio (median %.1f %% of it)\n",
              percentile(chunkLatencies, 0.5), percentile(chunkLatencies, 0.95), percentile(chunkLatencies, 1.0),
              100.0 * percentile(chunkLatencies, 0.5) / 0.96);
  std::printf("  wall %.1f s: predictions %.2f s, outside predictions %.3f s = %.2f %%\n", wall, inside, wall - inside,
              100.0 * (wall - inside) / wall);
  std::printf("  VmRSS %.1f MB, VmHWM %.1f MB\n", megabytes("VmRSS:"), megabytes("VmHWM:"));
}

std::vector<double> numbers(const std::string& text) {
  std::vector<double> values;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) values.push_back(std::atof(item.c_str()));
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lfm3-audio-manager-bench <work directory> [--layers L] [--offline-minutes A,B] "
                         "[--live-minutes M]\n");
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);  // the folders' links must not dangle
  int layers = 2;
  std::vector<double> offlineMinutes = {1, 2};
  double liveMinutes = 2;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--layers") layers = std::atoi(argv[i + 1]);
    if (flag == "--offline-minutes") offlineMinutes = numbers(argv[i + 1]);
    if (flag == "--live-minutes") liveMinutes = std::atof(argv[i + 1]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  sonarelle::AppLogger::setMirrorsToConsole(false);
  const fs::path common = writeCommon(root, layers);

  Models models;
  platform::ScopedModelLoadHook hook(
      [&](std::shared_ptr<platform::MLModel> model, const fs::path& path) { return models.wrap(std::move(model), path); });
  // Every loaded stage function holds its own weights, so each set lists only what it calls:
  // offline prompts the 64-row calls and both decode spans; live chunks (and a restarted
  // context's prompt, padded to whole 13-row calls) the 13-row calls the session warms, and the
  // long-span decode function, since 31 chunks pass 512 positions.
  const auto load = [&](int tokens, const std::vector<int>& buckets, const std::vector<std::string>& functions) {
    const fs::path folder = writeFolder(root, common, layers, tokens, buckets, functions);
    sonarelle::LFM3AudioConfig::FreeDiskBytesOverride disk(std::nullopt);
    return sonarelle::LFM3AudioModels::load(folder, sonarelle::LFM3AudioBackend::coreML, std::nullopt, false, {});
  };
  std::printf("%d attention layers per stage; load average %s\n", layers, [] {
    std::ifstream file("/proc/loadavg");
    std::string one;
    file >> one;
    return one;
  }().c_str());

  if (!offlineMinutes.empty()) {
    const sonarelle::LFM3AudioModels set = load(kOfflineTokens, {64}, {"decode_512", "decode", "prefill_64"});
    sonarelle::LFM3AudioManager manager(set);
    const auto& coreML = std::get<sonarelle::LFM3AudioModels::LanguageModel::CoreML>(set.languageModel.value);
    sonarelle::LFM3AudioCoreMLBackbone reference(set.config, set.embedding, coreML.stages, coreML.head);
    sonarelle::LFM3AudioTokenizer tokenizer(set.tokenizerURL);
    const auto prompt = sonarelle::LFM3AudioConfig::asrPrompt(std::nullopt);
    const std::size_t promptTokens = tokenizer.encode(prompt.prefix).size() + tokenizer.encode(prompt.suffix).size();
    std::printf("offline set loaded: VmRSS %.1f MB; prompt %zu tokens around the audio rows\n", megabytes("VmRSS:"),
                promptTokens);
    warmUp(manager, promptTokens);
    std::printf("warmed up: VmRSS %.1f MB\n", megabytes("VmRSS:"));
    for (double minutes : offlineMinutes) offline(manager, reference, models, minutes, promptTokens);
    models.clear();
  }
  if (liveMinutes > 0) {
    const sonarelle::LFM3AudioModels set = load(kLiveTokens, {13}, {"decode", "prefill_13"});
    sonarelle::LFM3AudioManager manager(set);
    std::printf("\nlive set loaded: VmRSS %.1f MB\n", megabytes("VmRSS:"));
    live(manager, models, liveMinutes);
  }
  std::printf("\npeak resident memory %.1f MB\n", megabytes("VmHWM:"));
  return 0;
}
