// SortformerDiarizer: the whole-recording pass and speaker enrolment.
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "Concurrency/Task.h"
#include "Diarizer/Sortformer/SortformerDiarizer.h"
#include "Diarizer/Sortformer/SortformerError.h"
#include "Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "Foundation/NumberFormatting.h"
#include "Shared/AudioConverter.h"

namespace sonarelle {

namespace {

using Guard = std::lock_guard<DiarizerLock>;

// Runs a whole recording or an enrolment clip through the model within one call. The public
// methods convert audio before they take the diarizer's lock, then call an internal method that
// works with the lock held and throws when no model is loaded. A recording gets its own feature
// loader and reaches the timeline in a single rebuild, while a clip passes through the same
// buffers and chunk step as streamed audio. The two meet in the speaker cache: enrolment leaves
// the voice in state_ with the stream counters at zero, and a whole-recording pass that follows
// takes those zeros as the sign to keep it.
std::string speakerLabel(const std::optional<std::string>& name) {
  return name ? "named '" + *name + "'" : "(no name)";
}

}  // namespace

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    ProgressCallback progressCallback) {
  // Conversion runs before the lock is taken, so a long resampling does not block other calls. The
  // converted vector has to outlive the internal call, which only views it through a span.
  if (needsConversion(sourceSampleRate)) {
    const std::vector<float> converted = normalizeSamples(samples, sourceSampleRate);
    Guard guard(lock_);
    return processCompleteInternal(converted, keepingEnrolledSpeakers, finalizeOnCompletion,
                                   progressCallback);
  }
  Guard guard(lock_);
  return processCompleteInternal(samples, keepingEnrolledSpeakers, finalizeOnCompletion,
                                 progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    const platform::URL& audioFileURL, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, ProgressCallback progressCallback) {
  // The file is read and converted before the lock and before the model check, so a read error
  // surfaces even when no model is loaded.
  const std::vector<float> samples =
      AudioConverter(SortformerConfig::sampleRate).resampleAudioFile(audioFileURL);
  Guard guard(lock_);
  return processCompleteInternal(samples, keepingEnrolledSpeakers, finalizeOnCompletion,
                                 progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteInternal(
    std::span<const float> samples, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
  if (!models_) throw SortformerError::notInitialized();
  // Unless told, an enrolled cache is kept only while no audio was streamed after it.
  const bool streamedSinceReset = realSamplesReceived_ != 0 || diarizerChunkIndex_ != 0;
  // The counters must be read before resetBuffersLocked starts them afresh. Straight after an
  // enrolment both are 0 and nullopt means keep; after 1600 streamed samples nullopt means a fresh
  // cache.
  const bool keep = keepingEnrolledSpeakers.value_or(!streamedSinceReset);
  if (!keep) state_ = SortformerStreamingState(config_);
  resetBuffersLocked(keep);

  SortformerFeatureLoader loader(config_, samples);
  // Probabilities gather in local vectors and reach the timeline only through the rebuild after
  // the loop, so a cancellation or a model error halfway leaves no partial result there.
  std::vector<float> confirmed;
  std::vector<float> tentative;
  const auto total = static_cast<std::int64_t>(samples.size());
  const std::int64_t samplesPerChunk = static_cast<std::int64_t>(config_.chunkLen) *
                                       SortformerConfig::subsamplingFactor *
                                       SortformerConfig::melStride;
  while (std::optional<SortformerFeatureLoader::Chunk> chunk = loader.next()) {
    platform::Task::checkCancellation();
    StreamingUpdateResult result = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength,
                                                  chunk->leftOffset, chunk->rightOffset);
    confirmed.insert(confirmed.end(), result.confirmed.begin(), result.confirmed.end());
    // Replaced, not appended: the next chunk's core covers the look-ahead frames again, and
    // keeping the older guesses would count those frames twice.
    tentative = std::move(result.tentative);
    ++diarizerChunkIndex_;
    if (progressCallback) {
      // The last core may be shorter than a full chunk, hence the cap. With 100000 samples and
      // 48000 a chunk, the callback sees 48000, 96000 and 100000. It runs under the lock.
      progressCallback(std::min(total, diarizerChunkIndex_ * samplesPerChunk), total,
                       diarizerChunkIndex_);
    }
  }
  // Counted before both vectors are moved into the rebuild. Each frame holds one value per speaker
  // slot, so 40 values over four slots make 10 frames.
  const std::size_t values = confirmed.size() + tentative.size();
  numFramesProcessed_ = static_cast<std::int64_t>(values / SortformerConfig::numSpeakers);
  if (config_.debugMode) {
    const std::string line =
        "[DEBUG] Phase 2 complete: diarizerChunks=" + std::to_string(diarizerChunkIndex_) +
        ", totalProbs=" + std::to_string(values) +
        ", totalFrames=" + std::to_string(numFramesProcessed_) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  timeline_->rebuild(std::move(confirmed), std::move(tentative), keep, finalizeOnCompletion);
  return timeline_;
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(
    std::span<const float> withAudio, std::optional<double> sourceSampleRate,
    std::optional<std::string> named, bool overwritingAssignedSpeakerName) {
  // An empty clip is answered before the model check and without the lock, so this path gives
  // nullptr where a clip with samples would throw for a missing model.
  if (withAudio.empty()) {
    logger_.warning("Failed to enroll speaker " + speakerLabel(named) +
                    " because no speech detected");
    return nullptr;
  }
  if (needsConversion(sourceSampleRate)) {
    const std::vector<float> converted = normalizeSamples(withAudio, sourceSampleRate);
    Guard guard(lock_);
    return enrollSpeakerInternal(converted, named, overwritingAssignedSpeakerName);
  }
  Guard guard(lock_);
  return enrollSpeakerInternal(withAudio, named, overwritingAssignedSpeakerName);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeakerInternal(
    std::span<const float> samples, const std::optional<std::string>& named,
    bool overwritingAssignedSpeakerName) {
  if (!models_) throw SortformerError::notInitialized();
  const std::string who = speakerLabel(named);
  if (timeline_->hasSegments()) {
    logger_.warning(
        "Trying to enroll a speaker while timeline has segments; timeline will be reset");
  }
  {
    // The timeline's lock is taken inside the diarizer's, the one permitted order, and the block
    // ends its hold before any chunk is processed.
    Guard timelineGuard(timeline_->lock());
    timeline_->_resetUnlocked(true);
  }
  resetMelStreamLocked();
  diarizerChunkIndex_ = 0;
  // Set after the mel reset, which begins this count anew, so that it covers exactly the clip. The
  // samples go straight into the buffer, already at the model's rate.
  realSamplesReceived_ = static_cast<std::int64_t>(samples.size());
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  // Whatever happens, the next stream starts from a fresh mel stream; the cache keeps the voice.
  const auto freshStream = [this] {
    // Runs on both the return and the throw path, because the padded end of the clip must not run
    // into later audio. It leaves state_ alone, and the zeroed counters let processComplete keep
    // the cache by default.
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
  };
  try {
    std::shared_ptr<DiarizerSpeaker> speaker =
        enrollFromClipLocked(samples, named, overwritingAssignedSpeakerName, who);
    freshStream();
    return speaker;
  } catch (...) {
    freshStream();
    throw;
  }
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollFromClipLocked(
    std::span<const float> samples, const std::optional<std::string>& named,
    bool overwritingAssignedSpeakerName, const std::string& who) {
  std::set<std::int64_t> kept;
  // Taken before any chunk runs, since posting the clip's frames can add speakers to the timeline.
  // keepOnlyKept later removes those along with the segments, sparing the indices in this set.
  for (const auto& [index, speaker] : timeline_->speakers()) kept.insert(index);
  const auto keepOnlyKept = [&] {
    timeline_->resetKeepingSpeakersWhere(
        [&kept](const DiarizerSpeaker& speaker) { return kept.contains(speaker.index()); });
  };

  // Padding completes the mel frames at the clip's end, and must come before the first
  // processLocked call so that the chunks can use them.
  padAndEmitRemainingMelLocked();
  std::optional<DiarizerTimelineUpdate> update = processLocked(true);
  if (!update) {
    // The shortest usable clip fills one core and its right context. With frames of 0.08 seconds,
    // a core of 6 and a right context of 7, the message asks for 1.04 seconds.
    const float seconds = config_.frameDurationSeconds() *
                          static_cast<float>(config_.chunkLen + config_.chunkRightContext);
    logger_.warning("Failed to enroll speaker " + who +
                    ": not enough audio was provided. Please provide at least " +
                    platform::NumberFormatting::formatFixed(seconds, 2) + " seconds of speech.");
    return nullptr;
  }
  std::map<std::int64_t, std::int64_t> speechFrames;
  std::vector<DiarizerSegment> lastTentative;
  while (update) {
    // Finalized segments are summed over all updates, but tentative ones are provisional and come
    // again in later updates, so only the last update's tentative segments are added, after the
    // loop.
    for (const DiarizerSegment& segment : update->finalizedSegments) {
      speechFrames[segment.speakerIndex] += segment.length();
    }
    lastTentative = std::move(update->tentativeSegments);
    update = processLocked(true);
  }
  for (const DiarizerSegment& segment : lastTentative) {
    speechFrames[segment.speakerIndex] += segment.length();
  }
  // Slots in ascending order; a later slot wins only with strictly more speech.
  std::optional<std::int64_t> best;
  std::int64_t bestFrames = 0;
  for (const auto& [index, frames] : speechFrames) {
    // The map iterates by ascending slot. If slots 1 and 3 both have 40 frames, slot 1 stays; with
    // 41 frames slot 3 would win.
    if (best && frames <= bestFrames) continue;
    best = index;
    bestFrames = frames;
  }

  std::shared_ptr<DiarizerSpeaker> enrolled;
  // The first slot is accepted above even with zero frames, so the length is checked here as well
  // as the presence of a slot.
  if (!best || bestFrames <= 0) {
    logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
  } else {
    const DiarizerTimeline::Speakers speakers = timeline_->speakers();
    const auto existing = speakers.find(*best);
    const std::optional<std::string> oldName =
        existing == speakers.end() ? std::nullopt : existing->second->name();
    // Only a slot that already has a name needs the overwrite flag; a speaker without a name is
    // taken over freely.
    if (oldName) {
      if (!overwritingAssignedSpeakerName) {
        logger_.warning("Failed to enroll speaker " + who +
                        ": diarizer matched existing speaker '" + *oldName + "' at index " +
                        std::to_string(*best) + " and overwritingAssignedSpeakerName=false");
        // A refusal must also clear what the clip posted, so the timeline ends with the speakers
        // it had before and no segments.
        keepOnlyKept();
        return nullptr;
      }
      logger_.warning("Newly-enrolled speaker " + who + " will overwrite the old one named " +
                      *oldName + " at index " + std::to_string(*best));
    }
    enrolled = timeline_->upsertSpeaker(named, *best);
    // The enrolled index has to join the set before keepOnlyKept runs, or a voice in a new slot
    // would be removed again at once.
    if (enrolled) kept.insert(enrolled->index());
  }
  keepOnlyKept();
  const double seconds =
      static_cast<double>(samples.size()) / static_cast<double>(SortformerConfig::sampleRate);
  logger_.info("Enrolled speaker " + who + " with " + std::to_string(samples.size()) +
               " samples (" + platform::NumberFormatting::formatFixed(seconds, 1) +
               "s), spkcache=" + std::to_string(state_.spkcacheLength) +
               ", fifo=" + std::to_string(state_.fifoLength));
  return enrolled;
}

}  // namespace sonarelle
