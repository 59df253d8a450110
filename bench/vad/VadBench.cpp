// vad-bench: measures the voice activity detectors.
//
//   vad-bench algorithms                         the pure decisions on long inputs, each against
//                                                a straightforward reference in the same run
//   vad-bench recurrent <work dir> --minutes M   VadManager on M minutes with a realistic model
//   vad-bench fsmn <work dir> --minutes M        FsmnVadManager on M minutes with realistic models
//
// The model runs print the real-time factor (processing seconds per audio second), the share of
// time spent outside model predictions and the peak resident memory above what the input audio
// and the models take. Run one model configuration per process: the peak is the process's
// high-water mark.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ModelRuntime/MLModel.h"
#include "Shared/AppLogger.h"
#include "TimedModel.h"
#include "VAD/FsmnVadManager.h"
#include "VAD/FsmnVadModels.h"
#include "VAD/SpeechRangeDetection.h"
#include "VAD/StreamingDecision.h"
#include "VAD/VadManager.h"
#include "VadBenchModels.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Timing {
  double ours;
  double reference;
};

// The median wall times, in seconds, of `runs` calls of each body, taken in turns so that a
// change in the machine's load falls on both alike.
Timing medianSeconds(int runs, const std::function<void()>& ours, const std::function<void()>& reference) {
  // Both lists must end up non-empty, so runs has to be at least 1; a receives the times of ours
  // and b those of reference.
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    for (auto [body, times] : {std::pair{&ours, &a}, std::pair{&reference, &b}}) {
      const Clock::time_point start = Clock::now();
      (*body)();
      times->push_back(secondsSince(start));
    }
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  // With 31 runs this is index 15, the exact middle of the sorted times. An even count would give
  // the upper of the two middle values.
  return {a[a.size() / 2], b[b.size() / 2]};
}

// Scans the process status text for the line beginning with field and parses the number after it.
// The field must include its colon, as in "VmHWM:", since atol skips the blanks that follow but
// would return 0 on a colon. Returns -1 when no line matches.
long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// Speech-like runs of values: `low` for silence and `high` for speech, run lengths drawn from
// the two ranges, with a little jitter on every value.
std::vector<float> runs(std::size_t count, float low, float high, int shortest, int longest, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> length(shortest, longest);
  std::uniform_real_distribution<float> jitter(-0.05f, 0.05f);
  std::vector<float> values;
  values.reserve(count);
  bool speech = false;
  while (values.size() < count) {
    // Speech runs are three times the drawn length, so a range of 2 to 40 gives pauses of 2 to 40
    // values and speech of 6 to 120.
    const int run = length(engine) * (speech ? 3 : 1);
    for (int i = 0; i < run && values.size() < count; ++i) values.push_back((speech ? high : low) + jitter(engine));
    speech = !speech;
  }
  return values;
}

// ---- References ------------------------------------------------------------------------------

// The vote with the last 20 flags summed again at every frame.
std::vector<sonarelle::FsmnVadSegment> referenceDecide(const std::vector<float>& silence) {
  std::vector<int> flags;
  bool speaking = false, inSegment = false;
  long start = 0, run = 0;
  std::vector<sonarelle::FsmnVadSegment> segments;
  const long count = static_cast<long>(silence.size());
  for (long i = 0; i < count; ++i) {
    flags.push_back(silence[static_cast<size_t>(i)] <= 0.2f ? 1 : 0);
    int sum = 0;
    // The window holds up to 20 frames including the current one; near the start it is shorter, so
    // speech cannot be voted in before the 15th frame.
    for (long j = std::max(0L, i - 19); j <= i; ++j) sum += flags[static_cast<size_t>(j)];
    const bool was = speaking;
    // Entering speech takes 15 flags of 20 but staying in it takes 16. After steady speech the
    // fifth silent frame brings the sum down to 15 and ends the speaking state.
    speaking = was ? sum > 15 : sum >= 15;
    if (speaking) {
      // Speech that returns while a segment is still open keeps that segment's start. After a long
      // silence the vote passes at the 15th speech frame, so going back 35 frames starts the
      // segment 21 frames, or 210 ms, before the first of them.
      if (!was && !inSegment) {
        start = std::max(i - 35, 0L);
        inSegment = true;
      }
      run = 0;
    } else if (inSegment && ++run >= 80) {
      // The 80th frame without speech closes the segment, and the end is set 70 frames back. If
      // silence begins at frame 1000 after steady speech, the vote drops at 1004, the count
      // reaches 80 at 1083 and the end is 10130 ms.
      segments.push_back({start * 10, (i - 70) * 10});
      inSegment = false;
      continue;
    }
    if (!inSegment) continue;
    // A segment is cut at 6000 frames, which is 60 s at 10 ms each.
    if (i - start >= 6000) {
      segments.push_back({start * 10, i * 10});
      inSegment = false;
      // Dropping the speaking state lets the next frame count as a fresh onset. If it stayed true,
      // the onset test above would fail and continuing speech would open no new segment until the
      // vote had dropped once.
      speaking = false;
    } else if (i == count - 1) {
      segments.push_back({start * 10, count * 10});
    }
  }
  return segments;
}

