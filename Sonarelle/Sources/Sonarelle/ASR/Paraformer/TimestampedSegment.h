// TimestampedSegment is one timed word of a Paraformer transcription.
#pragma once

#include <string>

namespace sonarelle {

struct TimestampedSegment {
  double startTime = 0;  // seconds from the start of the audio
  double endTime = 0;    // seconds
  std::string text;
  friend bool operator==(const TimestampedSegment&, const TimestampedSegment&) = default;
};

}  // namespace sonarelle
