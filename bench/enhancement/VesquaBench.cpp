// vesqua-bench: Vesqua voice enhancement with a builder-made model of realistic size (about
// 4.8 M parameters: convolution encoders of 512 filters, window 512 and hop 256, over microphone
// and reference; two GRU layers of 512 whose hidden states are the model's "in_"/"out_" pairs;
// a mask; a transposed-convolution decoder with overlap-add), in the 256 ms and 16 ms forms.
//
//   vesqua-bench <work dir> [--minutes M] [--hours H] [--form 256ms|16ms] [--threads T]
//
// For each form (or only the one named) it prints the real-time factor of
// process(mic:reference:) on M minutes (default 2) and of a stream fed 10 ms pieces, with the
// share of wall time spent outside predictions (buffering, copies, state adoption, the lock);
// then the resident memory of one stream fed 10 ms pieces for H hours (default 0.1) at every
// tenth of the run, and the resident high-water mark before and after it, which must stay flat.
// The 16 ms form runs at about a quarter of real time on 8 cores, so the defaults finish in a
// few minutes; `--minutes 10 --hours 1` is the long run (about 25 minutes).
// --minutes 0 skips the speed figures, so the high-water mark is the long stream's own. T caps the
// runtime's threads (default: the runtime's own choice).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BenchmarkNetworks.h"
#include "Enhancement/Vesqua/VesquaManager.h"
#include "Enhancement/Vesqua/VesquaStream.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "Shared/AppLogger.h"
#include "TimedModel.h"