using Range = sonarelle::SpeechRangeDetection::SampleRange;

// The range detection written step by step for the default settings, plain 64-bit arithmetic.
std::vector<Range> referenceRanges(const std::vector<float>& p, long length, float threshold) {
  // All values are in samples, but chunk positions move in steps of 4096. The effective limits are
  // therefore whole chunks: minSilence is reached at a distance of 3 chunks (12288) and maxSpeech
  // is passed at 53 chunks (217088).
  const long minSpeech = 2400, padding = 1600, maxSpeech = 216704, minSilence = 12000, minAtMax = 1568;
  const float negative = threshold - 0.15f;
  struct Silence {
    long start, duration;
    float lowest;
  };
  // Pauses inside the current speech that were too short to end it. They are kept as possible
  // split points in case the speech grows past maxSpeech.
  std::vector<Silence> candidates;
  std::vector<Range> ranges;
  bool triggered = false;
  long speechStart = 0, silenceStart = -1;
  float lowest = 2;
  // Drops ranges shorter than minSpeech and cuts the end to the audio length, because the last
  // chunk may reach past it.
  auto keep = [&](long from, long to) {
    if (from < to && to - from >= minSpeech) ranges.push_back({from, std::min(to, length)});
  };
  auto reset = [&] {
    triggered = false;
    silenceStart = -1;
    lowest = 2;
    candidates.clear();
  };
  for (size_t i = 0; i < p.size(); ++i) {
    const long cur = static_cast<long>(i) * 4096;
    if (p[i] >= threshold) {
      // A pause becomes a candidate only once speech resumes, when its duration is known. One
      // chunk of distance, 4096, already exceeds minAtMax.
      if (silenceStart >= 0 && cur - silenceStart > minAtMax) candidates.push_back({silenceStart, cur - silenceStart, lowest > 1 ? 1.0f : lowest});
      silenceStart = -1;
      lowest = 2;
      if (!triggered) {
        triggered = true;
        speechStart = cur;
        continue;
      }
    }
    if (!triggered) continue;
    // The length limit is tested before the silence rule, so a speech that is too long is split
    // even when the current chunk is silent.
    if (cur - speechStart > maxSpeech) {
      std::vector<Silence> good;
      std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(good), [](const Silence& s) { return s.lowest <= 0.3f; });
      // Pauses that dipped to 0.3 or lower are preferred, and the others serve only when there are
      // none. The longest wins, and the stable sort leaves the earliest first among equals.
      std::vector<Silence>& pool = good.empty() ? candidates : good;
      std::stable_sort(pool.begin(), pool.end(), [](const Silence& a, const Silence& b) { return a.duration > b.duration; });
      // The choice is copied out because pool may refer to candidates itself, which is cleared
      // below.
      const std::optional<Silence> point = pool.empty() ? std::nullopt : std::optional<Silence>(pool.front());
      keep(speechStart, point ? point->start : cur);
      candidates.clear();
      // Speech goes on from the end of the chosen pause. When the pause ended at this very chunk,
      // or there was none, the state is reset and the next chunk at or above the threshold starts
      // a new range.
      if (point && point->start + point->duration < cur) {
        speechStart = point->start + point->duration;
        // A silence that was already running is counted anew from this chunk after a split.
        if (p[i] < negative) {
          silenceStart = cur;
          lowest = p[i];
        } else {
          silenceStart = -1;
          lowest = 2;
        }
      } else {
        reset();
      }
      continue;
    }
    // Values from negative up to threshold neither open nor end a silence, so with a threshold of
    // 0.85 a chunk at 0.75 leaves silenceStart as it was.
    if (p[i] < negative) {
      if (silenceStart < 0) silenceStart = cur;
      lowest = std::min(lowest, p[i]);
      // The distance runs from the first low chunk, so the fourth low chunk in a row closes the
      // range, and it ends where the silence began.
      if (cur - silenceStart < minSilence) continue;
      keep(speechStart, silenceStart);
      reset();
    }
  }
  if (triggered) keep(speechStart, length);
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i == 0) ranges[i].start = std::max(ranges[i].start - padding, 0L);
    if (i + 1 == ranges.size()) {
      ranges[i].end = std::min(ranges[i].end + padding, length);
      continue;
    }
    const long gap = ranges[i + 1].start - ranges[i].end;
    // Neighbours share a gap that is too small for two full paddings: a gap of 1000 gives 500 to
    // each, so they meet without overlapping. A gap of 4096 gives each the full 1600.
    const long share = gap < 2 * padding ? gap / 2 : padding;
    ranges[i].end = std::min(ranges[i].end + share, length);
    ranges[i + 1].start = std::max(ranges[i + 1].start - share, 0L);
  }
  std::erase_if(ranges, [](const Range& r) { return r.start >= r.end; });
  return ranges;
}

