/*
 * Cuts long recordings at quiet points, builds the chat text around the audio of an offline
 * transcription and finds out how much disk space is free. Cutting slides an energy window over
 * the tail of each segment and starts the next segment at the cut, so no audio is copied or
 * dropped. The disk query asks an installed override first and the caches volume otherwise; the
 * override is process-wide state behind one mutex.
 */
#include "ASR/LFM3Audio/LFM3AudioConfig.h"

#include <cmath>
#include <filesystem>
#include <mutex>
#include <utility>

#include "Foundation/Directories.h"
#include "Foundation/FileManager.h"
#include "Foundation/Precondition.h"

namespace sonarelle::LFM3AudioConfig {

namespace {

// The quiet-point window: 20 ms.
constexpr double kWindowSeconds = 0.02;

// Whole samples in `seconds`, truncated toward zero.
std::int64_t samplesIn(double seconds, int sampleRate) {
  const double samples = seconds * sampleRate;
  // The bound lies just under the largest int64 value (about 9.22e18), so the cast below is always
  // defined. At 16000 Hz the 0.02 s window gives 320 samples.
  platform::precondition(std::isfinite(samples) && std::fabs(samples) < 9.2e18,
                         "splitLongAudio durations must be finite");
  return static_cast<std::int64_t>(samples);
}

// The first sample of the quietest `window`-sample window whose first sample lies in
// [first, last]; the earliest on equal energy. The energy runs on from window to window, so each
// step costs two squares.
std::size_t quietestWindow(std::span<const float> samples, std::size_t first, std::size_t last,
                           std::size_t window) {
  double energy = 0;
  for (std::size_t i = first; i < first + window; ++i) {
    const float square = samples[i] * samples[i];
    energy += square;
  }
  double best = energy;
  std::size_t bestStart = first;
  for (std::size_t start = first + 1; start <= last; ++start) {
    const float entering = samples[start + window - 1] * samples[start + window - 1];
    const float leaving = samples[start - 1] * samples[start - 1];
    // Updating a double total keeps the rounding small over a long slide. With a window of 320,
    // moving from start 0 to 1 adds sample 320 and takes off sample 0.
    energy = energy + entering - leaving;
    if (energy < best) {
      best = energy;
      bestStart = start;
    }
  }
  return bestStart;
}

// Built on first use, so an override made during static initialisation still finds a live mutex.
std::mutex& overrideMutex() {
  static std::mutex mutex;
  return mutex;
}

// The installed override; empty when the volume is read.
FreeDiskBytesOverride::Query& installedQuery() {
  static FreeDiskBytesOverride::Query query;
  return query;
}

std::optional<std::int64_t> cachesVolumeAvailableCapacity() {
  std::filesystem::path folder = platform::cachesDirectory();
  if (folder.empty()) folder = platform::temporaryDirectory();
  // A caches folder that is not made yet will live on the volume of its nearest existing parent.
  while (!platform::FileManager::fileExists(folder) && folder.has_relative_path()) {
    folder = folder.parent_path();
  }
  return platform::FileManager::volumeAvailableCapacity(folder);
}

}  // namespace

const std::set<int>& deferredPrefillRows() {
  static const std::set<int> rows = {13, 16};
  return rows;
}

namespace Token {

const std::set<std::int32_t>& placeholders() {
  static const std::set<std::int32_t> ids = {125031, 125032};
  return ids;
}

const std::set<std::int32_t>& eos() {
  static const std::set<std::int32_t> ids = {124900, 125014};
  return ids;
}

}  // namespace Token

// The prefix leaves the user turn open for the audio rows; the suffix closes it and opens the
// assistant turn, where generation starts.
Prompt asrPrompt(std::optional<std::string_view> language) {
  const std::string instruction =
      language ? "Perform ASR in " + std::string(*language) + "." : "Perform ASR.";
  return {"<|startoftext|><|im_start|>system\n" + instruction + "<|im_end|>\n<|im_start|>user\n",
          "<|im_end|>\n<|im_start|>assistant\n"};
}

std::vector<std::span<const float>> splitLongAudio(std::span<const float> samples,
                                                   double maxSegment, double singlePass,
                                                   double search, int sampleRate) {
  platform::precondition(std::isfinite(maxSegment) && std::isfinite(singlePass) &&
                             std::isfinite(search),
                         "splitLongAudio durations must be finite");
  const auto n = static_cast<std::int64_t>(samples.size());
  // Both whole-recording returns come before the window check, so a short recording is accepted
  // even with a search span that could not be used for cutting.
  if (samplesIn(singlePass, sampleRate) >= n) return {samples};
  const std::int64_t maxSamples = samplesIn(maxSegment, sampleRate);
  const std::int64_t window = samplesIn(kWindowSeconds, sampleRate);
  const std::int64_t span = samplesIn(search, sampleRate);
  if (maxSamples >= n) return {samples};
  platform::precondition(window >= 1 && span > window && span <= maxSamples,
                         "splitLongAudio needs 1 <= window < search <= maxSegment");

  std::vector<std::span<const float>> segments;
  std::int64_t start = 0;
  do {
    // More than maxSamples samples remain here, so latestEnd lies inside the recording. With 30 s
    // segments and a 5 s search at 16000 Hz, the first windows start at 400000 to 479680 and the
    // cut falls between 400160 and 479840.
    const std::int64_t latestEnd = start + maxSamples;
    const std::size_t quiet =
        quietestWindow(samples, static_cast<std::size_t>(latestEnd - span),
                       static_cast<std::size_t>(latestEnd - window), static_cast<std::size_t>(window));
    const auto cut = static_cast<std::int64_t>(quiet) + window / 2;
    segments.push_back(samples.subspan(static_cast<std::size_t>(start),
                                       static_cast<std::size_t>(cut - start)));
    start = cut;
  } while (n - start > maxSamples);
  segments.push_back(samples.subspan(static_cast<std::size_t>(start)));
  return segments;
}

std::optional<std::int64_t> freeDiskBytes() {
  // The query is copied under the lock and called after it is released, so a slow query blocks
  // nobody and one that touches the override cannot deadlock.
  FreeDiskBytesOverride::Query query;
  {
    std::lock_guard<std::mutex> lock(overrideMutex());
    query = installedQuery();
  }
  if (query) return query();
  return cachesVolumeAvailableCapacity();
}

FreeDiskBytesOverride::FreeDiskBytesOverride(Query query) {
  std::lock_guard<std::mutex> lock(overrideMutex());
  previous_ = std::exchange(installedQuery(), std::move(query));
}

// Wrapping the value makes a non-empty query even for an unknown amount, so freeDiskBytes returns
// nothing instead of falling back to the volume.
FreeDiskBytesOverride::FreeDiskBytesOverride(std::optional<std::int64_t> bytes)
    : FreeDiskBytesOverride(Query([bytes] { return bytes; })) {}

FreeDiskBytesOverride::~FreeDiskBytesOverride() {
  std::lock_guard<std::mutex> lock(overrideMutex());
  // Overrides must end in reverse order of creation: if the outer one ended first, the inner one
  // would later put the outer query back.
  installedQuery() = std::move(previous_);
}

}  // namespace sonarelle::LFM3AudioConfig
