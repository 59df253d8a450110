/*
 * Routes audio to one of three paths and turns the resulting tokens into text. Short audio is one
 * window; longer audio is cut into overlapping windows whose tokens are merged before a single
 * detokenize; speech segments are packed into ranges, each detokenized on its own and joined as
 * text. The public sample-based entry points take the mutex, and the private helpers rely on it
 * being held. File overloads resample first and then call these entry points, so conversion runs
 * outside the lock.
 */
#include "ASR/Canary/CanaryManager.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ASR/Canary/CanaryConfig.h"
#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Shared/TokenStreamJoin.h"
#include "Concurrency/SuspensionGuard.h"
#include "Foundation/URL.h"
#include "Foundation/UnicodeText.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioConverter.h"
#include "VAD/VadManager.h"

namespace sonarelle {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("CanaryManager");
  return instance;
}

constexpr std::int64_t kWindow = CanaryConfig::maxSamples;
constexpr std::int64_t kHop = CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples;
constexpr int kMergeWindowTokens = 32;
constexpr int kMergeMinMatch = 4;

// seconds × 16,000 truncated toward zero, held within 0 … count.
std::int64_t sampleAt(double seconds, std::int64_t count) {
  // Bounds are tested on the double, before the cast, because converting an out-of-range double to
  // an integer is undefined. 1.5 s gives sample 24,000; negative times and NaN give 0.
  const double samples = std::trunc(seconds * CanaryConfig::sampleRate);
  if (!(samples > 0)) return 0;
  if (samples >= static_cast<double>(count)) return count;
  return static_cast<std::int64_t>(samples);
}

std::vector<float> resampled(const platform::URL& audioURL) {
  return AudioConverter(static_cast<double>(CanaryConfig::sampleRate), false).resampleAudioFile(audioURL);
}

}  // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)) {
  // The first generated token is read from the decoder state of the prompt's last token.
  if (prompt_.empty()) throw ASRError::processingFailed("Canary prompt is empty");
}

// No check for an empty prompt is needed here, since makePrompt returns ten tokens or throws.
CanaryManager::CanaryManager(CanaryModels models, CanaryLanguage source, CanaryLanguage target, bool pnc)
    : models_(std::move(models)), prompt_(CanaryConfig::makePrompt(source, target, pnc)) {}

std::shared_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
  const auto& prompt = CanaryConfig::promptEnTranscribePnc;
  return std::make_shared<CanaryManager>(CanaryModels::downloadAndLoad(precision, progressHandler),
                                         std::vector<std::int32_t>(prompt.begin(), prompt.end()));
}

std::shared_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision, CanaryLanguage source,
                                                   CanaryLanguage target, bool pnc,
                                                   const DownloadProgressHandler& progressHandler) {
  CanaryModels models = CanaryModels::downloadAndLoad(precision, progressHandler);
  return std::make_shared<CanaryManager>(std::move(models), source, target, pnc);
}

std::string CanaryManager::transcribe(const std::vector<float>& audio) {
  // std::mutex is not recursive, so nothing called from here may lock it again.
  std::lock_guard lock(mutex_);
  std::vector<int> tokens;
  if (audio.size() <= static_cast<std::size_t>(kWindow)) {
    tokens = transcribeWindow(audio);
  } else {
    // A prompt passed in directly may have any length above zero; reading index 5 needs at least
    // six tokens.
    if (prompt_.size() > 5 && prompt_[CanaryConfig::promptSourceLangIndex] != prompt_[CanaryConfig::promptTargetLangIndex]) {
      std::string line = "Translating ";
      line.append(std::to_string(audio.size()))
          .append(" samples (> 15 s) via overlap chunking; seam merges are ")
          .append("unreliable for translation output. Use transcribe(audio:vad:) to split at pauses.");
      logger().warning(line);
    }
    tokens = transcribeOverlapping(audio);
  }
  return detokenize(tokens);
}

std::string CanaryManager::transcribe(const platform::URL& audioURL) { return transcribe(resampled(audioURL)); }

std::string CanaryManager::transcribe(const std::vector<float>& audio, const std::vector<VadSegment>& speechSegments) {
  std::lock_guard lock(mutex_);
  return transcribeRanges(audio, speechSegments);
}

std::string CanaryManager::transcribe(const std::vector<float>& audio, VadManager& vad,
                                      const VadSegmentationConfig& segmentation) {
  // A unique_lock is used because the guard below has to release and retake it, which lock_guard
  // does not allow. The inner scope ends before decoding, so transcribeRanges runs with the lock
  // held again.
  std::unique_lock lock(mutex_);
  std::vector<VadSegment> segments;
  {
    // Other calls may use the manager while the voice-activity model runs; nothing it holds changes.
    platform::SuspensionGuard suspended(lock);
    const std::vector<VadResult> results = vad.processAudioSamples(audio);
    segments = vad.segmentSpeech(results, static_cast<std::int64_t>(audio.size()), segmentation);
  }
  return transcribeRanges(audio, segments);
}