// The streaming rule written plainly: thresholds and durations taken from the settings at each
// chunk, the stream advanced by the chunk's length, the same state and event records out.
struct PlainStream {
  bool triggered = false;
  std::optional<long> tempEnd;
  long processed = 0;
};

// Kept out of the compiler's view of its callers, as the library's decision in its own file is,
// so that both sides pay one call per chunk with the same inputs.
[[gnu::noipa]] std::optional<sonarelle::VadStreamEvent> referenceStreamStep(
    PlainStream& s, float p, long chunkLength, float threshold, const sonarelle::VadSegmentationConfig& config) {
  float speech = threshold;
  float negative = std::max(threshold - config.negativeThresholdOffset, 0.01f);
  // An explicit negative threshold takes over: the speech threshold is then derived from it by
  // adding the offset, capped at 1, and the threshold argument has no effect.
  if (config.negativeThreshold) {
    negative = *config.negativeThreshold;
    speech = std::min(negative + config.negativeThresholdOffset, 1.0f);
  }
  const long padding = static_cast<long>(config.speechPadding * 16000);
  const long minSilence = static_cast<long>(config.minSilenceDuration * 16000);
  const long end = s.processed + chunkLength;
  s.processed = end;
  auto event = [](sonarelle::VadStreamEvent::Kind kind, long index) {
    return sonarelle::VadStreamEvent{kind, index, std::round(index / 16000.0 * 100) / 100};
  };
  std::optional<sonarelle::VadStreamEvent> result;
  if (p >= speech) {
    // The event points at the start of this chunk less the padding. For the second chunk of 4096
    // with a padding of 1600 that is 8192 - 1600 - 4096 = 2496.
    if (!s.triggered) result = event(sonarelle::VadStreamEvent::Kind::speechStart, std::max(end - padding - chunkLength, 0L));
    s.triggered = true;
    s.tempEnd.reset();
    return result;
  }
  // A value between the two thresholds changes nothing but the processed count, so a silence
  // already begun keeps its tempEnd.
  if (!(p < negative) || !s.triggered) return result;
  if (!s.tempEnd) s.tempEnd = end;
  // Silence is measured from the end of the first low chunk, so that chunk itself counts as zero.
  // The end event is then placed at the start of that chunk plus the padding.
  if (end - *s.tempEnd < minSilence) return result;
  result = event(sonarelle::VadStreamEvent::Kind::speechEnd, std::max(*s.tempEnd + padding - chunkLength, 0L));
  s.triggered = false;
  s.tempEnd.reset();
  return result;
}

// Rates are in millions of items per second, and a speed-up above 1 means that ours took less time
// than the reference.
void report(const char* name, double items, Timing timing, const char* unit) {
  std::printf("%-24s %8.0f %s: %8.2f M/s, reference %8.2f M/s, speed-up %.2f\n", name, items, unit,
              items / timing.ours / 1e6, items / timing.reference / 1e6, timing.reference / timing.ours);
}

