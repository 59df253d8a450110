// tdt-long-audio-bench: the long-audio planning and merging of the TDT recogniser and the
// loading of its model sets, each against a reference measured in the same run.
//
//   tdt-long-audio-bench plan <work directory> [--hours H] [--runs N]
//       Writes an H-hour (default 4) 16 kHz 16-bit WAV of speech-like noise bursts with short
//       pauses and a silent last minute, maps it as a disk-backed source, and times the whole
//       plan of a v3 model with an encoder ladder (silence-aligned starts with late pauses, the
//       speech end, the windows) against one plain sequential read of the same source. Prints
//       the peak anonymous memory while planning and the process's peak resident memory (which
//       includes the mapped file).
//   tdt-long-audio-bench fold <work directory> [--hours H] [--runs N]
//       Plans the same audio, makes each window's token list (about 4 tokens a second on global
//       frames, the same tokens in overlaps with some jitter and case changes) and folds them as
//       the chunked driver does: mergeChunks with the seam frames (the accumulator moved in),
//       the monotonic pass, the seam-word collapse; against one copy of the same lists, and
//       beside the fold with the accumulator copied at every merge.
//   tdt-long-audio-bench load <work directory> [--runs N]
//       Writes a v3 set of the plan-coded preprocessor and encoder and the realistic prediction
//       and joint networks, then times loadLocal and load (offline, warm cache) against
//       MLModel::load of the same four files; then load with a multi-function encoder (three
//       rungs) for the ladder's extra time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <unordered_map>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "BenchmarkNetworks.h"
#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "Foundation/URL.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelAsset.h"
#include "TdtBenchNetworks.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioSourceFactory.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/Download/RevisionMarker.h"
#include "TdtFixtureModels.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sonarelle::AsrModels;
using sonarelle::AsrModelVersion;
using sonarelle::Repo;
using sonarelle::ChunkProcessor;
using sonarelle::TokenList;

namespace {

constexpr int kSampleRate = 16000;
constexpr std::int64_t kFrame = 1280;

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Processor time of the calling thread, in seconds.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

std::string loadAverage() {
  std::ifstream load("/proc/loadavg");
  std::string one, five, fifteen;
  load >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A deterministic generator for the synthetic audio and tokens.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
  double uniform() { return static_cast<double>(next() % 1000000) / 1e6; }
};

// Bursts of 1.5–6 s of noise at 0.02–0.1 RMS separated by 0.2–0.8 s pauses, then a silent
// last minute, as 16-bit PCM.
fs::path writeRecording(const fs::path& path, double hours) {
  const auto total = static_cast<std::int64_t>(hours * 3600 * kSampleRate);
  const std::int64_t speechEnd = total - 60 * kSampleRate;
  std::ofstream file(path, std::ios::binary);
  const auto word = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file.put(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  const auto dataBytes = static_cast<std::uint32_t>(total * 2);
  file.write("RIFF", 4);
  word(36 + dataBytes, 4);
  file.write("WAVEfmt ", 8);
  word(16, 4);
  word(1, 2);  // PCM
  word(1, 2);  // mono
  word(kSampleRate, 4);
  word(kSampleRate * 2, 4);
  word(2, 2);
  word(16, 2);
  file.write("data", 4);
  word(dataBytes, 4);

  Random random{2024};
  std::vector<std::int16_t> block;
  block.reserve(1 << 20);
  std::int64_t written = 0;
  bool speaking = false;
  std::int64_t segmentEnd = 0;
  double level = 0;
  while (written < total) {
    if (written >= segmentEnd && written >= speechEnd) {
      speaking = false;
      segmentEnd = total;
    } else if (written >= segmentEnd) {
      speaking = !speaking;
      const double length = speaking ? 1.5 + 4.5 * random.uniform() : 0.2 + 0.6 * random.uniform();
      segmentEnd = std::min(written + static_cast<std::int64_t>(length * kSampleRate), speechEnd);
      level = 0.02 + 0.08 * random.uniform();
    }
    const double sample = speaking ? level * 1.7 * (2 * random.uniform() - 1) : 0.0;
    block.push_back(static_cast<std::int16_t>(std::clamp(sample, -1.0, 1.0) * 32767));
    ++written;
    if (block.size() == block.capacity() || written == total) {
      file.write(reinterpret_cast<const char*>(block.data()),
                 static_cast<std::streamsize>(block.size() * sizeof(std::int16_t)));
      block.clear();
    }
  }
  return path;
}

std::shared_ptr<sonarelle::DiskBackedAudioSampleSource> mapRecording(const fs::path& path) {
  const sonarelle::AudioSourceFactory factory;
  return std::make_shared<sonarelle::DiskBackedAudioSampleSource>(
      factory.makeDiskBackedSource(platform::URL::fileURL(path), kSampleRate).source);
}

// One plain sequential read of the whole source, in the planner's block size.
double sequentialRead(const sonarelle::AudioSampleSource& source) {
  std::vector<float> buffer(256 * kFrame);
  double checksum = 0;
  const std::int64_t total = source.sampleCount();
  for (std::int64_t offset = 0; offset < total; offset += static_cast<std::int64_t>(buffer.size())) {
    const std::int64_t count = std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), total - offset);
    source.copySamples(buffer.data(), offset, count);
    checksum += buffer[0];
  }
  return checksum;
}

