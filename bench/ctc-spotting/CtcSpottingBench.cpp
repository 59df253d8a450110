// ctc-spotting-bench: the CTC keyword spotter on a builder-made model pair of realistic size.
//
//   the pair of CtcBenchModels.h: a DFT-and-mel front end and a transformer encoder with a
//   1,025-class CTC head ("large": about 50 M parameters; "small").
//
//   ctc-spotting-bench <work directory> [--size large|small] [--minutes M,…] [--threads T]
//
// For each length (in a child process of its own, so the peak is that run's) it prints the
// real-time factor, the share of time outside the model predictions (input arrays, strided reads,
// log-softmax, trimming, merging, the search over 100 terms) against the model time, and the peak
// resident memory beyond the returned matrix. Then terminalStates against a full T × S table
// reference on the same matrix: equal results and the speed ratio; and the search of all terms
// together, as the spotter runs it.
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
#include "CtcBenchModels.h"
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

using namespace ctc_bench;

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
  // The spotter's own search: every term over the same blocks of frames.
  std::vector<sonarelle::CtcDPAlgorithm::Keyword> keywords;
  for (const auto& term : terms.terms) keywords.push_back({&*term.ctcTokenIds(), -12.0f});
  const auto t0 = Clock::now();
  const auto hits = sonarelle::CtcDPAlgorithm::ctcWordSpotEach(rows, keywords, true, kBlank);
  const double together = secondsSince(t0);
  std::printf("         ctcWordSpotEach over %zu terms: %.3f s (%.1f µs a frame)\n", hits.size(), together,
              1e6 * together / static_cast<double>(rows.size()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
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
  const Size size = sizeNamed(sizeName);
  const fs::path folder = work / ("ctc-" + sizeName);
  fs::create_directories(folder);
  writeMel(folder / "MelSpectrogram.mlmodelc");
  const long parameters = writeEncoder(folder / "AudioEncoder.mlmodelc", size);
  writeVocabulary(folder);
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
