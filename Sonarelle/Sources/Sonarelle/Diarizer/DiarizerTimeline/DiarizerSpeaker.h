// DiarizerSpeaker is one speaker track of a diarizer timeline: identity, optional display name,
// the slot it occupies, and two ordered segment lists, finalized (never changed by later
// predictions) and tentative (rebuilt by every block). Tracks are shared (std::shared_ptr) between
// the timeline and its readers, and every operation except id() runs under the track's own lock,
// so readers on other threads see whole values and concurrent changes are never lost.
//
// Threading: the lock is not recursive. The closures of the modify* operations and the predicate
// of popLastIf run under it and must not call the same track or the timeline that holds it. A
// timeline takes its own lock before a track's, never the reverse.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Diarizer/DiarizerTimeline/DiarizerLock.h"
#include "Diarizer/DiarizerTimeline/DiarizerSegment.h"
#include "Diarizer/DiarizerTimeline/DiarizerSpeakerSnapshot.h"
#include "Foundation/UUID.h"

namespace sonarelle {

class DiarizerSpeaker {
 public:
  using Snapshot = DiarizerSpeakerSnapshot;
  using Segments = std::vector<DiarizerSegment>;

  DiarizerSpeaker(platform::UUID id, std::int64_t index,
                  std::optional<std::string> name = std::nullopt);
  // A track with a fresh random id and the snapshot's name, slot and lists.
  explicit DiarizerSpeaker(const Snapshot& snapshot);
  virtual ~DiarizerSpeaker() = default;
  DiarizerSpeaker(const DiarizerSpeaker&) = delete;
  DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

  const platform::UUID& id() const { return id_; }

  // Name, slot and lists. Reads return copies; writes replace. modify* lets `change` edit the
  // value in place under the lock, so two concurrent modifications both take effect.
  virtual std::optional<std::string> name() const;
  virtual void setName(std::optional<std::string> name);
  virtual void modifyName(const std::function<void(std::optional<std::string>&)>& change);
  virtual std::int64_t index() const;
  virtual void setIndex(std::int64_t index);
  virtual void modifyIndex(const std::function<void(std::int64_t&)>& change);
  virtual Segments finalizedSegments() const;
  virtual void setFinalizedSegments(Segments segments);
  virtual void modifyFinalizedSegments(const std::function<void(Segments&)>& change);
  virtual Segments tentativeSegments() const;
  virtual void setTentativeSegments(Segments segments);
  virtual void modifyTentativeSegments(const std::function<void(Segments&)>& change);

  // description is the name, or "Speaker <index>" without one.
  virtual std::string description() const;
  virtual bool hasSegments() const;
  virtual std::int64_t segmentCount() const;
  virtual std::int64_t finalizedSegmentCount() const;
  virtual std::int64_t tentativeSegmentCount() const;
  // lastSegment is the last tentative segment, else the last finalized one.
  virtual std::optional<DiarizerSegment> lastSegment() const;
  // Sums of the segments' durations (seconds), in list order in single precision.
  virtual float speechDuration() const;
  virtual float finalizedSpeechDuration() const;
  virtual float tentativeSpeechDuration() const;
  // Sums of the segments' lengths (frames).
  virtual std::int64_t numSpeechFrames() const;
  virtual std::int64_t numFinalizedSpeechFrames() const;
  virtual std::int64_t numTentativeSpeechFrames() const;

  // rename sets the name; nullopt removes it. reassign sets the slot.
  virtual void rename(std::optional<std::string> name);
  virtual void reassign(std::int64_t toSlot);
  // finalize moves the tentative segments, unchanged and in order, to the end of the finalized
  // list; they keep their isFinalized flag.
  virtual void finalize();
  // reset empties both lists.
  virtual void reset();
  // rollback sets name (unless keepingName), slot and both lists from the snapshot; id stays.
  virtual void rollback(const Snapshot& snapshot, bool keepingName);
  virtual Snapshot takeSnapshot() const;
  // clearTentative empties the tentative list, keeping its storage when keepingCapacity is true.
  virtual void clearTentative(bool keepingCapacity);
  // appendTentative and appendFinalized ignore the segment's flag; append follows it.
  virtual void appendTentative(const DiarizerSegment& segment);
  virtual void appendFinalized(const DiarizerSegment& segment);
  virtual void append(const DiarizerSegment& segment);
  virtual std::optional<DiarizerSegment> popLastTentative();
  virtual std::optional<DiarizerSegment> popLastFinalized();
  virtual std::optional<DiarizerSegment> popLast(bool fromFinalized);
  // popLast removes the last tentative segment, else the last finalized one.
  virtual std::optional<DiarizerSegment> popLast();
  // popLastIf removes the segment popLast() would when `predicate` accepts it. The predicate is
  // not called when there is no segment; what it throws passes on and nothing is removed.
  virtual std::optional<DiarizerSegment> popLastIf(
      const std::function<bool(const DiarizerSegment&)>& predicate);

 private:
  static float durationOf(const Segments& segments);
  static std::int64_t framesOf(const Segments& segments);
  static std::optional<DiarizerSegment> popBack(Segments& segments);

  mutable DiarizerLock lock_;
  const platform::UUID id_;
  std::optional<std::string> name_;
  std::int64_t index_;
  Segments finalizedSegments_;
  Segments tentativeSegments_;
};

}  // namespace sonarelle