std::vector<sonarelle::PlannedWindow> planOf(const ChunkProcessor& processor) {
  return processor.planWindows(false, AsrModelVersion::v3, true);
}

struct Options {
  double hours = 4;
  int runs = 3;
};

int plan(const fs::path& work, const Options& options) {
  const fs::path path = writeRecording(work / "recording.wav", options.hours);
  const auto source = mapRecording(path);
  const ChunkProcessor processor(source);
  sequentialRead(*source);  // brings the file into the page cache

  // Sample the anonymous memory while one plan runs.
  const long anonymousBefore = benchmark_support::statusKilobytes("RssAnon:");
  std::atomic<bool> planning{true};
  std::atomic<long> anonymousPeak{anonymousBefore};
  std::thread sampler([&] {
    while (planning) {
      anonymousPeak = std::max(anonymousPeak.load(), benchmark_support::statusKilobytes("RssAnon:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto windows = planOf(processor);
  planning = false;
  sampler.join();

  std::vector<double> readTimes, planTimes, energyTimes;
  for (int run = 0; run < options.runs; ++run) {
    auto start = Clock::now();
    sequentialRead(*source);
    readTimes.push_back(seconds(start));
    start = Clock::now();
    processor.frameEnergySums();
    energyTimes.push_back(seconds(start));
    start = Clock::now();
    planOf(processor);
    planTimes.push_back(seconds(start));
  }
  int pauseCuts = 0;
  for (std::size_t i = 0; i + 1 < windows.size(); ++i) {
    if (windows[i].audioEnd < windows[i].chunkEnd) ++pauseCuts;
  }
  const double read = median(readTimes), planned = median(planTimes);
  std::printf("recording %.1f h (%lld samples, disk-backed 16-bit WAV), %zu windows, %d ended at a pause "
              "cut, speech end %.1f s before the end\n",
              options.hours, static_cast<long long>(source->sampleCount()), windows.size(), pauseCuts,
              static_cast<double>(source->sampleCount() - processor.speechEndSamples()) / kSampleRate);
  std::printf("medians of %d runs: sequential read %.3f s, plan %.3f s (its frame energies alone %.3f s), "
              "ratio plan/read %.2fx; fastest runs %.3f s and %.3f s, ratio %.2fx\n",
              options.runs, read, planned, median(energyTimes), planned / read, fastest(readTimes),
              fastest(planTimes), fastest(planTimes) / fastest(readTimes));
  std::printf("memory: anonymous %.1f MB before planning, peak %.1f MB while planning (+%.1f MB); "
              "process peak resident %.1f MB (the mapped file %.1f MB included)\n",
              anonymousBefore / 1024.0, anonymousPeak / 1024.0, (anonymousPeak - anonymousBefore) / 1024.0,
              benchmark_support::statusKilobytes("VmHWM:") / 1024.0, static_cast<double>(fs::file_size(path)) / (1 << 20));
  std::printf("load average %s\n", loadAverage().c_str());
  fs::remove(path);
  return 0;
}

// ---- fold ----

constexpr int kVocabularySize = 8192;
constexpr int kCapitalVariants = 192;  // ids 8000 … 8191 capitalise ids 0 … 191

// Word starts "▁w<id>" (every third id, and the first 192), their capitalised forms "▁W<id>"
// at ids 8000 …, and continuations "x<id>".
std::unordered_map<int, std::string> foldVocabulary() {
  std::unordered_map<int, std::string> vocabulary;
  for (int id = 0; id < kVocabularySize; ++id) {
    std::string piece;
    if (id >= kVocabularySize - kCapitalVariants) {
      piece = "\u2581W";
      piece += std::to_string(id - (kVocabularySize - kCapitalVariants));
    } else {
      piece = id % 3 == 0 || id < kCapitalVariants ? "\u2581w" : "x";
      piece += std::to_string(id);
    }
    vocabulary[id] = std::move(piece);
  }
  return vocabulary;
}

// The token a frame carries, if any: about 0.32 a frame, 4 a second.
std::optional<int> tokenAt(int frame) {
  Random random{static_cast<std::uint64_t>(frame) * 7919 + 1};
  random.next();
  if (random.next() % 100 >= 32) return std::nullopt;
  return static_cast<int>(random.next() % (kVocabularySize - kCapitalVariants));
}

// One window's list; frames before `overlapUntil` (the previous window's end) are decoded a
// second time, with a shifted frame, another case or another token now and then.
TokenList windowTokens(const sonarelle::WindowFrames& frames, int overlapUntil, Random& random) {
  TokenList tokens;
  for (int frame = frames.decodeStart; frame < frames.end; ++frame) {
    const std::optional<int> token = tokenAt(frame);
    if (!token) continue;
    int id = *token;
    int at = frame;
    if (frame < overlapUntil) {
      const auto roll = random.next() % 100;
      if (roll < 3) at = std::min(frame + 1, frames.end - 1);
      if (roll >= 3 && roll < 5 && id < kCapitalVariants) id += kVocabularySize - kCapitalVariants;
      if (roll >= 5 && roll < 7) id = static_cast<int>(random.next() % kVocabularySize);
    }
    tokens.push_back({id, at, 0.9f, 1});
  }
  return tokens;
}

int fold(const fs::path& work, const Options& options) {
  const fs::path path = writeRecording(work / "recording.wav", options.hours);
  const auto source = mapRecording(path);
  const ChunkProcessor processor(source);
  const auto windows = planOf(processor);
  std::vector<sonarelle::WindowFrames> frames;
  for (const auto& window : windows) frames.push_back(ChunkProcessor::windowFrames(window));
  std::vector<TokenList> lists;
  Random random{7};
  std::size_t tokenCount = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    lists.push_back(windowTokens(frames[i], i == 0 ? 0 : frames[i - 1].end, random));
    tokenCount += lists.back().size();
  }
  const auto vocabulary = foldVocabulary();
  const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
  const auto variants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);

  const auto foldLists = [&](bool moveAccumulator) {
    TokenList merged = lists[0];
    for (std::size_t i = 1; i < lists.size(); ++i) {
      const ChunkProcessor::SeamWindows seam{frames[i - 1], frames[i]};
      if (moveAccumulator) {
        merged = processor.mergeChunks(std::move(merged), lists[i], safe, variants, seam);
      } else {
        const TokenList accumulated = merged;
        merged = processor.mergeChunks(accumulated, lists[i], safe, variants, seam);
      }
    }
    return processor.collapseSeamWordDuplicates(
        ChunkProcessor::enforceMonotonicTimestamps(std::move(merged)), vocabulary);
  };
  const auto copyLists = [&] {
    TokenList all;
    all.reserve(tokenCount);
    for (const TokenList& list : lists) all.insert(all.end(), list.begin(), list.end());
    return all;
  };

  std::size_t mergedCount = 0, copiedCount = 0;
  std::vector<double> copyTimes, foldTimes, copyingFoldTimes;
  for (int run = 0; run < options.runs; ++run) {
    auto start = Clock::now();
    copiedCount = copyLists().size();
    copyTimes.push_back(seconds(start));
    start = Clock::now();
    mergedCount = foldLists(true).size();
    foldTimes.push_back(seconds(start));
    start = Clock::now();
    foldLists(false);
    copyingFoldTimes.push_back(seconds(start));
  }
  const double copy = median(copyTimes), folded = median(foldTimes), copying = median(copyingFoldTimes);
  std::printf("recording %.1f h: %zu windows, %zu tokens in the lists (%.2f a second), %zu after "
              "merging and collapse (copy %zu)\n",
              options.hours, lists.size(), tokenCount,
              static_cast<double>(tokenCount) / (options.hours * 3600), mergedCount, copiedCount);
  std::printf("medians of %d runs: one copy of the lists %.2f ms, fold %.2f ms (ratio %.1fx), fold "
              "copying the accumulator %.2f ms (ratio %.1fx)\n",
              options.runs, copy * 1e3, folded * 1e3, folded / copy, copying * 1e3, copying / copy);
  std::printf("load average %s\n", loadAverage().c_str());
  fs::remove(path);
  return 0;
}

// ---- load ----

// The set in <root>/<v3 folder>, with its marker; `ladder` writes a three-rung encoder.
fs::path writeSet(const fs::path& root, const tdtbench::Weights& weights, bool ladder) {
  namespace testing = sonarelle::testing;
  const fs::path folder = root / std::string(AsrModelVersion(AsrModelVersion::v3).repo().folderName());
  fs::create_directories(folder);
  testing::writeFixturePreprocessor(folder / "Preprocessor.mlmodelc");
  if (ladder) {
    testing::writeFixtureMultiFunctionEncoder(folder / "Encoder.mlmodelc", tdtbench::kEncoderWidth,
                                              testing::EncoderLayout::hiddenMajor);
  } else {
    testing::writeFixtureEncoder(folder / "Encoder.mlmodelc", tdtbench::kEncoderWidth,
                                 testing::EncoderLayout::hiddenMajor);
  }
  tdtbench::writePredictionNetwork(folder / "Decoder.mlmodelc", weights);
  tdtbench::writeJoint(folder / "JointDecisionv3.mlmodelc", weights);
  std::ofstream(folder / "parakeet_vocab.json")
      << testing::vocabularyJSON(testing::fixtureVocabulary(kVocabularySize), testing::VocabularyFormat::array);
  sonarelle::RevisionMarker::write(folder, "main");
  return folder;
}

int load(const fs::path& work, const Options& options) {
  sonarelle::AppLogger::setMirrorsToConsole(false);
  sonarelle::ModelHub::setOfflineMode(true);
  tdtbench::Weights weights = tdtbench::randomWeights();
  const fs::path plain = writeSet(work / "plain", weights, false);
  const fs::path laddered = writeSet(work / "ladder", weights, true);

  // The four models held together, as a set holds them: a model dropped at once would leave
  // its memory to the next load, which a set never does.
  const auto direct = [&] {
    platform::MLModelConfiguration cpu;
    cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
    const platform::MLModelConfiguration other = AsrModels::defaultConfiguration();
    const std::shared_ptr<platform::MLModel> models[] = {
        platform::MLModel::load(plain / "Preprocessor.mlmodelc", cpu),
        platform::MLModel::load(plain / "Encoder.mlmodelc", other),
        platform::MLModel::load(plain / "Decoder.mlmodelc", other),
        platform::MLModel::load(plain / "JointDecisionv3.mlmodelc", other)};
  };
  // Wall time, and the calling thread's processor time, which a loaded machine disturbs less.
  struct Times {
    std::vector<double> wall, cpu;
  };
  const auto timed = [](Times& times, const std::function<void()>& body) {
    const auto start = Clock::now();
    const double cpuStart = threadSeconds();
    body();
    times.cpu.push_back(threadSeconds() - cpuStart);
    times.wall.push_back(seconds(start));
  };
  direct();  // warm the page cache
  std::size_t rungs = 0;
  Times directTimes, localTimes, hubTimes, ladderTimes, vocabularyTimes;
  for (int run = 0; run < options.runs; ++run) {
    timed(directTimes, direct);
    timed(localTimes, [&] { AsrModels::loadLocal(plain, AsrModelVersion::v3); });
    timed(hubTimes, [&] { AsrModels::load(plain, std::nullopt, AsrModelVersion::v3); });
    timed(ladderTimes, [&] {
      rungs = AsrModels::load(laddered, std::nullopt, AsrModelVersion::v3).encoderLadder.size();
    });
    timed(vocabularyTimes, [&] { AsrModels::parseVocabulary(plain / "parakeet_vocab.json"); });
  }
  const auto report = [&](const char* name, const Times& times) {
    const double wall = median(times.wall), cpu = median(times.cpu);
    std::printf("%-34s wall %6.1f ms (%+6.1f%%), calling thread %6.1f ms (%+6.1f%%)\n", name, wall * 1e3,
                100 * (wall / median(directTimes.wall) - 1), cpu * 1e3,
                100 * (cpu / median(directTimes.cpu) - 1));
  };
  std::printf("v3 set: plan-coded preprocessor and encoder, realistic prediction network and joint; "
              "medians of %d runs, against MLModel::load of the same four files\n",
              options.runs);
  report("MLModel::load of the four files", directTimes);
  report("loadLocal", localTimes);
  report("load (offline, warm cache)", hubTimes);
  report("load with a ladder encoder", ladderTimes);
  std::printf("the %zu-rung ladder adds %.1f ms wall, %.1f ms on the calling thread\n", rungs,
              (median(ladderTimes.wall) - median(hubTimes.wall)) * 1e3,
              (median(ladderTimes.cpu) - median(hubTimes.cpu)) * 1e3);

  // The work the loaders add around the four model loads, each part timed on its own: the
  // vocabulary, the hub's folder check and load bookkeeping per file (a small model through the
  // hub against its direct load), and the encoder's function listing.
  Times hubFile, directFile, listing;
  const Repo repo = AsrModelVersion(AsrModelVersion::v3).repo();
  for (int run = 0; run < std::max(options.runs, 21); ++run) {
    timed(hubFile, [&] {
      sonarelle::ModelHub::loadModels(repo, {"Preprocessor.mlmodelc"}, plain.parent_path(),
                                      platform::MLComputeUnits::cpuOnly);
    });
    timed(directFile, [&] {
      platform::MLModelConfiguration cpu;
      cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
      platform::MLModel::load(plain / "Preprocessor.mlmodelc", cpu);
    });
    timed(listing, [&] { platform::MLModelAsset::make(plain / "Encoder.mlmodelc")->functionNames(); });
  }
  const double vocabulary = median(vocabularyTimes.wall);
  const double perFile = std::max(0.0, median(hubFile.wall) - median(directFile.wall));
  const double list = median(listing.wall);
  const double base = median(directTimes.wall);
  std::printf("parts (medians): vocabulary parse %.2f ms, hub check per file %.2f ms (4 files), "
              "encoder function listing %.2f ms; four direct loads %.1f ms\n",
              vocabulary * 1e3, perFile * 1e3, list * 1e3, base * 1e3);
  std::printf("overhead from the parts: loadLocal %.1f%%, load %.1f%%\n", 100 * vocabulary / base,
              100 * (vocabulary + 4 * perFile + list) / base);
  std::printf("load average %s\n", loadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: tdt-long-audio-bench plan|fold|load <work directory> [--hours H] [--runs N]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path work = argv[2];
  Options options;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--hours") {
      options.hours = std::max(0.01, std::atof(argv[i + 1]));
    } else if (flag == "--runs") {
      options.runs = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  fs::create_directories(work);
  if (mode == "plan") return plan(work, options);
  if (mode == "fold") return fold(work, options);
  if (mode == "load") return load(work, options);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
