// tdt-long-transcription-bench: long recordings through AsrManager.transcribe(url), disk-backed,
// each figure a ratio against another run of the same process.
//
//   tdt-long-transcription-bench speed <work directory> [--minutes M] [--threads T]
//       Writes the realistic v3 set of TdtBenchFrontEnd.h and TdtBenchNetworks.h (log-mel
//       preprocessor, Conformer-style encoder with its 5 s function as a ladder, prediction and
//       joint networks, the blank calibrated on the speech) and an M-minute (default 3) 16 kHz
//       16-bit WAV of espeak-ng sentences with pauses of 0.3 to 1.5 s, repeated to length. Then
//       transcribes it with a pool of 4 and of 1 (the parallel speed-up); at pool 1 with a timing
//       wrapper around every model, which splits the run into predictions and everything else
//       (planning, reads, merging, collapse, repair bookkeeping, post-processing); at pool 1
//       with seamGapRepair off (what the repair costs, with the passes it ran and the gaps it
//       filled); and with dual-decode arbitration at pool 1 against the parallel path at pool 1.
//       Four transcriptions, three of them at pool 1, at 2 threads a model: the default takes
//       about 4 minutes on 8 cores, `--minutes 60` (what `run-long` runs) over an hour.
//   tdt-long-transcription-bench memory <work directory> --minutes M
//       Writes an M-minute plan-coded recording (a token every four frames) as a float WAV and
//       transcribes it once on the plan-coded test set at pool 4 with the repair on, then prints
//       the process's resident high-water mark (VmHWM, which counts the pages of the mapped
//       recording it touched) and the peak anonymous memory. `run-long` runs it at 10, 60 and
//       120 minutes, each in a process of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchStatistics.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "BenchmarkNetworks.h"
#include "EspeakSpeech.h"
#include "Foundation/URL.h"
#include "Logging/LogCapture.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/AppLogger.h"
#include "Shared/MLModelOperations.h"
#include "TdtBenchFrontEnd.h"
#include "TdtBenchNetworks.h"
#include "TdtFixtureModels.h"
#include "TdtPlan.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonarelle::ASRConfig;
using sonarelle::AsrManager;
using sonarelle::AsrModels;
using sonarelle::AsrModelVersion;

namespace {

constexpr int kRate = 16000;

using benchmark_support::secondsSince;
// A mono 16 kHz WAV: 16-bit PCM (which the recogniser maps in place) or 32-bit float (which it
// converts into a temporary file first).
void writeWav(const fs::path& path, const std::vector<float>& samples, bool float32) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint16_t width = float32 ? 4 : 2;
  const auto bytes = static_cast<std::uint32_t>(samples.size() * width);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16); u16(float32 ? 3 : 1); u16(1); u32(kRate); u32(kRate * width); u16(width); u16(8 * width);
  out.write("data", 4);
  u32(bytes);
  if (float32) {
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
    return;
  }
  for (float s : samples) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
}

using benchmark_support::speechOfLength;

struct TimedSet {
  std::shared_ptr<tdtbench::TimedModel> preprocessor, encoder, ladder, decoder, joint;
  double predictionSeconds() const {
    return preprocessor->seconds + encoder->seconds + ladder->seconds + decoder->seconds + joint->seconds;
  }
  void reset() {
    for (const auto* model : {&preprocessor, &encoder, &ladder, &decoder, &joint}) (*model)->reset();
  }
};

struct Run {
  double seconds = 0;
  int tokens = 0;
  int filledGaps = 0;
  std::string text;
};

Run transcribe(const AsrModels& models, const ASRConfig& config, const platform::URL& url) {
  platform::LogCapture log;
  const auto manager = AsrManager::make(config, models);
  sonarelle::TdtDecoderState state = sonarelle::TdtDecoderState::make(2);
  const auto start = Clock::now();
  const sonarelle::ASRResult result = manager->transcribe(url, state);
  Run run{secondsSince(start), result.tokenTimings ? static_cast<int>(result.tokenTimings->size()) : 0, 0,
          result.text};
  for (const auto& record : log.records()) {
    run.filledGaps += record.message.rfind("Seam-gap repair: recovered", 0) == 0;
  }
  return run;
}

