// The window step of a streaming caller: decode the next overlapping window on a carried or a
// restarted decoder state, reconcile the seam and drop what the window repeats.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "ASR/Parakeet/TokenDeduplication/SequenceMatcher.h"
#include "Shared/ASRConstants.h"

namespace sonarelle {

namespace {

// Decodes one window of a longer stream and returns only the tokens that add to the transcript so
// far. The previous tokens and their frames decide whether the decoder state is carried on or
// restarted near the last word. After inference the seam rule settles the last word, and a general
// duplicate search removes what still overlaps. Token, timestamp and confidence lists are cut by
// the same counts throughout, because they are matched by index. Comparisons use global frames,
// while the returned timestamps stay relative to the window.
constexpr int kResumeMarginFrames = 5;
constexpr int kFloorRepeatTolerance = 10;
constexpr int kMaxSuffixPrefixOverlap = 12;
constexpr int kMaxSubstringSearchTokens = 15;
constexpr int kRestartFrameTolerance = 10;
// The jitter is slack for deciding whether one frame lies before or after another; the tolerance
// below is the largest distance at which two equal words count as the same utterance.
constexpr int kSeamJitterFrames = 5;
constexpr int kSeamFrameTolerance = 10;

// A token and its global frame; −1 when the frame is unknown.
struct TimedToken {
  int id;
  int timestamp;
};

std::vector<TimedToken> timed(const std::vector<int>& ids,
                              const std::optional<std::vector<int>>& frames) {
  // Frames are used only when there is one for each id. Otherwise every token gets −1, and the
  // duplicate search compares ids alone.
  const bool known = frames && frames->size() == ids.size();
  std::vector<TimedToken> tokens;
  tokens.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) tokens.push_back({ids[i], known ? (*frames)[i] : -1});
  return tokens;
}

int clampedToInt(long long value) {
  return static_cast<int>(std::clamp<long long>(value, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

std::vector<int> shifted(const std::vector<int>& frames, int offset) {
  std::vector<int> global;
  global.reserve(frames.size());
  // The sum is formed in 64 bits and then clamped, so a large offset cannot overflow int.
  for (int frame : frames) global.push_back(clampedToInt(static_cast<long long>(frame) + offset));
  return global;
}

template <typename T>
void dropFirst(std::vector<T>& values, std::size_t count) {
  // The count is capped at the size, so asking for more than the list holds empties it.
  values.erase(values.begin(),
               values.begin() + static_cast<std::ptrdiff_t>(std::min(count, values.size())));
}

template <typename T>
std::vector<T> prefix(const std::vector<T>& values, std::size_t count) {
  return {values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(count, values.size()))};
}

}  // namespace

AsrManager::ChunkTranscription AsrManager::transcribeChunk(
    const std::vector<float>& samples, TdtDecoderState& decoderState,
    const std::vector<int>& previousTokens,
    const std::optional<std::vector<int>>& previousTokenTimestamps, int globalFrameOffset,
    bool isLastChunk, std::optional<Language> language, int stableTokenFloor) {
  // Checked before the lock and before the decoder state is touched, so a window that is too long
  // leaves everything as it was.
  if (samples.size() > static_cast<std::size_t>(ASRConstants::maxModelSamples)) {
    throw ASRError::processingFailed("A window holds at most 240000 samples, got " +
                                     std::to_string(samples.size()));
  }
  Lock lock(mutex_);

  // Alignment and padding: only a window with no transcript before it is aligned.
  AlignedAudio aligned = frameAlignedAudio(samples, previousTokens.empty());
  // The buffer is filled with silence up to the fixed model length. The length without this
  // padding goes separately into originalLength.
  aligned.samples.resize(ASRConstants::maxModelSamples, 0.0f);

  // Resume point.
  enum class Mode { carried, fallbackRestart, wordStartRestart };
  // The state is carried when there is no previous transcript or its timestamps were not given.
  // Given timestamps always lead to a restart, at a word start if one can be found.
  Mode mode = Mode::carried;
  int resumeFrame = 0;
  int resumeIndex = 0;
  std::optional<int> trailingWord;
  if (!previousTokens.empty() && previousTokenTimestamps) {
    const std::vector<int>& frames = *previousTokenTimestamps;
    const int largestFrame = frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
    // The fallback resumes at the latest known frame. It stays in force when the list lengths
    // differ, when no later word start exists, or when the floor lies at or beyond the end of the
    // tokens.
    mode = Mode::fallbackRestart;
    resumeFrame = largestFrame;
    if (frames.size() == previousTokens.size()) {
      trailingWord = trailingWordStartIndex(piecesOf(previousTokens));
      if (trailingWord) {
        // The restart never goes back before the floor. With the last word at index 8 and a floor
        // of 9 it begins at 9, inside that word; with ten tokens and a floor of 10 nothing is left
        // and the fallback stays.
        const int r = std::max(*trailingWord, stableTokenFloor);
        if (r < static_cast<int>(previousTokens.size())) {
          mode = Mode::wordStartRestart;
          resumeIndex = r;
          resumeFrame = frames[static_cast<std::size_t>(r)];
        }
      }
    }
  }

  // Restart on a fresh state; an allocation failure leaves the caller's state as it was.
  const bool restarted = mode != Mode::carried;
  PassArguments arguments{.originalLength = aligned.frameAlignedLength,
                          .isLastChunk = isLastChunk,
                          .language = language};
  if (restarted) {
    TdtDecoderState fresh = TdtDecoderState::make(decoderLayerCountLocked());
    decoderState = fresh;
    // Taking off the offset makes the resume frame relative to this window, and the margin moves
    // it a little earlier. Resume frame 120, offset 100 and margin 5 give 15; with offset 118 the
    // result is −3, which becomes 0 below.
    const long long threshold =
        static_cast<long long>(resumeFrame) - globalFrameOffset - kResumeMarginFrames;
    arguments.emitTokensAfterGlobalFrame = clampedToInt(std::max<long long>(0, threshold));
    arguments.initialTimeIndexOverride = 0;
  }

  const InferenceResult inference = executeInference(lock, aligned.samples, arguments, decoderState);
  const TdtHypothesis& hypothesis = inference.hypothesis;
  // Working copies, because the seam steps cut them from the front while the suppressed tokens are
  // still read from the hypothesis.
  std::vector<int> C = hypothesis.ySequence;
  std::vector<int> T = hypothesis.timestamps;
  std::vector<float> P = hypothesis.tokenConfidences;

  ChunkTranscription result;
  result.encoderSequenceLength = inference.encoderSequenceLength;
  std::vector<int> previousSide = previousTokens;
  std::optional<std::vector<int>> previousSideFrames = previousTokenTimestamps;

  if (mode == Mode::wordStartRestart) {
    const std::vector<int>& frames = *previousTokenTimestamps;
    const int w = *trailingWord;
    const int r = resumeIndex;
    // The floor put the restart inside the last word: its first pieces may repeat the already
    // published ones.
    if (w < r && static_cast<int>(C.size()) >= r - w) {
      // With w = 8 and r = 10, the first two new tokens must equal previous tokens 8 and 9, each
      // within the frame tolerance. It is all or nothing: one mismatch keeps both, so a word is
      // not cut by a partial repeat.
      const std::size_t k = static_cast<std::size_t>(r - w);
      const std::vector<int> G = shifted(T, globalFrameOffset);
      bool repeats = true;
      for (std::size_t i = 0; i < k && repeats; ++i) {
        const std::size_t at = static_cast<std::size_t>(w) + i;
        repeats = C[i] == previousTokens[at] &&
                  std::llabs(static_cast<long long>(G[i]) - frames[at]) <= kFloorRepeatTolerance;
      }
      if (repeats) {
        dropFirst(C, k);
        dropFirst(T, k);
        dropFirst(P, k);
      }
    }
    // The frames are shifted again here because T may just have lost its first entries. Both sides
    // must be in global frames for the seam rule to compare them.
    const SeamReconciliation seam = reconcileFinalWindowSeam(
        previousTokens, frames, r, C, shifted(T, globalFrameOffset), piecesOf(C),
        piecesOf(previousTokens), piecesOf(hypothesis.suppressedTokens),
        shifted(hypothesis.suppressedTimestamps, globalFrameOffset), kSeamJitterFrames,
        kSeamFrameTolerance);
    if (seam.droppedCurrent > 0) {
      const std::size_t dropped = static_cast<std::size_t>(seam.droppedCurrent);
      dropFirst(C, dropped);
      dropFirst(T, dropped);
      dropFirst(P, dropped);
    }
    // The previous tokens are not changed here; this count tells the caller how many to take off
    // the end of its transcript.
    result.droppedPreviousTokens = seam.droppedPrevious;
    if (seam.droppedPrevious > 0 || seam.droppedCurrent > 0) {
      logger_.debug("Window seam: dropped " + std::to_string(seam.droppedPrevious) +
                    " trailing previous token(s), " + std::to_string(seam.droppedCurrent) +
                    " leading current token(s)");
    }
    // The seam rule has dealt with everything from r on, so the duplicate search sees only the
    // tokens before it, whether or not the last word was dropped.
    previousSide = prefix(previousTokens, static_cast<std::size_t>(r));
    previousSideFrames = prefix(frames, static_cast<std::size_t>(r));
  }

  std::optional<std::vector<int>> currentFrames;
  // Computed after the seam cuts, so that it has as many entries as C.
  if (previousSideFrames) currentFrames = shifted(T, globalFrameOffset);
  // Holding the shared pointer keeps the set alive while the call below uses its raw address.
  const std::shared_ptr<const std::set<int>> punctuation = punctuationTokenIds_;
  const Deduplication deduplication = removeDuplicateTokenSequence(
      previousSide, C, kMaxSuffixPrefixOverlap, previousSideFrames, currentFrames,
      restarted ? kRestartFrameTolerance : ASRConstants::duplicateFrameTolerance,
      punctuation.get());

  const std::size_t removed = static_cast<std::size_t>(deduplication.removedCount);
  result.tokens = deduplication.deduped;
  // removedCount covers all tokens taken from the front of C, so the same cut brings the
  // timestamps and confidences back in step with result.tokens.
  dropFirst(T, removed);
  dropFirst(P, removed);
  result.timestamps = std::move(T);
  result.confidences = std::move(P);
  return result;
}

// Removes repeats in up to two steps: first a single punctuation mark repeated at the seam, then
// the longer overlap, searched as a suffix matching a prefix and, failing that, as a run near the
// start. Cuts are made only at the front, so one count describes them all.
AsrManager::Deduplication AsrManager::removeDuplicateTokenSequence(
    const std::vector<int>& previous, const std::vector<int>& current, int maxOverlap,
    const std::optional<std::vector<int>>& previousTimestamps,
    const std::optional<std::vector<int>>& currentTimestamps, int frameTolerance,
    const std::set<int>* punctuationTokens) const {
  if (previous.empty() || current.empty()) return {current, 0};
  std::vector<int> ids = current;
  std::optional<std::vector<int>> frames = currentTimestamps;
  int removedCount = 0;
  // The mark is dropped whatever its frame. Its frame entry goes too, since a difference in length
  // would make timed() discard all frames.
  if (previous.back() == ids.front() && punctuationTokens && punctuationTokens->count(ids.front())) {
    ids.erase(ids.begin());
    if (frames && !frames->empty()) frames->erase(frames->begin());
    removedCount = 1;
  }

  const std::vector<TimedToken> timedPrevious = timed(previous, previousTimestamps);
  const std::vector<TimedToken> timedCurrent = timed(ids, frames);
  const auto matcher = [frameTolerance](const TimedToken& a, const TimedToken& b) {
    if (a.id != b.id) return false;
    // With one frame unknown, equal ids are enough for a match.
    if (a.timestamp < 0 || b.timestamp < 0) return true;
    return std::llabs(static_cast<long long>(a.timestamp) - b.timestamp) <= frameTolerance;
  };

  // Previous [1, 2, 3] and current [2, 3, 4] overlap by two and leave [4]. Such a match ends the
  // search.
  if (const auto overlap =
          SequenceMatcher::findSuffixPrefixMatch(timedPrevious, timedCurrent, maxOverlap, matcher)) {
    logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(overlap->length));
    removedCount += overlap->length;
    dropFirst(ids, static_cast<std::size_t>(overlap->length));
    return {std::move(ids), removedCount};
  }
  const int boundarySearchFrames = config_.tdtConfig().boundarySearchFrames;
  const int searchLength = std::min(static_cast<int>(previous.size()), kMaxSubstringSearchTokens);
  if (const auto match = SequenceMatcher::findBoundedSubstringMatch(
          timedPrevious, timedCurrent, searchLength, boundarySearchFrames, matcher)) {
    logger_.debug("Found duplicate sequence length=" + std::to_string(match->length) +
                  " at currStart=" + std::to_string(match->rightStartIndex) +
                  " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
    // Tokens standing before the match go as well: a match of length 3 starting at index 1 drops
    // four tokens.
    const int dropped = match->rightStartIndex + match->length;
    removedCount += dropped;
    dropFirst(ids, static_cast<std::size_t>(dropped));
  }
  return {std::move(ids), removedCount};
}

int AsrManager::stableStreamingTokenCount(const std::vector<int>& tokenIds) const {
  std::lock_guard lock(mutex_);
  // Counts the tokens before the last word, which later audio may still change. It is 0 when no
  // word starts after the first token, so a transcript of one word has no stable part.
  return trailingWordStartIndex(piecesOf(tokenIds)).value_or(0);
}

}  // namespace sonarelle
