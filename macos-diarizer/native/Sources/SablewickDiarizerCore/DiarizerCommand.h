// DiarizerCommand turns one invocation of the diarizer into its result: it parses the arguments,
// checks the models directory and the input, loads the models, runs the offline diarizer over the
// recording, normalises its turns into rows and writes the output file (owner-only, replaced
// atomically). It holds no state; the entry point handles the standard streams.
//
// The diarization itself is a DiarizationPipeline: the toolkit's offline diarizer, or a stand-in
// that tests pass.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "SablewickDiarizerCore/DiarizeArguments.h"
#include "SablewickDiarizerCore/DiarizerOutput.h"

namespace platform {
class URL;
}

namespace sonarelle {
struct DiarizationResult;
struct OfflineDiarizerConfig;
struct OfflineDiarizerModels;
struct TimedSpeakerSegment;
}  // namespace sonarelle

namespace sablewick::DiarizerCommand {

inline constexpr std::string_view modelId = "sonarelle-ee78635d/speaker-diarization";

// The outcome of one invocation: the exit status and the one line for standard output (on
// success) or standard error (on failure), without its line feed; the other text is empty.
// (`stdout` and `stderr` are C library macros, hence the underscores.)
struct Result {
  std::int32_t exitStatus = 0;
  std::string stdout_;
  std::string stderr_;

  friend bool operator==(const Result&, const Result&) = default;
};

// Runs the offline diarizer with `config` and `models` over the audio file `input`. Whatever it
// throws becomes diarizationFailed.
using DiarizationPipeline = std::function<sonarelle::DiarizationResult(
    const platform::URL& input, const sonarelle::OfflineDiarizerConfig& config,
    const sonarelle::OfflineDiarizerModels& models)>;

// The toolkit's offline diarizer: a manager made with `config` and initialised with `models`
// processes the file, without progress reports.
sonarelle::DiarizationResult offlineDiarizer(const platform::URL& input,
                                             const sonarelle::OfflineDiarizerConfig& config,
                                             const sonarelle::OfflineDiarizerModels& models);

// The arguments (without the program name) to a result, over offlineDiarizer unless a pipeline
// is given. Never throws: a DiarizerFailure gives its status and {"error":"<code>"}, any other
// error status 70 and "diarization_failed".
Result run(const std::vector<std::string>& argv);
Result run(const std::vector<std::string>& argv, const DiarizationPipeline& pipeline);

// One diarization, in this order: console mirroring off; every models entry present
// (modelsMissing); the input a readable regular file after links, checked without blocking
// (inputUnreadable); the output not naming the input or any file of the models directory, through
// links or hard links (outputFailed); the models loaded (modelsMissing); the pipeline run
// (diarizationFailed); the rows written to the output (outputFailed). Returns what was written.
// Throws only DiarizerFailure.
DiarizerOutput diarize(const DiarizeArguments& arguments);
DiarizerOutput diarize(const DiarizeArguments& arguments, const DiarizationPipeline& pipeline);

// The turns as rows: stably sorted by start, then end; times in whole milliseconds rounded half
// away from zero; rows with a negative start, no positive length or a time that is not a finite
// 64-bit millisecond count dropped; speakers named "c1", "c2", … by their first kept row.
std::vector<DiarizerSegment> normalize(const std::vector<sonarelle::TimedSpeakerSegment>& segments);

// Writes the document's JSON to `file` through a 0600 temporary file renamed over it, then sets
// 0600 on the path once more. An existing `file` that is not a regular file after links (a
// directory, FIFO, device or socket) is left as it is. Throws DiarizerFailure (outputFailed), also
// after stopWritingOutput().
void write(const DiarizerOutput& output, const platform::URL& file);

// stopWritingOutput makes every later write fail and returns once a write in progress has
// finished, so a process that ends right after never leaves a partial temporary file beside the
// output: for the entry point's termination signals. Safe from any thread.
void stopWritingOutput();

}  // namespace sablewick::DiarizerCommand
