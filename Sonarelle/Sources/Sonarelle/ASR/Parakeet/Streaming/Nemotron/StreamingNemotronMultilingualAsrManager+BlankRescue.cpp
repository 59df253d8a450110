// Partial transcripts for the caller's callback, and the process-wide switches of the blank-span
// rescue, which decide whether a partial holds back the tokens of a span that may still be
// decoded again.
#include <cstdio>
#include <mutex>

#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "Foundation/Environment.h"
#include "Foundation/NumberParsing.h"
#include "Foundation/UnicodeText.h"
#include "Shared/AudioLevel.h"

namespace sonarelle {

namespace {

// Windows with a root mean square below this count as silent, unless the environment sets another
// threshold.
constexpr float kDefaultRescueRmsThreshold = 0.0025f;
constexpr double kSecondsPerFrame = StreamingNemotronMultilingualAsrManager::kSecondsPerFrame;
// The lexical search window around a span, in encoder frames.
constexpr std::int64_t kSearchFramesBefore = 1;
// The window is wider after the span than before it, since a streaming decoder may emit a word
// some frames after it was spoken.
constexpr std::int64_t kSearchFramesAfter = 5;
// At the 16000 samples a second used by durationText this is 0.24 s of silence kept to precede a
// span.
constexpr std::size_t kPreRollTailLimit = 3840;
// Equals 15 s of audio. A longer span is given up for rescue, which bounds both the memory held
// and the cost of a second decode.
constexpr std::size_t kSpanAudioLimit = 240000;
constexpr std::int64_t kClosingSilentWindows = 2;
// A span with a single loud window, such as a click, is not decoded again.
constexpr std::int64_t kRescuedSpanSpeechWindows = 2;

// Tells whether the live decoder already produced a letter or digit for the span. For a span from
// frame 20 with last speech at 30 it accepts tokens starting from frame 19 to frame 35, both ends
// included. Punctuation alone does not count.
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

// A threshold of zero or less switches the rescue off as well: no window could then measure as
// silent, so an open span would never close.
bool rescueActive() {
  return StreamingNemotronMultilingualAsrManager::blankRescueEnabled() &&
         StreamingNemotronMultilingualAsrManager::rescueRmsThreshold() > 0;
}

}  // namespace

// --- Settings ---

bool StreamingNemotronMultilingualAsrManager::parseBlankRescueEnabled(const std::optional<std::string>& value) {
  // The value answers whether to disable the rescue, so the result is its opposite: "0", "false"
  // or "no" in upper or lower case keep the rescue on, and another value such as "1" turns it off.
  // An unset variable leaves it on.
  if (!value) return true;
  const std::string lowered = platform::UnicodeText::lowercased(*value);
  return lowered == "0" || lowered == "false" || lowered == "no";
}

float StreamingNemotronMultilingualAsrManager::parseRescueRmsThreshold(const std::optional<std::string>& value) {
  if (!value) return kDefaultRescueRmsThreshold;
  // Text that is not a number falls back to the default. Zero and negative numbers pass through
  // and turn the rescue off in rescueActive.
  return platform::NumberParsing::parseFloat(*value).value_or(kDefaultRescueRmsThreshold);
}

// The environment is read once per process, at the first call; later changes to the variable have
// no effect. The same holds for the threshold below.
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
  // One letter or digit of any script is enough; a piece made only of punctuation or spaces is not
  // lexical.
  for (const char32_t scalar : platform::UnicodeText::unicodeScalars(text)) {
    if (platform::UnicodeText::contains(platform::UnicodeText::CharacterSet::alphanumerics, scalar)) return true;
  }
  return false;
}

