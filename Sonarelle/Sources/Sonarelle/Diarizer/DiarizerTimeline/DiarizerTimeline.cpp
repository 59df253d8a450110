/*
 * Turns per-frame speaker probabilities, stored frame by frame with one value per slot, into
 * padded speech segments, and keeps predictions, speaker tracks and detector state in step. Blocks
 * enter through _addChunkUnlocked or rebuild, which run updateSegments twice: the finalized pass
 * saves its state in scratches_, the tentative pass starts from that state and discards its own.
 * emitSegment passes each result to the slot's track and to the returned update. Frame numbers are
 * absolute and counted from numFinalizedFrames_, so that counter must advance between the two
 * passes. Entry points take lock_ once; the helpers behind them rely on it being held.
 */
#include "Foundation/Precondition.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimeline.h"

#include <cstddef>
#include <limits>
#include <mutex>
#include <utility>

#include "Diarizer/DiarizerTimeline/DiarizerPreconditions.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineError.h"

namespace sonarelle {

namespace {

using Guard = std::lock_guard<DiarizerLock>;

void requireUsableConfig(const DiarizerTimelineConfig& config) {
  // An unset maxStoredFrames means no limit and passes as 0 here; an explicit 0 is also valid and
  // means that no finalized predictions are stored.
  const bool valid = config.numSpeakers >= 0 && config.onsetPadFrames >= 0 &&
                     config.offsetPadFrames >= 0 && config.minFramesOn >= 0 &&
                     config.minFramesOff >= 0 && config.maxStoredFrames.value_or(0) >= 0;
  if (!valid) {
    platform::preconditionFailure(
        "a diarizer timeline needs a slot count, pads, minimums and maxStoredFrames of at least 0");
  }
}

std::int64_t sizeOf(const std::vector<float>& values) {
  return static_cast<std::int64_t>(values.size());
}

}  // namespace

// Construction

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config) : config_(std::move(config)) {
  // Must come before the assign below, where a negative slot count cast to size_t would ask for an
  // enormous vector.
  requireUsableConfig(config_);
  // One detector state per slot. The size stays equal to numSpeakers from here on, so a slot
  // checked against numSpeakers is a valid index into scratches_.
  scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch());
}

// Misaligned predictions make rebuild throw, and the exception leaves the constructor. With
// isComplete the tentative results are moved into the finalized lists at once.
DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions,
                                   std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
  DiarizerTimeline::rebuild(std::move(finalizedPredictions), std::move(tentativePredictions),
                            false, isComplete);
}

// Even without tentative predictions, a run still open at the last frame comes out as a tentative
// segment. isComplete decides whether it stays there or moves to the track's finalized list.
DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
  // Called without the lock, because no other thread can reach an object that is still being
  // constructed.
  restoreState(snapshot);
  if (!config_.storeSegments) return;
  for (const auto& [slot, speaker] : snapshot.speakers) {
    // Builds new tracks, so they share neither id nor later changes with the tracks the snapshot
    // was taken from.
    speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
  }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configuredSnapshot)
    : DiarizerTimeline(configuredSnapshot.snapshot, configuredSnapshot.config) {}

// Reading

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
  Guard guard(lock_);
  // Holds just the newest frames when maxStoredFrames is set, so its first value need not belong
  // to frame 0; probability() does the offset arithmetic.
  return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
  Guard guard(lock_);
  return tentativePredictions_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
  Guard guard(lock_);
  // Counts every finalized frame since the last reset, including those trimmed from storage.
  return numFinalizedFrames_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
  Guard guard(lock_);
  return frameCount(tentativePredictions_);
}

std::int64_t DiarizerTimeline::numFrames() const {
  Guard guard(lock_);
  return numFinalizedFrames_ + frameCount(tentativePredictions_);
}

DiarizerTimeline::Speakers DiarizerTimeline::speakers() const {
  Guard guard(lock_);
  // The map is a copy but its tracks are shared: later segments show up in them, while slots added
  // or removed later do not show up in the map.
  return speakers_;
}

bool DiarizerTimeline::hasSegments() const {
  Guard guard(lock_);
  for (const auto& [slot, speaker] : speakers_) {
    if (speaker->hasSegments()) return true;
  }
  return false;
}

float DiarizerTimeline::finalizedDuration() const {
  Guard guard(lock_);
  return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames_);
}