ASRConfig configOf(int pool, bool repair, bool dual = false) {
  return ASRConfig(kRate, sonarelle::TdtConfig::default_(), 1024, pool, true, 480000, std::nullopt,
                   dual, repair);
}

int speed(const fs::path& work, double minutes, int threads) {
  fs::create_directories(work);
  // The set.
  tdtbench::writeEncoder(work / "Encoder.mlmodelc", work);
  tdtbench::writePreprocessor(work / "Preprocessor.mlmodelc");
  tdtbench::Weights weights = tdtbench::randomWeights();
  writePredictionNetwork(work / "Decoder.mlmodelc", weights);
  const std::vector<float> speech = tdtbench::speech(work);
  const auto preprocessor = tdtbench::loadOnCpu(work / "Preprocessor.mlmodelc", threads);
  const auto encoder = tdtbench::loadOnCpu(work / "Encoder.mlmodelc", threads, std::string("main"));
  {
    std::vector<float> window(speech.begin(), speech.begin() + std::min<std::size_t>(speech.size(), tdtbench::kWindowSamples));
    window.resize(tdtbench::kWindowSamples, 0.0f);
    auto signal = MLMultiArray::make({1, tdtbench::kWindowSamples}, MLMultiArrayDataType::float32);
    std::copy(window.begin(), window.end(), static_cast<float*>(signal->dataPointer()));
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    (*length)[0] = tdtbench::kWindowSamples;
    const auto mel = preprocessor->prediction(platform::MLDictionaryFeatureProvider(
        {{"audio_signal", MLFeatureValue(signal)}, {"audio_length", MLFeatureValue(length)}}));
    tdtbench::calibrateBlankBias(weights, {sonarelle::multiArrayFeature(*encoder->prediction(*mel), "encoder")});
  }
  writeJoint(work / "JointDecisionv3.mlmodelc", weights);
  const auto fiveSeconds = tdtbench::loadOnCpu(work / "Encoder.mlmodelc", threads, std::string("enc_5000ms"));
  const auto decoder = tdtbench::loadOnCpu(work / "Decoder.mlmodelc", threads);
  const auto joint = tdtbench::loadOnCpu(work / "JointDecisionv3.mlmodelc", threads);

  const fs::path wav = work / "long.wav";
  writeWav(wav, speechOfLength(speech, minutes), false);
  const platform::URL url = platform::URL::fileURL(wav);

  AsrModels plain{.encoder = encoder, .preprocessor = preprocessor, .decoder = decoder, .joint = joint,
                  .ctcHead = nullptr, .encoderLadder = {{5.0, 501, fiveSeconds}}, .configuration = {},
                  .vocabulary = {}, .version = AsrModelVersion::v3};
  for (int id = 0; id < tdtbench::kBlank; ++id) plain.vocabulary[id] = "\u2581w" + std::to_string(id);
  TimedSet timed{std::make_shared<tdtbench::TimedModel>(preprocessor), std::make_shared<tdtbench::TimedModel>(encoder),
                 std::make_shared<tdtbench::TimedModel>(fiveSeconds), std::make_shared<tdtbench::TimedModel>(decoder),
                 std::make_shared<tdtbench::TimedModel>(joint)};
  AsrModels timedModels = plain;
  timedModels.preprocessor = timed.preprocessor;
  timedModels.encoder = timed.encoder;
  timedModels.encoderLadder = {{5.0, 501, timed.ladder}};
  timedModels.decoder = timed.decoder;
  timedModels.joint = timed.joint;

  const double audioSeconds = minutes * 60;
  std::printf("%.0f min of espeak-ng speech, runtime threads %d per model, load %s\n", minutes, threads,
              [] { std::ifstream l("/proc/loadavg"); std::string a; std::getline(l, a); return a; }().c_str());

  const Run pool4 = transcribe(plain, configOf(4, true), url);
  std::printf("pool 4, repair on : %8.1f s  RTF %.4f  tokens %d  gaps filled %d\n", pool4.seconds,
              pool4.seconds / audioSeconds, pool4.tokens, pool4.filledGaps);

  timed.reset();
  const Run pool1 = transcribe(timedModels, configOf(1, true), url);
  const double predictions = timed.predictionSeconds();
  const int passesWithRepair = timed.preprocessor->calls;
  std::printf("pool 1, repair on : %8.1f s  RTF %.4f  tokens %d  gaps filled %d  passes %d\n", pool1.seconds,
              pool1.seconds / audioSeconds, pool1.tokens, pool1.filledGaps, passesWithRepair);
  std::printf("  predictions %.1f s (preprocessor %.1f, encoder %.1f, 5 s encoder %.1f, decoder %.1f in %d, "
              "joint %.1f in %d); outside them %.2f s = %.2f %% of prediction time\n",
              predictions, timed.preprocessor->seconds, timed.encoder->seconds, timed.ladder->seconds,
              timed.decoder->seconds, timed.decoder->calls, timed.joint->seconds, timed.joint->calls,
              pool1.seconds - predictions,
              100 * (pool1.seconds - predictions) / predictions);

  timed.reset();
  const Run noRepair = transcribe(timedModels, configOf(1, false), url);
  const int windows = timed.preprocessor->calls;
  std::printf("pool 1, repair off: %8.1f s  RTF %.4f  tokens %d  passes %d (windows and their recovery), "
              "joint %.1f s in %d\n",
              noRepair.seconds, noRepair.seconds / audioSeconds, noRepair.tokens, windows,
              timed.joint->seconds, timed.joint->calls);

  timed.reset();
  const Run dual = transcribe(timedModels, configOf(1, false, true), url);
  std::printf("pool 1, dual decode: %7.1f s  RTF %.4f  tokens %d  passes %d\n", dual.seconds,
              dual.seconds / audioSeconds, dual.tokens, timed.preprocessor->calls);

  std::printf("ratios: pool 1 / pool 4 %.2fx; repair on / off %.2fx (%d re-decode passes, %d gaps filled); "
              "dual decode / parallel path at pool 1 (repair off) %.2fx; outside predictions %.2f %%\n",
              pool1.seconds / pool4.seconds, pool1.seconds / noRepair.seconds,
              passesWithRepair - windows, pool1.filledGaps, dual.seconds / noRepair.seconds,
              100 * (pool1.seconds - predictions) / predictions);
  return 0;
}

