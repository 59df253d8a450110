// sortformer-bench: measures the streaming Sortformer diarizer on long synthetic recordings of
// four voices taking turns (computed piece by piece, so the audio itself takes no memory in the
// streaming runs).
//
//   sortformer-bench <work directory> --mode stream|complete --model fixture|realistic
//                    --preset fast|high --minutes M
//   sortformer-bench <work directory> --mode compression --preset fast|high
//
// stream     feeds 0.5 s pieces and finalizes; complete diarizes the whole recording at once.
//            Both print the real-time factor, the time inside predictions (through a timing
//            wrapper around the model), the time outside them (mel, update, compression,
//            timeline) as a share of the model time, and the peak resident memory; complete also
//            the size of the input samples and of their mel matrix.
// compression  times the speaker-cache update in a geometry that compresses the cache on every
//            chunk against a plain full-sort reference of the same compression, after checking
//            that both keep the same cache.
//
// Models: "fixture" (the tests' deterministic model) or "realistic" (written with the model
// builder at realistic size: a pre-encoder of three 3×3 stride-2 convolutions of 256 channels
// over the 128 bands and a linear map to 512, about 3.3 M parameters; six pre-norm transformer
// layers of 512 with 8 heads and feed-forward 2048, about 19 M, over the concatenated cache,
// FIFO and chunk; a sigmoid head of 4 that predicts every row).
//
// Run one configuration per process: the peak is the process's high-water mark.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/SortformerDiarizer.h"
#include "Diarizer/Sortformer/SortformerStateUpdater.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "SortformerBenchSupport.h"
#include "SortformerFixtureModel.h"

namespace fs = std::filesystem;
using namespace platform::mil;
using Arg = ModelFunctionBuilder::Argument;
using Clock = sortformer_bench::Clock;
using sonarelle::SortformerConfig;
using sortformer_bench::kSampleRate;
using sortformer_bench::Net;
using sortformer_bench::seconds;
using sortformer_bench::TimingModel;
using sortformer_bench::turns;