float DiarizerTimeline::tentativeDuration() const {
  Guard guard(lock_);
  return config_.frameDurationSeconds * static_cast<float>(frameCount(tentativePredictions_));
}

float DiarizerTimeline::duration() const {
  Guard guard(lock_);
  return config_.frameDurationSeconds *
         static_cast<float>(numFinalizedFrames_ + frameCount(tentativePredictions_));
}

// Adding predictions

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
  Guard guard(lock_);
  // The counts are taken before the vectors are moved into the chunk. Alignment is checked
  // afterwards in _addChunkUnlocked, which throws before anything is changed.
  const std::int64_t finalizedCount = frameCount(finalizedPredictions);
  const std::int64_t tentativeCount = frameCount(tentativePredictions);
  return _addChunkUnlocked(DiarizerChunkResult(numFinalizedFrames_,
                                               std::move(finalizedPredictions), finalizedCount,
                                               std::move(tentativePredictions), tentativeCount));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
  Guard guard(lock_);
  return _addChunkUnlocked(chunk);
}

// Needs lock_ held. Blocks are placed by order of arrival: the first frame of the chunk becomes
// frame numFinalizedFrames_, so blocks have to be added in sequence.
DiarizerTimelineUpdate DiarizerTimeline::_addChunkUnlocked(const DiarizerChunkResult& chunk) {
  // Comes first so that a misaligned chunk throws while the timeline is still unchanged.
  verifyPredictionCounts(chunk.finalizedPredictions, chunk.tentativePredictions);
  // An unset limit compares unequal to 0, so unlimited storage takes this branch too. Only an
  // explicit 0 skips the copy.
  if (config_.maxStoredFrames != 0) {
    finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                 chunk.finalizedPredictions.end());
    trimPredictions();
  }
  tentativePredictions_ = chunk.tentativePredictions;
  // Every block rebuilds the tentative lists, so their storage is worth keeping.
  for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);

  std::vector<DiarizerSegment> finalized;
  std::vector<DiarizerSegment> tentative;
  // Runs before the counter moves, because updateSegments numbers the block's frames from
  // numFinalizedFrames_. With 100 frames finalized and 10 arriving, this pass covers frames 100 to
  // 109 and the tentative pass starts at 110.
  updateSegments(chunk.finalizedPredictions, true, false, finalized, tentative);
  // Positions of all later frames follow from this count, so it has to match the number of frames
  // in chunk.finalizedPredictions.
  numFinalizedFrames_ += chunk.finalizedFrameCount;
  updateSegments(chunk.tentativePredictions, false, true, finalized, tentative);
  return DiarizerTimelineUpdate(std::move(finalized), std::move(tentative), chunk);
}

void DiarizerTimeline::finalize() {
  Guard guard(lock_);
  _finalizeUnlocked();
}

void DiarizerTimeline::_finalizeUnlocked() {
  finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                               tentativePredictions_.end());
  // Has to precede the clear below, which would make the count 0.
  numFinalizedFrames_ += frameCount(tentativePredictions_);
  tentativePredictions_.clear();
  for (const auto& [slot, speaker] : speakers_) speaker->finalize();
  // Runs last so that the limit also covers the frames just appended; with a limit of 0 they are
  // all dropped again.
  trimPredictions();
}

// Resetting and rebuilding

void DiarizerTimeline::resetKeepingSpeakersWhere(const SpeakerPredicate& predicate) {
  // The predicate runs under the timeline's lock and must not call the timeline. It may query the
  // track, whose own lock is free at this point. If it throws, speakers_ is untouched, since the
  // kept tracks are gathered in a separate map.
  Guard guard(lock_);
  Speakers kept;
  for (const auto& [slot, speaker] : speakers_) {
    if (predicate(*speaker)) kept.emplace(slot, speaker);
  }
  speakers_ = std::move(kept);
  _resetUnlocked(true);
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
  Guard guard(lock_);
  _resetUnlocked(keepingSpeakers);
}

