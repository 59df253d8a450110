// lfm3-audio-models-bench: measures the LFM3-Audio model runners on builder models of realistic
// size, each model wrapped so that the time inside its predictions is counted apart:
//   - the Core ML backbone (2 stages of 3 attention layers, hidden 2048, head dimension 64, 8
//     key/value heads, feed-forward 8192, int8 weights through the decompression op, 4,096-slot
//     state caches; functions q 1 at spans 512 and 4,096, q 13 and 16 deferred, q 64) and its
//     top-k head (2048 → 125,056 in 8 chunks, top-k 16): per decoded token the stage calls, the
//     head call and the backbone's own work; a 400-row prefill; resident memory while decoding
//     up to --positions cache positions;
//   - the streaming audio encoder (8× convolutional subsampling, 6 conformer-style layers of
//     512 with convolution and 31-position key/value caches, projected to 2,048; functions n12,
//     n96, n375): 30 s of mel frames through "n375" and through live "n12" calls, the time
//     outside predictions.
// Own work is the wall time of the runner's operation minus the time inside predictions.
//
// --layers sets the attention layers per stage (default 3). The runtime shares decompressed
// weights, and their packed copies, between the functions of one file.
//
//   lfm3-audio-models-bench <work directory> [--positions P] [--tokens N] [--threads T] [--layers L]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioCoreMLBackbone.h"
#include "ASR/LFM3Audio/LFM3AudioCoreMLEncoder.h"
#include "ASR/LFM3Audio/LFM3AudioEncoderPlanner.h"
#include "ASR/LFM3Audio/LFM3AudioPackConfig.h"
#include "BenchmarkNetworks.h"
#include "LFM3AudioBenchNetworks.h"
#include "LFM3AudioModelFixtures.h"
#include "ModelRuntime/MLModel.h"

namespace {

using namespace lfm3_bench;
using benchmark_support::join;
using Clock = std::chrono::steady_clock;

int layersPerStage = 3;  // --layers

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// TimedModel runs another model and counts the time spent inside its predictions.
class TimedModel : public platform::MLModel {
 public:
  explicit TimedModel(std::shared_ptr<platform::MLModel> inner)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}
  std::shared_ptr<platform::MLState> makeState() override { return inner_->makeState(); }
  static std::atomic<long long>& total() {
    static std::atomic<long long> nanoseconds{0};
    return nanoseconds;
  }
  long long own() const { return own_; }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input, platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) override {
    const auto start = Clock::now();
    auto result = state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options);
    const long long spent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    total() += spent;
    own_ += spent;
    return result;
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
  long long own_ = 0;
};

// --- Measurements ---

std::shared_ptr<platform::MLModel> load(const std::filesystem::path& path, const std::string& function, int threads) {
  platform::MLModelConfiguration configuration;
  if (!function.empty()) configuration.functionName = function;
  configuration.maximumThreads = threads;
  return platform::MLModel::load(path, configuration);
}

struct Backbone {
  std::shared_ptr<std::vector<std::shared_ptr<TimedModel>>> stages =
      std::make_shared<std::vector<std::shared_ptr<TimedModel>>>();
  std::shared_ptr<TimedModel> head;
  std::unique_ptr<sonarelle::LFM3AudioCoreMLBackbone> backbone;

  long long stageNanoseconds() const {
    long long sum = 0;
    for (const auto& stage : *stages) sum += stage->own();
    return sum;
  }
};

// The backbone with every function a source; q 13 and 16 deferred, as the loader marks them.
Backbone makeBackbone(const std::filesystem::path& directory, const sonarelle::LFM3AudioEmbeddingTable& table, int threads) {
  Backbone b;
  std::map<std::string, sonarelle::LFM3AudioStageModel> sources;
  for (int stage = 0; stage < 2; ++stage) {
    const auto path = directory / join("stage", std::to_string(stage) + ".mlmodelc");
    for (const StageShape& stageFunction : stageFunctions()) {
      const std::string key = join(std::to_string(stage), ":" + stageFunction.name);
      auto timedLoad = [loaded = b.stages, path, stageFunction, threads] {
        auto model = std::make_shared<TimedModel>(load(path, stageFunction.name, threads));
        loaded->push_back(model);
        return std::shared_ptr<platform::MLModel>(model);
      };
      // Only the functions a measurement calls are loaded; the others wait as the loader's
      // deferred functions do.
      sources.emplace(key, sonarelle::LFM3AudioStageModel::deferred(timedLoad));
    }
  }
  b.head = std::make_shared<TimedModel>(load(directory / "head.mlmodelc", "", threads));
  b.backbone = std::make_unique<sonarelle::LFM3AudioCoreMLBackbone>(packConfig("stage0.mlpackage", "stage1.mlpackage", "head.mlpackage"), table, std::move(sources), b.head);
  return b;
}

