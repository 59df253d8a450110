// eou-nemotron-streaming-bench: espeak-ng speech streamed through the end-of-utterance recogniser
// (160, 320 and 1,280 ms chunks) and the English Nemotron recogniser (560 and 2,240 ms chunks)
// on the builder-made folders of StreamingBenchModels.h.
//
//   eou-nemotron-streaming-bench <work dir> [--minutes M] [--threads T] [--only NAME] [--memory]
//
// Audio goes in pieces of one chunk shift (appendAudio, then processBufferedAudio), as fast as the
// recogniser takes it. For each recogniser it prints the latency of each chunk (median and 95th
// percentile, also against the shift: below 1 keeps up with live audio), the real-time factor,
// and the time outside model predictions (mel features, copies, state commits, decoding loop,
// transcript building) against the time inside them, over M minutes (default 2). NAME (eou160,
// eou320, eou1280, nemotron560, nemotron2240) runs one recogniser only. --memory feeds 20 minutes
// instead and prints the resident memory and its high-water mark after 2 and after 20 minutes,
// and the chunk latency over the first and the last 2 minutes; run it in a process of its own.
// Sixteen seconds of audio run first and are reset away, so first-call work is not counted; on
// their second half the joint's blank bias is calibrated to about 3.5 tokens a second.
// Models are written once into the work directory and reused by later runs.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchStatistics.h"
#include "ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "BenchmarkNetworks.h"
#include "EspeakSpeech.h"
#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/AVAudioPCMBuffer.h"
#include "ModelRuntime/ModelRuntimeSwitches.h"
#include "OutputRecorder.h"
#include "Shared/AppLogger.h"
#include "Shared/MLModelOperations.h"
#include "StreamingBenchModels.h"
#include "TimedModel.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using benchmark_support::OutputRecorder;
using benchmark_support::TimedModel;
using sonarelle::StreamingChunkSize;

namespace {

constexpr int kRate = 16000;
// Tokens a second of speech the joints are calibrated to, and the first guess of how often a
// frame emits one.
constexpr double kTokensPerSecond = 3.5;
constexpr double kEmissionPer40msFrame = 0.13;
constexpr double kEmissionPer80msFrame = 0.24;
constexpr double kNemotronEmission = 0.22;  // up to ten a frame

using benchmark_support::secondsSince;
using benchmark_support::percentile;

double megabytes(const char* field) { return static_cast<double>(benchmark_support::statusKilobytes(field)) / 1024; }

// Forwards to a model that can be replaced between predictions.
class Switchable : public platform::MLModel {
 public:
  explicit Switchable(std::shared_ptr<platform::MLModel> inner)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}
  void replace(std::shared_ptr<platform::MLModel> inner) { inner_ = std::move(inner); }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input, platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) override {
    return state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options);
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
};

// The files and outputs of one recogniser's models.
struct ModelFiles {
  std::string encoder, encoderOutput, decoder, decoderOutput, joint;
};

// Every model loaded while it lives is wrapped in a TimedModel, found by its file name; the
// encoder's and decoder's outputs are recorded (for the joint's calibration) and the joint can be
// replaced. Loads during `passThrough` are left alone.
class Timers {
 public:
  Timers() {
    platform::ModelRuntimeSwitches::setLoadHook([this](std::shared_ptr<platform::MLModel> model, const fs::path& path) {
      std::lock_guard lock(mutex_);
      if (passThrough) return model;
      const std::string file = path.filename().string();
      if (file == files_.encoder) model = encoderRecorder = std::make_shared<OutputRecorder>(model, files_.encoderOutput);
      if (file == files_.decoder) model = decoderRecorder = std::make_shared<OutputRecorder>(model, files_.decoderOutput);
      if (file == files_.joint) model = joint = std::make_shared<Switchable>(model);
      auto timed = std::make_shared<TimedModel>(std::move(model));
      models_[file] = timed;
      return std::shared_ptr<platform::MLModel>(timed);
    });
  }
  ~Timers() { platform::ModelRuntimeSwitches::setLoadHook({}); }
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  void expect(ModelFiles files) {
    std::lock_guard lock(mutex_);
    files_ = std::move(files);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    for (auto& [name, model] : models_) model->reset();
  }
  double seconds(const std::string& file) {
    std::lock_guard lock(mutex_);
    const auto found = models_.find(file);
    return found == models_.end() ? 0 : found->second->seconds();
  }
  long calls(const std::string& file) {
    std::lock_guard lock(mutex_);
    const auto found = models_.find(file);
    return found == models_.end() ? 0 : found->second->calls();
  }
  double total() {
    std::lock_guard lock(mutex_);
    double sum = 0;
    for (auto& [name, model] : models_) sum += model->seconds();
    return sum;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    models_.clear();
    encoderRecorder.reset();
    decoderRecorder.reset();
    joint.reset();
  }