void DiarizerTimeline::_resetUnlocked(bool keepingSpeakers) {
  finalizedPredictions_.clear();
  tentativePredictions_.clear();
  numFinalizedFrames_ = 0;
  scratches_.assign(scratches_.size(), SegmentScratch());
  if (!keepingSpeakers) {
    // Drops only the timeline's references. A track held elsewhere lives on with its segments,
    // whereas kept tracks are emptied below but retain id, name and slot.
    speakers_.clear();
    return;
  }
  for (const auto& [slot, speaker] : speakers_) speaker->reset();
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions,
                                                 bool keepingSpeakers, bool isComplete) {
  Guard guard(lock_);
  // Checked before the reset, so misaligned input throws without losing the existing contents.
  verifyPredictionCounts(finalizedPredictions, tentativePredictions);
  _resetUnlocked(keepingSpeakers);
  // Copied rather than moved: the parameters still feed both detector passes and the returned
  // chunk. Detection therefore sees every frame, even those that trimming later removes from the
  // stored list.
  finalizedPredictions_ = finalizedPredictions;
  tentativePredictions_ = tentativePredictions;

  std::vector<DiarizerSegment> finalized;
  std::vector<DiarizerSegment> tentative;
  updateSegments(finalizedPredictions, true, false, finalized, tentative);
  // The reset left the counter at 0, which numbers the finalized pass from frame 0; it must be set
  // before the tentative pass numbers its frames.
  numFinalizedFrames_ = frameCount(finalizedPredictions);
  updateSegments(tentativePredictions, false, true, finalized, tentative);
  if (isComplete) {
    // Moves segments inside the tracks only. The update returned below still lists the trailing
    // ones as tentative, as they were emitted.
    _finalizeUnlocked();
  } else {
    trimPredictions();
  }
  const std::int64_t finalizedCount = frameCount(finalizedPredictions);
  const std::int64_t tentativeCount = frameCount(tentativePredictions);
  return DiarizerTimelineUpdate(
      std::move(finalized), std::move(tentative),
      DiarizerChunkResult(0, std::move(finalizedPredictions), finalizedCount,
                          std::move(tentativePredictions), tentativeCount));
}

// Snapshots

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
  Guard guard(lock_);
  // Fails on a slot count mismatch before any track is touched.
  restoreState(snapshot);
  for (const auto& [slot, speakerSnapshot] : snapshot.speakers) {
    const auto track = speakers_.find(slot);
    // Tracks are restored in place, so readers holding them see the old lists return under the
    // same id. keepingSpeakers here preserves the current name.
    if (track != speakers_.end()) track->second->rollback(speakerSnapshot, keepingSpeakers);
  }
  if (keepingSpeakers) return;
  std::erase_if(speakers_,
                [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
  Guard guard(lock_);
  Snapshot snapshot;
  for (const auto& [slot, speaker] : speakers_) {
    // Takes each track's lock while holding the timeline's, which is the permitted order.
    // Predictions, frame count and detector states are copied under the same timeline lock and so
    // belong together.
    snapshot.speakers.emplace(slot, speaker->takeSnapshot());
  }
  snapshot.finalizedPredictions = finalizedPredictions_;
  snapshot.tentativePredictions = tentativePredictions_;
  snapshot.numFinalizedFrames = numFinalizedFrames_;
  snapshot.scratches = scratches_;
  return snapshot;
}

// Speaker slots

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(
    std::optional<std::string> name, std::optional<std::int64_t> atIndex) {
  Guard guard(lock_);
  const std::optional<std::int64_t> slot = chooseSlot(atIndex);
  // Null means that the requested slot is out of range or, without a request, that all slots are
  // taken.
  if (!slot) return nullptr;
  const auto existing = speakers_.find(*slot);
  if (existing != speakers_.end()) {
    // Reached only with an explicit atIndex, since a slot picked automatically is free. Passing no
    // name removes the existing one.
    existing->second->rename(std::move(name));
    return existing->second;
  }
  auto speaker =
      std::make_shared<DiarizerSpeaker>(platform::UUID::random(), *slot, std::move(name));
  speakers_[*slot] = speaker;
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(
    std::shared_ptr<DiarizerSpeaker> speaker, std::optional<std::int64_t> atIndex,
    bool transferCurrentSegment) {
  Guard guard(lock_);
  const std::optional<std::int64_t> slot = chooseSlot(atIndex);
  if (!slot || !speaker) return nullptr;
  SegmentScratch& scratch = scratches_[static_cast<std::size_t>(*slot)];
  const auto previous = speakers_.find(*slot);
  if (transferCurrentSegment && scratch.speaking && previous != speakers_.end()) {
    const std::int64_t runStart = scratch.startFrame;
    // Moves the last segment only if it belongs to the run in progress. With a run starting at
    // frame 40, a last segment starting at 40 moves to the new track and one starting at 12 stays.
    // The pop finishes before append locks the other track, so two track locks are never held
    // together.
    const std::optional<DiarizerSegment> current = previous->second->popLastIf(
        [runStart](const DiarizerSegment& segment) { return segment.startFrame >= runStart; });
    if (current) speaker->append(*current);
  }
  // Forgets the open run or waiting segment, so the new track starts with whatever run opens next.
  // With a transfer the state stays, and the rest of the run goes to the new track.
  if (!transferCurrentSegment) scratch = SegmentScratch();
  speakers_[*slot] = speaker;
  // The replaced track is not told of the change: it keeps its index and lists for whoever still
  // holds it.
  speaker->reassign(*slot);
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t atIndex,
                                                                 bool clearCurrentSegment) {
  Guard guard(lock_);
  if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
  // Happens even if the slot has no track. Without it, a run in progress survives the removal, and
  // emitSegment creates a new track for the slot when that run yields a segment.
  if (clearCurrentSegment) scratches_[static_cast<std::size_t>(atIndex)] = SegmentScratch();
  const auto track = speakers_.find(atIndex);
  if (track == speakers_.end()) return nullptr;
  // Takes a reference before the erase, which invalidates the iterator and could otherwise destroy
  // the track.
  std::shared_ptr<DiarizerSpeaker> removed = track->second;
  speakers_.erase(track);
  return removed;
}

// Probabilities

float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
  Guard guard(lock_);
  const std::int64_t n = config_.numSpeakers;
  // The stored list covers only the latest frames. With 100 finalized and 30 stored, the first
  // stored frame is 70; frame 75 of speaker 1 among 4 slots is then at index 5 * 4 + 1 = 21.
  // Trimmed, tentative and unknown frames all give NaN.
  const std::int64_t firstStored = numFinalizedFrames_ - frameCount(finalizedPredictions_);
  if (frame < firstStored || frame >= numFinalizedFrames_ || speaker < 0 || speaker >= n) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  return finalizedPredictions_[static_cast<std::size_t>((frame - firstStored) * n + speaker)];
}

float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
  Guard guard(lock_);
  const std::int64_t n = config_.numSpeakers;
  // Frames stay absolute here: with 100 finalized and 5 tentative frames, 100 to 104 are valid.
  const std::int64_t end = numFinalizedFrames_ + frameCount(tentativePredictions_);
  if (frame < numFinalizedFrames_ || frame >= end || speaker < 0 || speaker >= n) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  return tentativePredictions_[static_cast<std::size_t>((frame - numFinalizedFrames_) * n +
                                                        speaker)];
}

