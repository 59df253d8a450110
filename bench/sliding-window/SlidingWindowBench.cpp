// sliding-window-bench: espeak-ng speech streamed in 20 ms buffers through the sliding-window
// recogniser over the realistic v3 set of the TDT benchmarks (TdtBenchFrontEnd.h,
// TdtBenchNetworks.h), as fast as the recogniser takes it. It reports each window's latency
// (from the start of its decode to its text update reaching a reader; median and 95th
// percentile), the real-time factor, the time outside model predictions against the time inside
// them, and the resident memory after 2 minutes of audio and at the end.
//
//   sliding-window-bench <work directory> [--minutes M] [--threads T]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchStatistics.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowDecoding.h"
#include "BenchmarkNetworks.h"
#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/AVAudioPCMBuffer.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/AppLogger.h"
#include "Shared/MLModelOperations.h"
#include "TdtBenchFrontEnd.h"
#include "TdtBenchNetworks.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

using benchmark_support::secondsSince;
using benchmark_support::percentile;

// Loads a model for the CPU with a cap on its threads. The encoder is asked for its function
// "main" by name; for the others the name is cleared again. The choice rests on the exact file
// name, so renaming Encoder.mlmodelc in main means changing it here too.
std::shared_ptr<platform::MLModel> load(const fs::path& path, int threads) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
  configuration.maximumThreads = threads;
  configuration.functionName = std::string("main");
  if (path.filename() != "Encoder.mlmodelc") configuration.functionName.reset();
  return platform::MLModel::load(path, configuration);
}

// The manager's decoding with the start of every window's decode noted.
class NotingDecoding : public sonarelle::AsrManagerWindowDecoding {
 public:
  using AsrManagerWindowDecoding::AsrManagerWindowDecoding;

  // Forwards its arguments unchanged to the base class and records when the call began and how
  // long it took. The n-th entry of `starts` is later paired with the n-th text update.
  sonarelle::AsrManager::ChunkTranscription transcribeChunk(
      const std::vector<float>& samples, sonarelle::TdtDecoderState& state,
      const std::vector<int>& previous, const std::optional<std::vector<int>>& frames, int offset,
      bool isLast, std::optional<sonarelle::Language> language, int floor) override {
    {
      // The lock covers only the append and is released before the decode. main reads `starts`
      // without it after finish() and cancel(), so no window may still be decoding by then.
      std::lock_guard lock(mutex);
      starts.push_back(Clock::now());
    }
    const auto began = Clock::now();
    auto result = AsrManagerWindowDecoding::transcribeChunk(samples, state, previous, frames, offset,
                                                            isLast, language, floor);
    // This span includes the model predictions made during the decode, which is why main subtracts
    // them to get the manager's own share.
    decodeSeconds += secondsSince(began);
    return result;
  }