int algorithms() {
  const int repeats = 31;
  // decide: 10 hours of 10 ms frames.
  const std::vector<float> frames = runs(3600000, 0.9f, 0.05f, 20, 120, 1);
  std::vector<sonarelle::FsmnVadSegment> ours, reference;
  const Timing decide = medianSeconds(repeats, [&] { ours = sonarelle::FsmnVadManager::decide(frames); },
                                      [&] { reference = referenceDecide(frames); });
  if (ours != reference) {
    std::cerr << "decide differs from the reference\n";
    return 1;
  }
  report("decide (10 h)", static_cast<double>(frames.size()), decide, "frames");

  // Range detection: 100 hours of 4,096-sample chunks, with speech runs long enough to split.
  const std::vector<float> chunks = runs(1406250, 0.1f, 0.93f, 2, 40, 2);
  const long length = static_cast<long>(chunks.size()) * 4096;
  std::vector<Range> ranges, referenceResult;
  // The defaults must agree with the constants written into referenceRanges, which takes no
  // configuration.
  const sonarelle::VadSegmentationConfig config;
  const Timing detection = medianSeconds(
      repeats, [&] { ranges = sonarelle::SpeechRangeDetection::detectSpeechSampleRanges(chunks, length, 0.85f, config); },
      [&] { referenceResult = referenceRanges(chunks, length, 0.85f); });
  if (ranges != referenceResult) {
    std::cerr << "range detection differs from the reference\n";
    return 1;
  }
  report("range detection (100 h)", static_cast<double>(chunks.size()), detection, "chunks");

  // Streaming decision over the same chunks: the same events and the same final state.
  std::vector<sonarelle::VadStreamEvent> events, referenceEvents;
  // Reserved outside the timed bodies; clear keeps the capacity, so later runs reuse the storage.
  events.reserve(chunks.size() / 8);
  referenceEvents.reserve(chunks.size() / 8);
  sonarelle::VadStreamState state;
  PlainStream plain;
  const Timing streaming = medianSeconds(
      repeats,
      [&] {
        // Every run has to begin from a fresh state, or its positions and events would continue
        // from the previous run.
        state = sonarelle::VadStreamState{};
        events.clear();
        for (float p : chunks) {
          if (auto event = sonarelle::StreamingDecision::advance(state, p, 4096, 0.85f, config, true, 2)) {
            events.push_back(*event);
          }
        }
      },
      [&] {
        plain = PlainStream{};
        referenceEvents.clear();
        for (float p : chunks) {
          if (auto event = referenceStreamStep(plain, p, 4096, 0.85f, config)) referenceEvents.push_back(*event);
        }
      });
  // The final states are compared too, since a wrong counter or pending silence need not have
  // produced an event yet.
  if (events != referenceEvents || state.triggered != plain.triggered || state.tempEndSample != plain.tempEnd ||
      state.processedSamples != plain.processed) {
    std::cerr << "streaming decision differs from the reference\n";
    return 1;
  }
  report("streaming decision", static_cast<double>(chunks.size()), streaming, "chunks");
  std::printf("(%zu segments, %zu ranges, %zu stream events)\n", ours.size(), ranges.size(), events.size());
  return 0;
}

// ---- Model runs ------------------------------------------------------------------------------

using benchmark_support::TimedModel;

// Noise bursts with pauses between them, from a fast generator.
std::vector<float> syntheticAudio(double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * 16000));
  std::uint32_t state = 12345;
  for (size_t i = 0; i < samples.size(); ++i) {
    // The unsigned arithmetic wraps at 32 bits, which is what keeps the sequence going; the fixed
    // start value makes the audio the same on each run.
    state = state * 1664525u + 1013904223u;
    const bool speaking = (i / 16000) % 5 < 3;
    // The top 24 bits fit a float exactly and are scaled to 0 up to 1, giving noise from -0.1 up
    // to 0.1 for three seconds out of five, then exact zeros.
    samples[i] = speaking ? (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.2f : 0.0f;
  }
  return samples;
}

// A wall time of 3.6 s for 60 minutes prints as an RTF of 0.00100. Both memory figures are in
// kilobytes, and the peak covers the whole process so far.
void printRun(const char* engine, double minutes, double wall, double predictions, long baseline) {
  const long peak = statusKilobytes("VmHWM:");
  std::printf("%s: audio=%.0f min wall=%.2f s RTF=%.5f predictions=%.2f s outside=%.2f %%\n", engine, minutes, wall,
              wall / (minutes * 60), predictions, 100 * (wall - predictions) / wall);
  std::printf("  rss before the run=%.1f MB peak=%.1f MB growth=%.1f MB\n", baseline / 1024.0, peak / 1024.0,
              (peak - baseline) / 1024.0);
}

platform::MLModelConfiguration cpu() {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
  return configuration;
}