// The segment detector

void DiarizerTimeline::updateSegments(const std::vector<float>& predictions, bool isFinalized,
                                      bool addTrailingTentative,
                                      std::vector<DiarizerSegment>& emittingFinalizedTo,
                                      std::vector<DiarizerSegment>& emittingTentativeTo) {
  // An empty tentative block still has to run, because a waiting segment or open run left by the
  // finalized pass must be reported as tentative.
  if (predictions.empty() && !addTrailingTentative) return;
  const DiarizerTimelineConfig& c = config_;
  const std::int64_t n = c.numSpeakers;
  const std::int64_t frames = frameCount(predictions);
  const std::int64_t blockEnd = numFinalizedFrames_ + frames;
  // A run counts when its padded length reaches minFramesOn plus both pads.
  const std::int64_t minPaddedLength = c.onsetPadFrames + c.offsetPadFrames + c.minFramesOn;
  // A waiting segment ending at or after this could still be extended by the next block.
  const std::int64_t horizon = blockEnd - c.minFramesOff - c.onsetPadFrames - c.offsetPadFrames;
  const DiarizerActivityFunction activity = evaluationFunction(c.activityType);
  const auto emit = [&](std::int64_t slot, std::int64_t start, std::int64_t end, float sum,
                        std::int64_t count) {
    emitSegment(slot, start, end, sum, count, isFinalized, emittingFinalizedTo,
                emittingTentativeTo);
  };

  for (std::int64_t s = 0; s < n; ++s) {
    // Works on a copy. The finalized pass writes it back at the end; the tentative pass lets it
    // go, so the next block resumes from finalized frames alone.
    SegmentScratch st = scratches_[static_cast<std::size_t>(s)];
    for (std::int64_t i = 0; i < frames; ++i) {
      const std::int64_t f = numFinalizedFrames_ + i;
      const float p = predictions[static_cast<std::size_t>(i * n + s)];
      if (!st.speaking) {
        if (!(p > c.onsetThreshold)) continue;  // NaN never opens a run
        // Not clamped at 0: with an onset pad of 2, a run opening at frame 0 starts at -2. The
        // length tests add the pads back and rely on this exact distance.
        const std::int64_t runStart = f - c.onsetPadFrames;
        // The run is tallied separately from the waiting segment, so a run that proves too short
        // can be dropped without disturbing that segment's sums.
        st.unmergedStartFrame = runStart;
        st.unmergedActivitySum = activity(p);
        st.unmergedActiveFrameCount = 1;
        st.speaking = true;
        if (!st.hasSegment) {
          // The merged sums are already 0 here: they are cleared on each final emission, and runs
          // that were too short never reached them.
          st.startFrame = runStart;
          continue;
        }
        // A gap of exactly minFramesOff still merges. With minFramesOff 2 and a segment ending at
        // 14, a run starting at 16 extends it, while one starting at 17 emits it and begins a new
        // segment.
        if (st.endFrame + c.minFramesOff < runStart) {
          emit(s, st.startFrame, st.endFrame, st.activitySum, st.activeFrameCount);
          st.startFrame = runStart;
          st.activitySum = 0;
          st.activeFrameCount = 0;
        }
        // While a run is open the waiting segment lives on only in startFrame, endFrame and the
        // sums. This keeps hasSegment and speaking from both being true after the loop.
        st.hasSegment = false;
        continue;
      }
      // The second threshold gives hysteresis: with onset 0.6 and offset 0.4, a value of 0.5 keeps
      // a run going but cannot open one.
      if (p >= c.offsetThreshold) {
        st.unmergedActivitySum += activity(p);
        st.unmergedActiveFrameCount += 1;
        continue;
      }
      // Below the offset threshold, or NaN: the run ends before this frame.
      st.speaking = false;
      const std::int64_t runEnd = f + c.offsetPadFrames;
      // With both pads 1 and minFramesOn 3 the padded minimum is 5. A run opening at frame 10
      // starts at 9; if it ends before frame 13, runEnd is 14 and it counts with 3 frames. Ending
      // before frame 12 gives 13, which is too short.
      if (runEnd >= st.unmergedStartFrame + minPaddedLength) {
        st.endFrame = runEnd;
        st.activitySum += st.unmergedActivitySum;
        st.activeFrameCount += st.unmergedActiveFrameCount;
        st.hasSegment = true;
      } else {
        // Too short: restores the waiting segment the run was extending, if any.
        st.hasSegment = st.endFrame >= st.startFrame + minPaddedLength;
      }
    }

    if (isFinalized) {
      // With blockEnd 20, minFramesOff 2 and both pads 1 the horizon is 16: a segment ending at 15
      // is emitted now, one ending at 16 waits for the next block. An open run is never emitted in
      // this pass.
      if (st.hasSegment && st.endFrame < horizon) {
        emit(s, st.startFrame, st.endFrame, st.activitySum, st.activeFrameCount);
        st.hasSegment = false;
        st.activitySum = 0;
        st.activeFrameCount = 0;
      }
      scratches_[static_cast<std::size_t>(s)] = st;
      continue;
    }
    // Reported as tentative without touching the saved state, so later blocks can still extend it
    // and emit it as finalized.
    if (st.hasSegment) {
      emit(s, st.startFrame, st.endFrame, st.activitySum, st.activeFrameCount);
      continue;
    }
    // What remains is a run still open at the end of the block; it is treated as if it stopped
    // there, with the offset pad added.
    if (!st.speaking || !addTrailingTentative) continue;
    const std::int64_t trailingEnd = blockEnd + c.offsetPadFrames;
    if (trailingEnd < st.startFrame + minPaddedLength) continue;
    // With both pads 1, minFramesOn 3 and blockEnd 20, trailingEnd is 21. A run opened at frame 17
    // starts at 16 and just reaches 21, so it counts; one opened at 18 would need 22.
    if (trailingEnd >= st.unmergedStartFrame + minPaddedLength) {
      emit(s, st.startFrame, trailingEnd, st.activitySum + st.unmergedActivitySum,
           st.activeFrameCount + st.unmergedActiveFrameCount);
    } else {
      // The run extends a waiting segment and is still too short to count.
      emit(s, st.startFrame, st.endFrame, st.activitySum, st.activeFrameCount);
    }
  }
}