// Returns the prefix of the live ids that a later rescue cannot change. Rescued tokens go in at or
// after the start of the span's audio, so what lies up to that point is stable and a shown partial
// need not be rewritten by an insertion in its middle.
std::vector<int> StreamingNemotronMultilingualAsrManager::partialPublicationTokenIds(
    const std::vector<int>& liveIds, const std::vector<TokenTiming>& liveTimings,
    const std::set<std::int64_t>& langTagTokenIds, const std::optional<OpenSpan>& openSpan,
    std::int64_t nextSpanStartFrame) {
  std::int64_t cutFrame = nextSpanStartFrame;
  if (openSpan) {
    // This span will not be decoded again, because its audio was given up or a lexical token is
    // already there, so nothing has to be held back.
    if (openSpan->overflowed ||
        spanEmittedLexicalToken(liveTimings, openSpan->startFrame, openSpan->lastSpeechFrame)) {
      return liveIds;
    }
    // The span's audio starts with its pre-roll, so rescued tokens may start that many frames
    // before the first loud window. A span opened at frame 40 with three frames of pre-roll gives
    // a cut at 37.
    cutFrame = openSpan->startFrame - openSpan->preRollFrames;
  }
  const double cutoff = static_cast<double>(std::max<std::int64_t>(cutFrame, 0)) * kSecondsPerFrame;
  std::size_t kept = 0;
  while (kept < liveTimings.size() && liveTimings[kept].startTime <= cutoff) ++kept;
  std::size_t counted = 0;
  // Language tags sit in the ids but have no timing, so they are skipped while counting. With ids
  // tag, a, b, c and two timings kept, the result is tag, a, b. A tag directly before the cut is
  // kept too.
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
    // Nothing is shown while a tracked chunk or a rescue is running, as the token list may then
    // hold tokens that are about to be moved or removed.
    if (partialPublicationSuppressionDepth_ != 0 || inBlankRescue_ || !callback || !tokenizer_) return;
    if (!rescueActive()) {
      text = tokenizer_->decode(accumulatedTokenIds_).text;
    } else {
      std::vector<int> ids;
      // The final text holds nothing back, even if a span is still open.
      if (isFinal) {
        ids = accumulatedTokenIds_;
      } else {
        std::optional<OpenSpan> span;
        if (rescueSpanOpen_) {
          span = OpenSpan{rescueSpanStartFrame_, rescueSpanLastSpeechFrame_, rescueSpanPreRollFrames_,
                          rescueSpanOverflowed_};
        }
        // The earliest frame that a span opened next could reach back to: the frames tracked so
        // far less the silent pre-roll already stored. With the cursor at 40 and three stored
        // frames, tokens up to frame 37 may be shown.
        const std::int64_t nextSpanStart =
            rescueFrameCursor_ - static_cast<std::int64_t>(rescuePreRollTail_.size() / kSamplesPerEncoderFrame);
        ids = partialPublicationTokenIds(accumulatedTokenIds_, accumulatedTokenTimings_, config_.langTagTokenIds, span,
                                         nextSpanStart);
      }
      text = tokenizer_->decode(ids).text;
      // Holding tokens back often leaves the text as it was, so an unchanged partial is not
      // delivered again. This comparison is made only while the rescue is active.
      if (lastDeliveredPartialText_ == text) return;
      lastDeliveredPartialText_ = text;
    }
  }
  // Without the lock, so the callback may call back into the recogniser.
  callback(text);
}

// --- Span tracking and rescue ---

namespace {

// Lowers the publication suppression on every exit.
class SuppressionScope {
 public:
  // Takes the mutex itself, so a scope must not be created or destroyed while the same thread
  // holds the state lock. The depth is a count and not a flag because the scope in rescueDecode
  // lies inside the one in processChunkTracked; publication resumes only when both have ended.
  SuppressionScope(std::mutex& mutex, std::int64_t& depth) : mutex_(mutex), depth_(depth) {
    std::lock_guard lock(mutex_);
    depth_ += 1;
  }
  ~SuppressionScope() {
    std::lock_guard lock(mutex_);
    depth_ -= 1;
  }
  SuppressionScope(const SuppressionScope&) = delete;
  SuppressionScope& operator=(const SuppressionScope&) = delete;

 private:
  std::mutex& mutex_;
  std::int64_t& depth_;
};

std::string durationText(std::size_t samples) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(samples) / 16000.0);
  return text;
}

}  // namespace