void printShare(const char* what, double wall, double inside) {
  std::printf("  %-34s %9.2f ms   predictions %9.2f ms   own work %7.3f ms (%.2f %%)\n", what, wall * 1e3, inside * 1e3,
              (wall - inside) * 1e3, 100.0 * (wall - inside) / wall);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lfm3-audio-models-bench <work directory> [--positions P] [--tokens N] [--threads T] [--layers L]\n");
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  int positions = 4000, tokens = 32, threads = 4;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--positions") positions = value;
    if (flag == "--tokens") tokens = value;
    if (flag == "--threads") threads = value;
    if (flag == "--layers") layersPerStage = value;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::filesystem::create_directories(directory);
  auto start = Clock::now();
  // A folder written by an earlier run with the same --layers is used as it stands.
  const auto marker = directory / join("layers-", std::to_string(layersPerStage));
  const bool reuse = std::filesystem::exists(marker);
  long stageParameters = 0;
  for (int stage = 0; !reuse && stage < 2; ++stage) {
    stageParameters += writeStage(directory / join("stage", std::to_string(stage) + ".mlmodelc"), stage, layersPerStage);
  }
  const long headParameters = reuse ? 0 : writeHead(directory / "head.mlmodelc");
  const long encoderParameters = reuse ? 0 : writeEncoder(directory / "AudioEncoder-fp16.mlmodelc");
  if (!reuse) std::ofstream(marker).put('\n');
  std::printf("models written in %.1f s: backbone %.1f M parameters per function set, head %.1f M, encoder %.1f M per function\n",
              seconds(Clock::now() - start), stageParameters / 1e6, headParameters / 1e6, encoderParameters / 1e6);

  // Rows above the real vocabulary read zeros: a sparse table of the head's width.
  const auto tableFile = sonarelle::testing::writeSparseEmbeddingTable(directory / "embed_tokens.f16.bin", kVocab, {1, 2, 3});
  const sonarelle::LFM3AudioEmbeddingTable table{kVocab, kHidden,
                                                  platform::Data::contentsOf(tableFile, platform::Data::ReadingOptions::alwaysMapped)};

  // --- Backbone: decoding ---
  {
    Backbone b = makeBackbone(directory, table, threads);
    std::printf("backbone built (decode function and head loaded): VmRSS %.1f MB\n",
                benchmark_support::statusKilobytes("VmRSS:") / 1024.0);
    b.backbone->feed(sonarelle::LFM3AudioRows::tokens({1}), sonarelle::LFM3AudioWant::token({}));  // prefill_16, padded
    std::printf("after the first feed (16-row function loaded): VmRSS %.1f MB\n",
                benchmark_support::statusKilobytes("VmRSS:") / 1024.0);
    std::vector<double> walls, stages, heads;
    std::int32_t token = 1;
    for (int i = 0; i < tokens + 2; ++i) {
      const long long stage0 = b.stageNanoseconds(), head0 = b.head->own();
      const auto t0 = Clock::now();
      token = b.backbone->feed(sonarelle::LFM3AudioRows::tokens({token % 3 + 1}), sonarelle::LFM3AudioWant::token({})).token;
      const double wall = seconds(Clock::now() - t0);
      if (i < 2) continue;  // the first calls of a function pack its weights
      walls.push_back(wall);
      stages.push_back((b.stageNanoseconds() - stage0) / 1e9);
      heads.push_back((b.head->own() - head0) / 1e9);
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    double wall = 0, stage = 0, head = 0;
    for (std::size_t i = 0; i < walls.size(); ++i) wall += walls[i], stage += stages[i], head += heads[i];
    std::printf("\nbackbone, one decoded token (%d tokens from slot 17, span 512 function, %d threads):\n", tokens, threads);
    std::printf("  median %.2f ms per token: stage calls %.2f ms, head call %.2f ms, own work %.3f ms (%.2f %% of the token)\n",
                median(walls) * 1e3, median(stages) * 1e3, median(heads) * 1e3, (wall - stage - head) / walls.size() * 1e3,
                100.0 * (wall - stage - head) / wall);
  }

  // --- Backbone: a 400-row prefill ---
  {
    Backbone b = makeBackbone(directory, table, threads);
    std::vector<std::int32_t> prompt(400);
    for (int i = 0; i < 400; ++i) prompt[static_cast<std::size_t>(i)] = i % 3 + 1;
    b.backbone->feed(sonarelle::LFM3AudioRows::tokens(prompt), sonarelle::LFM3AudioWant::token({}));  // loads and packs
    b.backbone->reset();
    const long long inside0 = b.stageNanoseconds() + b.head->own();
    const auto t0 = Clock::now();
    b.backbone->feed(sonarelle::LFM3AudioRows::tokens(prompt), sonarelle::LFM3AudioWant::token({}));
    const double wall = seconds(Clock::now() - t0);
    const double inside = (b.stageNanoseconds() + b.head->own() - inside0) / 1e9;
    std::printf("\nbackbone, 400-row prefill (16 padded + 6 × 64 rows, then the head): %.0f rows per second\n", 400 / wall);
    printShare("feed", wall, inside);
  }

  // --- Encoder ---
  {
    std::map<int, std::shared_ptr<platform::MLModel>> functions;
    std::vector<std::shared_ptr<TimedModel>> timed;
    for (int t : {12, 96, 375}) {
      timed.push_back(std::make_shared<TimedModel>(load(directory / "AudioEncoder-fp16.mlmodelc", join("n", std::to_string(t)), threads)));
      functions[t] = timed.back();
    }
    sonarelle::LFM3AudioCoreMLEncoder encoder(functions);
    sonarelle::LFM3AudioMelBuffer mel;
    mel.frames = 3000;  // 30 s
    mel.data.resize(128u * 3000);
    std::mt19937 engine(3);
    std::normal_distribution<float> noise(-1.0f, 0.5f);
    for (float& value : mel.data) value = noise(engine);
    const auto inside = [&] {
      long long sum = 0;
      for (const auto& model : timed) sum += model->own();
      return sum / 1e9;
    };
    encoder.encode(mel);  // packs the weights
    double inside0 = inside();
    auto t0 = Clock::now();
    const auto rows = encoder.encode(mel);
    double wall = seconds(Clock::now() - t0);
    std::printf("\nencoder, 30 s of mel frames (%zu rows):\n", rows.size() / 2048);
    printShare("offline through n375", wall, inside() - inside0);

    for (int pass = 0; pass < 2; ++pass) {
      encoder.resetState();
      sonarelle::LFM3AudioEncoderPlanner planner(12, 31, 32);
      std::vector<std::uint16_t> live;
      inside0 = inside();
      t0 = Clock::now();
      for (int start = 0; start < mel.frames; start += 10) {  // 100 ms pieces
        const auto piece = mel.columns(start, std::min(mel.frames, start + 10));
        encoder.run(planner.push(piece, start + 10 >= mel.frames), 12, live);
      }
      wall = seconds(Clock::now() - t0);
      if (pass == 1) printShare("live through n12, 100 ms pieces", wall, inside() - inside0);
    }
  }

  // --- Backbone: memory over many positions ---
  {
    Backbone b = makeBackbone(directory, table, threads);
    std::int32_t token = 1;
    // The 4,096-span decode function loads at slot 512; from then on memory should stay flat.
    std::printf("\nresident memory while decoding to %d positions:\n", positions);
    const auto decodeStart = Clock::now();
    for (int slot = b.backbone->slot(), next = 250; slot < positions; slot = b.backbone->slot()) {
      token = b.backbone->feed(sonarelle::LFM3AudioRows::tokens({token % 3 + 1}), sonarelle::LFM3AudioWant::token({})).token;
      if (slot + 1 >= next || slot + 1 == positions) {
        std::printf("  slot %5d: VmRSS %7.1f MB  (%.1f s)\n", slot + 1, benchmark_support::statusKilobytes("VmRSS:") / 1024.0,
                    seconds(Clock::now() - decodeStart));
        next += 250;
      }
    }
  }

  std::printf("\npeak resident memory %.1f MB\n", benchmark_support::statusKilobytes("VmHWM:") / 1024.0);
  return 0;
}
