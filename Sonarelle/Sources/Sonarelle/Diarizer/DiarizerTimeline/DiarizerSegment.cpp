/*
 * Implements the frame arithmetic of a segment: conversion to and from seconds, merging, and
 * ordering. Frames are the stored truth and times are derived from them on each call, so changing
 * startFrame or endFrame needs no other update.
 */
#include "Diarizer/DiarizerTimeline/DiarizerSegment.h"

#include <algorithm>
#include <tuple>

#include "Diarizer/DiarizerTimeline/DiarizerPreconditions.h"

namespace sonarelle {

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame,
                                 std::int64_t endFrame, bool finalized, float frameDurationSeconds,
                                 float activity)
    : speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      activity(activity),
      id_(platform::UUID::random()),
      frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime,
                                           float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
  return DiarizerSegment(speakerIndex, roundedFrameCount(startTime, frameDurationSeconds),
                         roundedFrameCount(endTime, frameDurationSeconds), finalized,
                         frameDurationSeconds, activity);
}

float DiarizerSegment::startTime() const {
  return frameDurationSeconds_ * static_cast<float>(startFrame);
}

float DiarizerSegment::endTime() const {
  return frameDurationSeconds_ * static_cast<float>(endFrame);
}

float DiarizerSegment::duration() const {
  // Scales the frame count directly, since subtracting two rounded times would lose precision late
  // in a long stream.
  return frameDurationSeconds_ * static_cast<float>(length());
}

std::string DiarizerSegment::speakerLabel() const {
  return "Speaker " + std::to_string(speakerIndex);
}

bool DiarizerSegment::overlaps(const DiarizerSegment& other) const {
  // Both comparisons include equality, so [0, 5) and [5, 9) count as overlapping although they
  // share no frame.
  return other.endFrame >= startFrame && endFrame >= other.startFrame;
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
  // Both lengths are taken before the range grows, since they are the weights. Lengths 10 and 30
  // with activities 0.8 and 0.4 give (8 + 12) / 40 = 0.5. Frames in a gap between the two carry no
  // weight here, but they do belong to the merged length.
  const std::int64_t a = length();
  const std::int64_t b = other.length();
  const float total = static_cast<float>(a + b);
  const float weighted =
      activity * static_cast<float>(a) + other.activity * static_cast<float>(b);
  activity = total > 0 ? weighted / total : 0.0f;
  startFrame = std::min(startFrame, other.startFrame);
  endFrame = std::max(endFrame, other.endFrame);
}

void DiarizerSegment::extendEnd(std::int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }

void DiarizerSegment::extendStart(std::int64_t toFrame) {
  startFrame = std::min(startFrame, toFrame);
}

std::weak_ordering DiarizerSegment::operator<=>(const DiarizerSegment& other) const {
  return std::tie(startFrame, endFrame, speakerIndex) <=>
         std::tie(other.startFrame, other.endFrame, other.speakerIndex);
}

bool DiarizerSegment::operator==(const DiarizerSegment& other) const {
  // Defined through the ordering so that the two agree; segments with different ids can therefore
  // be equal.
  return std::is_eq(*this <=> other);
}

}  // namespace sonarelle