  std::atomic<bool> passThrough{false};
  std::shared_ptr<OutputRecorder> encoderRecorder, decoderRecorder;
  std::shared_ptr<Switchable> joint;

 private:
  std::mutex mutex_;
  ModelFiles files_;
  std::map<std::string, std::shared_ptr<TimedModel>> models_;
};

struct Recogniser {
  int windowSamples = 0;
  int shiftSamples = 0;
  ModelFiles files;
  std::shared_ptr<sonarelle::StreamingAsrManager> manager;
  std::function<std::size_t()> tokens;
  // The joint's calibration.
  fs::path calibratedJoint;
  int encoderWidth = 0, vocabulary = 0;
  std::vector<int> suppressed;
  const char *jointEncoderInput = "", *jointDecoderInput = "";
  bool argmax = false;
  double emission = 0;
  int threads = 1;
};

const ModelFiles kEouFiles{"streaming_encoder.mlmodelc", "encoded_output", "decoder.mlmodelc", "decoder",
                           "joint_decision.mlmodelc"};
const ModelFiles kNemotronFiles{"encoder_int8.mlmodelc", "encoded", "decoder.mlmodelc", "decoder_out",
                                "joint.mlmodelc"};

platform::MLModelConfiguration cpu(int threads) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
  configuration.maximumThreads = threads;
  return configuration;
}

Recogniser eou(const fs::path& work, StreamingChunkSize size, int threads, Timers& timers) {
  const double emission = size == StreamingChunkSize::ms160 ? kEmissionPer40msFrame : kEmissionPer80msFrame;
  const fs::path folder = work / "eou" / size.modelSubdirectory();
  const auto written = streaming_bench::writeEouFolder(folder, size, emission);
  auto manager = std::make_shared<sonarelle::StreamingEouAsrManager>(cpu(threads), size);
  timers.expect(kEouFiles);
  manager->loadModels(folder);
  manager->setPartialCallback([](const std::string&) {});
  Recogniser r{size.chunkSamples(), size.shiftSamples(), kEouFiles, manager,
               [manager] { return manager->getTokenTimestampsMs().size(); },
               folder / "calibrated_joint.mlmodelc", 512, 1027, {1024}, "encoder_step", "decoder_step", true, emission,
               threads};
  std::printf("%s (%d ms window, %d ms shift): %.1f M parameters, %.2f GB\n", manager->displayName().c_str(),
              size.chunkSamples() / 16, size.shiftSamples() / 16, static_cast<double>(written.parameters) / 1e6,
              written.gigabytes);
  return r;
}

Recogniser nemotron(const fs::path& work, int chunkMs, int threads, Timers& timers) {
  const fs::path folder = work / "nemotron" / std::to_string(chunkMs);
  const auto written = streaming_bench::writeNemotronFolder(folder, chunkMs, kNemotronEmission);
  auto manager = std::make_shared<sonarelle::StreamingNemotronAsrManager>(cpu(threads));
  timers.expect(kNemotronFiles);
  manager->loadModels(folder);
  timers.encoderRecorder->columns.clear();  // the load's probe
  manager->setPartialCallback([](const std::string&) {});
  const int samples = manager->config().chunkSamples();
  std::printf("%s (%d ms chunks): %.1f M parameters, %.2f GB\n", manager->displayName().c_str(), chunkMs,
              static_cast<double>(written.parameters) / 1e6, written.gigabytes);
  return {samples, samples, kNemotronFiles, manager, [manager] { return manager->getTokenTimings().size(); },
          folder / "calibrated_joint.mlmodelc", 1024, 1025, {}, "encoder", "decoder", false, kNemotronEmission,
          threads};
}

// The first `samples` of `audio` through the recogniser from a reset, one shift a call; returns
// the tokens of the second half, when the encoder's caches hold audio rather than zeros.
std::size_t warmUp(Recogniser& r, const std::vector<float>& audio, std::size_t samples) {
  const auto format = *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, kRate, 1, false);
  const auto shift = static_cast<std::size_t>(r.shiftSamples);
  r.manager->reset();
  std::size_t firstHalf = 0;
  for (std::size_t at = 0; at + shift <= samples; at += shift) {
    if (at < samples / 2 && at + shift >= samples / 2) firstHalf = r.tokens();
    auto buffer = platform::AVAudioPCMBuffer::make(format, static_cast<platform::AVAudioFrameCount>(shift));
    buffer->setFrameLength(static_cast<platform::AVAudioFrameCount>(shift));
    std::copy_n(audio.data() + at, shift, buffer->floatChannelData()[0]);
    r.manager->appendAudio(*buffer);
    r.manager->processBufferedAudio();
  }
  return r.tokens() - firstHalf;
}

