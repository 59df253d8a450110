// streaming-recognisers-bench: espeak-ng speech through the unified recognisers on a set of
// realistic size: the Conformer-style encoder of the TDT benchmarks (conv subsampling, 12 blocks
// of width 512, 8 heads, feed-forward 2,048; one function per window length over shared
// weights), the two-layer LSTM prediction network of 640 and a single-step joint to 1,025
// tokens whose blank bias is set so speech decodes to about 4 tokens a second.
//
//   streaming-recognisers-bench <work directory> prepare
//   streaming-recognisers-bench <work directory> streaming <2080|1120|640|320> [--minutes M] [--threads T]
//   streaming-recognisers-bench <work directory> offline [--minutes M] [--threads T]
//   streaming-recognisers-bench <work directory> session [--minutes M]
//
// Streaming: 20 ms buffers appended as fast as the recogniser takes them, processed after each;
// per-window latency (median, 95th percentile) against the window period, real-time factor,
// time outside model predictions against time inside them, resident memory after 2 minutes
// and at the end. Offline: real-time factor and the growth of peak memory over the loaded
// models, against the recording's own bytes. Session: two sources' 2080 ms engines at once
// against one alone. Each mode runs in a process of its own so that peak memory is its own.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "BenchStatistics.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.h"
#include "ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "ASR/Parakeet/Unified/UnifiedAsrManager.h"
#include "ASR/Parakeet/Unified/UnifiedFeatureProviders.h"
#include "ASR/Parakeet/Unified/UnifiedRnntDecoder.h"
#include "BenchmarkNetworks.h"
#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/AVAudioPCMBuffer.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/ModelRuntimeSwitches.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelOperations.h"
#include "TdtBenchFrontEnd.h"
#include "TdtBenchNetworks.h"
#include "TimedModel.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;