void DiarizerTimeline::emitSegment(std::int64_t slot, std::int64_t startFrame,
                                   std::int64_t endFrame, float activitySum,
                                   std::int64_t activeFrameCount, bool finalized,
                                   std::vector<DiarizerSegment>& emittingFinalizedTo,
                                   std::vector<DiarizerSegment>& emittingTentativeTo) {
  const float meanActivity =
      activeFrameCount >= 1 ? activitySum / static_cast<float>(activeFrameCount) : 0.0f;
  DiarizerSegment segment(slot, startFrame, endFrame, finalized, config_.frameDurationSeconds,
                          meanActivity);
  if (config_.storeSegments) {
    // The lookup inserts an empty pointer for a new slot, filled on the next line, so a track
    // appears with its first segment. Without storeSegments the tracks are skipped, but the
    // segment still reaches the update.
    std::shared_ptr<DiarizerSpeaker>& track = speakers_[slot];
    if (!track) track = std::make_shared<DiarizerSpeaker>(platform::UUID::random(), slot);
    track->append(segment);
  }
  (finalized ? emittingFinalizedTo : emittingTentativeTo).push_back(std::move(segment));
}

// Internal helpers

void DiarizerTimeline::trimPredictions() {
  if (!config_.maxStoredFrames) return;
  // Counted in values, not frames: 100 frames with 4 slots allow 400 values, so a list of 440
  // loses its first 40, the oldest 10 frames. Both sizes are multiples of the slot count, so whole
  // frames go. numFinalizedFrames_ stays as it is, which lets probability() locate what remains.
  const std::int64_t limit = *config_.maxStoredFrames * config_.numSpeakers;
  const std::int64_t excess = sizeOf(finalizedPredictions_) - limit;
  if (excess < 1) return;
  finalizedPredictions_.erase(finalizedPredictions_.begin(),
                              finalizedPredictions_.begin() + static_cast<std::ptrdiff_t>(excess));
}