std::string CanaryManager::transcribe(const platform::URL& audioURL, VadManager& vad,
                                      const VadSegmentationConfig& segmentation) {
  return transcribe(resampled(audioURL), vad, segmentation);
}

std::vector<int> CanaryManager::transcribeOverlapping(std::span<const float> audio) {
  const auto count = static_cast<std::int64_t>(audio.size());
  if (count <= kWindow) return transcribeWindow(audio);
  std::vector<int> merged;
  // 300,000 samples give the windows 0–240,000 and 192,000–300,000. Stopping as soon as a window
  // reaches the end avoids a further one made up entirely of samples already decoded: 432,000
  // samples need two windows, not three.
  for (std::int64_t start = 0;; start += kHop) {
    const std::int64_t end = std::min(start + kWindow, count);
    const std::vector<int> tokens = transcribeWindow(audio.subspan(static_cast<std::size_t>(start),
                                                                   static_cast<std::size_t>(end - start)));
    // The first merge has an empty prefix, hence no common run, and takes over all tokens of the
    // window.
    merged = mergeTokenStreams(merged, tokens, kMergeWindowTokens, kMergeMinMatch);
    if (end == count) break;
  }
  return merged;
}

std::string CanaryManager::transcribeRanges(const std::vector<float>& audio,
                                            const std::vector<VadSegment>& speechSegments) {
  const auto count = static_cast<std::int64_t>(audio.size());
  // This must come before sampleAt, which would quietly turn NaN into 0 and positive infinity into
  // the end of the audio.
  for (std::size_t i = 0; i < speechSegments.size(); ++i) {
    if (!std::isfinite(speechSegments[i].startTime()) || !std::isfinite(speechSegments[i].endTime())) {
      std::string message = "speech segment ";
      throw ASRError::processingFailed(message.append(std::to_string(i)).append(" has a non-finite time"));
    }
  }
  std::vector<SampleRange> ranges;
  for (const VadSegment& segment : speechSegments) {
    const SampleRange range{sampleAt(segment.startTime(), count), sampleAt(segment.endTime(), count)};
    // A segment wholly beyond the audio has both ends clamped to count and is dropped here, as is
    // a reversed one.
    if (range.start < range.end) ranges.push_back(range);
  }
  // The union below looks back at just the last range, which is enough only when the starts
  // ascend.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const SampleRange& a, const SampleRange& b) { return a.start < b.start; });
  std::vector<SampleRange> united;
  for (const SampleRange& range : ranges) {
    if (!united.empty() && range.start < united.back().end) {
      // The maximum matters when a range lies inside the previous one: 0–100 followed by 50–80
      // must stay 0–100. Ranges that merely touch are left apart for packSegments to join.
      united.back().end = std::max(united.back().end, range.end);
    } else {
      united.push_back(range);
    }
  }

  std::string joined;
  for (const SampleRange& range : packSegments(united, kWindow)) {
    const std::span<const float> samples(audio.data() + range.start, static_cast<std::size_t>(range.end - range.start));
    const std::vector<int> tokens =
        samples.size() <= static_cast<std::size_t>(kWindow) ? transcribeWindow(samples) : transcribeOverlapping(samples);
    const std::string text = platform::UnicodeText::trimmingCharacters(
        detokenize(tokens), platform::UnicodeText::CharacterSet::whitespacesAndNewlines);
    // Skipping a range without text keeps double or leading spaces out of the result.
    if (text.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  return joined;
}

std::vector<int> CanaryManager::mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                                  int windowTokens, int minMatch) {
  return TokenStreamJoin::merge(prefix, suffix, windowTokens, minMatch, TokenStreamJoin::Rule::wholePrefix);
}

std::vector<CanaryManager::SampleRange> CanaryManager::packSegments(const std::vector<SampleRange>& ranges,
                                                                    std::int64_t maxSamples) {
  std::vector<SampleRange> packed;
  std::optional<SampleRange> current;
  for (const SampleRange& range : ranges) {
    if (range.start >= range.end) continue;
    if (!current) {
      // The span is measured from the start of the group, pauses included. With a limit of
      // 240,000, the ranges 0–100,000 and 120,000–230,000 pack into 0–230,000; a following
      // 235,000–300,000 would make the span 300,000 and starts a new group.
      current = range;
    } else if (range.end - current->start > maxSamples) {
      packed.push_back(*current);
      current = range;
    } else {
      // The end is overwritten without a maximum, so the ranges must arrive sorted and without
      // overlap, as transcribeRanges prepares them.
      current->end = range.end;
    }
  }
  // The loop stores a group when the next one begins, so the last group is still pending here.
  if (current) packed.push_back(*current);
  return packed;
}

}  // namespace sonarelle