// Decodes a chunk and then follows its loudness to open and close spans. The flag is set once
// processChunk has returned, so if a rescue throws afterwards the caller can tell that this chunk
// was already decoded and must not be decoded twice.
void StreamingNemotronMultilingualAsrManager::processChunkTracked(const std::vector<float>& chunk,
                                                                  const std::optional<std::vector<float>>& nextChunkSamples,
                                                                  bool& chunkCompleted) {
  chunkCompleted = false;
  if (!rescueActive() || inBlankRescue_) {
    processChunk(chunk, nextChunkSamples);
    chunkCompleted = true;
    return;
  }
  const std::int64_t start = rescueFrameCursor_;
  {
    // Holds partials back until the spans are updated, so that the caller sees one partial that
    // already includes a possible rescue. The scope has to end before the publication below, which
    // would otherwise return at once.
    SuppressionScope suppressed(stateMutex_, partialPublicationSuppressionDepth_);
    processChunk(chunk, nextChunkSamples);
    chunkCompleted = true;
    {
      Lock state(stateMutex_);
      // Counts whole windows only, the same number that updateRescueSpans walks, so the cursor and
      // the span frames stay in step. The frame before the advance is passed on as the chunk's
      // start.
      rescueFrameCursor_ += static_cast<std::int64_t>(chunk.size() / kSamplesPerEncoderFrame);
    }
    updateRescueSpans(chunk, start);
  }
  publishPartialTranscript(partialCallback(), false);
}

// Sorts the chunk's windows into silent and loud and keeps the span state. Loud windows at frames
// 10 and 11 followed by silent ones at 12 and 13 open a span at 10, set the last speech to 11 and
// close it at 13. The state lives in members, so a span may run over several chunks.
void StreamingNemotronMultilingualAsrManager::updateRescueSpans(const std::vector<float>& chunk,
                                                                std::int64_t chunkStartFrame) {
  const float threshold = rescueRmsThreshold();
  const std::size_t windows = chunk.size() / kSamplesPerEncoderFrame;
  for (std::size_t w = 0; w < windows; ++w) {
    const std::span<const float> window(chunk.data() + w * kSamplesPerEncoderFrame, kSamplesPerEncoderFrame);
    const bool silent = static_cast<float>(rootMeanSquare(window)) < threshold;
    const std::int64_t frame = chunkStartFrame + static_cast<std::int64_t>(w);
    bool closing = false;
    {
      Lock state(stateMutex_);
      if (rescueSpanOpen_) {
        if (silent) {
          rescueSilentWindowRun_ += 1;
        } else {
          // Speech ends the run of silence, so a pause of one window does not split a span.
          rescueSilentWindowRun_ = 0;
          rescueSpanLastSpeechFrame_ = frame;
          rescueSpanSpeechWindows_ += 1;
        }
      } else if (silent) {
        // Silence outside a span is kept as pre-roll and trimmed from the front, so that quiet
        // onsets just before the first loud window are decoded with it.
        rescuePreRollTail_.insert(rescuePreRollTail_.end(), window.begin(), window.end());
        if (rescuePreRollTail_.size() > kPreRollTailLimit) {
          rescuePreRollTail_.erase(rescuePreRollTail_.begin(),
                                   rescuePreRollTail_.end() - static_cast<std::ptrdiff_t>(kPreRollTailLimit));
        }
      } else {
        rescueSpanOpen_ = true;
        rescueSpanStartFrame_ = frame;
        rescueSpanLastSpeechFrame_ = frame;
        rescueSpanSpeechWindows_ = 1;
        rescueSilentWindowRun_ = 0;
        // The tail is copied and not moved; it is cleared when the span closes. The loud window
        // itself is appended further down, along with the span's later windows, silent ones
        // included.
        rescueSpanAudio_ = rescuePreRollTail_;
        rescueSpanPreRollFrames_ = static_cast<std::int64_t>(rescuePreRollTail_.size() / kSamplesPerEncoderFrame);
        rescueSpanOverflowed_ = false;
      }
      if (rescueSpanOpen_ && !rescueSpanOverflowed_) {
        rescueSpanAudio_.insert(rescueSpanAudio_.end(), window.begin(), window.end());
        if (rescueSpanAudio_.size() > kSpanAudioLimit) {
          // The span stays open without its audio, so its end is still found, but closing it will
          // not start a rescue.
          rescueSpanOverflowed_ = true;
          rescueSpanAudio_.clear();
        }
      }
      closing = rescueSpanOpen_ && rescueSilentWindowRun_ >= kClosingSilentWindows;
    }
    // Called after the state lock is released, because closing and decoding take that lock
    // themselves.
    if (closing) closeSpanAndMaybeRescue();
  }
}