namespace fs = std::filesystem;
using benchmark_support::RandomWeights;
using platform::mil::BuilderValue;
using platform::mil::DataType;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 512;
constexpr int kHop = 256;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The model for blocks of `samples` samples; returns its parameter count.
long writeModel(const fs::path& path, int samples) {
  platform::mil::ModelBuilder builder;
  auto& f = builder.function();
  RandomWeights w(f, 7);
  const auto slice = [&](BuilderValue x, std::vector<int32_t> begin, std::vector<int32_t> end) {
    return f.op("slice_by_index", {{"x", x}, {"begin", f.ints(begin)}, {"end", f.ints(end)}});
  };
  const auto concat = [&](std::vector<BuilderValue> values, int axis) {
    return f.op("concat", {{"values", values}, {"axis", f.scalar(axis)}});
  };
  auto mic = f.input("mic", DataType::fp32, {1, samples});
  auto ref = f.input("ref", DataType::fp32, {1, samples});
  auto micTail = f.input("in_mic_tail", DataType::fp32, {1, kHop});
  auto refTail = f.input("in_ref_tail", DataType::fp32, {1, kHop});
  auto h1 = f.input("in_h1", DataType::fp32, {1, kWidth});
  auto h2 = f.input("in_h2", DataType::fp32, {1, kWidth});
  auto overlap = f.input("in_overlap", DataType::fp32, {1, kHop});

  // Windows of 512 with hop 256: the previous call's last 256 samples lead each block.
  const auto encode = [&](BuilderValue tail, BuilderValue block, const std::string& name) {
    auto signal = f.op("expand_dims", {{"x", concat({tail, block}, 1)}, {"axes", f.ints({1})}});  // [1, 1, S + 256]
    auto x = f.op("conv", {{"x", signal},
                           {"weight", w.weight(name + "_w", {kWidth, 1, 2 * kHop}, 0.04f)},
                           {"bias", w.weight(name + "_b", {kWidth}, 0.01f)},
                           {"strides", f.ints({kHop})},
                           {"pad_type", f.text("valid")}});
    return f.op("relu", {{"x", x}});  // [1, 512, F]
  };
  auto micFeatures = encode(micTail, mic, "mic");
  auto refFeatures = encode(refTail, ref, "ref");
  auto joined = concat({micFeatures, refFeatures}, 1);                             // [1, 1024, F]
  auto sequence = f.op("transpose", {{"x", joined}, {"perm", f.ints({2, 0, 1})}});  // [F, 1, 1024]
  const float s = 1.0f / std::sqrt(static_cast<float>(kWidth));
  auto gru1 = f.operation("gru", {{"x", sequence},
                                  {"initial_h", h1},
                                  {"weight_ih", w.weight("g1_ih", {3 * kWidth, 2 * kWidth}, s)},
                                  {"weight_hh", w.weight("g1_hh", {3 * kWidth, kWidth}, s)},
                                  {"bias", w.weight("g1_b", {3 * kWidth}, s)},
                                  {"output_sequence", f.boolean(true)}});
  auto gru2 = f.operation("gru", {{"x", gru1[0]},
                                  {"initial_h", h2},
                                  {"weight_ih", w.weight("g2_ih", {3 * kWidth, kWidth}, s)},
                                  {"weight_hh", w.weight("g2_hh", {3 * kWidth, kWidth}, s)},
                                  {"bias", w.weight("g2_b", {3 * kWidth}, s)},
                                  {"output_sequence", f.boolean(true)}});
  auto mask = f.op("sigmoid", {{"x", f.op("linear", {{"x", gru2[0]},
                                                      {"weight", w.weight("mask_w", {kWidth, kWidth}, s)},
                                                      {"bias", w.weight("mask_b", {kWidth}, 0.1f)}})}});  // [F, 1, 512]
  mask = f.op("transpose", {{"x", mask}, {"perm", f.ints({1, 2, 0})}});  // [1, 512, F]
  auto masked = f.op("mul", {{"x", micFeatures}, {"y", mask}});
  auto frames = f.op("conv_transpose", {{"x", masked},
                                        {"weight", w.weight("dec_w", {kWidth, 1, 2 * kHop}, 0.02f)},
                                        {"strides", f.ints({kHop})},
                                        {"pad_type", f.text("valid")}});  // [1, 1, S + 256]
  frames = f.op("squeeze", {{"x", frames}, {"axes", f.ints({1})}});         // [1, S + 256]
  auto head = f.op("add", {{"x", slice(frames, {0, 0}, {1, kHop})}, {"y", overlap}});
  auto body = slice(frames, {0, kHop}, {1, samples});
  f.output(samples > kHop ? concat({head, body}, 1) : head, "enhanced");
  f.output(slice(frames, {0, samples}, {1, samples + kHop}), "out_overlap");
  f.output(slice(mic, {0, samples - kHop}, {1, samples}), "out_mic_tail");
  f.output(slice(ref, {0, samples - kHop}, {1, samples}), "out_ref_tail");
  f.output(gru1[1], "out_h1");
  f.output(gru2[1], "out_h2");
  fs::create_directories(path.parent_path());
  builder.write(path.string());
  return w.parameters;
}

std::vector<float> audio(std::size_t count, unsigned seed) {
  std::vector<float> samples(count);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    samples[i] = 0.3f * std::sin(0.01f * static_cast<float>(i % 100000)) +
                 (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.1f;
  }
  return samples;
}

void report(const char* what, double audioSeconds, double wall, double predictions) {
  std::printf("  %-32s RTF=%.4f wall=%.2f s predictions=%.2f s outside=%.2f %%\n", what, wall / audioSeconds, wall,
              predictions, 100 * (wall - predictions) / wall);
}

void speed(sonarelle::VesquaManager& manager, benchmark_support::TimedModel& timed, double minutes);
void longStream(sonarelle::VesquaManager& manager, double hours);

void run(const fs::path& work, sonarelle::VesquaChunk chunk, double minutes, double hours, int threads) {
  const int samples = chunk.samplesPerCall();
  const fs::path path = work / ("vesqua-" + std::string(chunk.rawValue()) + ".mlmodelc");
  const long parameters = writeModel(path, samples);
  platform::MLModelConfiguration cpu;
  cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
  cpu.maximumThreads = threads;
  const auto timed = std::make_shared<benchmark_support::TimedModel>(platform::MLModel::load(path, cpu));
  sonarelle::VesquaConfig config = sonarelle::VesquaConfig::default_();
  config.chunk = chunk;
  sonarelle::VesquaManager manager(config, timed);
  std::printf("%s form: %.2f M parameters, %d samples per call\n", std::string(chunk.rawValue()).c_str(),
              parameters / 1e6, samples);

  if (minutes > 0) speed(manager, *timed, minutes);
  if (hours > 0) longStream(manager, hours);
}

