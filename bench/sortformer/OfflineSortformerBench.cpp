// offline-sortformer-bench: measures the whole-file Sortformer diarizer on long synthetic
// recordings of four voices taking turns.
//
//   offline-sortformer-bench <work directory> --model fixture|realistic --minutes M
//
// Prints the real-time factor of processComplete, the time inside predictions (through a timing
// wrapper around the model), the time outside them (mel, transposition, stitching, merging,
// timeline) as a share of the model time, with the mel frames timed on their own, and the peak
// resident memory beside the size of the input samples and of their mel matrix, which the
// diarizer holds by design.
//
// Models: "fixture" (the tests' deterministic model) or "realistic" (written with the model
// builder at realistic size: the streaming benchmark's pre-encoder over one 3072-frame window,
// six transformer layers of 512 over its 384 frames and a sigmoid head of 4).
//
// Run one configuration per process: the peak is the process's high-water mark.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "BenchmarkNetworks.h"
#include "Diarizer/Sortformer/OfflineSortformerDiarizer.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "OfflineSortformerFixtureModel.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioMelSpectrogram.h"
#include "SortformerBenchSupport.h"

namespace fs = std::filesystem;
using namespace platform::mil;
using benchmark_support::statusKilobytes;
using sortformer_bench::Clock;
using sortformer_bench::kSampleRate;
using sortformer_bench::Net;
using sortformer_bench::seconds;
using sortformer_bench::TimingModel;

namespace {

double megabytes(long kilobytes) { return static_cast<double>(kilobytes) / 1024; }

void writeRealisticOfflineModel(const fs::path& path) {
  ModelBuilder builder;
  Net n{builder.function()};
  auto& f = n.f;
  auto mel = f.input("mel", DataType::fp32, {1, 128, 3072});
  f.input("mel_length", DataType::int32, {1});
  auto frameMajor = f.op("transpose", {{"x", mel}, {"perm", f.ints({0, 2, 1})}});
  auto embeddings = n.preEncoder(frameMajor, 3072);
  const long preEncoder = n.parameters;
  f.output(n.encoderAndHead(embeddings, 384), "speaker_preds");
  builder.write(path.string());
  std::printf("realistic offline model: %.2f M parameters (pre-encoder %.2f M, encoder and head "
              "%.2f M)\n",
              static_cast<double>(n.parameters) / 1e6, static_cast<double>(preEncoder) / 1e6,
              static_cast<double>(n.parameters - preEncoder) / 1e6);
}

int run(const fs::path& work, const std::string& model, double minutes) {
  const fs::path path = work / ("offline-" + model + ".mlmodelc");
  if (model == "realistic") {
    if (!fs::exists(path / "model.mil")) writeRealisticOfflineModel(path);
  } else {
    sonarelle::testing::writeOfflineSortformerFixtureModel(path);
  }
  platform::MLModelConfiguration cpu;
  cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
  auto timing = std::make_shared<TimingModel>(platform::MLModel::load(path, cpu));
  const sonarelle::OfflineSortformerConfig config = sonarelle::OfflineSortformerConfig::offlineV2_1();
  sonarelle::OfflineSortformerDiarizer diarizer(config);
  diarizer.initialize(sonarelle::OfflineSortformerModels(config, timing, 0));

  const auto total = static_cast<std::size_t>(minutes * 60 * kSampleRate);
  const long baseline = statusKilobytes("VmRSS:");
  const std::vector<float> samples = sortformer_bench::turns(0, total);
  const double inputMB = static_cast<double>(samples.size()) * 4 / 1048576;
  const double melMB = static_cast<double>((samples.size() + 112) / 160 + 1) * 128 * 4 / 1048576;
  // The mel frames alone, before the run: afterwards the model's idle workers would share the
  // processor with them. Their matrix is given back before the run.
  double melSeconds = 0;
  int melFrames = 0;
  {
    sonarelle::AudioMelSpectrogram front;
    const auto melStart = Clock::now();
    melFrames = front.computeFlatTransposedInBlocks(samples, config.windowMelFrames()).melLength;
    melSeconds = seconds(Clock::now() - melStart);
  }
  const long beforeRun = statusKilobytes("VmRSS:");

  const auto start = Clock::now();
  const auto timeline = diarizer.processComplete(samples, std::nullopt);
  const double wall = seconds(Clock::now() - start);
  const long peak = statusKilobytes("VmHWM:");

  std::size_t segments = 0;
  for (const auto& [slot, speaker] : timeline->speakers())
    segments += speaker->finalizedSegments().size();
  const double audioSeconds = static_cast<double>(total) / kSampleRate;
  const double inside = timing->modelSeconds();
  const double outside = wall - inside;
  std::printf("offline %s %.0f min: %d windows, %lld frames, %zu segments, %d mel frames\n",
              model.c_str(), minutes, timing->calls(),
              static_cast<long long>(timeline->numFrames()), segments, melFrames);
  std::printf("  wall %.3f s, RTF %.5f; model %.3f s (%.1f ms a window); outside the model "
              "%.3f s = %.2f %% of model time; the mel frames alone %.3f s\n",
              wall, wall / audioSeconds, inside, 1000 * inside / timing->calls(), outside,
              100 * outside / inside, melSeconds);
  std::printf("  peak RSS %.1f MB (%.1f MB resident before the audio, %.1f MB with it); "
              "input %.1f MB, its mel matrix %.1f MB; peak beyond the audio and its mel %.1f MB\n",
              megabytes(peak), megabytes(baseline), megabytes(beforeRun), inputMB, melMB,
              megabytes(peak) - megabytes(beforeRun) - melMB);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::cerr << "usage: offline-sortformer-bench <work directory> [--model fixture|realistic] "
                 "[--minutes M]\n";
    return 64;
  }
  const fs::path work = argv[1];
  std::string model = "fixture";
  double minutes = 10;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--model")
      model = value;
    else if (flag == "--minutes")
      minutes = std::atof(value.c_str());
  }
  fs::create_directories(work);
  sonarelle::AppLogger::setMirrorsToConsole(false);
  sonarelle::AppLogger::setMinimumLevel(sonarelle::AppLogger::Level::error);
  return run(work, model, minutes);
}