// Takes the span's data into locals and clears the members first, so the tracker is ready for the
// next span, then decodes again only if the audio is complete, at least two windows were loud and
// no lexical token was emitted for it.
void StreamingNemotronMultilingualAsrManager::closeSpanAndMaybeRescue() {
  std::vector<float> audio;
  std::vector<float> tail;
  std::int64_t start = 0, lastSpeech = 0, speechWindows = 0, preRoll = 0, silentRun = 0;
  bool overflowed = false;
  bool rescue = false;
  {
    Lock state(stateMutex_);
    audio = std::move(rescueSpanAudio_);
    tail = rescuePreRollTail_;
    silentRun = rescueSilentWindowRun_;
    start = rescueSpanStartFrame_;
    lastSpeech = rescueSpanLastSpeechFrame_;
    speechWindows = rescueSpanSpeechWindows_;
    preRoll = rescueSpanPreRollFrames_;
    overflowed = rescueSpanOverflowed_;
    rescueSpanOpen_ = false;
    rescueSpanAudio_.clear();
    rescueSpanSpeechWindows_ = 0;
    rescueSilentWindowRun_ = 0;
    rescueSpanOverflowed_ = false;
    rescuePreRollTail_.clear();
    rescue = !overflowed && speechWindows >= kRescuedSpanSpeechWindows &&
             !spanEmittedLexicalToken(accumulatedTokenTimings_, start, lastSpeech);
    // Counts spans that qualify, whether or not the second decode finds words; blankRescueCount_
    // counts only those whose tokens were inserted.
    if (rescue) detectedBlankSpanCount_ += 1;
  }
  if (!rescue) return;
  try {
    // For speech at frames 10 and 11 with three frames of pre-roll this decodes from frame 7 and
    // passes 12, the frame after the last speech, as the end.
    rescueDecode(audio, start - preRoll, lastSpeech + 1);
  } catch (...) {
    // The span stays pending, so the next call closes it first and the retry is exact.
    Lock state(stateMutex_);
    // Puts back only what was cleared above. Start frame, last speech frame and pre-roll length
    // were never changed, so they still belong to this span.
    rescueSpanOpen_ = true;
    rescueSpanAudio_ = std::move(audio);
    rescueSpanSpeechWindows_ = speechWindows;
    rescueSilentWindowRun_ = silentRun;
    rescueSpanOverflowed_ = overflowed;
    rescuePreRollTail_ = std::move(tail);
    // Undone so that a retry does not count the same span twice.
    detectedBlankSpanCount_ -= 1;
    throw;
  }
}

void StreamingNemotronMultilingualAsrManager::closePendingSpan() {
  if (!rescueActive() || inBlankRescue_) return;
  // updateRescueSpans closes a span as soon as this condition holds, so meeting it here means an
  // earlier rescue threw and the span was put back.
  if (rescueSpanOpen_ && rescueSilentWindowRun_ >= kClosingSilentWindows) closeSpanAndMaybeRescue();
}