// Sets the joint's blank bias from the frames and prediction outputs the warm-up recorded, so
// that the warm-up's audio gives about kTokensPerSecond, and puts the new joint in place.
void calibrate(Recogniser& r, Timers& timers, const std::vector<float>& audio, std::size_t samples) {
  auto& frames = timers.encoderRecorder->columns;
  auto& predictions = timers.decoderRecorder->columns;
  timers.encoderRecorder->recording = false;
  timers.decoderRecorder->recording = false;
  // The frames of the second half only: until the attention cache is full the encoder sees zeros.
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(frames.size() / 2));
  // How much the frames differ from one another: the spread across frames, against the spread
  // of all values.
  double across = 0, all = 0, mean = 0;
  const std::size_t width = frames.front().size();
  for (const auto& f : frames) {
    for (float v : f) mean += v;
  }
  mean /= static_cast<double>(frames.size() * width);
  for (std::size_t d = 0; d < width; ++d) {
    double m = 0;
    for (const auto& f : frames) m += f[d];
    m /= static_cast<double>(frames.size());
    for (const auto& f : frames) {
      across += (f[d] - m) * (f[d] - m);
      all += (f[d] - mean) * (f[d] - mean);
    }
  }
  std::vector<std::vector<float>> some;
  for (std::size_t i = 0; i < predictions.size(); i += std::max<std::size_t>(1, predictions.size() / 50)) {
    some.push_back(predictions[i]);
  }
  auto base = streaming_bench::jointWeights(r.encoderWidth, r.vocabulary, r.suppressed);
  for (std::size_t d = 0; d < width; ++d) {
    double m = 0, squares = 0;
    for (const auto& f : frames) m += f[d];
    m /= static_cast<double>(frames.size());
    for (const auto& f : frames) squares += (f[d] - m) * (f[d] - m);
    base.frameMean[d] = static_cast<float>(m);
    base.frameScale[d] = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(frames.size()) + 1e-6));
  }
  const double seconds = static_cast<double>(samples / 2) / kRate;
  double probability = r.emission, rate = 0, bias = 0;
  for (int round = 0; round < 4; ++round) {
    auto w = base;
    w.outputBias.back() += streaming_bench::blankLead(w, frames, some, probability);
    bias = w.outputBias.back();
    streaming_bench::writeJoint(r.calibratedJoint, w, r.jointEncoderInput, r.jointDecoderInput, r.argmax);
    timers.passThrough = true;
    auto joint = platform::MLModel::load(r.calibratedJoint, cpu(r.threads));
    timers.passThrough = false;
    timers.joint->replace(joint);
    rate = static_cast<double>(warmUp(r, audio, samples)) / seconds;
    if (std::abs(rate - kTokensPerSecond) < 0.3 * kTokensPerSecond) break;
    probability = std::clamp(probability * kTokensPerSecond / std::max(rate, 0.1), 0.002, 0.9);
  }
  std::printf("  joint calibrated on %zu frames (spread across frames %.2f of all) and %zu prediction outputs: "
              "blank bias %.2f, %.2f tokens a second on the warm-up\n",
              frames.size(), std::sqrt(across / all), some.size(), bias, rate);
  frames.clear();
  predictions.clear();
}