namespace {

// Returns the number after `field`, or -1 when the file cannot be read or has no such line. The
// name must include its colon: from "VmHWM:   5120 kB" atol skips the blanks, reads 5120 and stops
// at the unit.
long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// The realistic streaming model for `config`'s geometry; returns its parameter count.
long writeRealisticModel(const fs::path& path, const SortformerConfig& config) {
  const int melFrames = config.chunkMelFrames();
  // The reshape in preEncoder expects exactly this many rows, while its padded convolutions round
  // up, so the chunk must be a multiple of 8: 48 gives 24, 12, 6, but 100 would give 50, 25, 13
  // where the reshape expects 12.
  const int chunkFrames = melFrames / 8;
  const int tokens = config.spkcacheLen + config.fifoLen + chunkFrames;
  ModelBuilder builder;
  Net n{builder.function()};
  auto& f = n.f;
  auto chunk = f.input("chunk", DataType::fp32, {1, melFrames, 128});
  auto chunkLengths = f.input("chunk_lengths", DataType::int32, {1});
  auto spkcache = f.input("spkcache", DataType::fp32, {1, config.spkcacheLen, 512});
  f.input("spkcache_lengths", DataType::int32, {1});
  auto fifo = f.input("fifo", DataType::fp32, {1, config.fifoLen, 512});
  f.input("fifo_lengths", DataType::int32, {1});

  auto embeddings = n.preEncoder(chunk, melFrames);
  // The counter grows as weights are created, so it has to be read before encoderAndHead adds its
  // own.
  const long preEncoder = n.parameters;

  auto x = f.op("concat", {{"values", std::vector<BuilderValue>{spkcache, fifo, embeddings}},
                      {"axis", f.scalar(1)},
                      {"interleave", f.boolean(false)}});
  auto predictions = n.encoderAndHead(x, tokens);
  // Rounds the valid mel length up to whole embedding rows: 41 mel frames give (41 + 7) / 8 = 6,
  // as do 48.
  auto lengths = f.op("floor_div", {{"x", f.op("add", {{"x", chunkLengths}, {"y", f.scalar(7)}})},
                                    {"y", f.scalar(8)}});
  f.output(predictions, "speaker_preds_out");
  f.output(lengths, "chunk_pre_encoder_lengths_out");
  f.output(embeddings, "chunk_pre_encoder_embs_out");
  builder.write(path.string());
  std::printf("realistic model: %.2f M parameters (pre-encoder %.2f M, encoder and head %.2f M)\n",
              static_cast<double>(n.parameters) / 1e6, static_cast<double>(preEncoder) / 1e6,
              static_cast<double>(n.parameters - preEncoder) / 1e6);
  return n.parameters;
}

// Takes the wall time around the diarizer's calls, subtracts the wrapper's total to get the time
// outside the model, and reads the memory mark before and after. Any mode other than "stream"
// takes the complete branch.
int runDiarizer(const fs::path& work, const std::string& mode, const std::string& model,
                const SortformerConfig& config, double minutes) {
  const fs::path path =
      work / (model + "-" + std::to_string(config.chunkMelFrames()) + ".mlmodelc");
  if (model == "realistic") {
    // A realistic model already in the work directory is reused, and its name carries only the
    // chunk's mel frames. After a change to Net or to the cache sizes the folder must be deleted,
    // or the old network is measured.
    if (!fs::exists(path / "model.mil")) writeRealisticModel(path, config);
  } else {
    sonarelle::testing::writeSortformerFixtureModel(path, config);
  }
  platform::MLModelConfiguration cpu;
  cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
  auto timing = std::make_shared<TimingModel>(platform::MLModel::load(path, cpu));
  sonarelle::SortformerDiarizer diarizer(config);
  diarizer.initialize(sonarelle::SortformerModels(config, timing, 0));

  const auto total = static_cast<std::int64_t>(minutes * 60 * kSampleRate);
  // The mark never falls, so this already includes the peak of writing and loading the model; only
  // a run that climbs above it changes the final figure.
  const long baseline = statusKilobytes("VmHWM:");
  double audioSeconds = 0;
  Clock::duration elapsed{};
  Clock::duration generating{};
  double inputMB = 0;
  double melMB = 0;
  if (mode == "stream") {
    constexpr std::size_t piece = kSampleRate / 2;
    for (std::int64_t at = 0; at < total; at += piece) {
      const auto made = Clock::now();
      const std::vector<float> samples =
          turns(at, static_cast<std::size_t>(std::min<std::int64_t>(piece, total - at)));
      // The clock starts after the piece has been synthesized, which keeps the cost of making
      // audio out of the real-time factor.
      const auto start = Clock::now();
      generating += start - made;
      diarizer.process(samples, std::nullopt);
      elapsed += Clock::now() - start;
    }
    const auto start = Clock::now();
    diarizer.finalizeSession();
    elapsed += Clock::now() - start;
  } else {
    const std::vector<float> samples = turns(0, static_cast<std::size_t>(total));
    inputMB = static_cast<double>(samples.size()) * 4 / 1e6;
    // Computed, not measured: ten minutes are 9,600,000 samples, hence 60,001 frames of 128
    // four-byte values, 30.7 MB beside 38.4 MB of input.
    melMB = static_cast<double>((samples.size() + 112) / 160 + 1) * 128 * 4 / 1e6;
    const auto start = Clock::now();
    diarizer.processComplete(samples, std::nullopt, std::nullopt, true, {});
    elapsed = Clock::now() - start;
  }
  audioSeconds = static_cast<double>(total) / kSampleRate;
  const double wall = seconds(elapsed);
  const double inside = timing->modelSeconds();
  const auto timeline = diarizer.timeline();
  std::size_t segments = 0;
  for (const auto& [slot, speaker] : timeline->speakers())
    segments += speaker->finalizedSegments().size();
  std::printf("%s %s %s %.0f min: %d chunks, %lld frames, %zu segments\n", mode.c_str(),
              model.c_str(), config.chunkLen == 6 ? "fast" : "high-context", minutes,
              timing->calls(), static_cast<long long>(timeline->numFinalizedFrames()), segments);
  // 6 s for 600 s of audio is a real-time factor of 0.01. The outside share is relative to model
  // time, not wall time: 5.5 s of wall time with 5 s inside prints 10 %.
  std::printf(
      "  wall %.3f s, RTF %.5f; model %.3f s; outside the model %.3f s = %.2f %% of model time\n",
      wall, wall / audioSeconds, inside, wall - inside, 100 * (wall - inside) / inside);
  std::printf("  peak RSS %.1f MB (%.1f MB before the run)",
              static_cast<double>(statusKilobytes("VmHWM:")) / 1024,
              static_cast<double>(baseline) / 1024);
  if (mode == "complete") std::printf("; input %.1f MB, its mel matrix %.1f MB", inputMB, melMB);
  std::printf("\n");
  return 0;
}

// The reference compression: the same scores as the updater's, every choice by a full stable
// sort of all candidates.
struct Reference {
  std::vector<float> cache;
  std::vector<float> preds;
};

// Scores every frame for every speaker, bars unusable pairs with -inf, boosts each speaker's best,
// then keeps the M highest. `cache` and `preds` must hold the same number of rows, the old cache
// first and the newly moved frames after it.
Reference referenceCompress(const SortformerConfig& c, const std::vector<float>& cache,
                            const std::vector<float>& preds, const std::vector<float>& silence) {
  constexpr int N = 4, D = 512;
  const int T = static_cast<int>(preds.size() / N);
  const int M = c.spkcacheLen, g = c.spkcacheSilFramesPerSpk;
  // The integer division gives each speaker an equal share of the cache, less its g silence rows.
  // With M = 188 and g = 3 that is 47 - 3 = 44, and a rate of 0.75 then makes 33.
  const float P = static_cast<float>(M / N - g);
  const int strong = static_cast<int>(c.strongBoostRate * P),
            weak = static_cast<int>(c.weakBoostRate * P);
  const int minPos = static_cast<int>(c.minPosScoresRate * P);
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> s(preds.size());
  for (int t = 0; t < T; ++t) {
    float sum = 0;
    float b[N];
    for (int k = 0; k < N; ++k) {
      b[k] = std::log1p(-std::clamp(preds[t * N + k], 0.0f, 1.0f - c.predScoreThreshold));
      sum += b[k];
    }
    for (int k = 0; k < N; ++k) {
      // Clamps aside, this is log p of the speaker plus log(1 - p) of the other three plus log 2,
      // so overlap lowers it. A lone speaker at 0.9 scores about 0.59; a second voice at 0.5
      // brings that to -0.11.
      s[t * N + k] = std::log(std::clamp(preds[t * N + k], c.predScoreThreshold,
                                         std::numeric_limits<float>::max())) -
                     b[k] + 0.6931472f + sum;
    }
  }
  int positive[N] = {};
  // Counted in a pass of its own, because the next loop needs each speaker's full total before it
  // bars a frame.
  for (int i = 0; i < T * N; ++i) positive[i % N] += preds[i] > 0.5f && s[i] > 0;
  for (int i = 0; i < T * N; ++i) {
    // Values up to 0.5 are barred outright. Scores of zero or less are barred only for a speaker
    // with at least minPos positive ones, so a speaker with little clear speech keeps some
    // candidates.
    if (preds[i] <= 0.5f || (s[i] <= 0 && positive[i % N] >= minPos)) s[i] = -inf;
  }
  // Rows from M on are the frames just moved in; a barred -inf stays -inf under the boost.
  for (int i = M * N; i < T * N; ++i) s[i] += c.scoresBoostLatest;
  // The weak pass ranks the scores already raised by the strong one, so the top frames collect
  // both, 1.39 + 0.69. With 33 strong and 66 weak, the next 33 get 0.69 alone.
  for (auto [k, scale] : {std::pair{strong, 2.0f}, std::pair{weak, 1.0f}}) {
    if (k < 1) continue;
    for (int speaker = 0; speaker < N; ++speaker) {
      std::vector<int> frames;
      for (int t = 0; t < T; ++t) {
        if (s[t * N + speaker] != -inf) frames.push_back(t);
      }
      std::stable_sort(frames.begin(), frames.end(),
                       [&](int a, int b) { return s[a * N + speaker] > s[b * N + speaker]; });
      for (int i = 0; i < std::min<int>(k, static_cast<int>(frames.size())); ++i)
        s[frames[i] * N + speaker] += -scale * std::log(0.5f);
    }
  }
  // These g extra rows outscore every real frame, which reserves g silence slots per speaker.
  s.insert(s.end(), static_cast<std::size_t>(g * N), inf);
  const int frames = T + g;
  std::vector<int> candidates(static_cast<std::size_t>(frames * N));
  std::iota(candidates.begin(), candidates.end(), 0);
  // Candidates are numbered speaker by speaker, not row by row as `s` is: with 10 frames, 23 means
  // speaker 2, frame 3.
  const auto value = [&](int f) { return s[(f % frames) * N + f / frames]; };
  // Ties go to the lower speaker, then to the earlier frame; the updater has to choose alike for
  // the caches to match.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](int a, int b) { return value(a) > value(b); });
  std::vector<int> kept;
  for (int j = 0; j < std::min(M, frames * N); ++j) {
    if (value(candidates[j]) != -inf) kept.push_back(candidates[j]);
  }
  // Index order groups the kept frames by speaker and then by time, with the silence rows closing
  // each group because their frame numbers are the highest.
  std::sort(kept.begin(), kept.end());
  Reference result{std::vector<float>(static_cast<std::size_t>(M) * D),
                   std::vector<float>(static_cast<std::size_t>(M) * N, 0.0f)};
  for (int j = 0; j < M; ++j) {
    const int frame = j < static_cast<int>(kept.size()) ? kept[j] % frames : -1;
    // Reserved silence rows and slots left over when fewer than M candidates survive both take the
    // silence embedding, and their predictions stay 0. A frame kept for two speakers is copied
    // twice.
    if (frame < 0 || frame >= frames - g) {
      std::copy(silence.begin(), silence.end(), result.cache.begin() + j * D);
      continue;
    }
    std::copy(cache.begin() + frame * D, cache.begin() + (frame + 1) * D,
              result.cache.begin() + j * D);
    std::copy(preds.begin() + frame * N, preds.begin() + (frame + 1) * N,
              result.preds.begin() + j * N);
  }
  return result;
}

// Checks eight updates of a full random cache against the reference, returns 1 at the first
// difference, and only then times 2000 rounds of both, continuing from the state the checks left.
int runCompression(const std::string& preset) {
  // Every chunk moves a period of frames into a full cache: the cache is compressed each time.
  const SortformerConfig base =
      preset == "high" ? SortformerConfig::highContextV2() : SortformerConfig::fastV2();
  const SortformerConfig config(std::nullopt, base.precision, base.spkcacheUpdatePeriod, 0, 0, 0,
                                base.spkcacheLen, base.spkcacheUpdatePeriod);
  const sonarelle::SortformerStateUpdater updater(config);
  constexpr int N = 4, D = 512;
  const int M = config.spkcacheLen, C = config.chunkLen;
  std::mt19937 engine(5);
  std::uniform_real_distribution<float> unit(0, 1);
  // About one draw in five is silence, with all four values low; otherwise one speaker gets 0.6 or
  // more, so at most one value passes the 0.5 test.
  const auto frameProbabilities = [&] {
    std::vector<float> p(N);
    const int speaker = static_cast<int>(unit(engine) * 5);  // 4: silence
    for (int k = 0; k < N; ++k)
      p[k] = k == speaker ? 0.6f + 0.4f * unit(engine) : 0.3f * unit(engine);
    return p;
  };
  sonarelle::SortformerStreamingState state(config);
  for (int t = 0; t < M; ++t) {
    for (int i = 0; i < D; ++i) state.spkcache.push_back(unit(engine));
  }
  state.spkcacheLength = M;
  state.spkcachePreds.emplace();
  for (int t = 0; t < M; ++t) {
    const auto p = frameProbabilities();
    state.spkcachePreds->insert(state.spkcachePreds->end(), p.begin(), p.end());
  }
  std::vector<std::vector<float>> chunks(8), preds(8);
  for (int c = 0; c < 8; ++c) {
    for (int i = 0; i < C * D; ++i) chunks[c].push_back(unit(engine));
    // The M cache rows come first and the C chunk rows after them, which is why the reference
    // input below reads from M * N on.
    for (int t = 0; t < M + C; ++t) {
      const auto p = frameProbabilities();
      preds[c].insert(preds[c].end(), p.begin(), p.end());
    }
  }
  // Both keep the same cache.
  for (int c = 0; c < 8; ++c) {
    // Copied before the call, because the update replaces the cache inside `state`.
    std::vector<float> cache = state.spkcache;
    cache.insert(cache.end(), chunks[c].begin(), chunks[c].end());
    std::vector<float> cachePreds = *state.spkcachePreds;
    cachePreds.insert(cachePreds.end(), preds[c].begin() + M * N, preds[c].end());
    const std::vector<float> silence = state.meanSilenceEmbedding;
    updater.streamingUpdate(state, chunks[c], preds[c], 0, 0);
    // The silence embedding is read after the update, so the reference uses it as the update
    // leaves it.
    const Reference reference =
        referenceCompress(config, cache, cachePreds, state.meanSilenceEmbedding);
    // Floats are compared exactly, so a change to the updater's score arithmetic, even to the
    // order of its additions, can need the same change in referenceCompress.
    if (reference.cache != state.spkcache || reference.preds != *state.spkcachePreds) {
      std::fprintf(stderr, "the reference keeps another cache at chunk %d\n", c);
      return 1;
    }
  }
  constexpr int kRounds = 2000;
  std::vector<double> updates, references;
  for (int round = 0; round < kRounds; ++round) {
    const int c = round % 8;
    std::vector<float> cache = state.spkcache;
    cache.insert(cache.end(), chunks[c].begin(), chunks[c].end());
    std::vector<float> cachePreds = *state.spkcachePreds;
    cachePreds.insert(cachePreds.end(), preds[c].begin() + M * N, preds[c].end());
    auto start = Clock::now();
    // This covers the whole streaming update, while the reference timing covers compression alone;
    // the input copies fall outside both.
    updater.streamingUpdate(state, chunks[c], preds[c], 0, 0);
    updates.push_back(seconds(Clock::now() - start) * 1e6);
    start = Clock::now();
    const Reference reference =
        referenceCompress(config, cache, cachePreds, state.meanSilenceEmbedding);
    references.push_back(seconds(Clock::now() - start) * 1e6);
    if (reference.cache.empty()) return 1;
  }
  std::sort(updates.begin(), updates.end());
  std::sort(references.begin(), references.end());
  // Medians keep rounds disturbed by the scheduler from counting much; 2000 sorted values give
  // index 1000. A ratio above 1 means the updater is faster.
  const double update = updates[updates.size() / 2], reference = references[references.size() / 2];
  std::printf(
      "compression %s (%d cache frames + %d moved, %d candidates): update with compression median "
      "%.1f us, "
      "full-sort reference compression median %.1f us, ratio %.2f\n",
      preset == "high" ? "high-context" : "fast", M, C,
      (M + C + config.spkcacheSilFramesPerSpk) * N, update, reference, reference / update);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::cerr << "usage: sortformer-bench <work directory> --mode stream|complete|compression "
                 "[--model fixture|realistic] [--preset fast|high] [--minutes M]\n";
    return 64;
  }
  const fs::path work = argv[1];
  std::string mode = "stream", model = "fixture", preset = "fast";
  double minutes = 10;
  // Flags come in pairs: a last flag without a value is ignored, and so is an unknown pair. An
  // unknown model falls back to the fixture, an unknown preset to fast.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--mode")
      mode = value;
    else if (flag == "--model")
      model = value;
    else if (flag == "--preset")
      preset = value;
    else if (flag == "--minutes")
      minutes = std::atof(value.c_str());
  }
  fs::create_directories(work);
  sonarelle::AppLogger::setMirrorsToConsole(false);
  sonarelle::AppLogger::setMinimumLevel(sonarelle::AppLogger::Level::error);
  if (mode == "compression") return runCompression(preset);
  const SortformerConfig config =
      preset == "high" ? SortformerConfig::highContextV2() : SortformerConfig::fastV2();
  return runDiarizer(work, mode, model, config, minutes);
}