int recurrent(const fs::path& work, double minutes) {
  fs::create_directories(work);
  const long parameters = vadbench::writeRecurrentModel(work / "recurrent.mlmodelc");
  std::printf("recurrent model: %.0f K parameters\n", parameters / 1e3);
  const auto timed = std::make_shared<TimedModel>(platform::MLModel::load(work / "recurrent.mlmodelc", cpu()));
  sonarelle::VadManager manager(sonarelle::VadConfig{0.5f, false, platform::MLComputeUnits::cpuOnly}, timed);
  const std::vector<float> audio = syntheticAudio(minutes * 60);
  // Read after the model and the audio are in memory, so that the growth leaves them out.
  const long baseline = statusKilobytes("VmRSS:");

  Clock::time_point start = Clock::now();
  const std::vector<sonarelle::VadResult> results = manager.processAudioSamples(audio);
  const std::vector<sonarelle::VadSegment> segments =
      manager.segmentSpeech(results, static_cast<std::int64_t>(audio.size()), {});
  const double wall = secondsSince(start);
  std::printf("%zu chunk results, %zu segments\n", results.size(), segments.size());
  printRun("recurrent, whole array", minutes, wall, timed->seconds(), baseline);

  // The timer keeps adding up over both passes, so the streaming share is a difference. The peak
  // printed for streaming still includes the whole-array pass.
  const double before = timed->seconds();
  start = Clock::now();
  sonarelle::VadStreamState state = manager.makeStreamState();
  int events = 0;
  for (size_t offset = 0; offset < audio.size(); offset += 4096) {
    // The last chunk may be short: 60 minutes are 57,600,000 samples, which leaves 2048 after
    // 14,062 full chunks.
    const std::span<const float> chunk(audio.data() + offset, std::min<size_t>(4096, audio.size() - offset));
    sonarelle::VadStreamResult result = manager.processStreamingChunk(chunk, state, {}, false, 1);
    events += result.event ? 1 : 0;
    // Each chunk continues from the state the previous one returned, so chunks must be processed
    // in order.
    state = std::move(result.state);
  }
  std::printf("%d stream events\n", events);
  printRun("recurrent, streaming", minutes, secondsSince(start), timed->seconds() - before, baseline);
  return 0;
}

int fsmn(const fs::path& work, double minutes) {
  const fs::path folder = work / "fsmn";
  const long parameters = vadbench::writeFsmnModels(folder);
  std::printf("FSMN scorer: %.0f K parameters\n", parameters / 1e3);
  const sonarelle::FsmnVadModels loaded = sonarelle::FsmnVadModels::load(folder);
  // Both loaded models are wrapped and handed to the manager as a new pair, so its predictions
  // pass through the timers read below.
  const auto preprocessor = std::make_shared<TimedModel>(loaded.preprocessor());
  const auto scorer = std::make_shared<TimedModel>(loaded.scorer());
  sonarelle::FsmnVadManager manager(sonarelle::FsmnVadModels(preprocessor, scorer));
  const std::vector<float> audio = syntheticAudio(minutes * 60);
  const long baseline = statusKilobytes("VmRSS:");
  const Clock::time_point start = Clock::now();
  const std::vector<sonarelle::FsmnVadSegment> segments = manager.detect(audio);
  const double wall = secondsSince(start);
  std::printf("%zu segments; preprocessor %.2f s, scorer %.2f s\n", segments.size(), preprocessor->seconds(),
              scorer->seconds());
  printRun("FSMN", minutes, wall, preprocessor->seconds() + scorer->seconds(), baseline);
  return 0;
}

}  // namespace

// Exits with 0 on success, 1 when a result differs from its reference or an exception is caught,
// and 2 with the usage text on a wrong command line.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  const std::string usage = "usage: vad-bench algorithms | recurrent|fsmn <work directory> --minutes M\n";
  if (argc < 2) {
    std::cerr << usage;
    return 2;
  }
  sonarelle::AppLogger::setMinimumLevel(sonarelle::AppLogger::Level::warning);
  const std::string mode = argv[1];
  try {
    if (mode == "algorithms") return algorithms();
    if (argc < 3) {
      std::cerr << usage;
      return 2;
    }
    double minutes = 60;
    // Options are read in pairs after the work directory; unknown pairs are skipped, and a last
    // option without a value is ignored.
    for (int i = 3; i + 1 < argc; i += 2) {
      if (std::string(argv[i]) == "--minutes") minutes = std::atof(argv[i + 1]);
    }
    if (mode == "recurrent") return recurrent(argv[2], minutes);
    if (mode == "fsmn") return fsmn(argv[2], minutes);
  } catch (const std::exception& error) {
    std::cerr << "vad-bench: " << error.what() << "\n";
    return 1;
  }
  std::cerr << usage;
  return 2;
}