void DiarizerTimeline::verifyPredictionCounts(const std::vector<float>& finalized,
                                              const std::vector<float>& tentative) const {
  const std::int64_t n = config_.numSpeakers;
  const auto aligned = [n](const std::vector<float>& values) {
    // Without slots only an empty list is accepted, which also avoids a remainder by zero.
    return n == 0 ? values.empty() : sizeOf(values) % n == 0;
  };
  if (!aligned(finalized)) {
    throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedFinalizedPredictions,
                                sizeOf(finalized), n);
  }
  if (!aligned(tentative)) {
    throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedTentativePredictions,
                                sizeOf(tentative), n);
  }
}

std::optional<std::int64_t> DiarizerTimeline::chooseSlot(
    std::optional<std::int64_t> atIndex) const {
  const std::int64_t n = config_.numSpeakers;
  if (atIndex) {
    // An explicit slot may be occupied; the callers decide whether to rename or replace its track.
    if (*atIndex < 0 || *atIndex >= n) return std::nullopt;
    return atIndex;
  }
  // Picks the lowest free slot: with 0 and 2 taken, the result is 1.
  for (std::int64_t slot = 0; slot < n; ++slot) {
    if (!speakers_.contains(slot)) return slot;
  }
  return std::nullopt;
}

std::int64_t DiarizerTimeline::frameCount(const std::vector<float>& predictions) const {
  // With no slots no list can be added, so there are no frames either.
  if (config_.numSpeakers == 0) return 0;
  // Rounds down, so a partial frame would go unnoticed here; verifyPredictionCounts is what
  // rejects it.
  return sizeOf(predictions) / config_.numSpeakers;
}

void DiarizerTimeline::restoreState(const Snapshot& snapshot) {
  // Checked before any assignment, since updateSegments indexes scratches_ by slot and a shorter
  // list would be read out of bounds. Tracks are left to the callers, which either create them or
  // roll them back.
  if (static_cast<std::int64_t>(snapshot.scratches.size()) != config_.numSpeakers) {
    platform::preconditionFailure(
        "a diarizer timeline snapshot must hold one detector state per speaker slot");
  }
  finalizedPredictions_ = snapshot.finalizedPredictions;
  tentativePredictions_ = snapshot.tentativePredictions;
  numFinalizedFrames_ = snapshot.numFinalizedFrames;
  scratches_ = snapshot.scratches;
}

}  // namespace sonarelle
