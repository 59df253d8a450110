// Measures VBx refinement on 5,000 frames of 128-dimensional PLDA features drawn around twelve
// speakers, warm-started from labels with a tenth of the frames wrong: the community settings
// (stopping at their tolerance) and a full 20-iteration run, each timed over several runs.
//   VBxClusteringBench [frames] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "Diarizer/Offline/Clustering/VBxClustering.h"
#include "Shared/AppLogger.h"

namespace {

// Builds one synthetic clustering problem and times VBxClustering::refine on it under two
// configurations, printing a table row for each. A Fixture carries the three inputs: psi goes to
// the constructor of the refiner, the features and labels to each refine call. Both rows use the
// same fixture, and main changes the one config object between them, so the order of the two
// measurements matters.
constexpr size_t kDimension = 128;
constexpr size_t kSpeakers = 12;

struct Fixture {
  std::vector<std::vector<double>> features;
  std::vector<int> labels;
  std::vector<double> psi;
};

// All draws come from one generator with a fixed seed, so the same frame count gives the same data
// on every run of the program. The order of the draws is part of that: an extra draw would change
// all data after it.
Fixture makeFixture(size_t frames) {
  std::mt19937_64 generator(42);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> variance(0.5, 4.0);
  Fixture fixture;
  fixture.psi.resize(kDimension);
  for (double& value : fixture.psi) value = variance(generator);
  std::vector<std::vector<double>> means(kSpeakers, std::vector<double>(kDimension));
  for (auto& mean : means) {
    // The speaker means spread with a standard deviation of 1.5 per dimension, against 1 for the
    // noise added to each frame below.
    for (double& value : mean) value = 1.5 * normal(generator);
  }
  for (size_t t = 0; t < frames; ++t) {
    const size_t speaker = generator() % kSpeakers;
    std::vector<double> frame(kDimension);
    for (size_t d = 0; d < kDimension; ++d) frame[d] = means[speaker][d] + normal(generator);
    fixture.features.push_back(std::move(frame));
    // A wrong label is drawn from all twelve speakers and may hit the right one, so about 10% ×
    // 11/12, or 9.2%, of the labels really differ.
    const bool wrong = generator() % 10 == 0;
    fixture.labels.push_back(static_cast<int>(wrong ? generator() % kSpeakers : speaker));
  }
  return fixture;
}

void measure(const char* name, const sonarelle::OfflineDiarizerConfig& config,
             const Fixture& fixture, int runs) {
  // Built once outside the timed loop, so the figures cover refine() alone.
  const sonarelle::VBxClustering vbx(config, fixture.psi);
  std::vector<double> seconds;
  size_t iterations = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const sonarelle::VBxOutput output = vbx.refine(fixture.features, fixture.labels);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The output holds one ELBO per iteration. Each run gets the same input, so the count of the
    // last run stands for all.
    iterations = output.elbos.size();
  }
  std::sort(seconds.begin(), seconds.end());
  // Seven runs give index 3, the exact middle.
  const double median = seconds[seconds.size() / 2];
  // The divisor is at least 1, so a run without iterations does not divide by zero. A median of 50
  // ms over 20 iterations prints 2.500 ms per iteration.
  std::printf("%-22s %10zu %12.2f %14.3f\n", name, iterations, median * 1e3,
              median * 1e3 / static_cast<double>(std::max<size_t>(iterations, 1)));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  const size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  // Set before the first refine() call, so that messages below warning level do not break up the
  // table.
  sonarelle::AppLogger::setMinimumLevel(sonarelle::AppLogger::Level::warning);
  const Fixture fixture = makeFixture(frames);
  std::printf("%zu frames x %zu dimensions, %zu warm-start clusters, median of %d runs\n",
              frames, kDimension, kSpeakers, runs);
  std::printf("%-22s %10s %12s %14s\n", "setting", "iterations", "ms per run", "ms per iter");
  sonarelle::OfflineDiarizerConfig config = sonarelle::OfflineDiarizerConfig::default_();
  measure("community (1e-4)", config, fixture, runs);
  config.vbx.convergenceTolerance = 0;  // never converges: all 20 iterations
  measure("20 iterations", config, fixture, runs);
  return 0;
}