// Decodes the span's audio again from a fresh state. processChunk appends to the live token lists
// as usual; the new entries are then cut off the end, the streaming state is put back, and the
// tokens are inserted at the place their times call for. If an exception interrupts the decoding,
// the lists are cut back to their old length, the state is restored and the exception goes on to
// closeSpanAndMaybeRescue.
void StreamingNemotronMultilingualAsrManager::rescueDecode(const std::vector<float>& span, std::int64_t spanStartFrame,
                                                           std::int64_t spanEndFrame) {
  const auto chunkSize = static_cast<std::int64_t>(config_.chunkSamples());
  // Also keeps a chunk size of zero away from the remainder taken below.
  if (!encoder_ || chunkSize <= 0 || !tokenizer_) return;

  // The state that the second decode overwrites and the live stream needs afterwards. Arrays and
  // encoder state are held by pointer, not copied, so restoring works only as long as decoding
  // replaces these objects and does not write into them.
  struct Saved {
    ArrayPtr cacheChannel, cacheTime, cacheLen;
    std::shared_ptr<platform::MLState> encoderState;
    ArrayPtr melCache, hState, cState;
    std::int32_t lastToken;
    ArrayPtr prefetchedEncoded, prefetchedEncoderProj;
    std::int64_t absoluteFrameBase, chunkCount, processedChunks, vadConsecutiveLowChunks;
  };
  Saved saved;
  {
    Lock state(stateMutex_);
    // The values must follow the order of the fields in Saved. Many neighbours share a type, so
    // two swapped entries would still compile.
    saved = {cacheChannel_,      cacheTime_,          cacheLen_,       encoderState_,
             melCache_,          hState_,             cState_,         lastToken_,
             prefetchedEncoded_, prefetchedEncoderProj_, absoluteFrameBase_, chunkCount_,
             processedChunks_,   vadConsecutiveLowChunks_};
  }
  // The token lists are not saved; their lengths are enough, because the rescue only adds at the
  // end.
  const std::size_t idsStart = accumulatedTokenIds_.size();
  const std::size_t timingsStart = accumulatedTokenTimings_.size();
  const auto restore = [&] {
    Lock state(stateMutex_);
    cacheChannel_ = saved.cacheChannel;
    cacheTime_ = saved.cacheTime;
    cacheLen_ = saved.cacheLen;
    encoderState_ = saved.encoderState;
    melCache_ = saved.melCache;
    hState_ = saved.hState;
    cState_ = saved.cState;
    lastToken_ = saved.lastToken;
    prefetchedEncoded_ = saved.prefetchedEncoded;
    prefetchedEncoderProj_ = saved.prefetchedEncoderProj;
    absoluteFrameBase_ = saved.absoluteFrameBase;
    chunkCount_ = saved.chunkCount;
    processedChunks_ = saved.processedChunks;
    vadConsecutiveLowChunks_ = saved.vadConsecutiveLowChunks;
    // Cleared together with the restored state on each way out, since tracking and publication
    // stay off while it is set.
    inBlankRescue_ = false;
  };

  SuppressionScope suppressed(stateMutex_, partialPublicationSuppressionDepth_);
  std::vector<int> rescuedIds;
  std::vector<TokenTiming> rescuedTimings;
  try {
    {
      Lock state(stateMutex_);
      inBlankRescue_ = true;
    }
    resetStatesForRescue();
    applyForcedPrefixLocked();
    {
      Lock state(stateMutex_);
      // Puts the rescued timings on the stream's own timeline, so they can be compared with the
      // live ones. The start is clamped because pre-roll is subtracted from it.
      absoluteFrameBase_ = std::max<std::int64_t>(spanStartFrame, 0);
    }
    std::vector<float> padded = span;
    const auto remainder = static_cast<std::int64_t>(padded.size()) % chunkSize;
    // Fills the last chunk with silence and then adds one whole silent chunk, which gives the
    // decoder room to emit late tokens. With chunks of 8960 samples, a span of 20000 grows to
    // 26880 and then to 35840, which is four chunks.
    if (remainder != 0) padded.resize(padded.size() + static_cast<std::size_t>(chunkSize - remainder), 0.0f);
    padded.resize(padded.size() + static_cast<std::size_t>(chunkSize), 0.0f);
    for (std::size_t offset = 0; offset < padded.size(); offset += static_cast<std::size_t>(chunkSize)) {
      const std::vector<float> slice(padded.begin() + static_cast<std::ptrdiff_t>(offset),
                                     padded.begin() + static_cast<std::ptrdiff_t>(offset) + chunkSize);
      // Calls processChunk directly and not the tracked version, so the replayed audio does not
      // open spans or move the frame cursor.
      processChunk(slice, std::nullopt);
    }
    const double end = static_cast<double>(spanEndFrame) * kSecondsPerFrame;
    Lock state(stateMutex_);
    for (std::size_t i = idsStart; i < accumulatedTokenIds_.size(); ++i) {
      // Language tags from the second decode are left out, so the live transcript does not gain
      // extra ones and the ids match the timings, which have none for tags.
      if (config_.langTagTokenIds.count(accumulatedTokenIds_[i]) == 0) rescuedIds.push_back(accumulatedTokenIds_[i]);
    }
    rescuedTimings.assign(accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(timingsStart),
                          accumulatedTokenTimings_.end());
    for (TokenTiming& timing : rescuedTimings) {
      // Tokens emitted in the added silence are moved back to the end of the speech. With the end
      // at frame 12, a token from frame 14 becomes one frame long, from 12 to 13. Order is kept,
      // as later tokens move to the same place.
      if (timing.startTime > end) {
        timing.startTime = end;
        timing.endTime = end + kSecondsPerFrame;
      }
    }
    accumulatedTokenIds_.resize(idsStart);
    accumulatedTokenTimings_.resize(timingsStart);
  } catch (...) {
    {
      Lock state(stateMutex_);
      // The minimum keeps resize from adding empty entries if a list is shorter than it was at the
      // start.
      accumulatedTokenIds_.resize(std::min(idsStart, accumulatedTokenIds_.size()));
      accumulatedTokenTimings_.resize(std::min(timingsStart, accumulatedTokenTimings_.size()));
    }
    restore();
    throw;
  }

  bool lexical = false;
  for (const int id : rescuedIds) {
    // Judged on the raw pieces; a result of punctuation alone is not worth inserting.
    if (containsLexicalContent(tokenizer_->rawToken(id).value_or(""))) {
      lexical = true;
      break;
    }
  }
  const std::int64_t startFrame = std::max<std::int64_t>(spanStartFrame, 0);
  const std::string where = durationText(span.size()) + "s span at frame " + std::to_string(spanStartFrame);
  if (!lexical) {
    // The appended tokens are already cut off, so after this the transcript and state are as they
    // were before the attempt. The span is closed for good and not tried again.
    restore();
    logger_.info("Blank-span rescue found no lexical content in a " + where);
    return;
  }
  {
    Lock state(stateMutex_);
    // Live tokens that start at or before the first rescued token stay in front of it, which is
    // also what partialPublicationTokenIds relies on when it shows them early.
    const double cutoff = rescuedTimings.empty() ? static_cast<double>(startFrame) * kSecondsPerFrame
                                                 : rescuedTimings.front().startTime;
    std::size_t j = 0;
    while (j < accumulatedTokenTimings_.size() && accumulatedTokenTimings_[j].startTime <= cutoff) ++j;
    // The end of the list is the default, for the case that no later live token exists. Otherwise
    // the walk finds the id that belongs to timing j. With ids a, b, tag, d and j = 2, the tag is
    // passed over and i becomes 3, so the rescued ids go between the tag and d.
    std::size_t i = accumulatedTokenIds_.size();
    std::size_t counted = 0;
    for (std::size_t position = 0; position < accumulatedTokenIds_.size(); ++position) {
      const bool tag = config_.langTagTokenIds.count(accumulatedTokenIds_[position]) > 0;
      if (counted == j && !tag) {
        i = position;
        break;
      }
      if (!tag) ++counted;
    }
    accumulatedTokenIds_.insert(accumulatedTokenIds_.begin() + static_cast<std::ptrdiff_t>(i), rescuedIds.begin(),
                                rescuedIds.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(j),
                                    rescuedTimings.begin(), rescuedTimings.end());
    blankRescueCount_ += 1;
  }
  // Touches only the streaming state, so the inserted tokens stay and the next live chunk goes on
  // from the caches and last token it had before the rescue.
  restore();
  logger_.info("Blank-span rescue recovered " + std::to_string(rescuedIds.size()) + " token(s) from a " + where);
}

}  // namespace sonarelle