// Streams `seconds` of `audio` (looped) through the recogniser, one shift a call.
void stream(Recogniser& r, Timers& timers, const std::vector<float>& audio, double seconds, bool memory) {
  const auto format = *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, kRate, 1, false);
  const auto total = static_cast<std::size_t>(seconds * kRate);
  const auto shift = static_cast<std::size_t>(r.shiftSamples);
  const std::size_t twoMinutes = 120 * kRate;
  std::vector<double> latencies, early, late;
  double rssAtTwo = 0, peakAtTwo = 0;
  // Sixteen seconds first (six windows at least), so the runtime's first-call work is not counted
  // and the joint is calibrated on the frames the encoder gives.
  const auto warmUpSamples = std::max<std::size_t>(6 * static_cast<std::size_t>(r.windowSamples), 16 * kRate);
  warmUp(r, audio, warmUpSamples);
  calibrate(r, timers, audio, warmUpSamples);
  r.manager->reset();
  timers.reset();
  const Clock::time_point started = Clock::now();
  for (std::size_t at = 0; at < total; at += shift) {
    const std::size_t count = std::min(shift, total - at);
    auto buffer = platform::AVAudioPCMBuffer::make(format, static_cast<platform::AVAudioFrameCount>(count));
    buffer->setFrameLength(static_cast<platform::AVAudioFrameCount>(count));
    float* out = buffer->floatChannelData()[0];
    for (std::size_t i = 0; i < count; ++i) out[i] = audio[(at + i) % audio.size()];
    r.manager->appendAudio(*buffer);
    const long before = timers.calls(r.files.encoder);
    const Clock::time_point chunkStart = Clock::now();
    r.manager->processBufferedAudio();
    const double milliseconds = secondsSince(chunkStart) * 1000;
    const long chunks = timers.calls(r.files.encoder) - before;
    if (chunks > 0) {
      latencies.push_back(milliseconds / static_cast<double>(chunks));
      if (at < twoMinutes) early.push_back(latencies.back());
      if (at + twoMinutes >= total) late.push_back(latencies.back());
    }
    if (const std::size_t minute = 60 * kRate; at / minute != (at + count) / minute && at + count < total) {
      std::printf("  %.0f min streamed: RTF %.4f so far\n", static_cast<double>(at + count) / minute,
                  secondsSince(started) / (static_cast<double>(at + count) / kRate));
      std::fflush(stdout);
    }
    if (memory && at < twoMinutes && at + count >= twoMinutes) {
      rssAtTwo = megabytes("VmRSS:");
      peakAtTwo = megabytes("VmHWM:");
    }
  }
  const std::size_t tokens = r.tokens();
  r.manager->finish();
  const double wall = secondsSince(started);
  const double predictions = timers.total();
  const double shiftMs = static_cast<double>(r.shiftSamples) / 16;
  const double median = percentile(latencies, 0.5), p95 = percentile(latencies, 0.95);
  std::printf("  %zu chunks: latency median %.1f ms, p95 %.1f ms (%.3f and %.3f of the %.0f ms shift)\n",
              latencies.size(), median, p95, median / shiftMs, p95 / shiftMs, shiftMs);
  std::printf("  RTF %.4f: wall %.1f s for %.0f s of audio; predictions %.1f s (encoder %.1f, decoder %.1f in %ld "
              "calls, joint %.1f); outside predictions %.2f %% of the wall time\n",
              wall / seconds, wall, seconds, predictions, timers.seconds(r.files.encoder), timers.seconds(r.files.decoder),
              timers.calls(r.files.decoder), timers.seconds(r.files.joint), 100 * (wall - predictions) / wall);
  std::printf("  %zu tokens (%.2f a second)\n", tokens, static_cast<double>(tokens) / seconds);
  if (memory) {
    std::printf("  resident memory after 2 min %.1f MB (high-water %.1f MB), after %.0f min %.1f MB (high-water %.1f MB)\n",
                rssAtTwo, peakAtTwo, seconds / 60, megabytes("VmRSS:"), megabytes("VmHWM:"));
    std::printf("  chunk latency median: first 2 min %.1f ms, last 2 min %.1f ms\n", percentile(early, 0.5),
                percentile(late, 0.5));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: eou-nemotron-streaming-bench <work dir> [--minutes M] [--threads T] [--only NAME] [--memory]\n");
    return 2;
  }
  const fs::path work = argv[1];
  double minutes = 2;
  int threads = 2;
  std::string only;
  bool memory = false;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--memory") memory = true;
    else if (i + 1 < argc && flag == "--minutes") minutes = std::atof(argv[++i]);
    else if (i + 1 < argc && flag == "--threads") threads = std::atoi(argv[++i]);
    else if (i + 1 < argc && flag == "--only") only = argv[++i];
  }
  if (memory) minutes = 20;
  sonarelle::AppLogger::setMirrorsToConsole(false);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
  fs::create_directories(work);
  const std::vector<float> speech = benchmark_support::espeakSpeech(work);
  // Five minutes of sentences and pauses, looped for longer runs.
  const std::vector<float> audio = benchmark_support::speechOfLength(speech, std::min(minutes, 5.0));
  std::printf("espeak-ng speech: %.1f s of text, %.1f min of sentences and pauses; runtime threads %d\n",
              static_cast<double>(speech.size()) / kRate, static_cast<double>(audio.size()) / kRate / 60, threads);

  Timers timers;
  const auto run = [&](const std::string& name, const std::function<Recogniser()>& make) {
    if (!only.empty() && only != name) return;
    Recogniser r = make();
    stream(r, timers, audio, minutes * 60, memory);
    r.manager->cleanup();
    r.manager.reset();
    timers.clear();
  };
  for (StreamingChunkSize size : StreamingChunkSize::allCases()) {
    const int ms = size == StreamingChunkSize::ms320 ? 320 : size.durationMs();
    run("eou" + std::to_string(ms), [&] { return eou(work, size, threads, timers); });
  }
  for (int chunkMs : {560, 2240}) {
    run("nemotron" + std::to_string(chunkMs), [&] { return nemotron(work, chunkMs, threads, timers); });
  }
  return 0;
}