  std::mutex mutex;
  std::vector<Clock::time_point> starts;
  double decodeSeconds = 0;  // written by the recognition task only
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::cerr << "usage: sliding-window-bench <work directory> [--minutes M] [--threads T]\n";
    return 2;
  }
  const fs::path work = argv[1];
  int minutes = 20;
  int threads = 4;
  // Options are read in pairs, so a last argument without a partner is not looked at.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--minutes") {
      // At least 3 minutes, so that the stream runs past the 2-minute memory reading. atoi gives 0
      // for text that is no number, which becomes 3 here.
      minutes = std::max(3, std::atoi(argv[i + 1]));
    } else if (flag == "--threads") {
      threads = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  fs::create_directories(work);
  sonarelle::AppLogger::setMinimumLevel(sonarelle::AppLogger::Level::warning);

  // The set, its blank calibrated on the first window of the speech.
  const long encoderParameters = tdtbench::writeEncoder(work / "Encoder.mlmodelc", work);
  std::printf("encoder %.1f M parameters (Float16), about %.1f GFLOP per 15 s window; runtime threads %d\n",
              encoderParameters / 1e6, tdtbench::encoderFlops(tdtbench::kMelFrames) / 1e9, threads);
  tdtbench::writePreprocessor(work / "Preprocessor.mlmodelc");
  // The decoder and the joint share these weights, but the decoder is written before calibration
  // and the joint after it. Calibration may therefore change only values that the joint alone
  // uses.
  tdtbench::Weights weights = tdtbench::randomWeights();
  writePredictionNetwork(work / "Decoder.mlmodelc", weights);
  const std::vector<float> talk = tdtbench::speech(work);
  const auto preprocessor = load(work / "Preprocessor.mlmodelc", threads);
  const auto encoder = load(work / "Encoder.mlmodelc", threads);
  {
    std::vector<float> window(talk.begin(), talk.begin() + std::min<std::size_t>(talk.size(), tdtbench::kWindowSamples));
    // The model input has a fixed length, so speech shorter than a window is filled up with
    // silence. The length passed below counts that padding too.
    window.resize(tdtbench::kWindowSamples, 0.0f);
    auto signal = MLMultiArray::make({1, tdtbench::kWindowSamples}, MLMultiArrayDataType::float32);
    std::copy(window.begin(), window.end(), static_cast<float*>(signal->dataPointer()));
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    (*length)[0] = tdtbench::kWindowSamples;
    // The preprocessor's outputs go straight into the encoder below, so their names must be the
    // encoder's input names.
    const auto mel = preprocessor->prediction(platform::MLDictionaryFeatureProvider(
        {{"audio_signal", MLFeatureValue(signal)}, {"audio_length", MLFeatureValue(length)}}));
    // Must come before writeJoint, which stores the calibrated weights.
    tdtbench::calibrateBlankBias(weights, {sonarelle::multiArrayFeature(*encoder->prediction(*mel), "encoder")});
  }
  writeJoint(work / "JointDecisionv3.mlmodelc", weights);

  // The wrappers go on after calibration, whose predictions ran on the bare models and so stay out
  // of the timings.
  const auto timedPreprocessor = std::make_shared<tdtbench::TimedModel>(preprocessor);
  const auto timedEncoder = std::make_shared<tdtbench::TimedModel>(encoder);
  const auto timedDecoder = std::make_shared<tdtbench::TimedModel>(load(work / "Decoder.mlmodelc", threads));
  const auto timedJoint = std::make_shared<tdtbench::TimedModel>(load(work / "JointDecisionv3.mlmodelc", threads));
  sonarelle::AsrModels models{.encoder = timedEncoder,
                              .preprocessor = timedPreprocessor,
                              .decoder = timedDecoder,
                              .joint = timedJoint,
                              .ctcHead = nullptr,
                              .encoderLadder = {},
                              .configuration = {},
                              .vocabulary = {},
                              .version = sonarelle::AsrModelVersion::v3};
  // Ids 0 … kBlank − 1 get a piece each; the blank itself has none.
  for (int id = 0; id < tdtbench::kBlank; ++id) {
    models.vocabulary[id] = benchmark_support::join("\u2581w", std::to_string(id));
  }

  // The speech, end to end, for `minutes`.
  const std::size_t total = static_cast<std::size_t>(minutes) * 60 * 16000;
  std::vector<float> audio;
  audio.reserve(total);
  // Repeats the talk and cuts the last copy to fit: 20 minutes are 19,200,000 samples. The talk
  // must not be empty, as the loop ends only once `audio` has grown to `total`.
  while (audio.size() < total) {
    audio.insert(audio.end(), talk.begin(), talk.begin() + std::min(talk.size(), total - audio.size()));
  }

  const auto manager = sonarelle::SlidingWindowAsrManager::make();
  // The inner manager is built from the sliding-window manager's own configuration, so the two
  // agree on their settings.
  const auto decoding = std::make_shared<NotingDecoding>(
      sonarelle::AsrManager::make(manager->config().asrConfig(), models));
  manager->loadDecoding(decoding);
  for (auto* model : {timedPreprocessor.get(), timedEncoder.get(), timedDecoder.get(), timedJoint.get()}) model->reset();

  // Taken before streaming starts, so the reader is in place for the first update.
  auto updates = manager->transcriptionUpdates();
  // Only the reader thread touches this and the two memory figures until join(); main reads them
  // afterwards, so they need no lock.
  std::vector<Clock::time_point> arrivals;
  // −1 means not yet taken, which also makes the reader take the reading only once.
  long memoryAfterTwoMinutes = -1;
  long peakAfterTwoMinutes = -1;
  std::atomic<std::size_t> streamed = 0;
  const auto started = Clock::now();
  std::thread reader([&] {
    // Ends when next() returns nothing. main's join() waits for that, so the update stream has to
    // be closed first.
    while (updates.next()) {
      arrivals.push_back(Clock::now());
      if (arrivals.size() % 25 == 0) {
        std::printf("  %zu windows decoded: wall %.1f s, resident %.1f MB\n", arrivals.size(), secondsSince(started),
                    benchmark_support::statusKilobytes("VmRSS:") / 1024.0);
      }
      // The first window that reaches past 2 minutes of audio.
      if (memoryAfterTwoMinutes < 0 && arrivals.size() * 176000 >= 120 * 16000) {
        // Each window counts as 176,000 samples, 11 s at 16 kHz. Ten windows make 1,760,000, short
        // of the 1,920,000 in 2 minutes, so the reading falls on the 11th, at 121 s.
        memoryAfterTwoMinutes = benchmark_support::statusKilobytes("VmRSS:");
        peakAfterTwoMinutes = benchmark_support::statusKilobytes("VmHWM:");
      }
    }
  });

  const auto format = *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
  constexpr std::size_t kBuffer = 320;  // 20 ms
  std::printf("streaming %d min of speech\n", minutes);
  manager->startStreaming();
  // Nothing paces the loop to real time, so the wall time measures throughput. A minute is 3000
  // buffers, and whole minutes leave no short last one.
  for (std::size_t at = 0; at < audio.size(); at += kBuffer) {
    const std::size_t count = std::min(kBuffer, audio.size() - at);
    auto buffer = platform::AVAudioPCMBuffer::make(format, static_cast<platform::AVAudioFrameCount>(count));
    buffer->setFrameLength(static_cast<platform::AVAudioFrameCount>(count));
    std::copy_n(audio.data() + at, count, buffer->floatChannelData()[0]);
    // The buffer is handed over to the manager, hence a new one for each step.
    manager->streamAudio(std::move(buffer));
    streamed += count;
  }
  // The clock stops only after finish() has returned the text, so windows still waiting when the
  // last buffer went in count towards the wall time.
  const std::string text = manager->finish();
  const double wall = secondsSince(started);
  // Comes after the clock has stopped, so closing down is not measured, and before join(), so the
  // reader is not left waiting for updates.
  manager->cancel();
  reader.join();
  const long memoryAtEnd = benchmark_support::statusKilobytes("VmRSS:");
  const long peakAtEnd = benchmark_support::statusKilobytes("VmHWM:");

  std::vector<double> latencies;
  // Pairs starts and arrivals by position, which presumes one update per window, in order. The
  // shorter list sets the count.
  for (std::size_t i = 0; i < std::min(arrivals.size(), decoding->starts.size()); ++i) {
    latencies.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - decoding->starts[i]).count());
  }
  // A plain sum, so the shares below presume that predictions run one after another.
  const double inside = timedPreprocessor->seconds + timedEncoder->seconds + timedDecoder->seconds + timedJoint->seconds;
  const double audioSeconds = static_cast<double>(audio.size()) / 16000;
  std::printf("%.0f s of speech in %zu buffers of 20 ms: %zu windows, %zu characters of text\n", audioSeconds,
              (audio.size() + kBuffer - 1) / kBuffer, latencies.size(), text.size());
  std::printf("window latency ms: median %.1f, p95 %.1f, max %.1f\n", percentile(latencies, 0.5),
              percentile(latencies, 0.95), percentile(latencies, 1.0));
  std::printf("wall %.2f s, RTF %.4f\n", wall, wall / audioSeconds);
  std::printf("model predictions %.2f s (preprocessor %.2f, encoder %.2f, decoder %.2f, joint %.2f); "
              "outside them %.3f s = %.2f%% of inside\n",
              inside, timedPreprocessor->seconds, timedEncoder->seconds, timedDecoder->seconds,
              timedJoint->seconds, wall - inside, 100 * (wall - inside) / inside);
  // The two parts add up to the time outside predictions. With a wall time of 60 s, 58 s in
  // decodes and 55 s in models, the manager takes 3 s and the rest 2 s, together 5 s.
  std::printf("  of which the TDT manager around its models %.3f s, the recogniser and streaming %.3f s\n",
              decoding->decodeSeconds - inside, wall - decoding->decodeSeconds);
  // The resident figures include the bench's own audio, allocated in full before streaming:
  // 19,200,000 floats or about 73.2 MB for 20 minutes. It is the same in both readings, so their
  // difference shows growth during the run.
  std::printf("resident memory (peak): %.1f MB (%.1f) after 2 min of audio, %.1f MB (%.1f) after %d min; "
              "the bench's own copy of the audio %.1f MB\n",
              memoryAfterTwoMinutes / 1024.0, peakAfterTwoMinutes / 1024.0, memoryAtEnd / 1024.0,
              peakAtEnd / 1024.0, minutes, static_cast<double>(audio.size() * sizeof(float)) / 1048576);
  return 0;
}