int memory(const fs::path& work, double minutes) {
  fs::create_directories(work);
  const int samples = static_cast<int>(minutes * 60 * kRate);
  const int frames = samples / 1280;
  sonarelle::testing::TokenPlan plan;
  for (int frame = 5, label = 0; frame + 6 < frames; frame += 4, ++label) {
    plan.push_back({frame, 1 + label % 900, 1, 0});
  }
  const fs::path wav = work / "plan.wav";
  writeWav(wav, sonarelle::testing::planAudio(plan, samples, 8192, sonarelle::testing::frameRange(frames - 3, frames)),
           true);
  const AsrModels models = sonarelle::testing::loadTdtModelSet(sonarelle::testing::writeTdtModelSet(work / "set"));

  const long anonymousBefore = benchmark_support::statusKilobytes("RssAnon:");
  const long residentBefore = benchmark_support::statusKilobytes("VmRSS:");
  std::atomic<bool> done{false};
  std::atomic<long> anonymousPeak{anonymousBefore};
  std::thread sampler([&] {
    while (!done) {
      anonymousPeak = std::max(anonymousPeak.load(), benchmark_support::statusKilobytes("RssAnon:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const Run run = transcribe(models, configOf(4, true), platform::URL::fileURL(wav));
  done = true;
  sampler.join();
  std::printf("%.0f min: %.1f s, tokens %d of %zu; before %.1f MB resident (%.1f MB anonymous); "
              "peak anonymous %.1f MB; VmHWM %.1f MB (the touched pages of the %.1f MB mapped file included)\n",
              minutes, run.seconds, run.tokens, plan.size(), residentBefore / 1024.0, anonymousBefore / 1024.0,
              anonymousPeak / 1024.0, benchmark_support::statusKilobytes("VmHWM:") / 1024.0,
              samples * 4.0 / 1048576.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 3) {
    std::cerr << "usage: tdt-long-transcription-bench speed|memory <work directory> [--minutes M] [--threads T]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path work = argv[2];
  double minutes = 3;
  int threads = 2;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--minutes") minutes = std::atof(argv[i + 1]);
    else if (flag == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  sonarelle::AppLogger::setMirrorsToConsole(false);
  if (mode == "speed") return speed(work, minutes, threads);
  if (mode == "memory") return memory(work, minutes);
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
