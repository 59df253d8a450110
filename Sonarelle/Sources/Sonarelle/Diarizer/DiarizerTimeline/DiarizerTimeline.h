// DiarizerTimeline is the output stage of the end-to-end diarizers. A diarizer feeds it blocks of
// frame-major speaker probabilities: finalized frames, which no later audio changes, and a
// tentative look-ahead, which the next block replaces. A hysteresis detector per slot (onset and
// offset thresholds, pads, minimum run length, gap bridging) turns them into finalized segments,
// which never change again, and tentative segments, which every block rebuilds; with
// storeSegments it also appends them to one DiarizerSpeaker track per slot, made on demand.
//
// Life cycle: construct, add blocks (addPredictions or addChunk), finalize() at the end of a
// stream, reset between streams; takeSnapshot and rollback return to a point of a stream, and
// rebuild replays complete probability lists. Frames count from 0 after construction or a reset.
//
// Threading: every public operation takes the timeline's lock for its whole duration, except
// config() and speakerCapacity(), which read constants. Operations whose names start with "_" and
// end in "Unlocked" expect the caller to hold lock(). Inside, a track's lock is taken for each
// access to that track, one track at a time: the order is always timeline, then track. Callers
// must not call the timeline while holding a track's lock; the predicate of
// resetKeepingSpeakersWhere runs under the timeline's lock and must not call the timeline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Diarizer/DiarizerTimeline/DiarizerChunkResult.h"
#include "Diarizer/DiarizerTimeline/DiarizerLock.h"
#include "Diarizer/DiarizerTimeline/DiarizerSegment.h"
#include "Diarizer/DiarizerTimeline/DiarizerSpeaker.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineConfig.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineSnapshot.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineUpdate.h"

namespace sonarelle {

class DiarizerTimeline {
 public:
  using SegmentScratch = DiarizerSegmentScratch;
  using Snapshot = DiarizerTimelineSnapshot;
  using ConfiguredSnapshot = DiarizerTimelineConfiguredSnapshot;
  using KeptOnReset = DiarizerKeptOnReset;
  using Speakers = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;
  using SpeakerPredicate = std::function<bool(const DiarizerSpeaker&)>;

