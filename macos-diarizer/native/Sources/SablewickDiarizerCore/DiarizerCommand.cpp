#include "SablewickDiarizerCore/DiarizerCommand.h"

#include <algorithm>
#include <cmath>
#include <map>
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

std::string errorLine(const std::string& code) { return "{\"error\":\"" + code + "\"}"; }

// Seconds to whole milliseconds, halves away from zero; nothing when the result is not a finite
// signed 64-bit count.
std::optional<std::int64_t> milliseconds(float seconds) {
  const double value = std::round(static_cast<double>(seconds) * 1000.0);
  // 2^63 is exact as a double; every double below it and at least -2^63 converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(value) || value >= kLimit || value < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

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
  if (!DiarizerModelFiles::missing(modelsDirectory).empty()) {
    throw DiarizerFailure(Kind::modelsMissing);
  }
  const platform::URL input = platform::URL::fileURL(arguments.input);
  if (!platform::FileManager::isReadableFile(input.path())) {
    throw DiarizerFailure(Kind::inputUnreadable);
  }
  const sonarelle::OfflineDiarizerModels models = DiarizerModelFiles::load(modelsDirectory);

  sonarelle::DiarizationResult result;
  try {
    result = pipeline(input, configuration(arguments), models);
  } catch (...) {
    throw DiarizerFailure(Kind::diarizationFailed);
  }

  DiarizerOutput output{normalize(result.segments), std::string(modelId)};
  write(output, platform::URL::fileURL(arguments.output));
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
    if (!startMs || !endMs || *startMs < 0 || *startMs >= *endMs) continue;
    auto [entry, inserted] = clusterNumbers.try_emplace(segment->speakerId, clusterNumbers.size() + 1);
    std::string clusterId = "c";  // appended: g++ 12 warns falsely on "c" + string&&
    clusterId += std::to_string(entry->second);
    rows.push_back({std::move(clusterId), *startMs, *endMs});
  }
  return rows;
}

void write(const DiarizerOutput& output, const platform::URL& file) {
  try {
    platform::JSONWriter writer;
    output.encode(writer);
    platform::writeAtomically(file.path(), writer.text(), 0600);
    platform::FileManager::setPosixPermissions(file.path(), 0600);
  } catch (...) {
    throw DiarizerFailure(Kind::outputFailed);
  }
}

}  // namespace sablewick::DiarizerCommand
