// Partial transcripts for the caller's callback, and the process-wide switches of the blank-span
// rescue, which decide whether a partial holds back the tokens of a span that may still be
// decoded again.
#include <mutex>

#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "Foundation/Environment.h"
#include "Foundation/NumberParsing.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

constexpr float kDefaultRescueRmsThreshold = 0.0025f;
constexpr double kSecondsPerFrame = 0.08;
constexpr std::size_t kSamplesPerEncoderFrame = 1280;
// The lexical search window around a span, in encoder frames.
constexpr std::int64_t kSearchFramesBefore = 1;
constexpr std::int64_t kSearchFramesAfter = 5;

bool spanEmittedLexicalToken(const std::vector<TokenTiming>& timings, std::int64_t startFrame,
                             std::int64_t lastSpeechFrame) {
  const double from = static_cast<double>(startFrame - kSearchFramesBefore) * kSecondsPerFrame;
  const double to = static_cast<double>(lastSpeechFrame + kSearchFramesAfter) * kSecondsPerFrame;
  for (const TokenTiming& timing : timings) {
    if (timing.startTime >= from && timing.startTime <= to &&
        StreamingNemotronMultilingualAsrManager::containsLexicalContent(timing.token)) {
      return true;
    }
  }
  return false;
}

bool rescueActive() {
  return StreamingNemotronMultilingualAsrManager::blankRescueEnabled() &&
         StreamingNemotronMultilingualAsrManager::rescueRmsThreshold() > 0;
}

}  // namespace

// --- Settings ---

bool StreamingNemotronMultilingualAsrManager::parseBlankRescueEnabled(const std::optional<std::string>& value) {
  if (!value) return true;
  const std::string lowered = platform::UnicodeText::lowercased(*value);
  return lowered == "0" || lowered == "false" || lowered == "no";
}

float StreamingNemotronMultilingualAsrManager::parseRescueRmsThreshold(const std::optional<std::string>& value) {
  if (!value) return kDefaultRescueRmsThreshold;
  return platform::NumberParsing::parseFloat(*value).value_or(kDefaultRescueRmsThreshold);
}

bool StreamingNemotronMultilingualAsrManager::blankRescueEnabled() {
  static std::once_flag once;
  static bool enabled = true;
  std::call_once(once,
                 [] { enabled = parseBlankRescueEnabled(platform::environmentValue("SONARELLE_DISABLE_BLANK_RESCUE")); });
  return enabled;
}

float StreamingNemotronMultilingualAsrManager::rescueRmsThreshold() {
  static std::once_flag once;
  static float threshold = kDefaultRescueRmsThreshold;
  std::call_once(
      once, [] { threshold = parseRescueRmsThreshold(platform::environmentValue("SONARELLE_RESCUE_RMS_THRESHOLD")); });
  return threshold;
}

// --- What a partial shows ---

bool StreamingNemotronMultilingualAsrManager::containsLexicalContent(const std::string& text) {
  for (const char32_t scalar : platform::UnicodeText::unicodeScalars(text)) {
    if (platform::UnicodeText::contains(platform::UnicodeText::CharacterSet::alphanumerics, scalar)) return true;
  }
  return false;
}

std::vector<int> StreamingNemotronMultilingualAsrManager::partialPublicationTokenIds(
    const std::vector<int>& liveIds, const std::vector<TokenTiming>& liveTimings,
    const std::set<std::int64_t>& langTagTokenIds, const std::optional<OpenSpan>& openSpan,
    std::int64_t nextSpanStartFrame) {
  std::int64_t cutFrame = nextSpanStartFrame;
  if (openSpan) {
    if (openSpan->overflowed ||
        spanEmittedLexicalToken(liveTimings, openSpan->startFrame, openSpan->lastSpeechFrame)) {
      return liveIds;
    }
    cutFrame = openSpan->startFrame - openSpan->preRollFrames;
  }
  const double cutoff = static_cast<double>(std::max<std::int64_t>(cutFrame, 0)) * kSecondsPerFrame;
  std::size_t kept = 0;
  while (kept < liveTimings.size() && liveTimings[kept].startTime <= cutoff) ++kept;
  std::size_t counted = 0;
  for (std::size_t i = 0; i < liveIds.size(); ++i) {
    if (langTagTokenIds.count(liveIds[i]) > 0) continue;
    if (counted == kept) return std::vector<int>(liveIds.begin(), liveIds.begin() + static_cast<std::ptrdiff_t>(i));
    ++counted;
  }
  return liveIds;
}

void StreamingNemotronMultilingualAsrManager::publishPartialTranscript(const PartialCallback& callback, bool isFinal) {
  std::string text;
  {
    Lock state(stateMutex_);
    if (partialPublicationSuppressionDepth_ != 0 || inBlankRescue_ || !callback || !tokenizer_) return;
    if (!rescueActive()) {
      text = tokenizer_->decode(accumulatedTokenIds_).text;
    } else {
      std::vector<int> ids;
      if (isFinal) {
        ids = accumulatedTokenIds_;
      } else {
        std::optional<OpenSpan> span;
        if (rescueSpanOpen_) {
          span = OpenSpan{rescueSpanStartFrame_, rescueSpanLastSpeechFrame_, rescueSpanPreRollFrames_,
                          rescueSpanOverflowed_};
        }
        const std::int64_t nextSpanStart =
            rescueFrameCursor_ - static_cast<std::int64_t>(rescuePreRollTail_.size() / kSamplesPerEncoderFrame);
        ids = partialPublicationTokenIds(accumulatedTokenIds_, accumulatedTokenTimings_, config_.langTagTokenIds, span,
                                         nextSpanStart);
      }
      text = tokenizer_->decode(ids).text;
      if (lastDeliveredPartialText_ == text) return;
      lastDeliveredPartialText_ = text;
    }
  }
  // Without the lock, so the callback may call back into the recogniser.
  callback(text);
}

}  // namespace sonarelle
