// The value records a diarizer timeline keeps and returns about its own state, nested in
// DiarizerTimeline under the short names: the per-slot detector state (SegmentScratch), a
// rollback point of a whole timeline (Snapshot), a snapshot with its configuration
// (ConfiguredSnapshot), and the names of the speaker sets a reset may keep (KeptOnReset).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "Diarizer/DiarizerTimeline/DiarizerSpeakerSnapshot.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineConfig.h"

namespace sonarelle {

// DiarizerSegmentScratch is the segment detector's state of one speaker slot after the last
// finalized frame. Default construction gives the fresh state.
struct DiarizerSegmentScratch {
  bool speaking = false;    // a run is open
  bool hasSegment = false;  // a closed segment waits to be emitted
  // Start of the segment being built: the waiting one, or the open run when nothing waits.
  std::int64_t startFrame = std::numeric_limits<std::int64_t>::min();
  std::int64_t endFrame = std::numeric_limits<std::int64_t>::min();  // end of the waiting segment
  float activitySum = 0;  // activities counted into the segment
  std::int64_t activeFrameCount = 0;
  std::int64_t unmergedStartFrame = std::numeric_limits<std::int64_t>::min();  // padded run start
  float unmergedActivitySum = 0;  // activities of the open run
  std::int64_t unmergedActiveFrameCount = 0;

  bool operator==(const DiarizerSegmentScratch&) const = default;
};

// DiarizerTimelineSnapshot is everything a timeline needs to return to a point of a stream.
struct DiarizerTimelineSnapshot {
  std::map<std::int64_t, DiarizerSpeakerSnapshot> speakers;  // by slot
  std::vector<float> finalizedPredictions;  // the stored finalized frames, frame-major
  std::vector<float> tentativePredictions;
  std::int64_t numFinalizedFrames = 0;  // the cursor
  std::vector<DiarizerSegmentScratch> scratches;  // one per slot
};

struct DiarizerTimelineConfiguredSnapshot {
  DiarizerTimelineConfig config;
  DiarizerTimelineSnapshot snapshot;
};

// DiarizerKeptOnReset names which speakers survive a reset; reset(keepingSpeakersWhere:) takes
// the matching predicate.
enum class DiarizerKeptOnReset {
  nothing,
  namedSpeakers,
  allSpeakers,
  speakersWithoutSegments,
  speakersWithSegments,
};

}  // namespace sonarelle