void speed(sonarelle::VesquaManager& manager, benchmark_support::TimedModel& timed, double minutes) {
  const double seconds = minutes * 60;
  const std::vector<float> mic = audio(static_cast<std::size_t>(seconds * 16000), 1);
  const std::vector<float> ref = audio(mic.size(), 2);
  Clock::time_point start = Clock::now();
  const std::vector<float> whole = manager.process(mic, ref);
  report("process(mic:reference:)", seconds, secondsSince(start), timed.seconds());
  if (whole.size() != mic.size()) std::printf("  output length %zu differs from %zu\n", whole.size(), mic.size());

  timed.reset();
  auto stream = manager.makeStream();
  std::size_t produced = 0;
  start = Clock::now();
  for (std::size_t at = 0; at < mic.size(); at += 160) {
    const std::size_t n = std::min<std::size_t>(160, mic.size() - at);
    produced += stream->enhance(std::span(mic).subspan(at, n), std::span(ref).subspan(at, n)).size();
  }
  produced += stream->flush().size();
  report("stream of 10 ms pieces", seconds, secondsSince(start), timed.seconds());
  if (produced != mic.size()) std::printf("  stream length %zu differs from %zu\n", produced, mic.size());
}

void longStream(sonarelle::VesquaManager& manager, double hours) {
  // One long clip from a ten-second loop of audio, resident memory sampled along the way.
  const std::vector<float> loopMic = audio(160000, 1);
  const std::vector<float> loopRef = audio(160000, 2);
  const long total = static_cast<long>(hours * 3600 * 16000);
  auto longStream = manager.makeStream();
  const long peakBefore = benchmark_support::statusKilobytes("VmHWM:");
  std::printf("  stream of %.2f h, resident memory:", hours);
  const Clock::time_point start = Clock::now();
  for (long at = 0, next = 0; at < total; at += 160) {
    if (at >= next) {
      std::printf(" %.1f", benchmark_support::statusKilobytes("VmRSS:") / 1024.0);
      std::fflush(stdout);
      next += total / 10;
    }
    const std::size_t offset = static_cast<std::size_t>(at % 160000);
    longStream->enhance(std::span(loopMic).subspan(offset, 160), std::span(loopRef).subspan(offset, 160));
  }
  longStream->flush();
  const double wall = secondsSince(start);
  std::printf(" %.1f MB (RTF %.4f)\n", benchmark_support::statusKilobytes("VmRSS:") / 1024.0, wall / (hours * 3600));
  std::printf("  high-water mark %.1f MB before the stream, %.1f MB after it\n", peakBefore / 1024.0,
              benchmark_support::statusKilobytes("VmHWM:") / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::fprintf(stderr, "usage: vesqua-bench <work dir> [--minutes M] [--hours H] [--form 256ms|16ms] [--threads T]\n");
    return 2;
  }
  const fs::path work = argv[1];
  double minutes = 2, hours = 0.1;
  int threads = 0;
  std::optional<sonarelle::VesquaChunk> only;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--minutes") minutes = std::atof(argv[i + 1]);
    if (flag == "--hours") hours = std::atof(argv[i + 1]);
    if (flag == "--threads") threads = std::atoi(argv[i + 1]);
    if (flag == "--form") {
      only = sonarelle::VesquaChunk::fromRawValue(argv[i + 1]);
      if (!only) {
        std::fprintf(stderr, "unknown form %s (256ms or 16ms)\n", argv[i + 1]);
        return 2;
      }
    }
  }
  sonarelle::AppLogger::setMirrorsToConsole(false);
  for (sonarelle::VesquaChunk chunk : {sonarelle::VesquaChunk::batch256ms, sonarelle::VesquaChunk::realtime16ms}) {
    if (!only || *only == chunk) run(work, chunk, minutes, hours, threads);
  }
  return 0;
}
