// DiarizerTimelineUpdate is what one addition of predictions to a diarizer timeline returns: the
// segments that the call finalized, the complete set of tentative segments after it, and the
// block that was applied.
#pragma once

#include <utility>
#include <vector>

#include "Diarizer/DiarizerTimeline/DiarizerChunkResult.h"
#include "Diarizer/DiarizerTimeline/DiarizerSegment.h"

namespace sonarelle {

struct DiarizerTimelineUpdate {
  DiarizerTimelineUpdate(std::vector<DiarizerSegment> finalizedSegments,
                         std::vector<DiarizerSegment> tentativeSegments,
                         DiarizerChunkResult chunkResult)
      : finalizedSegments(std::move(finalizedSegments)),
        tentativeSegments(std::move(tentativeSegments)),
        chunkResult(std::move(chunkResult)) {}

  std::vector<DiarizerSegment> finalizedSegments;
  std::vector<DiarizerSegment> tentativeSegments;
  DiarizerChunkResult chunkResult;
};

}  // namespace sonarelle