namespace {

constexpr int kTokens = 1025;  // 1,024 pieces and the blank
constexpr int kBlank = 1024;

using benchmark_support::secondsSince;
using benchmark_support::percentile;

// The left context stays at 70 frames and the chunk and right context vary. A frame is 1,280
// samples at 16 kHz, which is the 0.08 s used wherever frames become seconds. The prepare and
// streaming modes both take their window lengths from here, so a change shifts the function names
// that one writes and the other asks for.
sonarelle::UnifiedConfig englishConfig(int chunk, int right) {
  return sonarelle::UnifiedConfig(70, chunk, right, 16000, 1280, 128, 2, 640, 1024, 10, true,
                                  sonarelle::UnifiedModelFamily::parakeetEnglish());
}

// One mel frame for each hop of 160 samples and one more for the start: the 240,000 samples of 15
// s give 240,000 / 160 + 1 = 1,501, the length written out by hand for the offline encoder.
int melFrames(std::int64_t windowSamples) { return static_cast<int>(windowSamples / 160 + 1); }

// The name ties a window length to its encoder function, 1,501 frames giving "w1501". Writing and
// loading both go through here, so the two sides cannot drift apart.
std::string functionFor(int frames) {
  std::string name = "w";
  name += std::to_string(frames);
  return name;
}

// The path below "data" has to match what the recognisers look up under XDG_DATA_HOME, because
// session mode sets that variable to the same "data" folder and passes no model path. The other
// modes hand this folder over directly.
fs::path modelFolder(const fs::path& work) {
  return work / "data" / "Sonarelle" / "Models" / std::string(sonarelle::Repo(sonarelle::Repo::parakeetUnified).folderName());
}

// The joint: encoder 1,024 → 640 and prediction 640 → 640, sum, ReLU, 640 → 1,025 logits;
// "token_id" by argmax, "token_prob" by softmax.
void writeJoint(const fs::path& path, const tdtbench::Weights& w, float blankBias) {
  using tdtbench::cast;
  using tdtbench::halfConstant;
  using tdtbench::reshape;
  // Weights are laid out row by row, one row of 640 per output, so cutting the vector after 1,025
  // rows keeps the first 1,025 tokens whole. The blank is then the last row, index 1,024.
  std::vector<float> output(w.output.begin(), w.output.begin() + std::ptrdiff_t{kTokens} * tdtbench::kHidden);
  std::vector<float> bias(w.outputBias.begin(), w.outputBias.begin() + kTokens);
  // The shift goes to the blank's logit alone: a larger value makes blank win on more frames and
  // so lowers the token count, which is what the search in prepare relies on. The sum is rounded
  // to half precision because the constant is stored that way.
  bias[kBlank] = tdtbench::asHalf(bias[kBlank] + blankBias);
  ModelBuilder builder;
  auto& f = builder.function();
  // Takes the weight as [out, in], the order of the flat vectors. The name prefixes both
  // constants, so each call in this graph passes a different one.
  const auto linear = [&](const BuilderValue& x, int in, int out, const std::vector<float>& weight,
                          const std::vector<float>& b, const std::string& name) {
    return f.op("linear", {{"x", x},
                           {"weight", halfConstant(f, {out, in}, weight, name + "_w")},
                           {"bias", halfConstant(f, {out}, b, name + "_b")}});
  };
  auto encoder = reshape(f, cast(f, f.input("encoder_step", DataType::fp32, {1, tdtbench::kEncoderWidth, 1}), "fp16"),
                         {1, tdtbench::kEncoderWidth});
  auto decoder = reshape(f, cast(f, f.input("decoder_step", DataType::fp32, {1, tdtbench::kHidden, 1}), "fp16"),
                         {1, tdtbench::kHidden});
  auto sum = f.op("add", {{"x", linear(encoder, tdtbench::kEncoderWidth, tdtbench::kHidden, w.encoderProjection, w.encoderBias, "enc")},
                          {"y", linear(decoder, tdtbench::kHidden, tdtbench::kHidden, w.decoderProjection, w.decoderBias, "pred")}});
  // The projections and the ReLU run in half precision. The logits return to fp32 before arg-max
  // and softmax, so both outputs are worked out from the same full-width values and "token_prob"
  // is the probability of the winning "token_id".
  auto logits = cast(f, linear(f.op("relu", {{"x", sum}}), tdtbench::kHidden, kTokens, output, bias, "out"), "fp32");
  f.output(reshape(f, f.op("reduce_argmax", {{"x", logits}, {"axis", f.scalar(-1)}, {"keep_dims", f.boolean(true)}}), {1, 1, 1}),
           "token_id");
  auto probabilities = f.op("softmax", {{"x", logits}, {"axis", f.scalar(-1)}});
  f.output(reshape(f, f.op("reduce_max", {{"x", probabilities}, {"axes", f.ints({-1})}, {"keep_dims", f.boolean(true)}}), {1, 1, 1}),
           "token_prob");
  builder.write(path.string());
}

// Repeats one clip end to end until the length is reached and cuts the last copy short, so the
// result has exactly minutes × 960,000 samples: 0.5 gives 480,000. The clip is made on the first
// call and kept for the process. It must hold samples, since each pass of the loop has to add
// some.
std::vector<float> speechOf(const fs::path& work, double minutes) {
  static std::vector<float> clip;
  if (clip.empty()) clip = tdtbench::speech(work);
  const auto total = static_cast<std::size_t>(minutes * 60 * 16000);
  std::vector<float> audio;
  audio.reserve(total);
  while (audio.size() < total) audio.insert(audio.end(), clip.begin(), clip.begin() + std::min(clip.size(), total - audio.size()));
  return audio;
}

// The function name selects which window length of the shared encoder runs, so it has to be one
// that prepare wrote and has to fit the configuration given to the same manager.
std::shared_ptr<platform::MLModelConfiguration> cpuConfiguration(int threads, const std::string& function) {
  auto configuration = std::make_shared<platform::MLModelConfiguration>();
  configuration->computeUnits = platform::MLComputeUnits::cpuOnly;
  configuration->maximumThreads = threads;
  configuration->functionName = function;
  return configuration;
}

// Every model loaded while it lives is wrapped in a TimedModel.
struct TimedLoads {
  // The hook holds this object's address, so the object must be in place before the models load
  // and must outlive any further loading; the destructor takes the hook away. The hook is one
  // process-wide setting, so two of these should not live at once. The list shares ownership with
  // whoever asked for the model, which keeps the timings readable for as long as this object
  // lives.
  TimedLoads() {
    platform::ModelRuntimeSwitches::setLoadHook([this](std::shared_ptr<platform::MLModel> model, const fs::path&) {
      auto timed = std::make_shared<benchmark_support::TimedModel>(std::move(model));
      std::lock_guard lock(mutex);
      models.push_back(timed);
      return std::shared_ptr<platform::MLModel>(timed);
    });
  }
  ~TimedLoads() { platform::ModelRuntimeSwitches::setLoadHook(nullptr); }
  // A running total over all wrapped models since they were loaded. Callers take a reading before
  // the measured stretch and subtract it, which leaves out predictions made while loading or
  // warming.
  double seconds() {
    std::lock_guard lock(mutex);
    double total = 0;
    for (const auto& model : models) total += model->seconds();
    return total;
  }
  // Models are numbered in the order they were loaded, and streaming reads 0 as the encoder, 1 as
  // the decoder and 2 as the joint. The index must be below the number loaded so far; a manager
  // that loaded them in another order would mislabel the figures.
  long calls(std::size_t index) {
    std::lock_guard lock(mutex);
    return models[index]->calls();
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<benchmark_support::TimedModel>> models;
};

// Makes a mono 16 kHz float buffer that owns a copy of the samples, so the caller's vector need
// not outlive it. Capacity and length are set separately, and the length must be given for the
// samples to count as filled.
std::shared_ptr<platform::AVAudioPCMBuffer> bufferOf(const float* samples, std::size_t count) {
  const auto format = *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
  auto buffer = platform::AVAudioPCMBuffer::make(format, static_cast<platform::AVAudioFrameCount>(count));
  buffer->setFrameLength(static_cast<platform::AVAudioFrameCount>(count));
  std::copy_n(samples, count, buffer->floatChannelData()[0]);
  return buffer;
}

// Builds all that the other modes need, so it has to run first on a work directory. The encoder
// comes before the joint because the blank bias is found by decoding real encoder output.
void prepare(const fs::path& work) {
  const fs::path folder = modelFolder(work);
  fs::create_directories(folder);
  const auto started = Clock::now();
  std::vector<std::pair<std::string, int>> functions;
  // One encoder function for each streaming layout, as (chunk, right), plus the 15 s offline
  // window below. These pairs must cover the layouts in streaming and agree with the file suffixes
  // linked further down.
  for (const auto& [chunk, right] : std::vector<std::pair<int, int>>{{13, 13}, {7, 7}, {2, 2}, {7, 1}}) {
    const int frames = melFrames(englishConfig(chunk, right).windowSamples());
    functions.emplace_back(functionFor(frames), frames);
  }
  functions.emplace_back(functionFor(1501), 1501);
  const fs::path encoder = work / "encoder.mlmodelc";
  // The encoder is the slow part and is kept between runs. The test looks at the path alone, so
  // after a change to the window lengths or the network the old folder has to be deleted by hand
  // for the change to take effect.
  if (!fs::exists(encoder)) {
    const long parameters = tdtbench::writeEncoderFunctions(encoder, work / "encoder-params", functions);
    std::printf("encoder: %.1f M parameters, functions", static_cast<double>(parameters) / 1e6);
    for (const auto& [name, frames] : functions) std::printf(" %s", name.c_str());
    std::printf(" (%.0f s to write)\n", secondsSince(started));
  }
  const sonarelle::UnifiedModelFamily family = sonarelle::UnifiedModelFamily::parakeetEnglish();
  for (const char* suffix : {"70_13_13", "70_7_7", "70_2_2", "70_7_1"}) {
    // Creating a link fails if the name is taken, so an earlier one is cleared first. On a
    // symbolic link remove_all deletes the link and not its target, so the shared encoder
    // survives. All the encoder names point at one folder, and the function name tells the windows
    // apart.
    fs::remove_all(folder / family.streamingEncoderFile(sonarelle::UnifiedEncoderPrecision::int8, suffix));
    fs::create_directory_symlink(encoder, folder / family.streamingEncoderFile(sonarelle::UnifiedEncoderPrecision::int8, suffix));
  }
  fs::remove_all(folder / family.offlineEncoderFile(sonarelle::UnifiedEncoderPrecision::int8));
  fs::create_directory_symlink(encoder, folder / family.offlineEncoderFile(sonarelle::UnifiedEncoderPrecision::int8));

  tdtbench::Weights weights = tdtbench::randomWeights();
  // A stronger encoder term makes the blank's margin vary from frame to frame as speech does,
  // so one bias can leave most frames blank. Random recurrent weights drift into states where
  // blank always wins once the state runs on from window to window, so the joint ignores the
  // prediction: the emission rate set here holds for the whole stream (ten tokens on each
  // emitting frame, the same model calls as four tokens a second spread out).
  for (float& v : weights.encoderProjection) v = tdtbench::asHalf(4 * v);
  for (float& v : weights.decoderProjection) v = 0;
  tdtbench::writePredictionNetwork(folder / family.decoderFile(), weights);
  std::ofstream vocabulary(folder / "vocab.json");
  vocabulary << "{";
  // The blank gets no entry, so ids run from 0 to 1,023. Every third piece carries the word-start
  // mark U+2581, which breaks the decoded text into words: 0 is "▁w0", 1 is "p1", 2 is "p2", 3 is
  // "▁w3".
  for (int id = 0; id < kBlank; ++id) {
    if (id) vocabulary << ", ";
    vocabulary << "\"" << id << "\": \"" << (id % 3 == 0 ? "\u2581w" : "p") << id << "\"";
  }
  vocabulary << "}";
  vocabulary.close();

  // Blank bias: the chunks of 2080 ms streaming windows over 30 s of speech, decoded as the
  // streaming recogniser decodes them.
  const std::vector<float> speech = speechOf(work, 0.5);
  const sonarelle::UnifiedConfig streamingConfig = englishConfig(13, 13);
  const std::int64_t windowSamples = streamingConfig.windowSamples();
  auto mel = sonarelle::UnifiedMelExtractor::make(128, windowSamples);
  auto encoderModel = tdtbench::loadOnCpu(encoder, 0, functionFor(melFrames(windowSamples)));
  std::vector<std::shared_ptr<platform::MLMultiArray>> encoded;
  // Each window ends one chunk after the previous one, and the first ends where a full window
  // fits, so no window needs padding and a tail shorter than a chunk is left out. The encoder
  // output does not depend on the joint, so it is computed once here and reused by each step of
  // the search.
  for (std::int64_t end = windowSamples; end <= static_cast<std::int64_t>(speech.size()); end += streamingConfig.chunkSamples()) {
    std::vector<float> window(speech.begin() + (end - windowSamples), speech.begin() + end);
    auto [m, length] = mel.features(window, windowSamples);
    encoded.push_back(sonarelle::multiArrayFeature(
        *encoderModel->prediction(sonarelle::UnifiedEncoderFeatureProvider(m, length)), "encoder"));
  }
  const auto decoderModel = tdtbench::loadOnCpu(folder / family.decoderFile(), 0);
  const fs::path joint = folder / family.jointDecisionFile();
  // Four tokens a second over the audio the chunks cover, 13 frames of 80 ms each: 20 windows
  // would give 4 × 20 × 1.04 s = 83.2 tokens.
  const double target = 4.0 * static_cast<double>(encoded.size()) * 13 * 0.08;
  float low = -8, high = 24;
  // Bisection on the bias: too many tokens raises the lower end, otherwise the upper end comes
  // down. The first try is 8, and 16 halvings narrow the range of 32 to about 0.0005. It depends
  // on the token count not rising as the blank's bias grows.
  for (int step = 0; step < 16; ++step) {
    const float middle = (low + high) / 2;
    fs::remove_all(joint);
    writeJoint(joint, weights, middle);
    // A new decoder for each trial, so nothing left from one bias can reach the next, while within
    // a trial the same decoder takes the windows in order. Frames 70 to 83 are the chunk: they
    // follow the 70 of left context, and the right context after them is not decoded.
    sonarelle::UnifiedRnntDecoder decoder(decoderModel, tdtbench::loadOnCpu(joint, 0), englishConfig(13, 13));
    std::size_t tokens = 0;
    for (const auto& e : encoded) tokens += decoder.decode(*e, 70, 83, 0).size();
    std::printf("  blank bias %+.2f: %zu tokens (target %.0f)\n", middle, tokens, target);
    (static_cast<double>(tokens) > target ? low : high) = middle;
  }
  fs::remove_all(joint);
  // The last joint on disk belongs to the last value tried, so it is replaced by one at the middle
  // of the final range.
  writeJoint(joint, weights, (low + high) / 2);
  std::printf("prepared in %.0f s\n", secondsSince(started));
}

void streaming(const fs::path& work, int latency, double minutes, int threads) {
  // Latency is chunk plus right context at 80 ms a frame: (13 + 13) × 80 = 2,080 and (7 + 1) × 80
  // = 640. A new entry also needs its window length and link in prepare.
  const std::vector<std::pair<int, std::pair<int, int>>> layouts{{2080, {13, 13}}, {1120, {7, 7}}, {640, {7, 1}}, {320, {2, 2}}};
  const auto found = std::find_if(layouts.begin(), layouts.end(), [&](const auto& entry) { return entry.first == latency; });
  if (found == layouts.end()) throw std::runtime_error("latency must be 2080, 1120, 640 or 320");
  const sonarelle::UnifiedConfig config = englishConfig(found->second.first, found->second.second);
  const std::vector<float> audio = speechOf(work, minutes);
  // Declared before the manager so that the hook is set when loadModels runs and the manager is
  // destroyed first.
  TimedLoads timed;
  sonarelle::StreamingUnifiedAsrManager manager(cpuConfiguration(threads, functionFor(melFrames(config.windowSamples()))),
                                                config, sonarelle::UnifiedEncoderPrecision::int8);
  manager.loadModels(modelFolder(work));
  std::printf("streaming %d ms (chunk %d, right %d, window %lld samples), %.1f min, %d threads\n", latency,
              config.chunkFrames(), config.rightFrames(), static_cast<long long>(config.windowSamples()), minutes, threads);
  const double baseline = timed.seconds();
  constexpr std::size_t kPiece = 320;  // 20 ms
  std::vector<double> latencies;
  double wall = 0;
  long rssAtTwoMinutes = -1;
  for (std::size_t at = 0; at < audio.size(); at += kPiece) {
    const auto buffer = bufferOf(audio.data() + at, std::min(kPiece, audio.size() - at));
    // Most buffers only fill the window. A rise in the encoder's call count marks a step that ran
    // one, and just those steps enter the latencies, while the wall time takes them all. Building
    // the buffer stays outside the timed part.
    const long before = timed.calls(0);
    const auto started = Clock::now();
    manager.appendAudio(*buffer);
    manager.processBufferedAudio();
    const double step = secondsSince(started);
    wall += step;
    if (timed.calls(0) > before) latencies.push_back(step);
    // Taken once, at the first buffer starting at or after sample 1,920,000. A recording of two
    // minutes or less never gets there and the figure stays at −1.
    if (rssAtTwoMinutes < 0 && at >= static_cast<std::size_t>(120 * 16000)) rssAtTwoMinutes = benchmark_support::statusKilobytes("VmRSS:");
    if ((at + kPiece) % (60 * 16000) == 0) {
      std::printf("  %zu min appended: %.1f s in the recogniser, VmRSS %ld kB\n", (at + kPiece) / (60 * 16000), wall,
                  benchmark_support::statusKilobytes("VmRSS:"));
    }
  }
  const auto started = Clock::now();
  // The work left for the end of the stream counts in the real-time factor but not among the
  // window latencies.
  const std::string text = manager.finish();
  wall += secondsSince(started);
  const double inside = timed.seconds() - baseline;
  const double seconds = static_cast<double>(audio.size()) / 16000;
  // A new window falls due once per chunk, whatever the right context: the 2,080 ms layout has 13
  // × 80 = 1,040 ms for each. A latency above 100% of this means the recogniser falls behind live
  // audio.
  const double period = config.chunkFrames() * 0.08;
  std::printf("  windows %zu; latency median %.1f ms, p95 %.1f ms, against a window period of %.0f ms (%.1f%% / %.1f%%)\n",
              latencies.size(), 1000 * percentile(latencies, 0.5), 1000 * percentile(latencies, 0.95), 1000 * period,
              100 * percentile(latencies, 0.5) / period, 100 * percentile(latencies, 0.95) / period);
  std::printf("  RTF %.4f (%.1f s for %.0f s); inside predictions %.2f s, outside %.3f s (%.2f%% of inside)\n", wall / seconds,
              wall, seconds, inside, wall - inside, 100 * (wall - inside) / inside);
  std::printf("  encoder %ld calls, decoder %ld, joint %ld; %zu characters of text\n", timed.calls(0), timed.calls(1),
              timed.calls(2), text.size());
  std::printf("  VmRSS after 2 min %ld kB, at the end %ld kB; VmHWM %ld kB\n", rssAtTwoMinutes,
              benchmark_support::statusKilobytes("VmRSS:"), benchmark_support::statusKilobytes("VmHWM:"));
}

void offline(const fs::path& work, double minutes, int threads) {
  TimedLoads timed;
  sonarelle::UnifiedAsrManager manager(cpuConfiguration(threads, functionFor(1501)), englishConfig(13, 13),
                                       sonarelle::UnifiedEncoderPrecision::int8);
  manager.loadModels(modelFolder(work));
  const std::vector<float> audio = speechOf(work, minutes);
  // Warm once so the runtime's working memory counts as the models', not the recording's.
  (void)manager.transcribe(std::span<const float>(audio.data(), std::min<std::size_t>(audio.size(), 240000)));
  // VmHWM is the process's highest resident size so far and does not fall, so the difference shows
  // just what transcribing adds above the earlier peak. The recording must already be in memory
  // here, or its own bytes would count as growth.
  const long peakBefore = benchmark_support::statusKilobytes("VmHWM:");
  const double baseline = timed.seconds();
  const auto started = Clock::now();
  const std::string text = manager.transcribe(audio);
  const double wall = secondsSince(started);
  const double seconds = static_cast<double>(audio.size()) / 16000;
  const long peakAfter = benchmark_support::statusKilobytes("VmHWM:");
  std::printf("offline %.0f min, %d threads: RTF %.4f (%.1f s); inside predictions %.1f s (%.2f%% outside)\n", minutes,
              threads, wall / seconds, wall, timed.seconds() - baseline,
              100 * (wall - (timed.seconds() - baseline)) / (timed.seconds() - baseline));
  std::printf("  VmHWM %ld kB before (models, warm, recording in memory), %ld kB after: +%ld kB while transcribing "
              "(recording %zu kB); %zu characters\n",
              peakBefore, peakAfter, peakAfter - peakBefore, audio.size() * sizeof(float) / 1024, text.size());
}

void session(const fs::path& work, double minutes) {
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  // Set before the engines are made, as is the data folder, so that they work from the models
  // prepare wrote and do not turn to a download.
  sonarelle::ModelHub::setOfflineMode(true);
  const std::vector<float> audio = speechOf(work, minutes);
  const double seconds = static_cast<double>(audio.size()) / 16000;
  sonarelle::SlidingWindowAsrSession session;
  const auto microphone = session.createEngine(sonarelle::StreamingModelVariant::parakeetUnified2080ms, sonarelle::AudioSource::microphone);
  const auto system = session.createEngine(sonarelle::StreamingModelVariant::parakeetUnified2080ms, sonarelle::AudioSource::system);
  // Times one whole stream through an engine, finish included. Here building the buffers is timed
  // as well, equally for the single and the paired runs, so their ratio stays comparable.
  const auto run = [&](sonarelle::StreamingAsrManager& engine) {
    const auto started = Clock::now();
    for (std::size_t at = 0; at < audio.size(); at += 320) {
      engine.appendAudio(*bufferOf(audio.data() + at, std::min<std::size_t>(320, audio.size() - at)));
      engine.processBufferedAudio();
    }
    (void)engine.finish();
    return secondsSince(started);
  };
  const double alone = run(*microphone);
  std::printf("session, 2080 ms engines with the catalogue's default configuration, %.1f min:\n", minutes);
  std::printf("  one source alone RTF %.4f\n", alone / seconds);
  session.cleanup();
  double both[2] = {0, 0};
  // The threads share the recording read-only and each writes its own element of the array. Both
  // hold references to locals, so the joins must come before the results are read and before the
  // function returns.
  std::thread first([&] { both[0] = run(*microphone); });
  std::thread second([&] { both[1] = run(*system); });
  first.join();
  second.join();
  // The slower source decides: 10 s alone against 14 s and 15 s together prints 1.50x. A value
  // near 1 means the two sources hardly slow each other, near 2 that they might as well take
  // turns.
  std::printf("  two at once RTF %.4f and %.4f (%.2fx the time of one)\n", both[0] / seconds, both[1] / seconds,
              std::max(both[0], both[1]) / alone);
}

// The first match wins. A name given as the last argument has no value after it and yields the
// fallback; text that is not a number reads as 0.
double option(int argc, char** argv, const std::string& name, double fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atof(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  try {
    if (argc < 3) {
      std::cerr << "usage: streaming-recognisers-bench <work> prepare|streaming <ms>|offline|session [--minutes M] [--threads T]\n";
      return 2;
    }
    // Keeps the recognisers' lesser log messages from mixing with the printed figures.
    sonarelle::AppLogger::setMinimumLevel(sonarelle::AppLogger::Level::error);
    // Absolute, so the encoder links made in it do not dangle.
    const fs::path work = fs::absolute(argv[1]);
    fs::create_directories(work);
    const std::string mode = argv[2];
    const int threads = static_cast<int>(option(argc, argv, "--threads", 2));
    if (mode == "prepare") prepare(work);
    if (mode == "streaming" && argc > 3) streaming(work, std::atoi(argv[3]), option(argc, argv, "--minutes", 5), threads);
    if (mode == "offline") offline(work, option(argc, argv, "--minutes", 5), threads);
    if (mode == "session") session(work, option(argc, argv, "--minutes", 2));
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "streaming-recognisers-bench: " << error.what() << "\n";
    return 1;
  }
}
