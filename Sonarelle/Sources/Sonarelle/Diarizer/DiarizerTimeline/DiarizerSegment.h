// DiarizerSegment is one detected segment of one speaker slot of a diarizer timeline: the frames
// from startFrame up to, not including, endFrame, with the mean activity of its counted frames.
// Segments compare by their frames and slot only; identity, flag and activity are not compared.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "Foundation/UUID.h"

namespace sonarelle {

class DiarizerSegment {
 public:
  // A segment with a fresh random id; `finalized` goes to isFinalized.
  DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                  bool finalized, float frameDurationSeconds, float activity);
  // fromTimes converts the times (seconds) to frames, rounding halves away from zero. A time
  // without a frame count (a frame duration of 0, a NaN time) is a precondition failure.
  static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime,
                                   bool finalized, float frameDurationSeconds, float activity);

  const platform::UUID& id() const { return id_; }
  float frameDurationSeconds() const { return frameDurationSeconds_; }

  // Times and lengths; the times are frameDurationSeconds × frame in single precision.
  float startTime() const;
  float endTime() const;
  float duration() const;
  std::int64_t length() const { return endFrame - startFrame; }
  // speakerLabel is "Speaker <speakerIndex>".
  std::string speakerLabel() const;

  // overlaps is true when the ranges overlap or only touch.
  bool overlaps(const DiarizerSegment& other) const;
  // absorb takes the union of both ranges, even disjoint ones, and the length-weighted mean of
  // both activities (0 when both are empty).
  void absorb(const DiarizerSegment& other);
  void extendEnd(std::int64_t toFrame);
  void extendStart(std::int64_t toFrame);

  // Order: by start, then end, then slot.
  std::weak_ordering operator<=>(const DiarizerSegment& other) const;
  bool operator==(const DiarizerSegment& other) const;

  std::int64_t speakerIndex;
  std::int64_t startFrame;
  std::int64_t endFrame;  // exclusive
  // True when the detector emitted the segment over finalized frames; segments that a timeline's
  // finalize() moves to the finalized list keep false.
  bool isFinalized;
  float activity;  // mean frame activity over the counted frames

 private:
  platform::UUID id_;
  float frameDurationSeconds_;
};

}  // namespace sonarelle