  // An empty timeline: no speakers, no predictions, cursor 0, fresh detector states. A negative
  // slot count, pad, minimum or maxStoredFrames is a precondition failure.
  explicit DiarizerTimeline(DiarizerTimelineConfig config);
  // A timeline rebuilt from complete lists (rebuild without kept speakers); throws
  // DiarizerTimelineError for misaligned lists.
  DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                   DiarizerTimelineConfig config, bool isComplete);
  DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config,
                   bool isComplete);
  // A timeline in the snapshot's state under `config`. With storeSegments every snapshot speaker
  // becomes a new track (fresh id) in its slot; without it there are no tracks. A snapshot with
  // another number of detector states than slots is a precondition failure.
  DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
  explicit DiarizerTimeline(const ConfiguredSnapshot& configuredSnapshot);
  virtual ~DiarizerTimeline() = default;
  DiarizerTimeline(const DiarizerTimeline&) = delete;
  DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

  // The lock that the *Unlocked operations expect their caller to hold.
  DiarizerLock& lock() const { return lock_; }

  // Reading. Lists and the speakers map are copies; the tracks in the map are shared.
  const DiarizerTimelineConfig& config() const { return config_; }
  std::int64_t speakerCapacity() const { return config_.numSpeakers; }
  // The stored finalized frames: at most maxStoredFrames of the most recent ones.
  virtual std::vector<float> finalizedPredictions() const;
  virtual std::vector<float> tentativePredictions() const;
  // numFinalizedFrames is the cursor: every finalized frame, also those trimmed away.
  virtual std::int64_t numFinalizedFrames() const;
  virtual std::int64_t numTentativeFrames() const;
  virtual std::int64_t numFrames() const;
  virtual Speakers speakers() const;
  virtual bool hasSegments() const;
  // Durations in seconds: frameDurationSeconds × frames.
  virtual float finalizedDuration() const;
  virtual float tentativeDuration() const;
  virtual float duration() const;

  // Adding predictions. addPredictions applies a block that starts at the cursor; addChunk
  // applies a block whose counts the caller keeps consistent with its lists. Both throw
  // DiarizerTimelineError, before any change, for a list whose length is not a multiple of the
  // slot count (the finalized list is checked first).
  virtual DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                                std::vector<float> tentativePredictions);
  virtual DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
  virtual DiarizerTimelineUpdate _addChunkUnlocked(const DiarizerChunkResult& chunk);
  // finalize ends a stream: the look-ahead frames become finalized frames and every track's
  // tentative segments move, unchanged, to its finalized list. The detector states stay.
  virtual void finalize();
  virtual void _finalizeUnlocked();

  // Resetting: no predictions, cursor 0, fresh detector states. resetKeepingSpeakersWhere calls
  // `predicate` once per track, before any list is emptied; kept tracks lose their segments,
  // the others leave the timeline. reset(true) keeps every track, reset(false) none.
  virtual void resetKeepingSpeakersWhere(const SpeakerPredicate& predicate);
  virtual void reset(bool keepingSpeakers);
  virtual void _resetUnlocked(bool keepingSpeakers);
  // rebuild resets (keeping tracks or not) and replays both lists from frame 0; with isComplete
  // it then finalizes, so the segments it lists as tentative end in the finalized lists. Throws
  // DiarizerTimelineError before any change.
  virtual DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions,
                                         std::vector<float> tentativePredictions,
                                         bool keepingSpeakers, bool isComplete);

  // Snapshots. rollback restores predictions, cursor and detector states, and the name (unless
  // keepingSpeakers), slot and lists of every snapshot speaker whose slot still holds a track;
  // without keepingSpeakers, tracks in slots the snapshot lacks are removed. A snapshot with
  // another number of detector states than slots is a precondition failure.
  virtual void rollback(const Snapshot& snapshot, bool keepingSpeakers);
  virtual Snapshot takeSnapshot() const;

  // Speaker slots. Without an index, the lowest free slot is used; a slot outside
  // 0 ..< numSpeakers, or no free slot, gives nullptr and changes nothing.
  // upsertSpeaker(named:) names the slot's track, or makes an empty one there.
  virtual std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name,
                                                         std::optional<std::int64_t> atIndex);
  // upsertSpeaker(speaker) stores `speaker` in the slot with that index. With
  // transferCurrentSegment and a run open in the slot, the old track's last segment of that run
  // moves to `speaker` and the run goes on for it; without it the slot's detector starts afresh.
  virtual std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                         std::optional<std::int64_t> atIndex,
                                                         bool transferCurrentSegment);
  // removeSpeaker takes the slot's track out (nullptr when there is none); clearCurrentSegment
  // gives the slot a fresh detector state.
  virtual std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t atIndex,
                                                         bool clearCurrentSegment);

  // Probabilities of stored finalized frames, and of the look-ahead frames, by timeline frame;
  // NaN outside the stored frames or slots.
  virtual float probability(std::int64_t speaker, std::int64_t frame) const;
  virtual float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

 protected:
  // The segment detector over one block, with the lock held. A finalized block (frames from the
  // cursor) updates the detector states and emits the segments whose end is final; a tentative
  // block works on copies and emits every segment that is pending, plus with
  // addTrailingTentative the open run as if it ended after the block.
  virtual void updateSegments(const std::vector<float>& predictions, bool isFinalized,
                              bool addTrailingTentative,
                              std::vector<DiarizerSegment>& emittingFinalizedTo,
                              std::vector<DiarizerSegment>& emittingTentativeTo);
  // trimPredictions drops the oldest stored finalized frames beyond maxStoredFrames.
  virtual void trimPredictions();
  virtual void verifyPredictionCounts(const std::vector<float>& finalized,
                                      const std::vector<float>& tentative) const;

 private:
  void emitSegment(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame,
                   float activitySum, std::int64_t activeFrameCount, bool finalized,
                   std::vector<DiarizerSegment>& emittingFinalizedTo,
                   std::vector<DiarizerSegment>& emittingTentativeTo);
  std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> atIndex) const;
  std::int64_t frameCount(const std::vector<float>& predictions) const;
  void restoreState(const Snapshot& snapshot);

  mutable DiarizerLock lock_;
  const DiarizerTimelineConfig config_;
  Speakers speakers_;
  std::vector<float> finalizedPredictions_;
  std::vector<float> tentativePredictions_;
  std::int64_t numFinalizedFrames_ = 0;  // the cursor
  std::vector<SegmentScratch> scratches_;
};

}  // namespace sonarelle
