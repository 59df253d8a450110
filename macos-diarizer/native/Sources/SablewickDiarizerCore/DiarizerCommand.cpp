/*
 * Carries one invocation from its arguments to the output file. run parses them, calls diarize and
 * turns whatever is thrown into an exit status and an error line; diarize checks the paths, loads
 * the models, calls the pipeline and passes its segments through normalize to write. Writes share
 * a mutex and a stop flag for the whole process, and nothing here clears that flag once
 * stopWritingOutput has set it.
 */
#include "SablewickDiarizerCore/DiarizerCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "Diarizer/Core/DiarizerTypes.h"
#include "Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "Foundation/FileManager.h"
#include "Foundation/FileWriting.h"
#include "Foundation/JSONWriter.h"
#include "Foundation/URL.h"
#include "SablewickDiarizerCore/DiarizerFailure.h"
#include "SablewickDiarizerCore/DiarizerModelFiles.h"
#include "Shared/AppLogger.h"

namespace sablewick::DiarizerCommand {

namespace {

using Kind = DiarizerFailure::Kind;

// The code goes in unescaped, which works because the codes in DiarizerFailure.cpp hold only
// lowercase letters and underscores.
std::string errorLine(const std::string& code) { return "{\"error\":\"" + code + "\"}"; }

// Seconds to whole milliseconds, halves away from zero; nothing when the result is not a finite
// signed 64-bit count.
std::optional<std::int64_t> milliseconds(float seconds) {
  // Widened to double before the multiplication: 1.0625 s gives 1062.5 and rounds to 1063, while
  // -0.0001 s rounds to negative zero and converts to 0.
  const double value = std::round(static_cast<double>(seconds) * 1000.0);
  // 2^63 is exact as a double; every double below it and at least -2^63 converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(value) || value >= kLimit || value < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// A FIFO without a writer would block an ordinary open for ever.
bool isReadableRegularFile(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return false;
  struct stat info {};
  // fstat examines the file that was opened, whatever happens to the path in the meantime; the
  // open itself has shown that it can be read.
  const bool regular = ::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
  ::close(descriptor);
  return regular;
}

// Device and inode together name a file whichever path, link or hard link leads to it; empty when
// stat fails.
std::optional<std::pair<dev_t, ino_t>> identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::make_pair(info.st_dev, info.st_ino);
}

// The output would replace a file the run reads: the recording itself or a model file.
bool outputReplacesARunFile(const platform::URL& output, const platform::URL& input,
                            const platform::URL& modelsDirectory) {
  const std::optional<std::pair<dev_t, ino_t>> target = identity(output.path());
  // An empty target must leave here: an input that cannot be examined is empty too, and the two
  // would compare equal.
  if (!target) return false;
  if (identity(input.path()) == target) return true;
  for (const std::filesystem::path& file : DiarizerModelFiles::filesRead(modelsDirectory)) {
    if (identity(file.string()) == target) return true;
  }
  return false;
}

std::mutex gWriteMutex;
bool gWritingStopped = false;

sonarelle::OfflineDiarizerConfig configuration(const DiarizeArguments& arguments) {
  using Config = sonarelle::OfflineDiarizerConfig;
  Config::Clustering clustering = Config::Clustering::community();
  clustering.maxSpeakers = arguments.maxSpeakers;
  return Config(Config::Segmentation::community(), Config::Embedding::community(), clustering,
                Config::VBx::community(), Config::PostProcessing::community(),
                Config::ZeroVoteReembed::disabled(), Config::Export::none(), false);
}

}  // namespace

sonarelle::DiarizationResult offlineDiarizer(const platform::URL& input,
                                             const sonarelle::OfflineDiarizerConfig& config,
                                             const sonarelle::OfflineDiarizerModels& models) {
  sonarelle::OfflineDiarizerManager manager(config);
  manager.initialize(models);
  return manager.process(input);
}

Result run(const std::vector<std::string>& argv) { return run(argv, offlineDiarizer); }

Result run(const std::vector<std::string>& argv, const DiarizationPipeline& pipeline) {
  try {
    const DiarizeArguments arguments = DiarizeArguments::parse(argv);
    const DiarizerOutput output = diarize(arguments, pipeline);
    return {0, "{\"status\":\"ok\",\"segments\":" + std::to_string(output.segments.size()) + "}",
            ""};
  } catch (const DiarizerFailure& failure) {
    return {failure.exitStatus(), "", errorLine(failure.code())};
  } catch (...) {
    const DiarizerFailure failure(Kind::diarizationFailed);
    return {failure.exitStatus(), "", errorLine(failure.code())};
  }
}

DiarizerOutput diarize(const DiarizeArguments& arguments) {
  return diarize(arguments, offlineDiarizer);
}

DiarizerOutput diarize(const DiarizeArguments& arguments, const DiarizationPipeline& pipeline) {
  sonarelle::AppLogger::setMirrorsToConsole(false);

  const platform::URL modelsDirectory = platform::URL::fileURL(arguments.models, true);
  // load repeats this check; making it here as well means that missing models are reported before
  // an unreadable input.
  if (!DiarizerModelFiles::missing(modelsDirectory).empty()) {
    throw DiarizerFailure(Kind::modelsMissing);
  }
  const platform::URL input = platform::URL::fileURL(arguments.input);
  if (!isReadableRegularFile(input.path())) throw DiarizerFailure(Kind::inputUnreadable);
  const platform::URL outputFile = platform::URL::fileURL(arguments.output);
  if (outputReplacesARunFile(outputFile, input, modelsDirectory)) {
    throw DiarizerFailure(Kind::outputFailed);
  }
  const sonarelle::OfflineDiarizerModels models = DiarizerModelFiles::load(modelsDirectory);

  sonarelle::DiarizationResult result;
  try {
    result = pipeline(input, configuration(arguments), models);
  } catch (...) {
    // A DiarizerFailure thrown by the pipeline is caught here too, so its own kind does not reach
    // the caller.
    throw DiarizerFailure(Kind::diarizationFailed);
  }

  DiarizerOutput output{normalize(result.segments), std::string(modelId)};
  write(output, outputFile);
  return output;
}

std::vector<DiarizerSegment> normalize(const std::vector<sonarelle::TimedSpeakerSegment>& segments) {
  // A NaN time would break the sort's ordering; such a row is dropped below anyway.
  std::vector<const sonarelle::TimedSpeakerSegment*> sorted;
  for (const sonarelle::TimedSpeakerSegment& segment : segments) {
    if (!std::isnan(segment.startTimeSeconds) && !std::isnan(segment.endTimeSeconds)) {
      sorted.push_back(&segment);
    }
  }
  // Order comes from the unrounded seconds, so two rows with the same startMs can have falling
  // ends: 1.0001 to 3 s comes before 1.0002 to 2 s, though both start at 1000 ms. Full ties keep
  // their input order, which also settles the numbering.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    if (a->startTimeSeconds != b->startTimeSeconds) {
      return a->startTimeSeconds < b->startTimeSeconds;
    }
    return a->endTimeSeconds < b->endTimeSeconds;
  });

  std::vector<DiarizerSegment> rows;
  std::map<std::string, std::size_t> clusterNumbers;
  for (const sonarelle::TimedSpeakerSegment* segment : sorted) {
    const std::optional<std::int64_t> startMs = milliseconds(segment->startTimeSeconds);
    const std::optional<std::int64_t> endMs = milliseconds(segment->endTimeSeconds);
    // Tested after rounding: 1.0 to 1.0004 s becomes 1000 to 1000 ms and is dropped.
    if (!startMs || !endMs || *startMs < 0 || *startMs >= *endMs) continue;
    // The size is read before the insertion, so the first speaker gets 1; a speaker already
    // present keeps its number. Coming after the drop, this gives no number to a speaker without a
    // kept row.
    auto [entry, inserted] = clusterNumbers.try_emplace(segment->speakerId, clusterNumbers.size() + 1);
    std::string clusterId = "c";  // appended: g++ 12 warns falsely on "c" + string&&
    clusterId += std::to_string(entry->second);
    rows.push_back({std::move(clusterId), *startMs, *endMs});
  }
  return rows;
}

void write(const DiarizerOutput& output, const platform::URL& file) {
  std::lock_guard lock(gWriteMutex);
  // Read under the lock that stopWritingOutput also takes, so a stop falls either before a write
  // or after it, not in the middle.
  if (gWritingStopped) throw DiarizerFailure(Kind::outputFailed);
  // Renaming over a device, FIFO or socket would replace it; a directory cannot be replaced.
  struct stat existing {};
  if (::stat(file.path().c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    throw DiarizerFailure(Kind::outputFailed);
  }
  try {
    platform::JSONWriter writer;
    // The text is built in memory before the file is touched, so a failed encoding leaves an
    // existing output as it was.
    output.encode(writer);
    platform::writeAtomically(file.path(), writer.text(), 0600);
    platform::FileManager::setPosixPermissions(file.path(), 0600);
  } catch (...) {
    throw DiarizerFailure(Kind::outputFailed);
  }
}

void stopWritingOutput() {
  std::lock_guard lock(gWriteMutex);
  gWritingStopped = true;
}

}  // namespace sablewick::DiarizerCommand
